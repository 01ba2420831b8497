#include "flashoperation.h"

#include "errortext.h"
#include "runsummary.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(FlashState::frameBuffer) >= MAX_RECORD_FRAME, "the frame buffer must hold any record frame");

namespace {

const char kIgnoreBanner[] =
    "\r\n *** Detected Command Line Switch to Ignore Radio Responses and Errors *** \r\n";
const char kEndOfCode[] = " End Of Code Processing, Please Standby!\r\n";
// Clearing Setup's box (or the ignore switch) turns off more than a technician may think.
const char kUncheckedNote[] =
    " Replies are not checked in this run: no frame is confirmed by the radio. A radio that answers the version "
    "query with another model is still refused.\r\n";
const char kUnableToOpenFile[] = "Unable to open file";
const char kTraceFileName[] = "comms.txt";
const std::uint8_t kVersionQuery[] = {0x3F, 0x56, 0x0D};
const std::uint8_t kCarriageReturn = 0x0D;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two hexadecimal digits at p. The second character is looked at only when the first is a digit,
// so a read never passes the NUL that ends the line.
bool ReadHexByte(const char* p, std::uint8_t& value) {
    const int high = HexValue(p[0]);
    if (high < 0) return false;
    const int low = HexValue(p[1]);
    if (low < 0) return false;
    value = static_cast<std::uint8_t>(high * 16 + low);
    return true;
}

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

std::string ReceivedText(const char* bytes, std::size_t count) {
    std::string text;
    text.reserve(count * 3 + 1);
    char pair[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02hX ",
                      static_cast<unsigned short>(static_cast<unsigned char>(bytes[i])));
        text += pair;
    }
    text += '\r';
    return text;
}

// A decimal number as atoi reads it: leading white space, an optional sign, digits.
std::int32_t ParseDecimal(const char* p) {
    return static_cast<std::int32_t>(std::strtol(p, nullptr, 10));
}

}  // namespace

CFlashOperation::CFlashOperation(CSerialWndEx& serialPort) : m_serialPort(serialPort) {}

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

void CFlashOperation::OnProcessVerify() {
    StartRunCommand(MODE_VERIFY, "Verify Flash", "Verify Mode \r\n", false);
}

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
    m_state.updateFile = OpenRufFile(path, m_openError);
    return m_state.updateFile != nullptr;
}

void CFlashOperation::CloseUpdateFile() {
    if (m_state.updateFile) {
        std::fclose(m_state.updateFile);
        m_state.updateFile = nullptr;
    }
    m_reader.reset();
    m_readerFile = nullptr;
    m_fileChecked = false;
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
    s.lineBuffer[0] = '\0';
    s.resendBuffer[0] = '\0';
    s.extendedAddress = 0;
    s.retryCount = 0;
    s.resendPending = 0;
    s.fileEnded = false;
    s.awaitingReply = false;
    s.missedReplies = 0;
    s.unconfirmedFrames = 0;
    s.totalResends = 0;
    s.framesSent = 0;
    s.identified = false;
    s.transferStarted = false;
    s.fileLine = 0;
    s.firstFailedLine = 0;
    s.firstFailedAddress = -1;
    s.endReason.clear();
    s.endCause.clear();
    s.summary.clear();
    s.lineFrames = 0;
    s.writeFrames = 0;
    s.eraseFrames = 0;
    s.commandFrames = 0;
    s.mismatchedFrames = 0;
    s.confirmedThroughLine = 0;
    s.fileSentWhole = false;
    s.fileChanged = false;
    s.radioModelCode = 0;
    s.dspVersion = 0;
    s.dspVersionText.clear();
    m_lastFrameKind = FrameKind::None;
    m_recordSent = false;
    m_lastFrameLine = 0;
    m_lastFrameAddress = -1;
    m_lineAddress = -1;
    m_dataLinesTaken = 0;
    m_resending = false;
    m_replyCarry.clear();
    m_uncheckedCarry.clear();
    CloseUpdateFile();

    if (!OpenUpdateFile(path)) {
        ShowMessageBox(std::string(kUnableToOpenFile) + "\n\n" + path + ": " + m_openError);
        s.endReason = m_openError;
        FinishRun(RunOutcome::FileNotOpened);
        return;
    }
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
        return;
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
    // The run reads what was checked from the start again, through the same reader.
    std::rewind(s.updateFile);
    m_reader = std::make_unique<RufReader>(s.updateFile);
    m_readerFile = s.updateFile;
    m_fileChecked = true;
    m_checkedLines = check.linesRead;
    m_checkedDigest = check.digestRead;
    m_checkedSize = check.size;

    // One run per working directory: a second one must not cut the first one's trace.
    if (s.traceEnabled == 1 && !AcquireTrace()) {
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
    m_lastFrameKind = FrameKind::VersionQuery;
}

// ---------------------------------------------------------------- radio link

namespace {

std::string OpenFailureReason(LONG code, const std::string& detail) {
    if (code == ERROR_ALREADY_INITIALIZED) return "the port is already open";
    if (code == EBUSY) return detail.empty() ? std::string("in use by another program") : detail;
    if (code == ENOTTY) return "not a serial port";
    std::string reason = ErrorText(static_cast<int>(code));
    if (!detail.empty()) reason += " (" + detail + ")";
    return reason;
}

// The same in a few words, for a table of many runs.
std::string OpenFailureCause(LONG code, const std::string& detail) {
    switch (code) {
    case EBUSY: {
        if (detail.empty()) return "port busy";
        return "port busy, " + detail.substr(0, detail.find(", lock file"));
    }
    case ENOENT:
    case ENODEV:
    case ENXIO: return "no such port";
    case EACCES:
    case EPERM: return "port permission denied";
    case ENOTTY: return "not a serial port";
    default: return "port not opened: " + std::string(ErrorText(static_cast<int>(code)));
    }
}

}  // namespace

bool CFlashOperation::OpenRadioPort() {
    FlashState& s = m_state;
    if (m_serialPort.IsOpen()) m_serialPort.Close();
    const char* portName = s.portName.c_str();
    const std::string device = CSerialPort::DeviceForName(portName);
    LONG result = m_serialPort.Open(portName, NotifyWindow(), 0, 0, LINK_QUEUE_SIZE, LINK_QUEUE_SIZE);
    const char* failedStep = "open";
    if (result == ERROR_SUCCESS) {
        // A port that cannot take the line format would talk garbage to the radio.
        result = m_serialPort.SetLineFormat(LINK_BAUD_RATE, 8, NOPARITY, ONESTOPBIT);
        failedStep = "set up";
    }
    if (result != ERROR_SUCCESS) {
        const std::string reason = OpenFailureReason(result, m_serialPort.LastOpenDetail());
        m_serialPort.Close();
        s.endReason = "unable to " + std::string(failedStep) + " the port " + s.portName + " (" + device +
                      "): " + reason;
        s.endCause = OpenFailureCause(result, m_serialPort.LastOpenDetail());
        AppendLog(" Unable to " + std::string(failedStep) + " " + s.portName + " (" + device + "): " + reason +
                  "\r\n");
        std::string message = "Unable to " + std::string(failedStep) + " the serial port " + s.portName + " (" +
                              device + "): " + reason + ".\n\nNothing was sent to the radio.";
        if (result == EACCES || result == EPERM) {
            AppendLog(" Serial ports need membership of the dialout group: sudo usermod -a -G dialout $USER,"
                      " then log in again.\r\n");
            message += "\n\nSerial ports need membership of the dialout group: sudo usermod -a -G dialout "
                       "$USER, then log in again.";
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
            if (m_lastFrameKind == FrameKind::Line) RecordFailure(m_lastFrameLine, m_lastFrameAddress);
        }
        s.awaitingReply = true;
        ++s.framesSent;
    }
    return m_serialPort.Write(bytes, static_cast<DWORD>(length), nullptr, nullptr, INFINITE);
}

void CFlashOperation::SendLineFrame(const void* bytes, std::int32_t length, LineFrame kind) {
    FlashState& s = m_state;
    ++s.lineFrames;
    switch (kind) {
    case LineFrame::Data:
        // Verify and test frames compare; only an update's data frames write.
        if (s.mode == MODE_UPDATE) ++s.writeFrames;
        break;
    case LineFrame::SRecord: ++s.writeFrames; break;   // an S frame carries no mode: the radio writes it
    case LineFrame::Erase: ++s.eraseFrames; break;
    case LineFrame::Go: ++s.commandFrames; break;
    case LineFrame::Address: break;
    }
    SendFrame(bytes, length);
    m_lastFrameKind = FrameKind::Line;
    m_lastFrameLine = m_state.fileLine;
    m_lastFrameAddress = m_lineAddress;
    m_state.transferStarted = true;
}

// ---------------------------------------------------------------- update file reader

void CFlashOperation::BusyPause() const {
    if (m_linePause.count() <= 0) return;
    const auto end = std::chrono::steady_clock::now() + m_linePause;
    while (std::chrono::steady_clock::now() < end) {
    }
}

namespace {

// The line without its line end.
std::string_view LineContent(const char* line) {
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool CFlashOperation::TakeFileLine() {
    FlashState& s = m_state;
    if (!m_reader || m_readerFile != s.updateFile) {
        m_reader = std::make_unique<RufReader>(s.updateFile);
        m_readerFile = s.updateFile;
    }
    if (!m_reader->Next(m_line)) return false;
    const std::string text = m_line.Text();
    const std::size_t length = std::min(text.size(), static_cast<std::size_t>(LINE_BUFFER_SIZE - 1));
    std::memcpy(s.lineBuffer, text.data(), length);
    s.lineBuffer[length] = '\0';
    std::memcpy(s.resendBuffer, s.lineBuffer, sizeof s.resendBuffer);
    s.fileLine = m_line.number;
    m_lineTruncated = m_line.truncated();
    if (m_fileChecked) {
        struct stat info {};
        if (::fstat(fileno(s.updateFile), &info) == 0 && info.st_size != m_checkedSize) {
            FileChanged("its size is now " + std::to_string(static_cast<long long>(info.st_size)) + " bytes, " +
                        std::to_string(static_cast<long long>(m_checkedSize)) + " when it was checked");
            return false;
        }
    }
    return true;
}

int CFlashOperation::EndOfFile() {
    FlashState& s = m_state;
    // What was read must be what was checked: a file cut short or rewritten is not done.
    if (m_fileChecked && !m_state.fileChanged) {
        if (!m_reader || m_reader->ReadError()) {
            FileChanged("it could not be read to its end");
        } else if (m_reader->LinesRead() != m_checkedLines || m_reader->Digest() != m_checkedDigest) {
            FileChanged(std::to_string(m_reader->LinesRead()) + " lines read of the " + std::to_string(m_checkedLines) +
                        " checked, or their bytes differ");
        }
    }
    AppendLog(kEndOfCode);
    (void)s;
    return LINE_END_OF_FILE;
}

void CFlashOperation::FileChanged(const std::string& why) {
    if (m_state.fileChanged) return;
    m_state.fileChanged = true;
    m_state.fileEnded = true;
    m_state.endReason = "the update file changed while the run was reading it: " + why;
    RecordFailure(m_state.fileLine, -1);
    AppendLog(" The update file changed while the run was reading it: " + why + ". Nothing more is sent.\r\n");
}

std::string CFlashOperation::ShownLineEnd() const {
    const std::string_view line(m_state.lineBuffer);
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") return "\r\n";
    if (!line.empty() && line.back() == '\n') return "\n";
    if (!line.empty() && line.back() == '\r') return "\r\n";
    return m_lineTruncated ? "\r\n" : "";
}

int CFlashOperation::ProcessNextLine() {
    FlashState& s = m_state;
    s.replyTimeoutMs = REPLY_TIMEOUT_MS;
    BusyPause();

    m_resending = s.resendPending != 0;
    if (s.resendPending) {
        std::memcpy(s.lineBuffer, s.resendBuffer, sizeof s.lineBuffer);
        s.lineBuffer[LINE_BUFFER_SIZE - 1] = '\0';
        s.retryCount = static_cast<std::int8_t>(s.retryCount + 1);
        ++s.totalResends;
        s.resendPending = 0;
    } else if (!s.updateFile || s.fileEnded || !TakeFileLine()) {
        return EndOfFile();
    }
    m_lineAddress = -1;

    if (s.linesProcessed % 10 == 0) {
        char text[64];
        std::snprintf(text, sizeof text, "%d of %d Lines Processed", s.linesProcessed, s.totalLines);
        SetStatus(0, text);
    }

    const std::string_view content = LineContent(s.lineBuffer);
    switch (ClassifyRufLine(content)) {
    case RufKind::IntelHex:
        return ProcessIntelHex();
    case RufKind::SRecord:
    case RufKind::SPassedOver:
        return ProcessSRecord();
    case RufKind::Comment:
        // Text of the file is shown with its control characters made visible.
        AppendLog(" " + VisibleText(content.substr(1)) + ShownLineEnd());
        return LINE_CONTINUE;
    case RufKind::Blank:
        return LINE_CONTINUE;
    case RufKind::Unknown: {
        // Nothing was sent, so there is nothing to wait for.
        AppendLog(" Line " + std::to_string(s.fileLine) + " passed over: " + VisibleText(content) + "\r\n");
        return LINE_CONTINUE;
    }
    default:
        return ProcessDirective();
    }
}

int CFlashOperation::PassOverMalformed() {
    FlashState& s = m_state;
    if (m_fileChecked) {
        // The check found this line sound: the file changed under the run.
        FileChanged("line " + std::to_string(s.fileLine) + " is no longer the line that was checked");
        return EndOfFile();
    }
    s.checksumError = 1;
    RecordFailure(s.fileLine, -1);
    AppendLog(" Malformed record passed over: " + VisibleText(LineContent(s.lineBuffer)) + "\r\n");
    return LINE_CONTINUE;
}

int CFlashOperation::ProcessIntelHex() {
    FlashState& s = m_state;
    const std::string_view content = LineContent(s.lineBuffer);
    ++s.linesProcessed;
    if (!m_resending) ++m_dataLinesTaken;

    std::uint8_t count = 0;
    if (!ReadHexByte(s.lineBuffer + 1, count)) return PassOverMalformed();
    if (count == 0) return LINE_CONTINUE;
    RufRecord record;
    if (!ParseRufRecord(content, record).empty()) return PassOverMalformed();

    std::uint8_t* frame = s.frameBuffer;
    frame[0] = static_cast<std::uint8_t>(s.mode & 0xFF);
    std::memcpy(frame + 1, record.bytes, static_cast<std::size_t>(record.byteCount));   // LL, address, TT, data
    const std::uint8_t checksum = record.checksum;
    frame[count + 5] = checksum;
    frame[count + 6] = kCarriageReturn;
    const std::uint8_t type = frame[4];
    if (type == 0x00) m_lineAddress = std::int64_t{s.extendedAddress} * 16 + ((frame[2] << 8) | frame[3]);
    if (!record.ChecksumOk()) {
        if (m_fileChecked) return PassOverMalformed();
        s.checksumError = 1;
        RecordFailure(s.fileLine, m_lineAddress);
    }

    if (type == 0x02) {
        // The segment value: the four digits at position 9. A resend sends it again even though
        // it was stored: the radio did not confirm it.
        const std::int32_t segment = (frame[5] << 8) | frame[6];
        if (segment == s.extendedAddress && !m_resending) return LINE_CONTINUE;
        s.extendedAddress = segment;
        frame[0] = 'A';
    } else if (type != 0x00) {
        return LINE_CONTINUE;
    }
    s.lastFrameChecksum = checksum;
    m_recordSent = true;
    SendLineFrame(frame, count + 7, type == 0x02 ? LineFrame::Address : LineFrame::Data);
    return LINE_WAIT_REPLY;
}

int CFlashOperation::ProcessSRecord() {
    FlashState& s = m_state;
    const char* line = s.lineBuffer;
    if (line[1] == '0' || line[1] == '7') return LINE_CONTINUE;

    const int type = HexValue(line[1]);
    ++s.linesProcessed;
    if (!m_resending) ++m_dataLinesTaken;
    std::uint8_t count = 0;
    if (type < 0 || !ReadHexByte(line + 2, count)) return PassOverMalformed();
    if (count == 0) return LINE_CONTINUE;
    RufRecord record;
    if (!ParseRufRecord(LineContent(line), record).empty()) return PassOverMalformed();

    std::uint8_t* frame = s.frameBuffer;
    frame[0] = 'S';
    std::memcpy(frame + 1, record.bytes, static_cast<std::size_t>(record.byteCount));   // LL, address, data
    const std::uint8_t checksum = record.checksum;
    frame[count + 1] = checksum;
    frame[count + 2] = kCarriageReturn;
    if (type == 3 && count >= 5) {
        m_lineAddress = (std::int64_t{frame[2]} << 24) | (frame[3] << 16) | (frame[4] << 8) | frame[5];
    }
    if (!record.ChecksumOk()) {
        if (m_fileChecked) return PassOverMalformed();
        s.checksumError = 1;
        RecordFailure(s.fileLine, m_lineAddress);
    }

    if (type == 1) return LINE_CONTINUE;
    if (type != 3) s.fileEnded = true;   // a termination record: no further line is read
    s.lastFrameChecksum = checksum;
    m_recordSent = true;
    SendLineFrame(frame, count + 3, LineFrame::SRecord);
    return LINE_WAIT_REPLY;
}

int CFlashOperation::ProcessDirective() {
    FlashState& s = m_state;
    const char* line = s.lineBuffer;
    switch (line[1]) {
    case '>': {
        // Sent as it stands, line end included; nothing waits for its reply.
        const std::size_t length = std::strlen(line);
        ++s.lineFrames;
        ++s.commandFrames;
        SendBytes(line + 2, static_cast<std::int32_t>(length - 2), false);
        SendBytes(&kCarriageReturn, 1, false);
        return LINE_CONTINUE;
    }
    case 'E': {
        if (s.mode == MODE_VERIFY) return LINE_CONTINUE;
        s.replyTimeoutMs = ERASE_TIMEOUT_MS;
        std::uint8_t p[3] = {};
        if (!ReadHexByte(line + 2, p[0]) || !ReadHexByte(line + 4, p[1]) || !ReadHexByte(line + 6, p[2])) {
            return PassOverMalformed();
        }
        const std::uint8_t frame[6] = {'E', p[0], p[1], p[2],
                                       static_cast<std::uint8_t>(0x100 - ((p[0] + p[1] + p[2]) & 0xFF)),
                                       kCarriageReturn};
        SendLineFrame(frame, sizeof frame, LineFrame::Erase);
        return LINE_WAIT_REPLY;
    }
    case 'G': {
        if (s.mode == MODE_VERIFY) return LINE_CONTINUE;
        s.replyTimeoutMs = REPLY_TIMEOUT_MS;
        std::uint8_t p[4] = {};
        if (!ReadHexByte(line + 2, p[0]) || !ReadHexByte(line + 4, p[1]) || !ReadHexByte(line + 6, p[2]) ||
            !ReadHexByte(line + 8, p[3])) {
            return PassOverMalformed();
        }
        // The radio's loader expects P2 twice and P1 not at all.
        const unsigned sum = 2u * p[1] + p[2] + p[3];
        const std::uint8_t frame[7] = {'G', p[0], p[1], p[2], p[3], static_cast<std::uint8_t>(0x100 - (sum & 0xFF)),
                                       kCarriageReturn};
        SendLineFrame(frame, sizeof frame, LineFrame::Go);
        return LINE_WAIT_REPLY;
    }
    case 'M':
        AppendLog(" Radio Update File for " + VisibleText(LineContent(line).substr(2)) + ShownLineEnd() + "\r\n");
        return LINE_CONTINUE;
    case 'V': {
        const std::string_view content = LineContent(line);
        AppendLog(" Flash Rom Update File Format Version " +
                  (content.size() >= 5 ? VisibleText(content.substr(5)) + ShownLineEnd() : std::string()) + "\r\n");
        return LINE_CONTINUE;
    }
    default:
        // Nothing was sent, so there is nothing to wait for.
        AppendLog(" Line " + std::to_string(s.fileLine) + " passed over: " + VisibleText(LineContent(line)) + "\r\n");
        return LINE_CONTINUE;
    }
}

// ---------------------------------------------------------------- replies

LRESULT CFlashOperation::OnSerialEvent(WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    if ((LOWORD(wParam) & EV_RXFLAG) == 0) return 0;
    // While replies are examined, only the radio's identification ends the wait for it.
    if (!RepliesExamined()) StopHelloTimer();
    char reply[REPLY_BUFFER_SIZE + 1] = {};
    DWORD count = 0;
    if (m_serialPort.Read(reply, REPLY_BUFFER_SIZE, &count, nullptr, INFINITE) != ERROR_SUCCESS) count = 0;
    if (count > static_cast<DWORD>(REPLY_BUFFER_SIZE)) count = REPLY_BUFFER_SIZE;
    reply[count] = '\0';
    HandleReply(reply, static_cast<int>(count));
    return 0;
}

LRESULT CFlashOperation::OnLinkLost(WPARAM code, LPARAM lParam) {
    (void)lParam;
    FlashState& s = m_state;
    // The line is gone: the port is of no more use, and holding it would keep the device busy.
    m_serialPort.Close();
    if (!s.runInProgress) return 0;
    const int error = static_cast<int>(code);
    const std::string device = CSerialPort::DeviceForName(s.portName.c_str());
    s.endReason = "lost connection to the radio on " + s.portName +
                  (device == s.portName ? std::string() : " (" + device + ")") + ": " +
                  (error == EIO ? std::string("the line was hung up (cable or adapter unplugged?)")
                                : std::string(ErrorText(error)));
    s.endCause = s.awaitingReply && m_lastFrameKind == FrameKind::Line
                     ? "link lost at line " + std::to_string(m_lastFrameLine)
                     : std::string(s.transferStarted ? "link lost" : "link lost before the transfer");
    AppendLog(" Lost connection to the radio on " + s.portName + ": " +
              (error == EIO ? std::string("the line was hung up") : std::string(ErrorText(error))) + "\r\n");
    EndWithCommunicationFailure();
    return 0;
}

void CFlashOperation::ReplyActedOn(bool confirms) {
    // The flash holds the file up to the last line confirmed before anything went wrong.
    if (confirms && m_state.awaitingReply && m_lastFrameKind == FrameKind::Line && m_state.firstFailedLine == 0) {
        m_state.confirmedThroughLine = m_lastFrameLine;
    }
    m_state.awaitingReply = false;
    m_state.missedReplies = 0;
    // The count of resends is per frame: a frame that got through starts the next one at 0.
    if (confirms) m_state.retryCount = 0;
}

// The run moves on from a frame without its answer (replies not examined, or the end of the file
// reached while the frame waits): the frame counts as unconfirmed, so that such a run is not
// reported as confirmed, also when its ignore switch is turned off again before its end.
void CFlashOperation::MovedOnUnanswered() {
    if (!m_state.awaitingReply) return;
    ++m_state.unconfirmedFrames;
    if (m_lastFrameKind == FrameKind::Line) RecordFailure(m_lastFrameLine, m_lastFrameAddress);
    m_state.awaitingReply = false;
}

void CFlashOperation::RecordFailure(int line, std::int64_t address) {
    if (m_state.firstFailedLine != 0 || line <= 0) return;
    m_state.firstFailedLine = line;
    m_state.firstFailedAddress = address;
}

void CFlashOperation::HandleReply(const char* text, int length) {
    FlashState& s = m_state;
    if (length < 0 || !text) length = 0;
    if (length > REPLY_BUFFER_SIZE) length = REPLY_BUFFER_SIZE;

    if (s.mode == MODE_TEST || s.ignoreReplies != 0) {
        // Not examined: every notification moves the run on.
        if (s.runInProgress) {
            if (UncheckedRunRefuses(text, length)) return;
            s.missedReplies = 0;
            MovedOnUnanswered();
            Advance();
        }
        return;
    }

    TraceReceived(ReceivedText(text, static_cast<std::size_t>(length)));
    // A reply after the end of a run (a stray one, or one after a refusal) must not restart it.
    if (!s.runInProgress) {
        m_replyCarry.clear();
        return;
    }

    // Each CR ends one reply: replies read together are handled one by one, and the start of a
    // reply whose CR has not come yet waits for the next read.
    std::string pending = std::move(m_replyCarry);
    m_replyCarry.clear();
    pending.append(text, static_cast<std::size_t>(length));
    // Replies read together all came before any frame that handling them sends: once one of them
    // has sent a frame, the rest cannot be its answer and are passed over (they are traced).
    const int sentBefore = s.framesSent;
    std::size_t begin = 0;
    while (s.runInProgress) {
        const std::size_t cr = pending.find('\r', begin);
        if (cr == std::string::npos) {
            m_replyCarry = pending.substr(begin);
            // A reply is at most one read long; a longer run of bytes without CR is noise.
            if (m_replyCarry.size() > static_cast<std::size_t>(REPLY_BUFFER_SIZE)) {
                m_replyCarry.erase(0, m_replyCarry.size() - REPLY_BUFFER_SIZE);
            }
            break;
        }
        std::size_t end = cr + 1;
        if (end - begin > static_cast<std::size_t>(REPLY_BUFFER_SIZE)) begin = end - REPLY_BUFFER_SIZE;
        if (s.framesSent == sentBefore) {
            char one[REPLY_BUFFER_SIZE + 1] = {};
            std::memcpy(one, pending.data() + begin, end - begin);
            HandleOneReply(one, static_cast<int>(end - begin));
        }
        begin = end;
    }
    if (!s.runInProgress) m_replyCarry.clear();
}

void CFlashOperation::HandleOneReply(const char* reply, int length) {
    FlashState& s = m_state;
    // The tests read the text up to its first NUL, as the radio's texts have none.
    const bool version = std::strstr(reply, "VER") != nullptr;

    if (!s.identified) {
        // Nothing but the version query may reach the radio before it has said what it is.
        if (version) {
            HandleVersionReply(reply, static_cast<int>(std::strlen(reply)));
            return;
        }
        std::string shown(reply, static_cast<std::size_t>(length));
        while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n')) shown.pop_back();
        AppendLog(" Unexpected reply before the radio identified itself: " +
                  (shown.empty() ? std::string("(empty)") : VisibleText(shown)) + "\r\n");
        return;
    }

    if (version) {
        if (!s.transferStarted) return;   // a repeated identification: traced, nothing more
        // The radio's loader started over: what it took of this run is lost.
        s.endReason = "the radio answered with its version during the transfer: it has restarted";
        s.endCause = s.awaitingReply && m_lastFrameKind == FrameKind::Line
                         ? "radio restarted at line " + std::to_string(m_lastFrameLine)
                         : std::string("radio restarted");
        AppendLog(" The radio answered with its version during the transfer: it has restarted.\r\n");
        EndWithCommunicationFailure();
        return;
    }

    // Every test that matches acts; a test that ended the run stops the later ones. The reply
    // answers the frame that was out when it came, not the frames its own tests send.
    bool answered = false;
    auto actOn = [&](bool confirms) {
        if (!answered) ReplyActedOn(confirms);
        answered = true;
    };
    if (std::strstr(reply, "READY")) {
        actOn(true);
        Advance();
        if (!s.runInProgress) return;
    }
    if (reply[0] == ':') {
        unsigned value = 0;
        int digits = 0;
        while (digits < 2 && HexValue(reply[1 + digits]) >= 0) {
            value = value * 16 + static_cast<unsigned>(HexValue(reply[1 + digits]));
            ++digits;
        }
        // An echo without a digit cannot confirm anything, nor one before this run sent a record.
        const bool matches = digits > 0 && value == s.lastFrameChecksum && m_recordSent;
        actOn(matches);
        if (matches) {
            s.retryCount = 0;
        } else if (s.retryCount > MAX_RESENDS) {
            if (m_lastFrameKind == FrameKind::Line) RecordFailure(m_lastFrameLine, m_lastFrameAddress);
            // A verify frame answered with another checksum every time: the flash differs there.
            if (s.mode == MODE_VERIFY && m_lastFrameKind == FrameKind::Line) {
                ++s.mismatchedFrames;
                s.endCause = "mismatch at line " + std::to_string(m_lastFrameLine);
            } else {
                ++s.unconfirmedFrames;
                s.endCause = m_lastFrameKind == FrameKind::Line ? "bad echoes to line " + std::to_string(m_lastFrameLine)
                                                                : std::string("bad echoes");
            }
            StopReplyTimer();
            MarkRunEnded();
            const RunOutcome outcome = ShowFailureResult();
            FinishRun(outcome);
            return;
        } else if (m_lastFrameKind == FrameKind::StartCommand) {
            // An echo is no answer to the start command, and there is no line to take again: the
            // command itself goes out again.
            ResendStartCommand(" The start command was answered with an echo: sent again\r\n");
            return;
        } else {
            s.resendPending = 1;
        }
        Advance();
        if (!s.runInProgress) return;
    }
    if (reply[0] == 'Z') return;   // bad command: no later test applies
    if (reply[0] == 'E') {
        actOn(true);
        Advance();
        if (!s.runInProgress) return;
    }
    if (reply[0] == 'G') {
        actOn(true);
        Advance();
        if (!s.runInProgress) return;
    }
    if (reply[0] == 'A') {
        actOn(true);
        Advance();
        if (!s.runInProgress) return;
    }
    if (std::strstr(reply, "DSP")) {
        actOn(true);
        Advance();
    }
}

const RadioModel* CFlashOperation::IdentifyRadio(const char* text, int textLength) {
    FlashState& s = m_state;
    s.dspVersion = textLength >= 4 ? ParseDecimal(text + 4) : 0;
    char versionText[48];
    // Thousandths as whole and fraction in integers: a floating-point format would follow the
    // process locale (the toolkit sets it from the desktop) and give "1,234" under a decimal comma.
    const auto thousandths = static_cast<std::uint32_t>(s.dspVersion);
    std::snprintf(versionText, sizeof versionText, "DSP VERSION %u.%03u", static_cast<unsigned>(thousandths / 1000),
                  static_cast<unsigned>(thousandths % 1000));
    s.dspVersionText = versionText;
    s.radioModelCode = textLength >= 9 ? ParseDecimal(text + 9) : 0;
    // The radio has said what it is.
    s.identified = true;

    if (s.radioModelCode == 0 || textLength < 9) return &kModelTable[0];
    for (int i = 1; i < MODEL_COUNT; ++i) {
        if (kModelTable[i].reportedCode == s.radioModelCode) return &kModelTable[i];
    }
    return nullptr;
}

bool CFlashOperation::RefuseOtherModel(const RadioModel* model) {
    FlashState& s = m_state;
    std::string message;
    if (model) {
        SetStatus(1, model->statusText);
        if (s.fileModelCode == model->fileCode) return false;
        message = model->refusalMessage;
    } else {
        // A code in no row: a newer radio takes a file made for its own code, and no other.
        if (s.radioModelCode == s.fileModelCode) return false;
        message = "The radio reports model " + std::to_string(s.radioModelCode) +
                  ", which this program does not know. The selected file is for model " +
                  std::to_string(s.fileModelCode);
        for (const RadioModel& row : kModelTable) {
            if (row.fileCode == s.fileModelCode) message += " (" + std::string(row.name) + ")";
        }
        message += ".";
        if (RadioStateOf(s) == RadioState::Untouched) message += " Nothing was written to the radio.";
    }
    StopReplyTimer();
    MarkRunEnded();
    ShowMessageBox(message);
    FinishRun(RunOutcome::ModelRefused);
    return true;
}

void CFlashOperation::HandleVersionReply(const char* text, int textLength) {
    FlashState& s = m_state;
    const RadioModel* model = IdentifyRadio(text, textLength);
    // The version query is answered.
    ReplyActedOn(true);
    StopHelloTimer();
    if (RefuseOtherModel(model)) return;

    // A model code in no row that is the file's own goes on without a start command, as a newer
    // radio needs.
    std::string modelText;
    if (model) {
        modelText = model->transcriptText;
        SendFrame(model->startCommand, 3);
        m_lastFrameKind = FrameKind::StartCommand;
        m_lastStartCommand = model->startCommand;
    }
    SetStatus(2, s.dspVersionText);
    AppendLog(modelText);
    AppendLog("\r\n");
}

bool CFlashOperation::UncheckedRunRefuses(const char* text, int length) {
    FlashState& s = m_state;
    if (s.identified) return false;
    m_uncheckedCarry.append(text, static_cast<std::size_t>(length));
    std::size_t begin = 0;
    for (std::size_t cr = m_uncheckedCarry.find('\r'); cr != std::string::npos;
         cr = m_uncheckedCarry.find('\r', begin)) {
        // The tests read a reply up to its first NUL, as the radio's texts have none.
        const std::string reply = m_uncheckedCarry.substr(begin, cr + 1 - begin);
        begin = cr + 1;
        if (std::strstr(reply.c_str(), "VER") == nullptr) continue;
        m_uncheckedCarry.clear();
        const RadioModel* model = IdentifyRadio(reply.c_str(), static_cast<int>(std::strlen(reply.c_str())));
        if (RefuseOtherModel(model)) return true;
        SetStatus(2, s.dspVersionText);
        AppendLog(std::string(model ? model->transcriptText : "") + "\r\n");
        return false;
    }
    m_uncheckedCarry.erase(0, begin);
    if (m_uncheckedCarry.size() > static_cast<std::size_t>(REPLY_BUFFER_SIZE)) {
        m_uncheckedCarry.erase(0, m_uncheckedCarry.size() - REPLY_BUFFER_SIZE);
    }
    return false;
}

// ---------------------------------------------------------------- trace

bool CFlashOperation::AcquireTrace() {
    CloseTrace();
    // Opened without cutting it: a run that cannot start leaves the earlier trace as it was.
    const int fd = ::open(kTraceFileName, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        TraceWriteFailed(errno);
        return true;   // the run goes on untraced
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return false;
        TraceWriteFailed(error);
        return true;
    }
    m_traceFd = fd;
    m_traceFresh = true;
    return true;
}

void CFlashOperation::OpenTrace() {
    // A run started through BeginRun holds comms.txt already; otherwise take it now.
    if (!m_traceFresh && !AcquireTrace()) {
        TraceWriteFailed(EWOULDBLOCK);
        return;
    }
    m_traceFresh = false;
    if (m_traceFd < 0) return;
    if (::ftruncate(m_traceFd, 0) != 0 || ::lseek(m_traceFd, 0, SEEK_SET) < 0) {
        TraceWriteFailed(errno);
        return;
    }
    WriteTrace("Log File Begin\r\n");
}

void CFlashOperation::TraceWriteFailed(int error) {
    if (m_traceFd >= 0) {
        ::close(m_traceFd);
        m_traceFd = -1;
    }
    m_traceFresh = false;
    char dir[512];
    const char* where = ::getcwd(dir, sizeof dir) ? dir : "the working directory";
    const std::string text = std::string("Unable to write the trace file comms.txt in ") + where + ": " +
                             (error == EWOULDBLOCK ? "another run holds it" : ErrorText(error)) +
                             "; this run is not traced.";
    AppendLog(" " + text + "\r\n");
    OnTraceProblem(text);
}

// Each line reaches the file before the next frame goes out: a stalled or crashed run keeps its
// trace. Line ends are CR LF: the file is read on systems that expect them.
void CFlashOperation::WriteTrace(const std::string& line) {
    if (m_traceFd < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(m_traceFd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            TraceWriteFailed(errno);
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void CFlashOperation::TraceSent(const std::string& text) {
    if (m_state.traceEnabled == 0) return;
    WriteTrace("R< " + text + "\r\n");
}

void CFlashOperation::TraceReceived(const std::string& text) {
    if (m_state.traceEnabled == 0) return;
    WriteTrace("R> " + text + "\r\n");
}

void CFlashOperation::FlushTrace() {
    if (m_traceFd >= 0) ::fsync(m_traceFd);
}

void CFlashOperation::CloseTrace() {
    if (m_traceFd < 0) return;
    FlushTrace();
    ::close(m_traceFd);   // releases the working directory for the next run
    m_traceFd = -1;
    m_traceFresh = false;
}

// ---------------------------------------------------------------- run progress and end

void CFlashOperation::Advance() {
    FlashState& s = m_state;
    if (!s.runInProgress) return;   // no run: nothing to read, and a closed stream stays closed
    int result = ProcessNextLine();
    while (result == LINE_CONTINUE) result = ProcessNextLine();
    if (result == LINE_WAIT_REPLY) {
        // A wait must always have a timer, or a silent radio would leave the run hanging.
        if (!m_replyArmed) ArmReplyTimer();
        return;
    }

    // A reply that moved the run on more than once can bring it to the end while its last frame
    // still waits for an answer.
    MovedOnUnanswered();
    const int linesTaken = m_fileChecked ? m_dataLinesTaken : s.totalLines;
    s.fileSentWhole = !s.fileChanged;
    MarkRunEnded();
    StopReplyTimer();
    CloseRun();
    SetStatus(0, "");
    char text[80];
    // The lines this run really took from the file: all of them unless the file changed under it.
    std::snprintf(text, sizeof text, "%d Lines Processed in %d Seconds", linesTaken,
                  static_cast<int>(s.elapsedTime));
    AppendLog(text);
    RunOutcome outcome;
    if (m_state.fileChanged) {
        // Whatever the radio answered, it did not get the file that was checked.
        SetStatus(0, "");
        const bool verify = s.mode == MODE_VERIFY;
        ShowResultDialog(verify ? ResultDialog::VerifyMismatch : ResultDialog::UpdateFailed);
        outcome = verify ? RunOutcome::VerifyMismatch : RunOutcome::UpdateFailed;
    } else {
        // A frame that never had an answer is not a confirmed success.
        outcome = s.checksumError == 0 && s.unconfirmedFrames == 0 && s.mismatchedFrames == 0 ? ShowSuccessResult()
                                                                                             : ShowFailureResult();
    }
    FinishRun(outcome);
}

void CFlashOperation::CloseRun() {
    CloseTrace();
    StopReplyTimer();
    AppendLog(" Close Communications Port\r\n");
    CloseUpdateFile();
    AppendLog(" Close File\r\n");
}

void CFlashOperation::ArmReplyTimer() {
    // The period as the line set it: an erase needs its 40 s whether replies are heeded or not.
    StopReplyTimer();
    SetRunTimer(TIMER_REPLY, static_cast<UINT>(m_state.replyTimeoutMs > 0 ? m_state.replyTimeoutMs : 1));
    m_replyArmed = true;
}

void CFlashOperation::StopReplyTimer() {
    if (!m_replyArmed) return;
    KillRunTimer(TIMER_REPLY);
    m_replyArmed = false;
}

void CFlashOperation::StopHelloTimer() {
    if (!m_helloArmed) return;
    KillRunTimer(TIMER_HELLO);
    m_helloArmed = false;
}

void CFlashOperation::MarkRunEnded() {
    FlashState& s = m_state;
    // The time is the run's own, not how long a result dialog stays open after it.
    s.endTime = CurrentTime();
    s.elapsedTime = static_cast<std::int64_t>(s.endTime - s.startTime);
    // A frame still out when the run ends was never confirmed, whatever became of it.
    if (s.runInProgress && s.awaitingReply) {
        ++s.unconfirmedFrames;
        if (m_lastFrameKind == FrameKind::Line) RecordFailure(m_lastFrameLine, m_lastFrameAddress);
        s.awaitingReply = false;
    }
    m_state.runInProgress = false;
    StopHelloTimer();
    StopReplyTimer();
    // Every end releases comms.txt, on disk, for the next run in this directory.
    CloseTrace();
    m_replyCarry.clear();
}

void CFlashOperation::EndWithCommunicationFailure() {
    StopReplyTimer();
    MarkRunEnded();
    if (RadioStateOf(m_state) == RadioState::Untouched) {
        ShowUntouchedFailure();
    } else {
        ShowCommunicationFailure();
    }
    FinishRun(RunOutcome::CommunicationFailure);
}

void CFlashOperation::ShowUntouchedFailure() {
    const FlashState& s = m_state;
    SetStatus(0, "");
    Beep(MB_ICONWARNING);
    const std::string device = CSerialPort::DeviceForName(s.portName.c_str());
    ShowMessageBox("Communication with the radio has failed before anything was written to it" +
                   (s.endReason.empty() ? std::string(".") : ": " + s.endReason + ".") +
                   "\n\nThe radio's flash memory is as it was. Check that the radio is powered and in its flash "
                   "loader, and that it is connected to " + s.portName +
                   (device == s.portName ? std::string() : " (" + device + ")") + "; then run the update again.");
}

void CFlashOperation::OnTimer(UINT timerId) {
    if (timerId == TIMER_HELLO) {
        OnHelloExpired();
    } else if (timerId == TIMER_REPLY) {
        OnReplyExpired();
    }
}

void CFlashOperation::OnHelloExpired() {
    FlashState& s = m_state;
    if (!s.runInProgress) {
        KillRunTimer(TIMER_HELLO);   // a late expiry: make sure it does not come again
        m_helloArmed = false;
        return;
    }
    StopHelloTimer();
    if (RepliesExamined()) {
        // The radio never identified itself: nothing may be flashed into it.
        s.endReason = "the radio did not identify itself (no version reply to the version query)";
        s.endCause = "never identified";
        EndWithCommunicationFailure();
        return;
    }
    // Unchecked runs go on with the file. The reply timer is stopped before the dialog, so that its
    // expiry cannot move the run on while the dialog is open and again when it is dismissed.
    StopReplyTimer();
    ShowCommunicationFailure();
    if (!s.runInProgress) return;
    MovedOnUnanswered();
    Advance();
}

void CFlashOperation::ResendAfterTimeout() {
    FlashState& s = m_state;
    StopReplyTimer();
    // The frame is replaced by its resend, not left behind unconfirmed.
    s.awaitingReply = false;
    char text[96];
    if (m_lastFrameKind == FrameKind::Line) {
        std::snprintf(text, sizeof text, " No reply to line %d: sent again\r\n", m_lastFrameLine);
        AppendLog(text);
        s.resendPending = 1;
        Advance();
        return;
    }
    ResendStartCommand(" No reply to the start command: sent again\r\n");
}

void CFlashOperation::ResendStartCommand(const char* why) {
    FlashState& s = m_state;
    AppendLog(why);
    s.retryCount = static_cast<std::int8_t>(s.retryCount + 1);
    ++s.totalResends;
    SendFrame(m_lastStartCommand ? m_lastStartCommand : "ZZ\r", 3);
    m_lastFrameKind = FrameKind::StartCommand;
}

void CFlashOperation::OnReplyExpired() {
    FlashState& s = m_state;
    if (!s.runInProgress) {
        KillRunTimer(TIMER_REPLY);
        m_replyArmed = false;
        return;
    }
    if (!RepliesExamined()) {
        // Nothing will confirm the frame anyway; waiting longer would stall the run for good. A
        // radio that sends nothing at all, though, is not being updated: the run ends.
        StopReplyTimer();
        if (++s.missedReplies > MAX_MISSED_REPLIES) {
            MovedOnUnanswered();
            s.endReason = "the radio sent nothing for several frames in a row";
            s.endCause = "radio silent";
            EndWithCommunicationFailure();
            return;
        }
        MovedOnUnanswered();
        Advance();
        return;
    }
    if (m_helloArmed || !s.identified) {
        // No version reply yet: this is the hello time-out arriving first.
        OnHelloExpired();
        return;
    }
    if (s.awaitingReply && (m_lastFrameKind == FrameKind::Line || m_lastFrameKind == FrameKind::StartCommand)) {
        if (s.retryCount > MAX_RESENDS) {
            // The frame went out once and MAX_RESENDS + 1 times again without an answer.
            if (m_lastFrameKind == FrameKind::Line) {
                RecordFailure(m_lastFrameLine, m_lastFrameAddress);
                s.endReason = "no reply to line " + std::to_string(m_lastFrameLine) + " after " +
                              std::to_string(MAX_RESENDS + 2) + " sends";
                s.endCause = "no reply to line " + std::to_string(m_lastFrameLine);
            } else {
                s.endReason = "no reply to the start command after " + std::to_string(MAX_RESENDS + 2) + " sends";
                s.endCause = "no reply to the start command";
            }
            ++s.unconfirmedFrames;
            s.awaitingReply = false;
            EndWithCommunicationFailure();
            return;
        }
        ResendAfterTimeout();
        return;
    }
    StopReplyTimer();
    Advance();
}

RunOutcome CFlashOperation::ShowSuccessResult() {
    SetStatus(0, "");
    if (m_state.ignoreReplies != 0) {
        ShowResultDialog(ResultDialog::UncheckedDone);
        return RunOutcome::UncheckedDone;
    }
    if (m_state.mode == MODE_UPDATE) {
        ShowResultDialog(ResultDialog::UpdateDone);
        return RunOutcome::UpdateDone;
    }
    if (m_state.mode == MODE_VERIFY) {
        ShowResultDialog(ResultDialog::VerifyDone);
        return RunOutcome::VerifyDone;
    }
    return RunOutcome::TestDone;
}

RunOutcome CFlashOperation::ShowFailureResult() {
    SetStatus(0, "");
    if (m_state.ignoreReplies != 0) {
        ShowResultDialog(ResultDialog::UncheckedDone);
        return RunOutcome::UncheckedDone;
    }
    if (m_state.mode == MODE_UPDATE) {
        ShowResultDialog(ResultDialog::UpdateFailed);
        return RunOutcome::UpdateFailed;
    }
    if (m_state.mode == MODE_VERIFY) {
        ShowResultDialog(ResultDialog::VerifyMismatch);
        return RunOutcome::VerifyMismatch;
    }
    return RunOutcome::TestDone;
}

void CFlashOperation::ShowCommunicationFailure() {
    SetStatus(0, "");
    Beep(MB_ICONWARNING);
    ShowResultDialog(ResultDialog::CommFailure);
    SetStatus(0, "");
}

void CFlashOperation::FinishRun(RunOutcome outcome) {
    FlashState& s = m_state;
    s.summary = BuildRunSummary(outcome, s);
    AppendLog("\r\n Result: " + s.summary + "\r\n");
    SetStatus(0, s.summary);
    OnRunEnded(outcome);
}

void CFlashOperation::OnCloseRequest() {
    const bool wasRunning = m_state.runInProgress;
    m_state.runInProgress = false;
    StopHelloTimer();
    StopReplyTimer();
    CloseTrace();
    CloseUpdateFile();
    if (wasRunning) OnRunEnded(RunOutcome::Cancelled);
}

void CFlashOperation::CancelRun(const std::string& why) {
    FlashState& s = m_state;
    if (!s.runInProgress) return;
    s.endReason = why;
    s.endCause = why;
    MarkRunEnded();
    CloseUpdateFile();
    m_serialPort.Close();
    FinishRun(RunOutcome::Cancelled);
}
