// The run state of the flash operation and the constants of the radio link, in one place.
#pragma once

#include "wintypes.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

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

// Retry limits: more resends than this (or more silent reply time-outs in a row) end the run.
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
};

const char* RunOutcomeName(RunOutcome outcome);

// The single record of the current run.
struct FlashState {
    // Run control
    std::int32_t mode = MODE_UPDATE;
    std::int32_t ignoreReplies = 0;
    std::int32_t checksumError = 0;
    std::int32_t replyTimeoutMs = REPLY_TIMEOUT_MS;
    std::int32_t traceEnabled = 0;
    std::int8_t retryCount = 0;
    std::uint8_t resendPending = 0;
    char resendBuffer[LINE_BUFFER_SIZE] = {};

    // Update file
    std::FILE* updateFile = nullptr;
    char fileNamePrefix[4] = {};
    std::int32_t fileModelCode = 99999;
    std::int32_t totalLines = 0;
    std::int32_t linesProcessed = 0;
    char lineBuffer[LINE_BUFFER_SIZE] = {};
    std::int32_t extendedAddress = 0;
    std::uint8_t frameBuffer[LINE_BUFFER_SIZE + 8] = {};
    std::uint8_t lastFrameChecksum = 0;
    bool fileEnded = false;   // an S-record that ends the file was sent

    // Radio identity
    std::int32_t radioModelCode = 0;
    std::int32_t dspVersion = 0;
    std::string dspVersionText;

    // Timing (whole seconds)
    std::time_t startTime = 0;
    std::time_t endTime = 0;
    std::int64_t elapsedTime = 0;

    // Settings
    std::string portName = "COM1";

    // A run is in progress from the version query to its end, whichever way it ends.
    bool runInProgress = false;
    // The last frame sent has had no reply that the reply tests acted on.
    bool awaitingReply = false;
    // Reply time-outs in a row without a reply acted on.
    int missedReplies = 0;
    // Frames of this run that never had a reply acted on.
    int unconfirmedFrames = 0;
    // Resends in this run, for reports.
    int totalResends = 0;
};
