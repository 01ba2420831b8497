#include "flashoperation.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(FlashState::frameBuffer) >= MAX_RECORD_FRAME, "the frame buffer must hold any record frame");

namespace {

const char kIgnoreBanner[] =
    "\r\n *** Detected Command Line Switch to Ignore Radio Responses and Errors *** \r\n";
const char kEndOfCode[] = " End Of Code Processing, Please Standby!\r\n";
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

// The caller has made sure that p holds at least count characters.
bool AllHex(const char* p, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (HexValue(p[i]) < 0) return false;
    }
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
    m_state.updateFile = std::fopen(path.c_str(), "rbe");
    if (!m_state.updateFile) return false;
    // A directory opens for reading on this platform but yields no lines.
    struct stat info {};
    if (fstat(fileno(m_state.updateFile), &info) != 0 || S_ISDIR(info.st_mode)) {
        CloseUpdateFile();
        return false;
    }
    return true;
}

void CFlashOperation::CloseUpdateFile() {
    if (m_state.updateFile) {
        std::fclose(m_state.updateFile);
        m_state.updateFile = nullptr;
    }
}

// Reads with the same buffer size as ProcessNextLine, so both see the same pieces of long lines.
int CFlashOperation::CountDataLines() {
    char piece[LINE_BUFFER_SIZE];
    int count = 0;
    while (std::fgets(piece, LINE_BUFFER_SIZE, m_state.updateFile)) {
        if (piece[0] == ':' || (piece[0] == 'S' && piece[1] != '0' && piece[1] != '7')) ++count;
    }
    return count;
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

    // Nothing of an earlier run may leak into this one.
    s.extendedAddress = 0;
    s.retryCount = 0;
    s.resendPending = 0;
    s.fileEnded = false;
    s.awaitingReply = false;
    s.missedReplies = 0;
    s.unconfirmedFrames = 0;
    s.totalResends = 0;
    CloseUpdateFile();

    if (!OpenUpdateFile(path)) {
        ShowMessageBox(kUnableToOpenFile);
        OnRunEnded(RunOutcome::FileNotOpened);
        return;
    }
    s.totalLines = CountDataLines();
    char text[64];
    std::snprintf(text, sizeof text, " %d total data lines in file.", s.totalLines);
    AppendLog(text);
    AppendLog("\r\n");
    CloseUpdateFile();
    if (!OpenUpdateFile(path)) {
        ShowMessageBox(kUnableToOpenFile);
        OnRunEnded(RunOutcome::FileNotOpened);
        return;
    }

    s.startTime = CurrentTime();
    s.linesProcessed = 0;
    OpenRadioPort();
    if (s.traceEnabled == 1) OpenTrace();
    s.replyTimeoutMs = REPLY_TIMEOUT_MS;
    s.runInProgress = true;
    SetRunTimer(TIMER_HELLO, HELLO_TIMEOUT_MS);
    m_helloArmed = true;
    SendFrame(kVersionQuery, sizeof kVersionQuery);
}

// ---------------------------------------------------------------- radio link

void CFlashOperation::OpenRadioPort() {
    if (m_serialPort.IsOpen()) m_serialPort.Close();
    const char* portName = m_state.portName.c_str();
    const LONG result = m_serialPort.Open(portName, NotifyWindow(), 0, 0, LINK_QUEUE_SIZE, LINK_QUEUE_SIZE);
    if (result != ERROR_SUCCESS) {
        // The run goes on (its version query will go unanswered), but the technician learns why.
        const std::string reason =
            result == ERROR_ALREADY_INITIALIZED ? std::string("the port is already open") : std::strerror(result);
        AppendLog(" Unable to open " + m_state.portName + " (" + CSerialPort::DeviceForName(portName) +
                  "): " + reason + "\r\n");
        if (result == EACCES || result == EPERM) {
            AppendLog(" Serial ports need membership of the dialout group: sudo usermod -a -G dialout $USER,"
                      " then log in again.\r\n");
        }
    }
    m_serialPort.SetLineFormat(LINK_BAUD_RATE, 8, NOPARITY, ONESTOPBIT);
    m_serialPort.SetFlowControl(CSerialPort::FlowHardware);
    m_serialPort.SetWriteTimeouts(LINK_WRITE_MS_PER_BYTE, LINK_WRITE_MS_CONSTANT);
    m_serialPort.SetEventCharacter(kCarriageReturn, false);
    m_serialPort.SetEventMask(EV_ERR | EV_RXFLAG);
    m_serialPort.Purge();
}

LONG CFlashOperation::SendFrame(const void* bytes, std::int32_t length) { return SendBytes(bytes, length, true); }

LONG CFlashOperation::SendBytes(const void* bytes, std::int32_t length, bool expectsReply) {
    if (length < 0) length = 0;
    TraceSent(SentText(static_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(length)));
    ArmReplyTimer();
    if (expectsReply) m_state.awaitingReply = true;
    return m_serialPort.Write(bytes, static_cast<DWORD>(length), nullptr, nullptr, INFINITE);
}

// ---------------------------------------------------------------- update file reader

void CFlashOperation::BusyPause() const {
    if (m_linePause.count() <= 0) return;
    const auto end = std::chrono::steady_clock::now() + m_linePause;
    while (std::chrono::steady_clock::now() < end) {
    }
}

int CFlashOperation::ProcessNextLine() {
    FlashState& s = m_state;
    s.replyTimeoutMs = REPLY_TIMEOUT_MS;
    BusyPause();

    if (s.resendPending) {
        std::memcpy(s.lineBuffer, s.resendBuffer, sizeof s.lineBuffer);
        s.lineBuffer[LINE_BUFFER_SIZE - 1] = '\0';
        s.retryCount = static_cast<std::int8_t>(s.retryCount + 1);
        ++s.totalResends;
        s.resendPending = 0;
    } else {
        if (!s.updateFile || s.fileEnded || !std::fgets(s.lineBuffer, LINE_BUFFER_SIZE, s.updateFile)) {
            AppendLog(kEndOfCode);
            return LINE_END_OF_FILE;
        }
        std::memcpy(s.resendBuffer, s.lineBuffer, sizeof s.resendBuffer);
    }

    if (s.linesProcessed % 10 == 0) {
        char text[64];
        std::snprintf(text, sizeof text, "%d of %d Lines Processed", s.linesProcessed, s.totalLines);
        SetStatus(0, text);
    }

    switch (s.lineBuffer[0]) {
    case ':':
        return ProcessIntelHex();
    case 'S':
        return ProcessSRecord();
    case ';':
        AppendLog(" ");
        AppendLog(s.lineBuffer + 1);
        return LINE_CONTINUE;
    case '#':
        return ProcessDirective();
    default:
        return LINE_WAIT_REPLY;   // unknown line: nothing sent, yet the run waits
    }
}

int CFlashOperation::PassOverMalformed() {
    m_state.checksumError = 1;
    std::string text = " Malformed record passed over: ";
    text += m_state.lineBuffer;
    if (text.empty() || text.back() != '\n') text += "\r\n";
    AppendLog(text);
    return LINE_CONTINUE;
}

int CFlashOperation::ProcessIntelHex() {
    FlashState& s = m_state;
    const char* line = s.lineBuffer;
    ++s.linesProcessed;

    std::uint8_t count = 0;
    if (!ReadHexByte(line + 1, count)) return PassOverMalformed();
    if (count == 0) return LINE_CONTINUE;
    // ':' LL AAAA TT, the data, CC: every character up to CC must be there and be a digit.
    const std::size_t needed = 11 + 2 * static_cast<std::size_t>(count);
    if (std::strlen(line) < needed || !AllHex(line + 1, needed - 1)) return PassOverMalformed();

    std::uint8_t* frame = s.frameBuffer;
    frame[0] = static_cast<std::uint8_t>(s.mode & 0xFF);
    unsigned sum = 0;
    for (int i = 0; i <= count + 3; ++i) {
        std::uint8_t byte = 0;
        ReadHexByte(line + 1 + 2 * i, byte);
        frame[1 + i] = byte;
        sum += byte;
    }
    std::uint8_t checksum = 0;
    ReadHexByte(line + 9 + 2 * count, checksum);
    frame[count + 5] = checksum;
    frame[count + 6] = kCarriageReturn;
    if (checksum != static_cast<std::uint8_t>(0x100 - (sum & 0xFF))) s.checksumError = 1;

    const std::uint8_t type = frame[4];
    if (type == 0x02) {
        // The segment value: the four digits at position 9.
        const std::int32_t segment = (frame[5] << 8) | frame[6];
        if (segment == s.extendedAddress) return LINE_CONTINUE;
        s.extendedAddress = segment;
        frame[0] = 'A';
    } else if (type != 0x00) {
        return LINE_CONTINUE;
    }
    s.lastFrameChecksum = checksum;
    SendFrame(frame, count + 7);
    return LINE_WAIT_REPLY;
}

int CFlashOperation::ProcessSRecord() {
    FlashState& s = m_state;
    const char* line = s.lineBuffer;
    if (line[1] == '0' || line[1] == '7') return LINE_CONTINUE;

    const int type = HexValue(line[1]);
    ++s.linesProcessed;
    std::uint8_t count = 0;
    if (type < 0 || !ReadHexByte(line + 2, count)) return PassOverMalformed();
    if (count == 0) return LINE_CONTINUE;
    // 'S' type, LL, the LL - 1 address and data bytes, CC.
    const std::size_t needed = 4 + 2 * static_cast<std::size_t>(count);
    if (std::strlen(line) < needed || !AllHex(line + 2, needed - 2)) return PassOverMalformed();

    std::uint8_t* frame = s.frameBuffer;
    frame[0] = 'S';
    unsigned sum = 0;
    for (int i = 0; i < count; ++i) {
        std::uint8_t byte = 0;
        ReadHexByte(line + 2 + 2 * i, byte);
        frame[1 + i] = byte;
        sum += byte;
    }
    std::uint8_t checksum = 0;
    ReadHexByte(line + 2 + 2 * count, checksum);
    frame[count + 1] = checksum;
    frame[count + 2] = kCarriageReturn;
    if (checksum != static_cast<std::uint8_t>(~sum & 0xFF)) s.checksumError = 1;

    if (type == 1) return LINE_CONTINUE;
    if (type != 3) s.fileEnded = true;   // a termination record: no further line is read
    s.lastFrameChecksum = checksum;
    SendFrame(frame, count + 3);
    return LINE_WAIT_REPLY;
}

int CFlashOperation::ProcessDirective() {
    FlashState& s = m_state;
    const char* line = s.lineBuffer;
    switch (line[1]) {
    case '>': {
        // Sent as it stands, line end included; nothing waits for its reply.
        const std::size_t length = std::strlen(line);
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
        SendFrame(frame, sizeof frame);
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
        SendFrame(frame, sizeof frame);
        return LINE_WAIT_REPLY;
    }
    case 'M':
        AppendLog(" Radio Update File for ");
        AppendLog(line + 2);
        AppendLog("\r\n");
        return LINE_CONTINUE;
    case 'V':
        AppendLog(" Flash Rom Update File Format Version ");
        AppendLog(std::strlen(line) >= 5 ? line + 5 : "");
        AppendLog("\r\n");
        return LINE_CONTINUE;
    default:
        return LINE_WAIT_REPLY;   // unknown directive: nothing sent, yet the run waits
    }
}

// ---------------------------------------------------------------- replies

LRESULT CFlashOperation::OnSerialEvent(WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    if ((LOWORD(wParam) & EV_RXFLAG) == 0) return 0;
    StopHelloTimer();
    char reply[REPLY_BUFFER_SIZE + 1] = {};
    DWORD count = 0;
    if (m_serialPort.Read(reply, REPLY_BUFFER_SIZE, &count, nullptr, INFINITE) != ERROR_SUCCESS) count = 0;
    if (count > static_cast<DWORD>(REPLY_BUFFER_SIZE)) count = REPLY_BUFFER_SIZE;
    reply[count] = '\0';
    HandleReply(reply, static_cast<int>(count));
    return 0;
}

void CFlashOperation::ReplyActedOn() {
    m_state.awaitingReply = false;
    m_state.missedReplies = 0;
}

// The run moves on from a frame without its answer (replies not examined, or the end of the file
// reached while the frame waits): the frame counts as unconfirmed, so that such a run is not
// reported as confirmed, also when its ignore switch is turned off again before its end.
void CFlashOperation::MovedOnUnanswered() {
    if (!m_state.awaitingReply) return;
    ++m_state.unconfirmedFrames;
    m_state.awaitingReply = false;
}

void CFlashOperation::HandleReply(const char* text, int length) {
    FlashState& s = m_state;
    if (length < 0 || !text) length = 0;
    if (length > REPLY_BUFFER_SIZE) length = REPLY_BUFFER_SIZE;
    char reply[REPLY_BUFFER_SIZE + 1] = {};
    if (length > 0) std::memcpy(reply, text, static_cast<std::size_t>(length));

    if (s.mode == MODE_TEST || s.ignoreReplies != 0) {
        // Not examined: every notification moves the run on.
        if (s.runInProgress) {
            MovedOnUnanswered();
            Advance();
        }
        return;
    }

    TraceReceived(ReceivedText(reply, static_cast<std::size_t>(length)));
    // A reply after the end of a run (a stray one, or one after a refusal) must not restart it.
    if (!s.runInProgress) return;

    // Every test that matches acts; a test that ended the run stops the later ones. The reply
    // answers the frame that was out when it came, not the frames its own tests send.
    bool answered = false;
    auto actOn = [&] {
        if (!answered) ReplyActedOn();
        answered = true;
    };
    if (std::strstr(reply, "READY")) {
        actOn();
        Advance();
        if (!s.runInProgress) return;
    }
    if (reply[0] == ':') {
        actOn();
        unsigned value = 0;
        int digits = 0;
        while (digits < 2 && HexValue(reply[1 + digits]) >= 0) {
            value = value * 16 + static_cast<unsigned>(HexValue(reply[1 + digits]));
            ++digits;
        }
        // An echo without a digit cannot confirm anything.
        if (digits > 0 && value == s.lastFrameChecksum) {
            s.retryCount = 0;
        } else if (s.retryCount > MAX_RESENDS) {
            StopReplyTimer();
            MarkRunEnded();
            const RunOutcome outcome = ShowFailureResult();
            OnRunEnded(outcome);
            return;
        } else {
            s.resendPending = 1;
        }
        Advance();
        if (!s.runInProgress) return;
    }
    if (reply[0] == 'Z') return;   // bad command: no later test applies
    if (reply[0] == 'E') {
        actOn();
        Advance();
        if (!s.runInProgress) return;
    }
    if (reply[0] == 'G') {
        actOn();
        Advance();
        if (!s.runInProgress) return;
    }
    if (reply[0] == 'A') {
        actOn();
        Advance();
        if (!s.runInProgress) return;
    }
    if (std::strstr(reply, "DSP")) {
        actOn();
        Advance();
        if (!s.runInProgress) return;
    }
    if (std::strstr(reply, "VER")) {
        actOn();
        HandleVersionReply(reply, static_cast<int>(std::strlen(reply)));
    }
}

void CFlashOperation::HandleVersionReply(const char* text, int textLength) {
    FlashState& s = m_state;
    s.dspVersion = textLength >= 4 ? ParseDecimal(text + 4) : 0;
    char versionText[48];
    std::snprintf(versionText, sizeof versionText, "DSP VERSION %1.3f",
                  static_cast<double>(static_cast<std::uint32_t>(s.dspVersion)) / 1000.0);
    s.dspVersionText = versionText;
    s.radioModelCode = textLength >= 9 ? ParseDecimal(text + 9) : 0;

    const RadioModel* model = nullptr;
    if (s.radioModelCode == 0 || textLength < 9) {
        model = &kModelTable[0];
    } else {
        for (int i = 1; i < MODEL_COUNT; ++i) {
            if (kModelTable[i].reportedCode == s.radioModelCode) {
                model = &kModelTable[i];
                break;
            }
        }
    }

    // An unknown model code is let through unchecked: newer radios must stay updatable.
    std::string modelText;
    if (model) {
        modelText = model->transcriptText;
        SetStatus(1, model->statusText);
        if (s.fileModelCode != model->fileCode) {
            StopReplyTimer();
            MarkRunEnded();
            ShowMessageBox(model->refusalMessage);
            OnRunEnded(RunOutcome::ModelRefused);
            return;
        }
        SendFrame(model->startCommand, 3);
    }
    SetStatus(2, s.dspVersionText);
    AppendLog(modelText);
    AppendLog("\r\n");
}

// ---------------------------------------------------------------- trace

void CFlashOperation::OpenTrace() {
    // A trace left open by a run that ended early would otherwise keep this run untraced.
    CloseTrace();
    m_traceFile = std::fopen(kTraceFileName, "wbe");
    if (m_traceFile) WriteTrace("Log File Begin\r\n");
}

void CFlashOperation::WriteTrace(const std::string& line) {
    if (m_traceFile) std::fwrite(line.data(), 1, line.size(), m_traceFile);
}

// Line ends are written as CR LF explicitly: the file is read on systems that expect them.
void CFlashOperation::TraceSent(const std::string& text) {
    if (m_state.traceEnabled == 0) return;
    WriteTrace("R< " + text + "\r\n");
}

void CFlashOperation::TraceReceived(const std::string& text) {
    if (m_state.traceEnabled == 0) return;
    WriteTrace("R> " + text + "\r\n");
}

void CFlashOperation::FlushTrace() {
    if (!m_traceFile) return;
    std::fflush(m_traceFile);
    fsync(fileno(m_traceFile));
}

void CFlashOperation::CloseTrace() {
    if (!m_traceFile) return;
    FlushTrace();
    std::fclose(m_traceFile);
    m_traceFile = nullptr;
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
    MarkRunEnded();
    StopReplyTimer();
    CloseRun();
    SetStatus(0, "");
    s.endTime = CurrentTime();
    s.elapsedTime = static_cast<std::int64_t>(s.endTime - s.startTime);
    char text[80];
    std::snprintf(text, sizeof text, "%d Lines Processed in %d Seconds", s.totalLines,
                  static_cast<int>(s.elapsedTime));
    AppendLog(text);
    // A frame that never had an answer is not a confirmed success.
    const RunOutcome outcome =
        s.checksumError == 0 && s.unconfirmedFrames == 0 ? ShowSuccessResult() : ShowFailureResult();
    OnRunEnded(outcome);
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
    m_state.runInProgress = false;
    StopHelloTimer();
    StopReplyTimer();
    FlushTrace();
}

void CFlashOperation::EndWithCommunicationFailure() {
    StopReplyTimer();
    MarkRunEnded();
    ShowCommunicationFailure();
    OnRunEnded(RunOutcome::CommunicationFailure);
}

void CFlashOperation::OnTimer(UINT timerId) {
    if (timerId == TIMER_HELLO) {
        OnHelloExpired();
    } else if (timerId == TIMER_REPLY) {
        OnReplyExpired();
    }
}

void CFlashOperation::OnHelloExpired() {
    if (!m_state.runInProgress) {
        KillRunTimer(TIMER_HELLO);   // a late expiry: make sure it does not come again
        m_helloArmed = false;
        return;
    }
    StopHelloTimer();
    if (RepliesExamined()) {
        // The radio never identified itself: nothing may be flashed into it.
        EndWithCommunicationFailure();
        return;
    }
    // Unchecked runs go on with the file. The reply timer is stopped before the dialog, so that its
    // expiry cannot move the run on while the dialog is open and again when it is dismissed.
    StopReplyTimer();
    ShowCommunicationFailure();
    MovedOnUnanswered();
    Advance();
}

void CFlashOperation::OnReplyExpired() {
    FlashState& s = m_state;
    if (!s.runInProgress) {
        KillRunTimer(TIMER_REPLY);
        m_replyArmed = false;
        return;
    }
    if (s.ignoreReplies != 0) {
        // Nothing will confirm the frame anyway; waiting longer would stall the run for good.
        StopReplyTimer();
        MovedOnUnanswered();
        Advance();
        return;
    }
    if (RepliesExamined()) {
        if (m_helloArmed) {
            // No version reply yet: this is the hello time-out arriving first.
            OnHelloExpired();
            return;
        }
        if (s.awaitingReply) {
            MovedOnUnanswered();   // counted once, not again at the end of the file
            if (++s.missedReplies > MAX_MISSED_REPLIES) {
                EndWithCommunicationFailure();
                return;
            }
        }
    }
    if (s.retryCount > MAX_RESENDS) {
        EndWithCommunicationFailure();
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

void CFlashOperation::OnCloseRequest() {
    const bool wasRunning = m_state.runInProgress;
    m_state.runInProgress = false;
    StopHelloTimer();
    StopReplyTimer();
    CloseTrace();
    CloseUpdateFile();
    if (wasRunning) OnRunEnded(RunOutcome::Cancelled);
}
