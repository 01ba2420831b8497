// The flash operation's commands and the start of a run: the file chosen and checked, the port
// opened, the trace begun, the version query sent.
#include "flashoperation.h"

#include "errortext.h"
#include "portaccess.h"
#include "radioquery.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char kIgnoreBanner[] =
    "\r\n *** Detected Command Line Switch to Ignore Radio Responses and Errors *** \r\n";
// Clearing Setup's box (or the ignore switch) turns off more than a technician may think.
const char kUncheckedNote[] =
    " Replies are not checked in this run: no frame is confirmed by the radio. A radio that answers the version "
    "query with another model is still refused.\r\n";
const char kUnableToOpenFile[] = "Unable to open file";
const std::uint8_t kVersionQuery[] = {0x3F, 0x56, 0x0D};
const std::uint8_t kCarriageReturn = 0x0D;

std::string SentText(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    text.reserve(count * 3);
    char pair[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02x ", static_cast<unsigned>(bytes[i]));
        text += pair;
    }
    return text;
}

}  // namespace

CFlashOperation::CFlashOperation(CSerialWndEx& serialPort)
    : m_serialPort(serialPort), m_trace([this](const std::string& text) {
          AppendLog(" " + text + "\r\n");
          OnTraceProblem(text);
      }) {}

CFlashOperation::~CFlashOperation() {
    CloseTrace();
    CloseUpdateFile();
}

std::time_t CFlashOperation::CurrentTime() const { return std::time(nullptr); }

// ---------------------------------------------------------------- commands and enabling

void CFlashOperation::StartRunCommand(std::int32_t mode, const char* label, const char* transcriptText,
                                      bool keepLabel) {
    // A disabled command may still be reached by a direct call; it must not cut into a run.
    if (!CanStartRun()) return;
    m_state.checksumError = 0;
    m_state.mode = mode;
    // The radio and the result of an earlier run are not this run's: the panes show a radio only
    // once this run has identified it, and a result only once it has ended.
    SetStatus(0, "");
    SetStatus(1, "");
    SetStatus(2, label);
    AppendLog(transcriptText);
    BeginRun();
    if (!keepLabel) SetStatus(2, "");
}

void CFlashOperation::OnProcessUpdate() { StartRunCommand(MODE_UPDATE, "Program Flash", "Program Mode \r\n", true); }

void CFlashOperation::OnProcessVerify() { StartRunCommand(MODE_VERIFY, "Verify Flash", "Verify Mode \r\n", false); }

void CFlashOperation::OnProcessTest() { StartRunCommand(MODE_TEST, "TESTING MODE", "TESTING MODE \r\n", false); }

void CFlashOperation::OnModeQuery() { m_state.mode = MODE_QUERY; }

void CFlashOperation::OnToggleIgnore() { m_state.ignoreReplies = m_state.ignoreReplies == 1 ? 0 : 1; }

bool CFlashOperation::IsUpdateEnabled() const { return CanStartRun(); }
bool CFlashOperation::IsVerifyEnabled() const { return CanStartRun() && m_state.ignoreReplies == 0; }
bool CFlashOperation::IsTestEnabled() const { return CanStartRun(); }
bool CFlashOperation::IsModeQueryEnabled() const { return true; }
bool CFlashOperation::IsQuitEnabled() const { return true; }

// ---------------------------------------------------------------- run start

bool CFlashOperation::OpenUpdateFile(const std::string& path) {
    CloseUpdateFile();
    std::string why;
    m_state.updateFile = OpenRufFile(path, why);
    if (!m_state.updateFile) m_state.endReason = why;
    return m_state.updateFile != nullptr;
}

void CFlashOperation::CloseUpdateFile() {
    if (m_state.updateFile) {
        std::fclose(m_state.updateFile);
        m_state.updateFile = nullptr;
    }
    m_reader.reset();
    m_readerFile = nullptr;
    m_run.fileChecked = false;
}

void CFlashOperation::BeginRun() {
    FlashState& s = m_state;
    ResetTranscriptView();
    s.fileNamePrefix[0] = '\0';

    const std::optional<std::string> chosen = ChooseUpdateFile();
    if (!chosen) {
        OnRunEnded(RunOutcome::Cancelled);
        return;
    }
    const std::string& path = *chosen;

    if (s.ignoreReplies == 1) AppendLog(kIgnoreBanner);

    const std::size_t slash = path.rfind('/');
    const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    const std::size_t prefixLength = strnlen(name, sizeof s.fileNamePrefix - 1);
    std::memcpy(s.fileNamePrefix, name, prefixLength);
    s.fileNamePrefix[prefixLength] = '\0';
    s.fileModelCode = std::atoi(s.fileNamePrefix);

    AppendLog("\r\n Flash Rom Update File - ");
    AppendLog(path);
    AppendLog("\r\n\r\n");
    if (s.mode == MODE_VERIFY) {
        AppendLog(" Please be patient while your radio is being verified.");
    } else if (s.mode == MODE_UPDATE) {
        AppendLog(" Please be patient while your radio is being updated.");
    }
    AppendLog("\r\n\r\n");

    // Nothing of an earlier run may leak into this one: not even a line to send again.
    static_cast<RunRecord&>(s) = RunRecord{};
    m_run = RunProgress{};
    CloseUpdateFile();

    if (!OpenUpdateFile(path)) {
        ShowMessageBox(std::string(kUnableToOpenFile) + "\n\n" + path + ": " + s.endReason);
        FinishRun(RunOutcome::FileNotOpened);
        return;
    }
    if (!CheckUpdateFile(path)) return;

    // One run per working directory: a second one must not cut the first one's trace.
    if (s.traceEnabled == 1 && !m_trace.Acquire()) {
        CloseUpdateFile();
        s.endReason = "another run is using comms.txt in this working directory";
        ShowMessageBox("Another run is using comms.txt in this working directory. Only one run at a time can "
                       "work in a directory: wait for it to end, or start this one in another directory.");
        FinishRun(RunOutcome::TraceBusy);
        return;
    }

    s.startTime = CurrentTime();
    s.linesProcessed = 0;
    if (!OpenRadioPort()) {
        // Nothing reached a radio: the earlier trace stays as it was.
        CloseTrace();
        CloseUpdateFile();
        FinishRun(RunOutcome::PortNotOpened);
        return;
    }
    if (s.traceEnabled == 1) OpenTrace();
    s.replyTimeoutMs = REPLY_TIMEOUT_MS;
    s.runInProgress = true;
    SetRunTimer(TIMER_HELLO, HELLO_TIMEOUT_MS);
    m_helloArmed = true;
    SendFrame(kVersionQuery, sizeof kVersionQuery);
    m_run.lastFrameKind = FrameKind::VersionQuery;
}

bool CFlashOperation::CheckUpdateFile(const std::string& path) {
    FlashState& s = m_state;
    // The whole file is checked before the radio is touched: a file that a run would not send as
    // it means it is refused with nothing sent, rather than found out half-way through the flash.
    RufCheckOptions checkOptions;
    checkOptions.checkModelLine = RepliesExamined();
    const RufCheckResult check = CheckRufStream(s.updateFile, path, checkOptions);
    if (!check.Sound()) {
        CloseUpdateFile();
        const std::string problems = check.RefusalText();
        s.endReason = check.errors.empty() ? std::string("the file cannot be used") : check.RefusalText(1);
        AppendLog(" The update file cannot be used:\r\n");
        std::size_t from = 0;
        while (from <= problems.size()) {
            const std::size_t to = std::min(problems.find('\n', from), problems.size());
            AppendLog("   " + problems.substr(from, to - from) + "\r\n");
            from = to + 1;
        }
        ShowMessageBox("The update file cannot be used, so nothing was sent to the radio.\n\n" + path + "\n\n" +
                       problems);
        FinishRun(RunOutcome::FileRefused);
        return false;
    }
    for (std::size_t i = 0; i < check.warnings.size() && i < MAX_SHOWN_FILE_PROBLEMS; ++i) {
        AppendLog(" Note, line " + std::to_string(check.warnings[i].line) + ": " + check.warnings[i].what + "\r\n");
    }
    s.totalLines = check.dataLines;
    char text[64];
    std::snprintf(text, sizeof text, " %d total data lines in file.", s.totalLines);
    AppendLog(text);
    AppendLog("\r\n");
    if (!RepliesExamined()) AppendLog(kUncheckedNote);
    // The run reads what was checked from the start again, through the same reader, and the lines
    // mean to it what they meant to the check.
    std::rewind(s.updateFile);
    m_reader = std::make_unique<RufReader>(s.updateFile);
    m_readerFile = s.updateFile;
    m_run.fileChecked = true;
    m_run.checkedLines = check.linesRead;
    m_run.checkedDigest = check.digestRead;
    m_run.checkedSize = check.size;
    m_run.lineState.checkModelLine = checkOptions.checkModelLine;
    m_run.lineState.fileModelCode = check.fileModelCode;
    return true;
}

// ---------------------------------------------------------------- radio link

bool CFlashOperation::OpenRadioPort() {
    FlashState& s = m_state;
    if (m_serialPort.IsOpen()) m_serialPort.Close();
    const char* portName = s.portName.c_str();
    const std::string device = CSerialPort::DeviceForName(portName);
    LONG result = m_serialPort.Open(portName, NotifyWindow(), 0, ++m_portOpening, LINK_QUEUE_SIZE, LINK_QUEUE_SIZE);
    std::string step = "open";
    if (result == ERROR_SUCCESS) {
        // A port that cannot take the line format would talk garbage to the radio.
        result = m_serialPort.SetLineFormat(LINK_BAUD_RATE, 8, NOPARITY, ONESTOPBIT);
        step = "set up";
    }
    if (result != ERROR_SUCCESS) {
        const std::string detail = m_serialPort.LastOpenDetail();
        const std::string what = s.portName + " (" + device + "): " + OpenFailureReason(result, detail);
        m_serialPort.Close();
        s.endReason = "unable to " + step + " the port " + what;
        s.endCause = OpenFailureCause(result, detail);
        AppendLog(" Unable to " + step + " " + what + "\r\n");
        std::string message = "Unable to " + step + " the serial port " + what + ".\n\nNothing was sent to the radio.";
        if (result == EACCES || result == EPERM) {
            const std::string advice = DevicePermissionAdvice(device);
            AppendLog(" " + advice + "\r\n");
            message += "\n\n" + advice;
        }
        if (!s.portNote.empty()) message += "\n\n" + s.portNote;
        ShowMessageBox(message);
        return false;
    }
    m_serialPort.SetFlowControl(CSerialPort::FlowHardware);
    m_serialPort.SetWriteTimeouts(LINK_WRITE_MS_PER_BYTE, LINK_WRITE_MS_CONSTANT);
    m_serialPort.SetEventCharacter(kCarriageReturn, false);
    m_serialPort.SetEventMask(EV_ERR | EV_RXFLAG);
    m_serialPort.Purge();
    AppendLog(" Port " + s.portName + (device == s.portName ? std::string() : " (" + device + ")") + "\r\n");
    if (!m_serialPort.LastOpenNote().empty()) AppendLog(" " + m_serialPort.LastOpenNote() + "\r\n");
    if (!s.portNote.empty()) AppendLog(" " + s.portNote + "\r\n");
    return true;
}

LONG CFlashOperation::SendFrame(const void* bytes, std::int32_t length) { return SendBytes(bytes, length, true); }

LONG CFlashOperation::SendBytes(const void* bytes, std::int32_t length, bool expectsReply) {
    FlashState& s = m_state;
    if (length < 0) length = 0;
    TraceSent(SentText(static_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(length)));
    ArmReplyTimer();
    if (expectsReply) {
        // One frame out at a time: a frame that goes out while the one before still waits
        // leaves that one unconfirmed.
        if (s.awaitingReply && s.runInProgress) {
            ++s.unconfirmedFrames;
            if (m_run.lastFrameKind == FrameKind::Line) RecordFailure(m_run.lastFrameLine, m_run.lastFrameAddress);
        }
        s.awaitingReply = true;
        ++s.framesSent;
    }
    return m_serialPort.Write(bytes, static_cast<DWORD>(length), nullptr, nullptr, INFINITE);
}

// ---------------------------------------------------------------- trace

void CFlashOperation::OpenTrace() { m_trace.Begin(); }

void CFlashOperation::TraceSent(const std::string& text) {
    if (m_state.traceEnabled != 0) m_trace.Sent(text);
}

void CFlashOperation::TraceReceived(const std::string& text) {
    if (m_state.traceEnabled != 0) m_trace.Received(text);
}

void CFlashOperation::CloseTrace() { m_trace.Close(); }
