// The radio's replies in a run: read, split at each CR, traced and tested in their order; the
// version reply identifies the radio and the model check refuses a file meant for another.
#include "flashoperation.h"

#include "errortext.h"
#include "radioquery.h"
#include "runsummary.h"

#include <cstdlib>
#include <cstring>

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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

LRESULT CFlashOperation::OnSerialEvent(WPARAM wParam, LPARAM lParam) {
    if (FromAnEarlierOpening(lParam)) return 0;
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
    // A hang-up of the port a finished run left open arrives after the next run opened it again.
    if (FromAnEarlierOpening(lParam)) return 0;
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
    s.endCause = s.awaitingReply && m_run.lastFrameKind == FrameKind::Line
                     ? "link lost at line " + std::to_string(m_run.lastFrameLine)
                     : std::string(s.transferStarted ? "link lost" : "link lost before the transfer");
    AppendLog(" Lost connection to the radio on " + s.portName + ": " +
              (error == EIO ? std::string("the line was hung up") : std::string(ErrorText(error))) + "\r\n");
    EndWithCommunicationFailure();
    return 0;
}

void CFlashOperation::ReplyActedOn(bool confirms) {
    // The flash holds the file up to the last line confirmed before anything went wrong.
    if (confirms && m_state.awaitingReply && m_run.lastFrameKind == FrameKind::Line && m_state.firstFailedLine == 0) {
        m_state.confirmedThroughLine = m_run.lastFrameLine;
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
    if (m_run.lastFrameKind == FrameKind::Line) RecordFailure(m_run.lastFrameLine, m_run.lastFrameAddress);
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
        m_run.replyCarry.clear();
        return;
    }

    // Each CR ends one reply: replies read together are handled one by one, and the start of a
    // reply whose CR has not come yet waits for the next read.
    std::string pending = std::move(m_run.replyCarry);
    m_run.replyCarry.clear();
    pending.append(text, static_cast<std::size_t>(length));
    // Replies read together all came before any frame that handling them sends: once one of them
    // has sent a frame, the rest cannot be its answer and are passed over (they are traced).
    const int sentBefore = s.framesSent;
    std::size_t begin = 0;
    while (s.runInProgress) {
        const std::size_t cr = pending.find('\r', begin);
        if (cr == std::string::npos) {
            m_run.replyCarry = pending.substr(begin);
            // A reply is at most one read long; a longer run of bytes without CR is noise.
            if (m_run.replyCarry.size() > static_cast<std::size_t>(REPLY_BUFFER_SIZE)) {
                m_run.replyCarry.erase(0, m_run.replyCarry.size() - REPLY_BUFFER_SIZE);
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
    if (!s.runInProgress) m_run.replyCarry.clear();
}

void CFlashOperation::HandleOneReply(const char* reply, int length) {
    FlashState& s = m_state;
    // The tests read the text up to its first NUL, as the radio's texts have none.
    const bool version = IsVersionReply(reply);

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
        s.endCause = s.awaitingReply && m_run.lastFrameKind == FrameKind::Line
                         ? "radio restarted at line " + std::to_string(m_run.lastFrameLine)
                         : std::string("radio restarted");
        AppendLog(" The radio answered with its version during the transfer: it has restarted.\r\n");
        EndWithCommunicationFailure();
        return;
    }

    // Every test that matches acts, in their order; a test that ended the run stops the later
    // ones, and the bad-command reply stops them all. The reply answers the frame that was out
    // when it came, not the frames its own tests send.
    bool answered = false;
    if (std::strstr(reply, "READY") && !MoveOn(true, answered)) return;
    if (reply[0] == ':' && !HandleEcho(reply, answered)) return;
    if (reply[0] == 'Z') return;
    // The letter replies of the erase, go and address frames.
    const bool letter = reply[0] == 'E' || reply[0] == 'G' || reply[0] == 'A';
    if (letter && !MoveOn(true, answered)) return;
    if (std::strstr(reply, "DSP")) MoveOn(true, answered);
}

bool CFlashOperation::MoveOn(bool confirms, bool& answered) {
    if (!answered) ReplyActedOn(confirms);
    answered = true;
    Advance();
    return m_state.runInProgress;
}

bool CFlashOperation::HandleEcho(const char* reply, bool& answered) {
    FlashState& s = m_state;
    unsigned value = 0;
    int digits = 0;
    while (digits < 2 && HexValue(reply[1 + digits]) >= 0) {
        value = value * 16 + static_cast<unsigned>(HexValue(reply[1 + digits]));
        ++digits;
    }
    // An echo without a digit cannot confirm anything, nor one before this run sent a record.
    const bool matches = digits > 0 && value == s.lastFrameChecksum && m_run.recordSent;
    if (matches) return MoveOn(true, answered);
    if (!answered) ReplyActedOn(false);
    answered = true;
    if (s.retryCount > MAX_RESENDS) {
        const bool line = m_run.lastFrameKind == FrameKind::Line;
        if (line) RecordFailure(m_run.lastFrameLine, m_run.lastFrameAddress);
        // A verify frame answered with another checksum every time: the flash differs there.
        if (s.mode == MODE_VERIFY && line) {
            ++s.mismatchedFrames;
            s.endCause = "mismatch at line " + std::to_string(m_run.lastFrameLine);
        } else {
            ++s.unconfirmedFrames;
            s.endCause = line ? "bad echoes to line " + std::to_string(m_run.lastFrameLine) : std::string("bad echoes");
        }
        StopReplyTimer();
        MarkRunEnded();
        FinishRun(ShowFailureResult());
        return false;
    }
    if (m_run.lastFrameKind == FrameKind::StartCommand) {
        // An echo is no answer to the start command, and there is no line to take again: the
        // command itself goes out again.
        ResendStartCommand(" The start command was answered with an echo: sent again\r\n");
        return false;
    }
    // The same line's frame goes out again at once.
    s.resendPending = 1;
    Advance();
    return s.runInProgress;
}

bool IsVersionReply(const char* reply) { return std::strstr(reply, "VER") != nullptr; }

RadioIdentity ParseVersionReply(const char* text, int textLength) {
    RadioIdentity id;
    id.dspVersion = textLength >= 4 ? ParseDecimal(text + 4) : 0;
    char versionText[48];
    // Thousandths as whole and fraction in integers: a floating-point format would follow the
    // process locale (the toolkit sets it from the desktop) and give "1,234" under a decimal comma.
    const auto thousandths = static_cast<std::uint32_t>(id.dspVersion);
    std::snprintf(versionText, sizeof versionText, kDspVersionFormat, static_cast<unsigned>(thousandths / 1000),
                  static_cast<unsigned>(thousandths % 1000));
    id.dspVersionText = versionText;
    id.radioModelCode = textLength >= 9 ? ParseDecimal(text + 9) : 0;
    if (id.radioModelCode == 0 || textLength < 9) {
        id.model = &kModelTable[0];
        return id;
    }
    for (int i = 1; i < MODEL_COUNT; ++i) {
        if (kModelTable[i].reportedCode == id.radioModelCode) {
            id.model = &kModelTable[i];
            break;
        }
    }
    return id;
}

const RadioModel* CFlashOperation::IdentifyRadio(const char* text, int textLength) {
    FlashState& s = m_state;
    const RadioIdentity id = ParseVersionReply(text, textLength);
    s.dspVersion = id.dspVersion;
    s.dspVersionText = id.dspVersionText;
    s.radioModelCode = id.radioModelCode;
    // The radio has said what it is.
    s.identified = true;
    return id.model;
}

bool CFlashOperation::RefuseOtherModel(const RadioModel* model) {
    FlashState& s = m_state;
    std::string message;
    if (model) SetStatus(1, model->statusText);
    if (s.fileModelCode == FileCodeForRadio(model, s.radioModelCode)) return false;
    if (model) {
        message = model->refusalMessage;
    } else {
        // A code in no row: a newer radio takes a file made for its own code, and no other.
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
        m_run.lastFrameKind = FrameKind::StartCommand;
        m_run.lastStartCommand = model->startCommand;
    }
    SetStatus(2, s.dspVersionText);
    AppendLog(modelText);
    AppendLog("\r\n");
}

bool CFlashOperation::UncheckedRunRefuses(const char* text, int length) {
    FlashState& s = m_state;
    if (s.identified) return false;
    m_run.uncheckedCarry.append(text, static_cast<std::size_t>(length));
    std::size_t begin = 0;
    for (std::size_t cr = m_run.uncheckedCarry.find('\r'); cr != std::string::npos;
         cr = m_run.uncheckedCarry.find('\r', begin)) {
        // The tests read a reply up to its first NUL, as the radio's texts have none.
        const std::string reply = m_run.uncheckedCarry.substr(begin, cr + 1 - begin);
        begin = cr + 1;
        if (!IsVersionReply(reply.c_str())) continue;
        m_run.uncheckedCarry.clear();
        const RadioModel* model = IdentifyRadio(reply.c_str(), static_cast<int>(std::strlen(reply.c_str())));
        if (RefuseOtherModel(model)) return true;
        SetStatus(2, s.dspVersionText);
        AppendLog(std::string(model ? model->transcriptText : "") + "\r\n");
        return false;
    }
    m_run.uncheckedCarry.erase(0, begin);
    if (m_run.uncheckedCarry.size() > static_cast<std::size_t>(REPLY_BUFFER_SIZE)) {
        m_run.uncheckedCarry.erase(0, m_run.uncheckedCarry.size() - REPLY_BUFFER_SIZE);
    }
    return false;
}
