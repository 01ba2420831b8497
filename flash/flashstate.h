// The run state of the flash operation and the constants of the radio link, in one place.
#pragma once

#include "wintypes.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

// Operation codes; the low byte is the first byte of every data frame.
enum OperationMode : std::int32_t {
    MODE_UPDATE = 0x42,   // 'B'
    MODE_VERIFY = 0x56,   // 'V'
    MODE_TEST = 0x99,
    MODE_QUERY = 0x3F,    // '?'
};

// Results of ProcessNextLine.
constexpr int LINE_END_OF_FILE = 1;
constexpr int LINE_WAIT_REPLY = 2;
constexpr int LINE_CONTINUE = 3;

// Window timers of a run and their periods.
constexpr UINT TIMER_HELLO = 125;
constexpr UINT TIMER_REPLY = 103;
constexpr std::int32_t HELLO_TIMEOUT_MS = 10000;
constexpr std::int32_t REPLY_TIMEOUT_MS = 10000;
constexpr std::int32_t ERASE_TIMEOUT_MS = 40000;   // an #E frame: the radio erases its flash

// Retry limits. A frame is sent again while its resends so far are at most MAX_RESENDS, so it
// goes out at most MAX_RESENDS + 2 times (once and four resends) before the run ends. In runs
// whose replies are not examined, more reply time-outs in a row without any reply than
// MAX_MISSED_REPLIES mean the radio is silent, and the run ends.
constexpr int MAX_RESENDS = 3;
constexpr int MAX_MISSED_REPLIES = 3;

// Pause before each line, a busy wait.
constexpr int LINE_PAUSE_US = 50;

// The largest frame a record line can give (a line holds at most 254 characters).
constexpr int MAX_RECORD_FRAME = 128;

// fgets reads at most 254 characters and a NUL.
constexpr int LINE_BUFFER_SIZE = 255;
// A reply is read in one piece of at most this many bytes.
constexpr int REPLY_BUFFER_SIZE = 128;

// Link settings of OpenRadioPort.
constexpr DWORD LINK_BAUD_RATE = 57600;
constexpr DWORD LINK_QUEUE_SIZE = 2048;
constexpr DWORD LINK_WRITE_MS_PER_BYTE = 10;
constexpr DWORD LINK_WRITE_MS_CONSTANT = 10;

// Commands.
constexpr UINT ID_PROCESS_UPDATE = 32768;
constexpr UINT ID_PROCESS_VERIFY = 32769;
constexpr UINT ID_MODE_QUERY = 32770;
constexpr UINT ID_PROCESS_QUIT = 32772;
constexpr UINT ID_TOGGLE_IGNORE = 32778;
constexpr UINT ID_PROCESS_TEST = 32784;
constexpr UINT ID_SETTINGS_SETUP = 32785;
constexpr UINT ID_HELP_ABOUT = 100;

// One row of the model table.
struct RadioModel {
    const char* name;
    int reportedCode;        // 0 for the legacy model, which reports none
    int fileCode;            // model code the update file's name must start with
    const char* statusText;  // status pane 1
    const char* transcriptText;
    const char* refusalMessage;
    const char* startCommand;  // three bytes, "XX\r" or "ZZ\r"
};

constexpr int MODEL_COUNT = 6;
extern const RadioModel kModelTable[MODEL_COUNT];

// The model code of the update files a radio takes: its row's, or, for a code in no row (a newer
// radio), the code it reports.
int FileCodeForRadio(const RadioModel* model, int reportedCode);

// Status pane 0 during a run: data lines processed of the file's total.
constexpr const char* kProgressFormat = "%d of %d Lines Processed";
// Status pane 2 once the radio has answered: its DSP version, from thousandths.
constexpr const char* kDspVersionFormat = "DSP VERSION %u.%03u";

// The result and failure dialogs, by template number.
enum class ResultDialog : int {
    CommFailure = 113,
    UpdateDone = 117,
    VerifyDone = 118,
    UncheckedDone = 120,
    VerifyMismatch = 121,
    UpdateFailed = 122,
};

// How a run ended, for front ends (exit codes, reports).
enum class RunOutcome {
    UpdateDone,
    VerifyDone,
    UncheckedDone,          // end of file with replies ignored: nothing was confirmed
    TestDone,               // end of file of a test (or query) run: no dialog
    UpdateFailed,
    VerifyMismatch,
    CommunicationFailure,
    ModelRefused,
    FileNotOpened,
    Cancelled,
    PortNotOpened,          // the serial port could not be opened: nothing was sent
    TraceBusy,              // another run uses this working directory's comms.txt
    FileRefused,            // the update file holds what a run would not send as it means it
};

const char* RunOutcomeName(RunOutcome outcome);

// What one run records, from the moment its file is chosen to its end. A run starts it afresh
// as a whole (BeginRun assigns a new one), so nothing of an earlier run can carry over into the
// next, whatever is added here later.
struct RunRecord {
    std::int8_t retryCount = 0;
    std::uint8_t resendPending = 0;
    char resendBuffer[LINE_BUFFER_SIZE] = {};

    // The update file as the run reads it
    std::int32_t totalLines = 0;
    std::int32_t linesProcessed = 0;
    char lineBuffer[LINE_BUFFER_SIZE] = {};
    std::int32_t extendedAddress = 0;
    std::uint8_t frameBuffer[LINE_BUFFER_SIZE + 8] = {};
    std::uint8_t lastFrameChecksum = 0;
    bool fileEnded = false;   // an S-record that ends the file was sent

    // Radio identity: this run's radio, once its version reply came
    std::int32_t radioModelCode = 0;
    std::int32_t dspVersion = 0;
    std::string dspVersionText;

    // Timing (whole seconds); endTime is taken when the run ends, before any dialog.
    std::time_t startTime = 0;
    std::time_t endTime = 0;
    std::int64_t elapsedTime = 0;

    // A run is in progress from the version query to its end, whichever way it ends.
    bool runInProgress = false;
    // The last frame sent has had no reply that the reply tests acted on.
    bool awaitingReply = false;
    // Reply time-outs in a row without any reply (runs whose replies are not examined).
    int missedReplies = 0;
    // Frames of this run that never had a reply acted on.
    int unconfirmedFrames = 0;
    // Resends in this run, for reports.
    int totalResends = 0;
    // Frames sent in this run that wait for a reply (version query and start command included).
    int framesSent = 0;
    // The radio's version reply was handled in this run; until then nothing but the version
    // query may reach the radio (runs whose replies are examined).
    bool identified = false;
    // A frame of the file's lines went out: a version reply from now on means a restart.
    bool transferStarted = false;
    // Line of the file being processed (1-based; a piece of a long line counts with its line).
    int fileLine = 0;
    // The first line of the file whose frame was not confirmed (or whose record is bad), and the
    // flash address its record names (-1 when it names none); 0 when there is none.
    int firstFailedLine = 0;
    std::int64_t firstFailedAddress = -1;
    // Why the run ended, when the outcome alone does not say it (lost link, port not opened).
    std::string endReason;
    // The same in a few words, for a table of many runs ("link lost at line 104").
    std::string endCause;

    // What reached the radio, and what it confirmed: what its flash now holds follows from it.
    int lineFrames = 0;           // frames of the file's lines, raw commands included
    int writeFrames = 0;          // frames that write the flash: an update's data frames, S frames
    int eraseFrames = 0;          // erase frames
    int commandFrames = 0;        // raw commands and G frames: the radio may act on them
    int mismatchedFrames = 0;     // verify frames the radio answered with another checksum to the end
    // The last line of the file whose frame the radio confirmed before anything failed; 0 for none.
    int confirmedThroughLine = 0;
    // The run sent every line of the file (it reached the end of the file it checked).
    bool fileSentWhole = false;
    // The file changed under the run: it stopped reading it.
    bool fileChanged = false;
    // The words that end the transcript: how the run ended, counts and time.
    std::string summary;
};

// The single record of the flash operation: the settings and the update file, kept from one run
// to the next, and the record of the current (or last) run.
struct FlashState : RunRecord {
    // Run control
    std::int32_t mode = MODE_UPDATE;
    std::int32_t ignoreReplies = 0;
    std::int32_t checksumError = 0;
    std::int32_t replyTimeoutMs = REPLY_TIMEOUT_MS;
    std::int32_t traceEnabled = 0;

    // Update file
    std::FILE* updateFile = nullptr;
    char fileNamePrefix[4] = {};
    std::int32_t fileModelCode = 99999;

    // Settings
    std::string portName = "COM1";
    // Why this port is used when the settings did not name it (no update.ini, no key, unreadable); empty otherwise.
    std::string portNote;
};

// Text from a file or a radio as it may be shown on a terminal or in the transcript: control
// characters (C0, DEL, C1) and bytes that are not UTF-8 become visible escapes such as \x1b, so
// that the text cannot drive the terminal. Valid UTF-8 is kept.
std::string VisibleText(std::string_view text);
