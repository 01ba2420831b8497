// Starting a run, carrying it forward on replies and timers, and every way it ends.
#include "flashfixture.h"
#include "runsummary.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace flashtest {
namespace {

// One row per run command for CommandTest: the member to call on the host, what status pane 2 is
// expected to read while the file is being chosen and once the command has returned, the mode the
// shared FlashState is expected to hold afterwards, and the patience sentence the transcript
// header carries for that command.
struct CommandCase {
    const char* name;
    FlashFixture::Command command;
    const char* label;        // status pane 2 while the file is chosen
    const char* labelAfter;   // status pane 2 once the command returns
    // Expected value of FlashState::mode after the command, checked even when no file was chosen.
    std::int32_t mode;
    // Carries its own leading space; the Test row leaves it empty, so that header runs from the
    // blank line after the file name straight to the second blank line.
    const char* patience;
};

// Update keeps "Program Flash" in pane 2 after it returns, while Verify and Test leave it empty;
// the rows pin that difference as well as the labels shown during the choice.
const CommandCase kCommands[] = {
    {"Update", &CFlashOperation::OnProcessUpdate, "Program Flash", "Program Flash", MODE_UPDATE,
     " Please be patient while your radio is being updated."},
    {"Verify", &CFlashOperation::OnProcessVerify, "Verify Flash", "", MODE_VERIFY,
     " Please be patient while your radio is being verified."},
    {"Test", &CFlashOperation::OnProcessTest, "TESTING MODE", "", MODE_TEST, ""},
};


// Lets gtest name a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
// Each row gets a fresh FlashFixture, so no host state, port or trace carries from one command to
// the next.
class CommandTest : public FlashFixture, public ::testing::WithParamInterface<CommandCase> {};

// No fileToChoose is set here, and the test expects the run to end as Cancelled with only the
// transcript reset.
TEST_P(CommandTest, CancelledFileDialogTouchesNothingButTheTranscript) {
    const CommandCase& c = GetParam();
    FlashState& s = m_host->State();
    // Seeded as if left by an earlier run, so the checks below can tell what the command resets
    // (checksumError, logText, fileNamePrefix) from what it leaves alone (fileModelCode stays
    // 555).
    s.fileModelCode = 555;
    s.checksumError = 1;
    m_host->logText = "earlier run";
    std::string labelWhileChoosing;
    // The hook runs at the moment the file would be chosen, so it captures pane 2 at that point
    // rather than after the command has finished.
    m_host->onChooseFile = [&] { labelWhileChoosing = m_host->statusPane[2]; };

    (m_host.get()->*c.command)();

    // Pane 2 is checked twice: during the choice it must show the command's label, and afterwards
    // the after-label, which differs for Verify and Test.
    EXPECT_EQ(labelWhileChoosing, c.label);
    EXPECT_EQ(m_host->statusPane[2], c.labelAfter);
    EXPECT_EQ(m_host->transcriptResets, 1);
    EXPECT_EQ(m_host->logText, "");
    EXPECT_STREQ(s.fileNamePrefix, "");
    // The model code keeps its seeded 555: nothing is chosen, so nothing replaces it, yet
    // checksumError is still cleared to 0.
    EXPECT_EQ(s.fileModelCode, 555);
    EXPECT_EQ(s.checksumError, 0);
    EXPECT_EQ(s.mode, c.mode);
    // A cancelled choice opens nothing: no port, no run timer, no comms.txt trace file, and the
    // run is not in progress.
    EXPECT_FALSE(m_port->IsOpen());
    EXPECT_EQ(m_host->Count(Hook::SetRunTimer), 0);
    EXPECT_FALSE(FileExists("comms.txt"));
    EXPECT_FALSE(m_host->RunInProgress());
    // Exactly one outcome is recorded; a second entry would mean the cancel was reported twice.
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::Cancelled});
}

// Covers the transcript header and the counters that a started run sets before the radio answers
// anything.
TEST_P(CommandTest, RunStartWritesTheHeaderAndCountsDataLines) {
    const CommandCase& c = GetParam();
    // Nine lines mixing a comment, an erase directive, an Intel-HEX record, S-records of several
    // kinds, a blank line and a #M line; the header is expected to report 3 data lines out of
    // them.
    const std::string content = ";c\r\n#E010203\r\n:02000000AABB99\r\nS0030000FC\r\nS30700001000AABB83\r\n"
                                "S70500000000FA\r\nS1030000FC\r\n\r\n#M731\r\n";
    Start(c.command, "731header.ruf", content);
    const FlashState& s = m_host->State();
    // Only a test run adds this note, placed between the data-line count and the port line; Update
    // and Verify get an empty string there.
    const std::string unchecked = c.mode == MODE_TEST ? " Replies are not checked in this run: no frame is confirmed by "
                                                        "the radio. A radio that answers the version query with "
                                                        "another model is still refused.\r\n"
                                                      : "";
    // The exact header layout: a leading CRLF, the full path of the chosen file, a blank line, the
    // patience sentence, a blank line, the line count, the optional note, then the port's pty
    // path.
    EXPECT_EQ(m_host->logText, "\r\n Flash Rom Update File - " + m_dir->path() + "/731header.ruf\r\n\r\n" +
                                   c.patience + "\r\n\r\n 3 total data lines in file.\r\n" + unchecked + " Port " +
                                   m_pty->slavePath() + "\r\n");
    // linesProcessed starts at 0 and only grows as frames go out.
    EXPECT_EQ(s.totalLines, 3);
    EXPECT_EQ(s.linesProcessed, 0);
    // The prefix is the first three characters of the file name, and the model code 731 is read
    // from it.
    EXPECT_STREQ(s.fileNamePrefix, "731");
    EXPECT_EQ(s.fileModelCode, 731);
    EXPECT_EQ(m_host->statusPane[2], c.labelAfter);
    // Both the hello and the reply timer are armed at start with 10000, the same unit in which the
    // erase test below expects 40000 for its 40 s.
    EXPECT_EQ(m_host->TimerPeriod(TIMER_HELLO), 10000u);
    EXPECT_EQ(m_host->TimerPeriod(TIMER_REPLY), 10000u);
}

// Names each instance after its row, for example
// RunCommands/CommandTest.RunStartWritesTheHeaderAndCountsDataLines/Verify.
INSTANTIATE_TEST_SUITE_P(RunCommands, CommandTest, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// With ignoreReplies set before the start, the banner must come first, ahead of the file header.
TEST_F(FlashFixture, IgnoreBannerPrecedesTheFileHeader) {
    m_host->State().ignoreReplies = 1;
    Start(&CFlashOperation::OnProcessUpdate, "731banner.ruf", kOneRecord);
    // rfind with a start position of 0 can only match at the very beginning, so this is a
    // starts-with check.
    EXPECT_EQ(m_host->logText.rfind("\r\n *** Detected Command Line Switch to Ignore Radio Responses and Errors *** "
                                    "\r\n\r\n Flash Rom Update File - ",
                                    0),
              0u);
}

// A file name relative to the test directory, the prefix expected from its first three characters,
// and the model code expected from that prefix.
struct NameCase {
    const char* file;
    const char* prefix;
    int code;
};


void PrintTo(const NameCase& c, std::ostream* os) { *os << c.file; }
class FileNameTest : public FlashFixture, public ::testing::WithParamInterface<NameCase> {};

// The directory exists so the nested row has a place for its file; that row shows the prefix and
// code come from the base name x12, not from the directory 731dir, giving code 0.
TEST_P(FileNameTest, ModelCodeFromTheFirstThreeCharactersOfTheName) {
    std::filesystem::create_directories(m_dir->path() + "/731dir");
    Start(&CFlashOperation::OnProcessTest, GetParam().file, kOneRecord);
    EXPECT_STREQ(m_host->State().fileNamePrefix, GetParam().prefix);
    EXPECT_EQ(m_host->State().fileModelCode, GetParam().code);
}

// Worked rows: "55.ruf" keeps the dot in its prefix "55." yet yields 55; "abc" gives 0; " 12" with
// a leading space gives 12; "-5x" gives -5, so a leading sign is read and reading stops at the
// first non-digit.
INSTANTIATE_TEST_SUITE_P(Names, FileNameTest,
                         ::testing::Values(NameCase{"123abc.ruf", "123", 123}, NameCase{"55.ruf", "55.", 55},
                                           NameCase{"abc.ruf", "abc", 0}, NameCase{" 12.ruf", " 12", 12},
                                           NameCase{"-5x.ruf", "-5x", -5}, NameCase{"731dir/x12.ruf", "x12", 0}));

// Two names that cannot be opened as an update file: one that does not exist and one that is a
// directory.
TEST_F(FlashFixture, FileThatCannotBeOpenedStopsTheStart) {
    std::filesystem::create_directories(m_dir->path() + "/731folder");
    for (const char* name : {"731missing.ruf", "731folder"}) {
        SCOPED_TRACE(name);
        // Records are cleared on each pass, so each name is judged on its own single box and
        // outcome.
        m_host->ClearRecords();
        m_host->fileToChoose = m_dir->path() + "/" + name;
        m_host->OnProcessUpdate();
        ASSERT_EQ(m_host->messageBoxes.size(), 1u);
        // Only the start of the box is fixed; after the path and ": " comes the system's reason,
        // which the transcript below repeats through endReason.
        EXPECT_EQ(m_host->messageBoxes[0].rfind("Unable to open file\n\n" + *m_host->fileToChoose + ": ", 0), 0u)
            << m_host->messageBoxes[0];
        EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::FileNotOpened});
        EXPECT_FALSE(m_host->RunInProgress());
        // No timer is left armed and no port opened, so nothing can move a run that never began.
        EXPECT_TRUE(m_host->ArmedTimers().empty());
        EXPECT_FALSE(m_port->IsOpen());
        EXPECT_FALSE(FileExists("comms.txt"));
        // The transcript still gets the file header with the update sentence, then a Result line
        // whose parenthesis holds State().endReason.
        EXPECT_EQ(m_host->logText, "\r\n Flash Rom Update File - " + *m_host->fileToChoose +
                                       "\r\n\r\n Please be patient while your radio is being updated.\r\n\r\n"
                                       "\r\n Result: Not started: the file could not be opened (" +
                                       m_host->State().endReason + ").\r\n");
    }
}

// A file that a run would not send as it means it is refused before the radio hears anything:
// no version query, no trace, the earlier trace left as it was, the commands free again.
TEST_F(FlashFixture, FileThatARunWouldNotSendIsRefusedBeforeTheRadioIsTouched) {
    // Each case pairs a file with the text that both its refusal box and its transcript must
    // contain.
    const struct {
        const char* name;
        const char* content;
        const char* shown;
    } cases[] = {
        {"731empty.ruf", "", "no data record"},
        {"731comments.ruf", ";only\r\n#M731\r\n", "no data record"},
        {"731bad.ruf", "#E010203\r\n:02000000AABB98\r\n", "Line 2: checksum is 99, the record says 98"},
    };
    // An earlier comms.txt is put in place so the test can show a refused file leaves that trace
    // exactly as it was.
    WriteFile("comms.txt", "earlier trace");
    // All three run commands meet the same three files; each of the nine runs must be refused
    // before anything reaches the radio.
    for (auto command : {&CFlashOperation::OnProcessUpdate, &CFlashOperation::OnProcessVerify,
                         &CFlashOperation::OnProcessTest}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            m_host->ClearRecords();
            m_host->fileToChoose = WriteFile(c.name, c.content);
            (m_host.get()->*command)();
            EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::FileRefused});
            ASSERT_EQ(m_host->messageBoxes.size(), 1u);
            EXPECT_NE(m_host->messageBoxes[0].find(c.shown), std::string::npos) << m_host->messageBoxes[0];
            // No result dialog: a refusal is reported only through its one message box.
            EXPECT_TRUE(m_host->dialogs.empty());
            EXPECT_FALSE(m_host->RunInProgress());
            // Update is enabled again at once, so the next attempt needs no reset.
            EXPECT_TRUE(m_host->IsUpdateEnabled());
            EXPECT_TRUE(m_host->ArmedTimers().empty());
            EXPECT_FALSE(m_port->IsOpen());
            // Quiet() returning "" means nothing was written to the radio's side of the pty.
            EXPECT_EQ(Quiet(), "");
            EXPECT_EQ(Trace(), "earlier trace");
            EXPECT_NE(m_host->logText.find(c.shown), std::string::npos) << m_host->logText;
        }
    }
}

// Checks the line settings a run applies when it opens the port, then that a second run reopens it
// without leaking descriptors.
TEST_F(FlashFixture, PortIsConfiguredForTheRadio) {
    Start(&CFlashOperation::OnProcessUpdate, "731port.ruf", kOneRecord);
    EXPECT_EQ(m_port->GetBaudRate(), LINK_BAUD_RATE);
    EXPECT_EQ(m_port->GetDataBits(), 8);
    EXPECT_EQ(m_port->GetParity(), NOPARITY);
    EXPECT_EQ(m_port->GetStopBits(), ONESTOPBIT);
    EXPECT_EQ(m_port->GetFlowControl(), CSerialPort::FlowHardware);
    // The port reports only errors and the arrival of the event character.
    EXPECT_EQ(m_port->GetEventMask(), EV_ERR | EV_RXFLAG);
    // The event character is 13, the carriage return that ends every reply these tests send, such
    // as "READY\r".
    EXPECT_EQ(m_port->GetEventCharacter(), 13);

    // A second run closes the port and opens it again, leaking nothing.
    m_host->OnCloseRequest();
    // The descriptor count is taken after the first run has ended and before the second starts, so
    // it counts the first opening once.
    const int fds = testsupport::OpenFdCount();
    Start(&CFlashOperation::OnProcessUpdate, "731port.ruf", kOneRecord);
    m_host->OnCloseRequest();
    // Even after a close request ends the run, the port stays open; that is why the count below
    // compares equal rather than one lower.
    EXPECT_TRUE(m_port->IsOpen());
    // An equal count shows the second run closed the earlier opening before opening the port
    // again.
    EXPECT_EQ(testsupport::OpenFdCount(), fds);
}

// A port whose Open fails with a given code, as a device that is missing, busy or refused would.
class RefusingPort : public CSerialWndEx {
public:
    // The error code that every Open call on this port will report.
    explicit RefusingPort(LONG code) : m_code(code) {}
    using CSerialWndEx::Open;
    // All arguments are ignored; the stored code alone decides what the host sees, with no device
    // touched.
    LONG Open(const char* portName, CMsgWindow* window, UINT message, LPARAM lParam, DWORD inQueue,
              DWORD outQueue) override {
        (void)portName, (void)window, (void)message, (void)lParam, (void)inQueue, (void)outQueue;
        return Record(m_code);
    }

private:
    LONG m_code;
};

// Code 0 selects the fixture's own port pointed at a path that does not exist, so the error comes
// from the system rather than from RefusingPort.
struct OpenFailureCase {
    const char* name;
    LONG code;              // 0: a real device path that does not exist
    const char* reason;     // in the message box and the transcript
    // Whether the message box mentions the dialout group; only the permission-denied row expects
    // it.
    bool dialoutHint;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }
class PortOpenFailureTest : public FlashFixture, public ::testing::WithParamInterface<OpenFailureCase> {};

// Nothing reached a radio: no hello wait, no "programming operation was interrupted" dialog, the
// earlier trace left as it was, and the run commands free again at once.
TEST_P(PortOpenFailureTest, EndsTheRunBeforeAnythingIsSent) {
    const OpenFailureCase& c = GetParam();
    const std::string earlier = "Log File Begin\r\nR< 3f 56 0d \r\n";
    // The earlier trace is written so the test can show a run that opened no port leaves it
    // untouched.
    WriteFile("comms.txt", earlier);
    RefusingPort refusing(c.code);
    // A separate host is built for this test so it can use the refusing port; the fixture's own
    // host is not used.
    FlashTestHost host(c.code ? static_cast<CSerialWndEx&>(refusing) : *m_port);
    host.State().traceEnabled = 1;
    // With a refusing port the configured name is "COM3" and the message must show it with
    // "/dev/ttyS2" in parentheses; in the missing-device row both are the same path.
    host.State().portName = c.code ? "COM3" : m_dir->path() + "/no-such-device";
    const std::string device = c.code ? "/dev/ttyS2" : host.State().portName;
    host.fileToChoose = WriteFile("731noport.ruf", IntelRecord(0, 0, "\x10"));
    host.OnProcessUpdate();

    ASSERT_EQ(host.messageBoxes.size(), 1u);
    const std::string& message = host.messageBoxes[0];
    // The reason follows the configured name and the device path, for example "COM3 (/dev/ttyS2):
    // in use by another program".
    EXPECT_NE(message.find(host.State().portName + " (" + device + "): " + c.reason), std::string::npos) << message;
    EXPECT_EQ(message.find("dialout") != std::string::npos, c.dialoutHint) << message;
    EXPECT_NE(host.logText.find(" Unable to open " + host.State().portName + " (" + device + "): " + c.reason),
              std::string::npos)
        << host.logText;
    EXPECT_EQ(host.outcomes, std::vector<RunOutcome>{RunOutcome::PortNotOpened});
    EXPECT_TRUE(host.dialogs.empty());
    EXPECT_TRUE(host.ArmedTimers().empty());
    EXPECT_FALSE(host.RunInProgress());
    EXPECT_TRUE(host.IsUpdateEnabled());
    // framesSent stays 0: not even the version query went out.
    EXPECT_EQ(host.State().framesSent, 0);
    EXPECT_EQ(Quiet(), "");
    EXPECT_EQ(Trace(), earlier) << "a run that sent nothing leaves the earlier trace";
    EXPECT_NE(host.statusPane[0].find("Nothing was sent to the radio."), std::string::npos) << host.statusPane[0];
}

// Each errno code is tied to the words the user sees; only EACCES adds the dialout hint.
INSTANTIATE_TEST_SUITE_P(
    Causes, PortOpenFailureTest,
    ::testing::Values(OpenFailureCase{"Missing", 0, "No such file or directory", false},
                      OpenFailureCase{"Busy", EBUSY, "in use by another program", false},
                      OpenFailureCase{"PermissionDenied", EACCES, "Permission denied", true},
                      OpenFailureCase{"NotASerialPort", ENOTTY, "not a serial port", false}),
    [](const ::testing::TestParamInfo<OpenFailureCase>& info) { return std::string(info.param.name); });

// A port held by another program is refused by the real port class as well.
TEST_F(FlashFixture, BusyPortIsNamedAsInUse) {
    // The real port class holds the pty slave open before the run tries to open the same device.
    CSerialPort holder;
    ASSERT_EQ(holder.Open(m_pty->slavePath().c_str()), 0);
    m_host->fileToChoose = WriteFile("731busy.ruf", IntelRecord(0, 0, "\x10"));
    m_host->OnProcessUpdate();
    ASSERT_EQ(m_host->messageBoxes.size(), 1u);
    EXPECT_NE(m_host->messageBoxes[0].find("in use"), std::string::npos) << m_host->messageBoxes[0];
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::PortNotOpened});
}

// ---------------------------------------------------------------- the end of a run

TEST_F(FlashFixture, EndOfFileClosesAndReportsTotalLinesAndSeconds) {
    // The fake clock starts at 1000 and moves to 1007 just before the last reply, so the run is
    // expected to take 7 seconds.
    m_host->fakeNow = 1000;
    // Echo checksums of these records: 01 + 00 + 00 + 00 + 10 = 0x11, negated 0xEF; 01 + 00 + 01 +
    // 00 + 11 = 0x13, negated 0xED; ":00" matches neither.
    Start(&CFlashOperation::OnProcessUpdate, "731end.ruf", IntelRecord(0, 0, "\x10") + IntelRecord(0, 1, "\x11"));
    Identify();
    Reply("READY\r");
    Wire(8);
    Reply(":00\r");   // a resend: linesProcessed runs ahead of totalLines
    Wire(8);
    Reply(":EF\r");
    Wire(8);
    // Cleared so the expected text below covers only what the final reply writes.
    m_host->logText.clear();
    m_host->fakeNow = 1007;
    Reply(":ED\r");

    const std::string summary = "Update done: the radio confirmed every frame. Radio written: every frame confirmed. 5 "
                                "frames sent, 1 resent, 0 unconfirmed; 7 s. 1 frame was resent: check the cable and "
                                "the radio's power.";
    EXPECT_EQ(m_host->logText, " End Of Code Processing, Please Standby!\r\n"
                               " Close Communications Port\r\n"
                               " Close File\r\n"
                               "2 Lines Processed in 7 Seconds"
                               "\r\n Result: " + summary + "\r\n");
    // linesProcessed is 3 while the transcript reports the 2 lines of the file, so the transcript
    // does not print linesProcessed.
    EXPECT_EQ(m_host->State().linesProcessed, 3);
    EXPECT_EQ(m_host->statusPane[0], summary);
    EXPECT_EQ(m_host->dialogs, std::vector<ResultDialog>{ResultDialog::UpdateDone});
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::UpdateDone});
    EXPECT_TRUE(m_host->ArmedTimers().empty());
    // The update file is closed when the run ends, while the port is left open.
    EXPECT_EQ(m_host->State().updateFile, nullptr);
    EXPECT_TRUE(m_port->IsOpen()) << "the port stays open until the next run";
    EXPECT_FALSE(m_host->RunInProgress());
}

// A run's time is its own: a result dialog or message box left open for a minute adds nothing,
// to the transcript's seconds nor to the summary.
TEST_F(FlashFixture, TimeIsTakenWhenTheRunEndsNotWhenItsBoxIsDismissed) {
    // Two ways a run ends with a box in front of the user; the hooks below add a minute while each
    // box is open.
    const struct {
        const char* name;
        const char* file;
        const char* last;   // the reply that ends the run
        const char* seconds;
    } cases[] = {
        {"result dialog", "731time.ruf", ":EF\r", "in 3 Seconds"},
        {"refusal box", "742time.ruf", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_host->ClearRecords();
        m_host->fakeNow = 1000;
        Start(&CFlashOperation::OnProcessUpdate, c.file, IntelRecord(0, 0, "\x10"));
        // The ending reply arrives at 1003, three seconds after the start.
        m_host->fakeNow = 1003;
        auto aMinuteLater = [&] { *m_host->fakeNow += 60; };
        m_host->onResultDialog = [&](ResultDialog) { aMinuteLater(); };
        m_host->onMessageBox = [&](const std::string&) { aMinuteLater(); };
        if (c.last) {
            Identify();
            Reply("READY\r");
            Wire(8);
            Reply(c.last);
        } else {
            // The version reply arrives without Identify, so the model mismatch ends the run at
            // once.
            Reply("VER 1234 731\r");
        }
        m_host->onResultDialog = nullptr;
        m_host->onMessageBox = nullptr;
        ASSERT_FALSE(m_host->RunInProgress());
        // 1063 proves a hook ran exactly once, advancing the clock by 60 while its box was open.
        EXPECT_EQ(*m_host->fakeNow, 1063) << "the box was open for a minute";
        if (c.seconds) {
            EXPECT_NE(m_host->logText.find(c.seconds), std::string::npos) << m_host->logText;
        }
        const std::string& summary = m_host->State().summary;
        // The summary still says 3 s: the time was taken before the box was shown, not after it
        // was dismissed.
        EXPECT_NE(summary.find("; 3 s."), std::string::npos) << summary;
    }
}

// The inputs that choose the ending, whether replies are ignored, the mode and whether a record
// checksum was bad, with the expected dialog (none when nullopt) and outcome.
struct ResultCase {
    int ignoreReplies;
    std::int32_t mode;
    int checksumError;
    std::optional<ResultDialog> dialog;
    RunOutcome outcome;
};

// Builds names such as {0, MODE_VERIFY, 1} to "HeededVerifyBadRecord"; any mode outside the three
// named ones is called Query.
std::string ResultCaseName(const ResultCase& c) {
    const char* mode = c.mode == MODE_UPDATE   ? "Update"
                       : c.mode == MODE_VERIFY ? "Verify"
                       : c.mode == MODE_TEST   ? "Test"
                                               : "Query";
    return std::string(c.ignoreReplies ? "Ignored" : "Heeded") + mode + (c.checksumError ? "BadRecord" : "Sound");
}

void PrintTo(const ResultCase& c, std::ostream* os) { *os << ResultCaseName(c); }

class ResultChoiceTest : public FlashFixture, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ResultChoiceTest, DialogByIgnoreModeAndChecksum) {
    const ResultCase& c = GetParam();
    FlashState& s = m_host->State();
    s.ignoreReplies = c.ignoreReplies;
    s.mode = c.mode;
    s.checksumError = c.checksumError;
    // The run is marked in progress by hand and no update file is open, so Advance reaches the end
    // of the file at once and only the ending choice is exercised, with no wire traffic.
    s.runInProgress = true;
    m_host->Advance();   // no file: the end of the file at once

    std::vector<ResultDialog> expected;
    if (c.dialog) expected.push_back(*c.dialog);
    // An expected vector of zero or one dialog also proves no second dialog was shown.
    EXPECT_EQ(m_host->dialogs, expected);
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{c.outcome});
    // Emptied for the dialog; the summary of the ending after it.
    EXPECT_EQ(m_host->statusPane[0], m_host->State().summary);
}

using RD = ResultDialog;
using RO = RunOutcome;
// Ignoring replies always ends as UncheckedDone whatever the mode or checksum; heeded Update and
// Verify pick done or failed by checksumError; heeded Test and Query show no dialog and end as
// TestDone either way.
INSTANTIATE_TEST_SUITE_P(
    Results, ResultChoiceTest,
    ::testing::Values(ResultCase{1, MODE_UPDATE, 0, RD::UncheckedDone, RO::UncheckedDone},
                      ResultCase{1, MODE_UPDATE, 1, RD::UncheckedDone, RO::UncheckedDone},
                      ResultCase{1, MODE_VERIFY, 0, RD::UncheckedDone, RO::UncheckedDone},
                      ResultCase{1, MODE_VERIFY, 1, RD::UncheckedDone, RO::UncheckedDone},
                      ResultCase{1, MODE_TEST, 0, RD::UncheckedDone, RO::UncheckedDone},
                      ResultCase{1, MODE_TEST, 1, RD::UncheckedDone, RO::UncheckedDone},
                      ResultCase{1, MODE_QUERY, 1, RD::UncheckedDone, RO::UncheckedDone},
                      ResultCase{0, MODE_UPDATE, 0, RD::UpdateDone, RO::UpdateDone},
                      ResultCase{0, MODE_UPDATE, 1, RD::UpdateFailed, RO::UpdateFailed},
                      ResultCase{0, MODE_VERIFY, 0, RD::VerifyDone, RO::VerifyDone},
                      ResultCase{0, MODE_VERIFY, 1, RD::VerifyMismatch, RO::VerifyMismatch},
                      ResultCase{0, MODE_TEST, 0, std::nullopt, RO::TestDone},
                      ResultCase{0, MODE_TEST, 1, std::nullopt, RO::TestDone},
                      ResultCase{0, MODE_QUERY, 0, std::nullopt, RO::TestDone},
                      ResultCase{0, MODE_QUERY, 1, std::nullopt, RO::TestDone}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return ResultCaseName(info.param); });

// A close request after identification, before any data, abandons the run without a dialog.
TEST_F(FlashFixture, CloseRequestAbandonsTheRun) {
    Start(&CFlashOperation::OnProcessUpdate, "731close.ruf", IntelRecord(0, 0, "\x10"));
    Identify();
    m_host->OnCloseRequest();
    EXPECT_FALSE(m_host->RunInProgress());
    EXPECT_TRUE(m_host->ArmedTimers().empty());
    EXPECT_TRUE(m_host->dialogs.empty());
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::Cancelled});
    // The trace holds the query sent, the version reply received and the start command sent, and
    // nothing after them.
    EXPECT_EQ(Trace(), "Log File Begin\r\nR< 3f 56 0d \r\nR> 56 45 52 20 31 32 33 34 20 37 33 31 0D \r\r\n"
                       "R< 5a 5a 0d \r\n");
    // A READY arriving after the close must not send the first data frame.
    Reply("READY\r");
    EXPECT_EQ(Quiet(), "");
}

// ---------------------------------------------------------------- timers

// One lost reply costs one time-out: the same frame goes out again and the run carries on.
TEST_F(FlashFixture, ReplyTimeoutResendsTheUnansweredFrame) {
    // Two data records, so the run must carry on to the second after the resent first frame is
    // confirmed.
    Start(&CFlashOperation::OnProcessUpdate, "731next.ruf", IntelRecord(0, 0, "\x10") + IntelRecord(0, 1, "\x11"));
    Identify();
    Reply("READY\r");
    const std::string first = DataFrame(MODE_UPDATE, 0, "\x10");
    ASSERT_EQ(Hex(Wire(8)), Hex(first));
    ASSERT_TRUE(m_host->FireTimer(TIMER_REPLY));
    EXPECT_EQ(Hex(Wire(8)), Hex(first));
    // The resend is logged with the line number of the unanswered frame.
    EXPECT_NE(m_host->logText.find(" No reply to line 1: sent again\r\n"), std::string::npos);
    Reply("READY\r");
    EXPECT_EQ(Hex(Wire(8)), Hex(DataFrame(MODE_UPDATE, 1, "\x11")));
    Reply("READY\r");
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::UpdateDone});
    // One time-out counts as one resend, and it leaves no frame unconfirmed once the next READY
    // arrives.
    EXPECT_EQ(m_host->State().totalResends, 1);
    EXPECT_EQ(m_host->State().unconfirmedFrames, 0);
}

// The start command is resent as it stands when its reply is lost.
TEST_F(FlashFixture, LostReplyToTheStartCommandResendsIt) {
    // A 720 file and a version reply without a model number; the start command on the wire is
    // "XX\r", and a lost reply sends the same three bytes again.
    Start(&CFlashOperation::OnProcessUpdate, "720start.ruf", IntelRecord(0, 0, "\x10"));
    Reply("VER 1234\r");
    ASSERT_EQ(Wire(3), "XX\r");
    ASSERT_TRUE(m_host->FireTimer(TIMER_REPLY));
    EXPECT_EQ(Wire(3), "XX\r");
    Reply("READY\r");
    EXPECT_EQ(Hex(Wire(8)), Hex(DataFrame(MODE_UPDATE, 0, "\x10")));
}

// An address record whose frame must be sent again goes out again, although its segment is stored.
TEST_F(FlashFixture, ResentAddressRecordIsSentAgain) {
    // The file starts with a segment address record, which goes out as a 9-byte frame before the
    // data.
    Start(&CFlashOperation::OnProcessUpdate, "731segment.ruf", ":020000021000EC\r\n" + IntelRecord(0, 0, "\x10"));
    Identify();
    Reply("READY\r");
    const std::string address = Bytes("41 02 00 00 02 10 00 EC 0D");
    ASSERT_EQ(Hex(Wire(9)), Hex(address));
    Reply(":00\r");
    // A wrong echo resends the address frame, and so does a reply time-out right after it.
    EXPECT_EQ(Hex(Wire(9)), Hex(address)) << "a bad echo of an address frame";
    ASSERT_TRUE(m_host->FireTimer(TIMER_REPLY));
    EXPECT_EQ(Hex(Wire(9)), Hex(address)) << "a lost reply to an address frame";
    // EC, the address record's own checksum byte, is the echo that confirms it and lets the data
    // frame go out.
    Reply(":EC\r");
    EXPECT_EQ(Hex(Wire(8)), Hex(DataFrame(MODE_UPDATE, 0, "\x10")));
}

// The erase needs its 40 s also while replies are heeded.
TEST_F(FlashFixture, EraseFrameGetsItsLongTimeout) {
    // A #E directive ahead of the data makes the erase the first frame after READY.
    Start(&CFlashOperation::OnProcessUpdate, "731erase.ruf", "#E010203\r\n" + IntelRecord(0, 0, "\x10"));
    Identify();
    Reply("READY\r");
    // Worked checksum: 01 + 02 + 03 = 6, negated in 8 bits 0xFA, followed by the carriage return.
    EXPECT_EQ(Hex(Wire(6)), "45 01 02 03 FA 0D");
    // While the erase is outstanding the reply timer runs 40000; the period returns to 10000 once
    // the next data frame is out.
    EXPECT_EQ(m_host->TimerPeriod(TIMER_REPLY), 40000u);
    Reply("E\r");
    Wire(8);
    EXPECT_EQ(m_host->TimerPeriod(TIMER_REPLY), 10000u);
}

// The command to start, the op byte its data frames carry, and the dialog and outcome that the
// resend limit must produce in that mode.
struct ResendLimitCase {
    const char* name;
    FlashFixture::Command command;
    std::uint8_t op;
    ResultDialog dialog;
    RunOutcome outcome;
};


void PrintTo(const ResendLimitCase& c, std::ostream* os) { *os << c.name; }
class ResendLimitTest : public FlashFixture, public ::testing::WithParamInterface<ResendLimitCase> {};

// A radio that keeps echoing the wrong checksum gets four resends, then the run fails.
TEST_P(ResendLimitTest, EndlessMismatchEndsTheRun) {
    const ResendLimitCase& c = GetParam();
    Start(c.command, "731resend.ruf", IntelRecord(0, 0, "\x10") + IntelRecord(0, 1, "\x11"));
    Identify();
    Reply("READY\r");
    const std::string frame = DataFrame(c.op, 0, "\x10");
    ASSERT_EQ(Hex(Wire(8)), Hex(frame));
    // Each of the four wrong echoes brings the identical frame back; no dialog appears yet.
    for (int resend = 1; resend <= 4; ++resend) {
        Reply(":00\r");
        EXPECT_EQ(Hex(Wire(8)), Hex(frame)) << "resend " << resend;
    }
    EXPECT_TRUE(m_host->dialogs.empty());
    // The fifth wrong echo ends the run: nothing more is sent, one dialog and one outcome are
    // recorded, and no timer is left armed.
    Reply(":00\r");
    EXPECT_EQ(Quiet(), "");
    EXPECT_EQ(m_host->dialogs, std::vector<ResultDialog>{c.dialog});
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{c.outcome});
    EXPECT_TRUE(m_host->ArmedTimers().empty());
    EXPECT_FALSE(m_host->RunInProgress());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ResendLimitTest,
    ::testing::Values(ResendLimitCase{"Update", &CFlashOperation::OnProcessUpdate, MODE_UPDATE,
                                      ResultDialog::UpdateFailed, RunOutcome::UpdateFailed},
                      ResendLimitCase{"Verify", &CFlashOperation::OnProcessVerify, MODE_VERIFY,
                                      ResultDialog::VerifyMismatch, RunOutcome::VerifyMismatch}),
    [](const ::testing::TestParamInfo<ResendLimitCase>& info) { return std::string(info.param.name); });

// A radio that falls silent: the frame goes out five times (once and four resends), then the run
// ends with the communication failure naming the line. A reply that confirms a frame starts the
// next frame's count afresh.
TEST_F(FlashFixture, SilentRadioEndsWithCommunicationFailure) {
    // Eight one-byte records at addresses 0 to 7, so the run is still far from the end of the file
    // when the radio falls silent.
    std::string content;
    for (unsigned i = 0; i < 8; ++i) content += IntelRecord(0, i, std::string(1, static_cast<char>(i)));
    Start(&CFlashOperation::OnProcessUpdate, "731silent.ruf", content);
    Identify();
    Reply("READY\r");
    Wire(8);
    for (int resend = 1; resend <= 3; ++resend) {
        ASSERT_TRUE(m_host->FireTimer(TIMER_REPLY));
        EXPECT_EQ(Hex(Wire(8)), Hex(DataFrame(MODE_UPDATE, 0, std::string(1, '\0'))));
    }
    Reply("READY\r");
    const std::string second = DataFrame(MODE_UPDATE, 1, "\x01");
    EXPECT_EQ(Hex(Wire(8)), Hex(second));
    for (int resend = 1; resend <= 4; ++resend) {
        ASSERT_TRUE(m_host->FireTimer(TIMER_REPLY));
        EXPECT_EQ(Hex(Wire(8)), Hex(second)) << "resend " << resend;
    }
    EXPECT_TRUE(m_host->dialogs.empty());
    ASSERT_TRUE(m_host->FireTimer(TIMER_REPLY));
    EXPECT_EQ(Quiet(), "");
    EXPECT_EQ(m_host->dialogs, std::vector<ResultDialog>{ResultDialog::CommFailure});
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::CommunicationFailure});
    EXPECT_TRUE(m_host->ArmedTimers().empty());
    EXPECT_FALSE(m_host->RunInProgress());
    EXPECT_EQ(m_host->State().firstFailedLine, 2);
    EXPECT_EQ(m_host->State().firstFailedAddress, 1);
    EXPECT_NE(m_host->State().summary.find("no reply to line 2 after 5 sends"), std::string::npos)
        << m_host->State().summary;
}

// A reply that passes two moving tests sends two frames; the first of them never gets its own
// answer, so the run cannot end in success even when every later frame is answered.
TEST_F(FlashFixture, DoubleMoveThenAnswersOneBehindIsNotDone) {
    // Four records whose data bytes are 0x10 to 0x13 at addresses 0 to 3.
    std::string content;
    for (unsigned i = 0; i < 4; ++i) content += IntelRecord(0, i, std::string(1, static_cast<char>(0x10 + i)));
    Start(&CFlashOperation::OnProcessUpdate, "731double.ruf", content);
    Identify();
    Reply("READY\r");
    Wire(8);
    Reply("EREADY\r");   // READY, then the letter test: lines 2 and 3 go out
    EXPECT_EQ(Wire(16).size(), 16u);
    Reply("READY\r");
    Wire(8);
    Reply("READY\r");
    EXPECT_FALSE(m_host->RunInProgress());
    EXPECT_EQ(m_host->State().unconfirmedFrames, 1);
    EXPECT_EQ(m_host->State().firstFailedLine, 2);
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::UpdateFailed});
}

// A version reply once the transfer is under way means the radio's loader started over.
TEST_F(FlashFixture, VersionReplyMidRunIsARestart) {
    // Two records, so the run is mid-transfer when the second version reply arrives.
    Start(&CFlashOperation::OnProcessUpdate, "731restart.ruf", IntelRecord(0, 0, "\x10") + IntelRecord(0, 1, "\x11"));
    Identify();
    Reply("VER 1234 731\r");   // repeated before the first data frame: traced, nothing more
    // Before any data frame a repeated version reply sends nothing and keeps the run alive.
    EXPECT_EQ(Quiet(), "");
    EXPECT_TRUE(m_host->RunInProgress());
    Reply("READY\r");
    Wire(8);
    // After the first data frame the same reply ends the run as a communication failure.
    Reply("VER 1234 731\r");
    EXPECT_EQ(Quiet(), "");
    EXPECT_FALSE(m_host->RunInProgress());
    EXPECT_EQ(m_host->dialogs, std::vector<ResultDialog>{ResultDialog::CommFailure});
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::CommunicationFailure});
    EXPECT_NE(m_host->logText.find(" The radio answered with its version during the transfer: it has restarted.\r\n"),
              std::string::npos);
}

// Unchecked runs confirm nothing: their time-outs move them on to the end of the file.
TEST_F(FlashFixture, UncheckedRunsWalkTheFileOnTimeouts) {
    // Runs the same file as a test run and as an update with replies ignored.
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "replies ignored" : "test run");
        m_host->ClearRecords();
        m_host->State().ignoreReplies = ignore ? 1 : 0;
        // Between the two data records lie a #> directive and an unknown line.
        Start(ignore ? &CFlashOperation::OnProcessUpdate : &CFlashOperation::OnProcessTest, "731walk.ruf",
              "#>X\r\n" + IntelRecord(0, 0, "\x10") + "?unknown\r\n" + IntelRecord(0, 1, "\x11"));
        // At most eight expiries are fired, the hello timer whenever it is armed, else the reply
        // timer; the run must have ended before they run out.
        for (int expiry = 0; expiry < 8 && m_host->RunInProgress(); ++expiry) {
            if (m_host->TimerArmed(TIMER_HELLO)) {
                m_host->FireTimer(TIMER_HELLO);
            } else {
                ASSERT_TRUE(m_host->FireTimer(TIMER_REPLY)) << "a waiting run always has a timer";
            }
        }
        EXPECT_FALSE(m_host->RunInProgress());
        EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{ignore ? RunOutcome::UncheckedDone : RunOutcome::TestDone});
        // The run's wire traffic is read as 3 + 1 + 8 + 8 = 20 bytes, two of them eight-byte data
        // frames.
        EXPECT_EQ(Wire(3 + 1 + 8 + 8).size(), 20u);
    }
}

// Lines that send nothing have nothing to wait for: unknown lines, unknown directives and blank
// lines are passed over at once (shown with their control characters visible), and the next
// record follows without a reply time-out.
TEST_F(FlashFixture, LinesThatSendNothingAreNotWaitedFor) {
    Start(&CFlashOperation::OnProcessUpdate, "731stall.ruf",
          IntelRecord(0, 0, "\x10") + "?x\x1b[2J\r\n#Q\r\n\r\n  \t\r\n" + IntelRecord(0, 1, "\x11"));
    Identify();
    Reply("READY\r");
    ASSERT_EQ(Hex(Wire(8)), Hex(DataFrame(MODE_UPDATE, 0, "\x10")));
    Reply(":EF\r");
    EXPECT_EQ(Hex(Wire(8)), Hex(DataFrame(MODE_UPDATE, 1, "\x11")));
    // The escape byte is written as the four characters \x1b, and the two passed-over lines appear
    // one after the other.
    EXPECT_NE(m_host->logText.find(" Line 2 passed over: ?x\\x1b[2J\r\n Line 3 passed over: #Q\r\n"),
              std::string::npos)
        << m_host->logText;
    // No raw escape byte reaches the transcript.
    EXPECT_EQ(m_host->logText.find('\x1b'), std::string::npos);
}

// Either timer firing before the radio has answered the version query ends an update run without
// writing anything.
TEST_F(FlashFixture, UnidentifiedRadioIsNeverFlashed) {
    for (UINT first : {TIMER_HELLO, TIMER_REPLY}) {
        SCOPED_TRACE(first == TIMER_HELLO ? "hello first" : "reply time-out first");
        m_host->ClearRecords();
        Start(&CFlashOperation::OnProcessUpdate, "731mute.ruf", IntelRecord(0, 0, "\x10"));
        // Either timer alone must end the run; the other is never fired.
        ASSERT_TRUE(m_host->FireTimer(first));
        EXPECT_EQ(Quiet(), "");
        ASSERT_EQ(m_host->CallsOf(Hook::Beep).size(), 1u);
        // A warning beep, once.
        EXPECT_EQ(m_host->CallsOf(Hook::Beep)[0].value, MB_ICONWARNING);
        // Nothing was written: not the dialog that warns of an interrupted programming operation,
        // but a box that says the flash is as it was and what to check.
        EXPECT_TRUE(m_host->dialogs.empty());
        ASSERT_EQ(m_host->messageBoxes.size(), 1u);
        EXPECT_EQ(m_host->messageBoxes[0],
                  "Communication with the radio has failed before anything was written to it: the radio did not "
                  "identify itself (no version reply to the version query).\n\nThe radio's flash memory is as it "
                  "was. Check that the radio is powered and in its flash loader, and that it is connected to " +
                      m_pty->slavePath() + "; then run the update again.");
        EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::CommunicationFailure});
        EXPECT_TRUE(m_host->ArmedTimers().empty());
        EXPECT_FALSE(m_host->RunInProgress());
    }
}

// Unchecked runs report the silent radio and then go on with the file, once.
TEST_F(FlashFixture, HelloTimeoutInUncheckedRunGoesOn) {
    // Both unchecked kinds of run: a test run and an update with replies ignored.
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "replies ignored" : "test run");
        m_host->ClearRecords();
        m_host->State().ignoreReplies = ignore ? 1 : 0;
        Start(ignore ? &CFlashOperation::OnProcessUpdate : &CFlashOperation::OnProcessTest, "731on.ruf",
              IntelRecord(0, 0, "\x10") + IntelRecord(0, 1, "\x11"));
        bool replyTimerDuringDialog = true;
        // The hook records whether the reply timer is armed while the failure dialog is up; true
        // is the starting value, so the hook must actually run to clear it.
        m_host->onResultDialog = [&](ResultDialog) { replyTimerDuringDialog = m_host->TimerArmed(TIMER_REPLY); };
        ASSERT_TRUE(m_host->FireTimer(TIMER_HELLO));
        m_host->onResultDialog = nullptr;
        EXPECT_FALSE(replyTimerDuringDialog) << "no time-out may move the run while the dialog is open";
        EXPECT_EQ(m_host->dialogs, std::vector<ResultDialog>{ResultDialog::CommFailure});
        // After the dialog, the first data frame goes out and the run is still in progress.
        EXPECT_EQ(Wire(8).size(), 8u);
        EXPECT_EQ(Quiet(), "");
        EXPECT_TRUE(m_host->RunInProgress());
        // The close request ends the run so the next pass starts from a host with no run in
        // progress.
        m_host->OnCloseRequest();
    }
}

// A silent test run driven only by the host's real timers.
TEST_F(FlashFixture, RealTimersDriveASilentTestRunToItsEnd) {
    Start(&CFlashOperation::OnProcessTest, "731real.ruf", IntelRecord(0, 0, "\x10") + IntelRecord(0, 1, "\x11"));
    // The timers are switched to real ones with the factor 0.001, so the run can time out all the
    // way to its end within the pump loop.
    m_host->UseRealTimers(0.001);
    // PumpUntil must return true, that is, see the run end.
    EXPECT_TRUE(testsupport::PumpUntil([&] { return !m_host->RunInProgress(); }));
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::TestDone});
    // Both eight-byte data frames went out.
    EXPECT_EQ(Wire(16).size(), 16u);
}

// ---------------------------------------------------------------- after a run

// The port a run left open hangs up while the next run opens it again: the old listener's
// link-lost message, still on its way, must not end the new run.
TEST_F(FlashFixture, AHangUpOfAnEarlierOpeningLeavesTheNextRunAlone) {
    // A 742 file refused by a 731 radio ends the first run and leaves its port open.
    Start(&CFlashOperation::OnProcessUpdate, "742radio.ruf", IntelRecord(0, 0, "\x10"));
    Reply("VER 1234 731\r");
    ASSERT_FALSE(m_host->RunInProgress());
    // What the listener of that first opening posts when its line hangs up.
    ASSERT_TRUE(PostMessage(GetSafeHwnd(m_host->Window()), CSerialWnd::m_nLinkLostMsg, EIO, 1));
    // The second run opens the port again while the link-lost message of the first opening is
    // still queued.
    Start(&CFlashOperation::OnProcessUpdate, "731again.ruf", kOneRecord);
    Identify();   // the posted message is handled before the radio's reply
    EXPECT_TRUE(m_host->RunInProgress());
    // Only the first run's ModelRefused is recorded; the second run is still going.
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::ModelRefused});
}

// After a refusal, later replies and timer calls must neither send anything nor add an outcome.
TEST_F(FlashFixture, RefusedRunStaysEnded) {
    Start(&CFlashOperation::OnProcessUpdate, "742radio.ruf", IntelRecord(0, 0, "\x10"));
    Reply("VER 1234 731\r");
    ASSERT_FALSE(m_host->RunInProgress());
    Reply("READY\r");
    EXPECT_EQ(Quiet(), "") << "a file meant for another model must not be sent";
    // The READY that came after the refusal is missing from the trace.
    EXPECT_EQ(Trace().find("R> 52 45 41 44 59 0D \r\r\n"), std::string::npos)
        << "the trace is closed at the end of the run, for the next run in this directory";
    m_host->OnTimer(TIMER_REPLY);
    m_host->OnTimer(TIMER_HELLO);
    EXPECT_EQ(Quiet(), "");
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::ModelRefused});
}

// For Update and Test, a reply or timer call that arrives after the run has ended does nothing.
TEST_F(FlashFixture, StrayRepliesAndTimersAfterTheEndDoNothing) {
    for (auto command : {&CFlashOperation::OnProcessUpdate, &CFlashOperation::OnProcessTest}) {
        m_host->ClearRecords();
        Start(command, "731stray.ruf", kOneRecord);
        // A test run moves on whatever the reply is; an update needs the version reply, then sends
        // the 3-byte start command and waits for READY.
        Reply(command == &CFlashOperation::OnProcessTest ? "x\r" : "VER 1234 731\r");
        if (command == &CFlashOperation::OnProcessUpdate) {
            Wire(3);
            Reply("READY\r");
        }
        Wire(8);
        Reply(command == &CFlashOperation::OnProcessTest ? "x\r" : ":55\r");
        ASSERT_FALSE(m_host->RunInProgress());
        Reply("READY\r");
        m_host->OnTimer(TIMER_REPLY);
        m_host->OnTimer(TIMER_HELLO);
        EXPECT_EQ(Quiet(), "");
        // Still one outcome, and one dialog for Update but none for Test.
        EXPECT_EQ(m_host->outcomes.size(), 1u);
        EXPECT_EQ(m_host->dialogs.size(), command == &CFlashOperation::OnProcessTest ? 0u : 1u);
    }
}

// While a run is going only mode query and quit stay available.
TEST_F(FlashFixture, RunCommandsAreDisabledDuringARun) {
    EXPECT_TRUE(m_host->IsUpdateEnabled());
    EXPECT_TRUE(m_host->IsVerifyEnabled());
    EXPECT_TRUE(m_host->IsTestEnabled());
    Start(&CFlashOperation::OnProcessUpdate, "731busy.ruf", IntelRecord(0, 0, "\x10"));
    EXPECT_FALSE(m_host->IsUpdateEnabled());
    EXPECT_FALSE(m_host->IsVerifyEnabled());
    EXPECT_FALSE(m_host->IsTestEnabled());
    EXPECT_TRUE(m_host->IsModeQueryEnabled());
    EXPECT_TRUE(m_host->IsQuitEnabled());

    // A command that slips through does not cut into the run.
    m_host->OnProcessVerify();
    m_host->OnProcessTest();
    // The file is chosen only once, and the mode stays MODE_UPDATE, so neither call started over.
    EXPECT_EQ(m_host->Count(Hook::ChooseUpdateFile), 1);
    EXPECT_EQ(m_host->State().mode, MODE_UPDATE);

    m_host->OnCloseRequest();
    EXPECT_TRUE(m_host->IsUpdateEnabled());
    EXPECT_TRUE(m_host->IsVerifyEnabled());
    // Ignoring replies disables Verify but not Update.
    m_host->OnToggleIgnore();
    EXPECT_FALSE(m_host->IsVerifyEnabled()) << "nothing to verify against while replies are ignored";
    EXPECT_TRUE(m_host->IsUpdateEnabled());
    // Toggling twice returns ignoreReplies to 0.
    m_host->OnToggleIgnore();
    EXPECT_EQ(m_host->State().ignoreReplies, 0);
}

TEST_F(FlashFixture, NothingOfTheLastRunCarriesOver) {
    FlashState& s = m_host->State();
    // Left over from an imagined earlier run: three resends spent and a pending resend of a stale
    // frame.
    s.retryCount = 3;
    s.resendPending = 1;
    // The literal is 15 characters plus its terminating zero, exactly the 16 bytes copied.
    std::memcpy(s.resendBuffer, ":01000000FFFF\r\n", 16);
    Start(&CFlashOperation::OnProcessUpdate, "731fresh.ruf", IntelRecord(0, 0, "\x10"));
    // Starting a run clears both counters.
    EXPECT_EQ(s.retryCount, 0);
    EXPECT_EQ(s.resendPending, 0);
    Identify();
    Reply("READY\r");
    EXPECT_EQ(Hex(Wire(8)), Hex(DataFrame(MODE_UPDATE, 0, "\x10")));
    // One resend now is far from the limit: the time-out sends the frame once more.
    Reply(":00\r");
    Wire(8);
    EXPECT_EQ(s.retryCount, 1);
    ASSERT_TRUE(m_host->FireTimer(TIMER_REPLY));
    EXPECT_EQ(Hex(Wire(8)), Hex(DataFrame(MODE_UPDATE, 0, "\x10")));
    EXPECT_EQ(s.retryCount, 2);
    Reply(":EF\r");
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::UpdateDone});
}

// A refused run leaves its file and trace open; the next run must close them, not leak them.
TEST_F(FlashFixture, NextRunClosesWhatARefusedRunLeftOpen) {
    // A refusal leaves the update file open; the assertion below makes sure of that before the
    // count is taken.
    Start(&CFlashOperation::OnProcessUpdate, "742radio.ruf", IntelRecord(0, 0, "\x10"));
    Reply("VER 1234 731\r");
    ASSERT_FALSE(m_host->RunInProgress());
    ASSERT_NE(m_host->State().updateFile, nullptr);
    const int fds = testsupport::OpenFdCount();

    // The same refusal again; the file and trace it left must have been closed by this start.
    Start(&CFlashOperation::OnProcessUpdate, "742radio.ruf", IntelRecord(0, 0, "\x10"));
    Reply("VER 1234 731\r");
    EXPECT_EQ(testsupport::OpenFdCount(), fds);
    // The trace holds only the second run's query and version reply.
    EXPECT_EQ(Trace(), "Log File Begin\r\nR< 3f 56 0d \r\nR> 56 45 52 20 31 32 33 34 20 37 33 31 0D \r\r\n")
        << "the second run's trace, flushed at its end, and nothing of the first";
}

// Covers three endings, a communication failure, a refusal and the resend limit, checking that the
// trace on disk is complete at each.
TEST_F(FlashFixture, TraceIsOnDiskAtEveryEnd) {
    // Communication failure: what the trace holds is written, and the file is released.
    std::string content;
    for (unsigned i = 0; i < 5; ++i) content += IntelRecord(0, i, std::string(1, static_cast<char>(i)));
    Start(&CFlashOperation::OnProcessUpdate, "731flush.ruf", content);
    Identify();
    Reply("READY\r");
    std::string expected = "Log File Begin\r\n" + SentLine("?V\r") + ReceivedLine("VER 1234 731\r") +
                           SentLine("ZZ\r") + ReceivedLine("READY\r");
    const std::string frame = DataFrame(MODE_UPDATE, 0, std::string(1, '\0'));
    for (unsigned send = 0; send < 5; ++send) {
        EXPECT_EQ(Hex(Wire(8)), Hex(frame));
        expected += SentLine(frame);
        m_host->FireTimer(TIMER_REPLY);
    }
    ASSERT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::CommunicationFailure});
    EXPECT_EQ(Trace(), expected);

    // A refusal, and the end of a run by the resend limit, likewise.
    Start(&CFlashOperation::OnProcessUpdate, "742flush.ruf", content);
    Reply("VER 1234 731\r");
    EXPECT_EQ(Trace(), "Log File Begin\r\n" + SentLine("?V\r") + ReceivedLine("VER 1234 731\r"));

    Start(&CFlashOperation::OnProcessUpdate, "731flush.ruf", content);
    Identify();
    Reply("READY\r");
    Wire(8);
    // Five wrong echoes reach the resend limit; Quiet discards what is sent in between.
    for (int i = 0; i < 5; ++i) {
        Reply(":00\r");
        Quiet();
    }
    ASSERT_FALSE(m_host->outcomes.empty());
    ASSERT_EQ(m_host->outcomes.back(), RunOutcome::UpdateFailed);
    const std::string trace = Trace();
    const std::string last = ReceivedLine(":00\r");
    ASSERT_GE(trace.size(), last.size());
    // The trace ends with the last wrong echo, so it was written out at the end of the run.
    EXPECT_EQ(trace.substr(trace.size() - last.size()), last);
}

// ---------------------------------------------------------------- while a dialog is open

TEST_F(FlashFixture, ReplyAndTimerDuringTheResultDialogDoNothing) {
    // A reply and both timers are delivered while the update's result dialog is open.
    Start(&CFlashOperation::OnProcessUpdate, "731modal.ruf", IntelRecord(0, 0, "\x10"));
    Identify();
    Reply("READY\r");
    Wire(8);
    m_host->onResultDialog = [&](ResultDialog) {
        Reply("READY\r");
        m_host->OnTimer(TIMER_REPLY);
        m_host->OnTimer(TIMER_HELLO);
    };
    Reply(":EF\r");
    EXPECT_EQ(Quiet(), "");
    // The late READY neither sends a frame nor adds a second dialog or outcome.
    EXPECT_EQ(m_host->dialogs, std::vector<ResultDialog>{ResultDialog::UpdateDone});
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::UpdateDone});
}

TEST_F(FlashFixture, ReplyDuringTheFailureDialogAndRefusalBoxDoesNothing) {
    // A radio that never identified itself: its failure box, with a late version reply under it.
    Start(&CFlashOperation::OnProcessUpdate, "731late.ruf", IntelRecord(0, 0, "\x10"));
    // The box opens when the hello timer gives up on an unidentified radio; a version reply
    // arrives while it is open.
    m_host->onMessageBox = [&](const std::string&) { Reply("VER 1234 731\r"); };
    m_host->FireTimer(TIMER_HELLO);
    EXPECT_EQ(Quiet(), "") << "no start command to a radio the run has given up on";
    // The host counted one serial event, and no start command was sent in answer to it.
    EXPECT_EQ(m_host->serialEvents, 1);

    // The failure dialog of a radio that was written to, with a reply under it.
    Start(&CFlashOperation::OnProcessUpdate, "731late.ruf", IntelRecord(0, 0, "\x10") + IntelRecord(0, 1, "\x11"));
    m_host->onMessageBox = nullptr;
    // A READY arrives under the failure dialog that follows the restart.
    m_host->onResultDialog = [&](ResultDialog) { Reply("READY\r"); };
    Identify();
    Reply("READY\r");
    Wire(8);
    Reply("VER 1234 731\r");   // the radio restarted
    EXPECT_EQ(Quiet(), "");
    EXPECT_EQ(m_host->dialogs, std::vector<ResultDialog>{ResultDialog::CommFailure});

    m_host->onResultDialog = nullptr;
    m_host->ClearRecords();
    Start(&CFlashOperation::OnProcessUpdate, "742late.ruf", IntelRecord(0, 0, "\x10"));
    // A READY arrives under the box of a 742 file refused by a 731 radio.
    m_host->onMessageBox = [&](const std::string&) { Reply("READY\r"); };
    Reply("VER 1234 731\r");
    EXPECT_EQ(Quiet(), "");
    // Still a single box and nothing on the wire.
    EXPECT_EQ(m_host->messageBoxes.size(), 1u);
}

// In a test run every reply moves on, also one that comes while the hello dialog is open; the
// dialog's dismissal moves on once more.
TEST_F(FlashFixture, ReplyDuringTheHelloDialogOfATestRunMovesOn) {
    // Three test records, so two frames can follow one another and the run still continues.
    Start(&CFlashOperation::OnProcessTest, "731test.ruf",
          IntelRecord(0, 0, "\x10") + IntelRecord(0, 1, "\x11") + IntelRecord(0, 2, "\x12"));
    std::string duringDialog;
    m_host->onResultDialog = [&](ResultDialog) {
        Reply("x\r");
        duringDialog = Wire(8);
    };
    m_host->FireTimer(TIMER_HELLO);
    EXPECT_EQ(Hex(duringDialog), Hex(DataFrame(MODE_TEST, 0, "\x10")));
    EXPECT_EQ(Hex(Wire(8)), Hex(DataFrame(MODE_TEST, 1, "\x11")));
    EXPECT_TRUE(m_host->RunInProgress());
}

}  // namespace
}  // namespace flashtest

namespace flashtest {
namespace {

// Every way a run ends, and the words that end its transcript and stay in status pane 0 after
// the dialog: how it ended, what the radio now holds, frames sent, resent and unconfirmed, the
// time, and where it went wrong; and the few words of why, for a table of many runs.
struct EndingCase {
    // Becomes the instance name and the label printed on failure.
    const char* name;
    // Drives one run through the fixture's steps and the host until it ends.
    std::function<void(FlashFixture&, FlashTestHost&)> drive;
    RunOutcome outcome;
    // What RadioStateOf must report once the run has ended.
    RadioState radio;
    // The short text EndCauseOf must give for this outcome; empty for the two endings where all
    // went well.
    const char* cause;
    const char* result;   // @PTY@ stands for the radio's port
};

// Re-exports the fixture's helpers as public members so the table's lambdas, which are not
// members, can call them through T.
class EndingTest : public FlashFixture, public ::testing::WithParamInterface<EndingCase> {
public:
    // Public steps for the table's lambdas.
    void StartUpdate(const std::string& name, const std::string& content) {
        Start(&CFlashOperation::OnProcessUpdate, name, content);
    }
    void StartVerify(const std::string& name, const std::string& content) {
        Start(&CFlashOperation::OnProcessVerify, name, content);
    }
    void Answer(const std::string& text) { Reply(text); }
    void Identified() { Identify(); }
    std::string Receive(std::size_t n) { return Wire(n); }
    std::string Path(const std::string& name, const std::string& content) { return WriteFile(name, content); }
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

// Two one-byte records at 0x10 and 0x11; their echoes are 01 + 00 + 10 + 00 + 10 = 0x21, negated
// 0xDF, and 01 + 00 + 11 + 00 + 11 = 0x23, negated 0xDD.
const std::string kTwoRecords = IntelRecord(0, 0x10, "\x10") + IntelRecord(0, 0x11, "\x11");

// Records of 16 bytes each, line n at address 16 (n - 1).
std::string SixteenByteRecords(int lines) {
    std::string content;
    for (int i = 0; i < lines; ++i) content += IntelRecord(0, static_cast<unsigned>(16 * i), std::string(16, static_cast<char>(i)));
    return content;
}

// The cast holds because the fixture handed to each drive lambda is the running EndingTest.
EndingTest& T(FlashFixture& f) { return static_cast<EndingTest&>(f); }

const EndingCase kEndings[] = {
    {"UpdateDone",
     [](FlashFixture& f, FlashTestHost&) {
         // Four frames: the query, the start command and two data frames, each confirmed.
         T(f).StartUpdate("731end.ruf", kTwoRecords);
         T(f).Identified();
         T(f).Answer("READY\r");
         T(f).Receive(8);
         T(f).Answer("READY\r");
         T(f).Receive(8);
         T(f).Answer("READY\r");
     },
     RunOutcome::UpdateDone, RadioState::WrittenConfirmed, "",
     "Update done: the radio confirmed every frame. Radio written: every frame confirmed. 4 frames sent, 0 resent, 0 "
     "unconfirmed; 0 s."},
    {"VerifyDone",
     [](FlashFixture& f, FlashTestHost&) {
         T(f).StartVerify("731end.ruf", kTwoRecords);
         T(f).Identified();
         T(f).Answer("READY\r");
         T(f).Receive(8);
         T(f).Answer(":DF\r");
         T(f).Receive(8);
         T(f).Answer(":DD\r");
     },
     RunOutcome::VerifyDone, RadioState::NotChanged, "",
     "Verify done: the radio confirmed every frame. Radio not changed: a verify run does not write the flash. 4 "
     "frames sent, 0 resent, 0 unconfirmed; 0 s."},
    {"FileRefused",
     [](FlashFixture& f, FlashTestHost& h) {
         h.fileToChoose = T(f).Path("731end.ruf", ";x\r\n:0100100010DE\r\n");
         h.OnProcessUpdate();
     },
     RunOutcome::FileRefused, RadioState::Untouched, "file refused",
     "Refused: the update file cannot be used (Line 2: checksum is DF, the record says DE). Nothing was sent to the "
     "radio."},
    {"UpdateFailedByAFileCutShort",
     [](FlashFixture& f, FlashTestHost&) {
         T(f).StartUpdate("731end.ruf", kTwoRecords);
         T(f).Identified();
         T(f).Answer("READY\r");
         T(f).Receive(8);
         ASSERT_EQ(::truncate("731end.ruf", 16), 0);
         T(f).Answer(":DF\r");
     },
     RunOutcome::UpdateFailed, RadioState::PartlyWritten, "file changed during the run",
     "Update failed (the update file changed while the run was reading it: its size is now 16 bytes, 30 when it "
     "was checked). Radio partly written: confirmed through line 1, not from line 2 on. 3 frames sent, 0 resent, 0 "
     "unconfirmed; 0 s."},
    // A verify frame answered with another checksum to its last resend is a mismatch, not a frame
    // the radio failed to confirm; the resends it took are no sign of a bad line.
    {"VerifyMismatch",
     [](FlashFixture& f, FlashTestHost&) {
         T(f).StartVerify("731end.ruf", kTwoRecords);
         T(f).Identified();
         T(f).Answer("READY\r");
         for (int i = 0; i < 5; ++i) {
             T(f).Receive(8);
             T(f).Answer(":00\r");
         }
     },
     RunOutcome::VerifyMismatch, RadioState::NotChanged, "mismatch at line 1",
     "Verify failed: the file does not match the radio (1 frame answered with another checksum to the last "
     "resend). Radio not changed: a verify run does not write the flash. 7 frames sent, 4 resent, 0 unconfirmed, 1 "
     "mismatched; 0 s. First failing line: 1, address 0x00010."},
    {"SilentRadio",
     [](FlashFixture& f, FlashTestHost& h) {
         T(f).StartUpdate("731end.ruf", kTwoRecords);
         // Only the query went out; it stays the one unconfirmed frame.
         h.FireTimer(TIMER_HELLO);
     },
     RunOutcome::CommunicationFailure, RadioState::Untouched, "never identified",
     "Communication failure: the radio did not identify itself (no version reply to the version query). Radio "
     "untouched: nothing was written to it. 1 frame sent, 0 resent, 1 unconfirmed; 0 s."},
    {"RadioFellSilent",
     [](FlashFixture& f, FlashTestHost& h) {
         T(f).StartUpdate("731end.ruf", kTwoRecords);
         T(f).Identified();
         T(f).Answer("READY\r");
         for (int i = 0; i < 5; ++i) {
             T(f).Receive(8);
             h.FireTimer(TIMER_REPLY);
         }
     },
     RunOutcome::CommunicationFailure, RadioState::PartlyWritten, "no reply to line 1",
     "Communication failure: no reply to line 1 after 5 sends. Radio partly written: not confirmed from line 1 "
     "(address 0x00010) on. 7 frames sent, 4 resent, 1 unconfirmed; 0 s. 4 frames were resent: check the cable "
     "and the radio's power."},
    {"EraseThenHangUp",
     [](FlashFixture& f, FlashTestHost& h) {
         T(f).StartUpdate("731end.ruf", "#E010203\r\n" + kTwoRecords);
         T(f).Identified();
         T(f).Answer("READY\r");
         // The 6-byte erase is out when the line hangs up, so the radio counts as erased with no
         // data written.
         T(f).Receive(6);
         h.OnLinkLost(EIO, 0);
     },
     RunOutcome::CommunicationFailure, RadioState::Erased, "link lost at line 1",
     "Communication failure: lost connection to the radio on @PTY@: the line was hung up (cable or adapter "
     "unplugged?). Radio erased: the erase went out, no data was written. 3 frames sent, 0 resent, 1 unconfirmed; 0 "
     "s. First failing line: 1."},
    // The frame out when the line hung up counts as unconfirmed: the radio may hold part of it.
    {"HangUpAtLine104",
     [](FlashFixture& f, FlashTestHost& h) {
         T(f).StartUpdate("731end.ruf", SixteenByteRecords(110));
         T(f).Identified();
         for (int line = 1; line <= 104; ++line) {
             T(f).Answer("READY\r");
             ASSERT_EQ(T(f).Receive(23).size(), 23u) << line;
         }
         h.OnLinkLost(EIO, 0);
     },
     RunOutcome::CommunicationFailure, RadioState::PartlyWritten, "link lost at line 104",
     "Communication failure: lost connection to the radio on @PTY@: the line was hung up (cable or adapter "
     "unplugged?). Radio partly written: confirmed through line 103, not from line 104 (address 0x00670) on. 106 "
     "frames sent, 0 resent, 1 unconfirmed; 0 s."},
    {"RestartMidFile",
     [](FlashFixture& f, FlashTestHost&) {
         T(f).StartUpdate("731end.ruf", kTwoRecords);
         T(f).Identified();
         T(f).Answer("READY\r");
         T(f).Receive(8);
         T(f).Answer("READY\r");
         T(f).Receive(8);
         T(f).Answer("VER 1234 731\r");
     },
     RunOutcome::CommunicationFailure, RadioState::PartlyWritten, "radio restarted at line 2",
     "Communication failure: the radio answered with its version during the transfer: it has restarted. Radio "
     "partly written: confirmed through line 1, not from line 2 (address 0x00011) on. 4 frames sent, 0 resent, 1 "
     "unconfirmed; 0 s."},
    {"Refused",
     [](FlashFixture& f, FlashTestHost&) {
         T(f).StartUpdate("764end.ruf", kTwoRecords);
         // A 764 file and a radio that answers with model 731.
         T(f).Answer("VER 1234 731\r");
     },
     RunOutcome::ModelRefused, RadioState::Untouched, "radio is a Heron (731)",
     "Refused: the file is for model 764, the radio is a Heron (model 731). Radio untouched: nothing was written to "
     "it. 1 frame sent, 0 resent, 0 unconfirmed; 0 s."},
    {"RefusedUnknownModel",
     [](FlashFixture& f, FlashTestHost&) {
         T(f).StartUpdate("731end.ruf", kTwoRecords);
         // Model 999 is one this program does not know, so the refusal names the number instead of
         // a model name.
         T(f).Answer("VER 2051 999\r");
     },
     RunOutcome::ModelRefused, RadioState::Untouched, "unknown model 999",
     "Refused: the file is for model 731, the radio reports model 999, which this program does not know. Radio "
     "untouched: nothing was written to it. 1 frame sent, 0 resent, 0 unconfirmed; 0 s."},
    {"FileNotOpened",
     [](FlashFixture&, FlashTestHost& h) {
         // A path under a directory that does not exist, so the open fails before any port is
         // touched.
         h.fileToChoose = "/nonexistent/731.ruf";
         h.OnProcessUpdate();
     },
     RunOutcome::FileNotOpened, RadioState::Untouched, "file not opened",
     "Not started: the file could not be opened (No such file or directory)."},
    {"PortNotOpened",
     [](FlashFixture& f, FlashTestHost& h) {
         // Both the configured name and the device in parentheses are this same path.
         h.State().portName = "/nonexistent/ttyUSB0";
         h.fileToChoose = T(f).Path("731end.ruf", kTwoRecords);
         h.OnProcessUpdate();
     },
     RunOutcome::PortNotOpened, RadioState::Untouched, "no such port",
     "Not started: unable to open the port /nonexistent/ttyUSB0 (/nonexistent/ttyUSB0): No such file or directory. "
     "Nothing was sent to the radio."},
    {"AnotherRunInTheDirectory",
     [](FlashFixture& f, FlashTestHost& h) {
         // An exclusive lock on comms.txt held here stands for another run in the same working
         // directory; it is released only after the run has been refused.
         const int held = ::open("comms.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         ASSERT_GE(held, 0);
         ASSERT_EQ(::flock(held, LOCK_EX), 0);
         h.fileToChoose = T(f).Path("731end.ruf", kTwoRecords);
         h.OnProcessUpdate();
         ::close(held);
     },
     RunOutcome::TraceBusy, RadioState::Untouched, "directory in use",
     "Not started: another run is using comms.txt in this working directory."},
    {"CancelledMidFile",
     [](FlashFixture& f, FlashTestHost& h) {
         T(f).StartUpdate("731end.ruf", kTwoRecords);
         T(f).Identified();
         T(f).Answer("READY\r");
         T(f).Receive(8);
         T(f).Answer("READY\r");
         T(f).Receive(8);
         h.CancelRun("interrupted by SIGINT");
     },
     RunOutcome::Cancelled, RadioState::PartlyWritten, "interrupted by SIGINT",
     "Cancelled (interrupted by SIGINT). The radio may be left unusable: run the update again. Radio partly "
     "written: confirmed through line 1, not from line 2 (address 0x00011) on. 4 frames sent, 0 resent, 1 "
     "unconfirmed; 0 s."},
    // A reply that moves the run on twice leaves the frame it moved past without an answer.
    {"DoubleMoveLeavesAFrameUnconfirmed",
     [](FlashFixture& f, FlashTestHost&) {
         T(f).StartUpdate("731end.ruf", kTwoRecords);
         T(f).Identified();
         T(f).Answer("READY\r");
         T(f).Receive(8);
         T(f).Answer("EREADY\r");
     },
     RunOutcome::UpdateFailed, RadioState::WrittenUnconfirmed, "unconfirmed from line 2",
     "Update failed (1 frame not confirmed by the radio). Radio written, 1 frame not confirmed, the first at line 2 "
     "(address 0x00011). 4 frames sent, 0 resent, 1 unconfirmed; 0 s."},
    {"RepliesIgnored",
     [](FlashFixture& f, FlashTestHost& h) {
         h.State().ignoreReplies = 1;
         T(f).StartUpdate("731end.ruf", kTwoRecords);
         // Three replies: one for the query and one for each data frame, none of them checked.
         for (int i = 0; i < 3; ++i) T(f).Answer("x\r");
     },
     RunOutcome::UncheckedDone, RadioState::WrittenUnconfirmed, "replies ignored",
     "File sent with the radio's replies ignored: nothing was confirmed. Radio written, nothing confirmed: the "
     "radio's replies were not checked. 3 frames sent, 0 resent, 3 unconfirmed; 0 s."},
};

TEST_P(EndingTest, SaysHowTheRunEndedAndWhatTheRadioHolds) {
    const EndingCase& c = GetParam();
    // The fake clock never moves during the drive, so every summary in the table says 0 s.
    m_host->fakeNow = 1000;
    m_host->State().traceEnabled = 1;
    c.drive(*this, *m_host);
    // Exactly one outcome, the row's, before the words are looked at.
    ASSERT_EQ(m_host->outcomes, std::vector<RunOutcome>{c.outcome});
    const std::string& log = m_host->logText;
    // The last Result line in the transcript is the one that ended this run.
    const std::size_t at = log.rfind("\r\n Result: ");
    ASSERT_NE(at, std::string::npos) << log;
    // 11 is the length of "\r\n Result: ": two line-end characters, a space, the six letters, the
    // colon and a space.
    const std::string line = log.substr(at + 11);
    std::string expected = c.result;
    // Each five-character @PTY@ is swapped for the pty slave path the run opened.
    for (std::size_t p = expected.find("@PTY@"); p != std::string::npos; p = expected.find("@PTY@"))
        expected.replace(p, 5, m_pty->slavePath());
    EXPECT_EQ(line, expected + "\r\n");
    // Pane 0 and the stored summary must hold the same words as the transcript line.
    EXPECT_EQ(m_host->statusPane[0] + "\r\n", line) << "pane 0 shows the same words";
    EXPECT_EQ(m_host->State().summary + "\r\n", line);
    // On a mismatch the failure message names the radio state that was actually found.
    EXPECT_EQ(RadioStateOf(m_host->State()), c.radio) << RadioStateName(RadioStateOf(m_host->State()));
    EXPECT_EQ(EndCauseOf(c.outcome, m_host->State()), c.cause);
}

INSTANTIATE_TEST_SUITE_P(EveryEnding, EndingTest, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flashtest
