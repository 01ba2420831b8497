// Whole runs driven by arbitrary replies, timer expiries and commands.
//
// Events, one byte e each (its operands follow it):
//   e % 8 == 0   TIMER_REPLY expires (bit 3 set: even when it is not armed, as a late expiry)
//            1   TIMER_HELLO expires (likewise)
//            2   a notification; the next byte b gives its events: bit 0 EV_RXFLAG, bit 1 EV_ERR,
//                bit 2 EV_BREAK, bit 3 the read fails, bits 4-7 line error bits
//            3   the mode query command
//            4   the ignore toggle
//            5   a run command, by bits 3-4: update, verify, test, update
//            6   a reply handed to HandleReply: a length byte (at most 128) and the bytes
//            7   the radio sends bytes: a length byte and the bytes; the listener notifies when
//                they hold a CR
// With FUZZ_VERBOSE set in the environment every event, write and run end is printed.
//
// While a modal dialog is open (input flag bit 5), the next byte gives how many events (0 to
// 3) it handles before it is dismissed; commands are not reachable there and are passed over.
//
// Whether every frame was answered is tracked here from what goes over the wire, by the link
// protocol, not by the handler's own tests: the radio's replies are CR-terminated texts; a reply
// counts from the read in which its CR arrives; it can answer only the frame that was out when
// that read took it, and only one reply answers a frame. The version query is answered by a
// version reply ("VER"); any other frame by a READY reply, a letter reply (E, G or A first), a
// DSP reply, or a checksum echo equal to the checksum byte of the last record frame sent; an echo
// of another value answers it as refused, and only the same frame sent again can make up for
// that. The same bytes written again while a frame waits are that frame sent again; any other
// frame written then leaves the waiting one unanswered for good. A run reported done must have
// had every frame answered.
//
// The dialog a run ends with must be the one of its outcome; a communication failure that left
// the radio untouched ends in a message box that says so instead. What the run says the radio
// holds must agree with the wire: untouched exactly when nothing but the version query and start
// commands went out.
#include "checks.h"
#include "fuzzhost.h"
#include "ruffile.h"
#include "runsummary.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace fuzzcheck {
namespace {

constexpr std::size_t kMaxEvents = 512;
constexpr int kMaxModalDepth = 2;
constexpr int kMaxModalEvents = 4;
const char* const kFileNames[4] = {"731_run.ruf", "720_run.ruf", "742_run.ruf", "999_run.ruf"};

// An erase and Intel-HEX data records of up to 16 of the bytes each, at consecutive addresses.
std::string RecordsOf(const std::uint8_t* data, std::size_t size) {
    std::string text = "#E010203\r\n";
    const std::uint8_t zero = 0;
    if (size == 0) {
        data = &zero;
        size = 1;
    }
    for (std::size_t at = 0; at < size; at += 16) {
        const std::size_t count = size - at < 16 ? size - at : 16;
        unsigned sum = static_cast<unsigned>(count) + ((at >> 8) & 0xFF) + (at & 0xFF);
        std::string line = Format(":%02X%04X00", static_cast<unsigned>(count), static_cast<unsigned>(at & 0xFFFF));
        for (std::size_t i = 0; i < count; ++i) {
            line += Format("%02X", data[at + i]);
            sum += data[at + i];
        }
        text += line + Format("%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    }
    return text;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class Answer { None, Confirms, Refuses };

// What a reply (without its CR) is to a frame, by the link protocol.
Answer AnswerOf(const std::string& reply, bool versionQuery, int lastRecordChecksum) {
    const std::string text(reply.c_str()); // the radio's texts hold no NUL
    if (versionQuery) return text.find("VER") != std::string::npos ? Answer::Confirms : Answer::None;
    if (text.find("READY") != std::string::npos) return Answer::Confirms;
    const char first = text.empty() ? '\0' : text[0];
    if (first == ':') {
        const bool matches = text.size() >= 3 && HexDigit(text[1]) >= 0 && HexDigit(text[2]) >= 0 &&
                             HexDigit(text[1]) * 16 + HexDigit(text[2]) == lastRecordChecksum;
        return matches ? Answer::Confirms : Answer::Refuses;
    }
    if (first == 'Z') return Answer::None;
    if (first == 'E' || first == 'G' || first == 'A') return Answer::Confirms;
    if (text.find("DSP") != std::string::npos) return Answer::Confirms;
    return Answer::None;
}

// The dialog each outcome ends with; none for the others.
std::optional<ResultDialog> DialogOf(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::UpdateDone: return ResultDialog::UpdateDone;
    case RunOutcome::VerifyDone: return ResultDialog::VerifyDone;
    case RunOutcome::UncheckedDone: return ResultDialog::UncheckedDone;
    case RunOutcome::UpdateFailed: return ResultDialog::UpdateFailed;
    case RunOutcome::VerifyMismatch: return ResultDialog::VerifyMismatch;
    case RunOutcome::CommunicationFailure: return ResultDialog::CommFailure;
    default: return std::nullopt;
    }
}

class ReplyRun {
public:
    ReplyRun(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size), m_op(m_port) {}

    std::string Run();

private:
    bool More() const { return m_pos < m_size; }
    std::uint8_t Next() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    std::string TakeBytes(std::size_t maxLength);

    void Event(bool nested);
    void Modal();
    void Check();

    // The answer tracking.
    void OnWrite(const std::string& bytes);
    void OnRead(const std::string& bytes);
    void SettleWrite();
    void FrameSent(const std::string& frame);
    void OnRunEnded(RunOutcome outcome);

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    std::size_t m_events = 0;
    bool m_nestedEvents = false;
    int m_modalDepth = 0;

    FakePort m_port;
    HarnessOperation m_op;
    Findings m_findings;

    bool m_outstanding = false;   // the last frame sent has not been answered
    bool m_versionQuery = false;  // ... and it is the version query
    bool m_unanswered = false;    // this run moved on from a frame that was never answered
    bool m_refused = false;       // the last frame was answered by an echo of another value
    bool m_touched = false;       // a frame other than the version query and start commands went out
    std::string m_lastFrame;
    int m_lastRecordChecksum = -1;
    std::string m_received;       // bytes of a reply whose CR has not come yet
    bool m_maybeRaw = false;      // the last write may be a raw command's text
    std::string m_pendingWrite;   // that write
    std::size_t m_dialogsAtStart = 0;
    const bool m_verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
};

std::string ReplyRun::TakeBytes(std::size_t maxLength) {
    std::size_t length = Next() % (maxLength + 1);
    if (length > m_size - m_pos) length = m_size - m_pos;
    std::string bytes(reinterpret_cast<const char*>(m_data) + m_pos, length);
    m_pos += length;
    return bytes;
}

// A raw command's text is followed at once by a lone CR, and nothing waits for its answer; every
// other write is a frame that expects one. No frame is a lone CR.
void ReplyRun::OnWrite(const std::string& bytes) {
    if (m_verbose) std::fprintf(stderr, "  sent %s\n", Hex(bytes).c_str());
    if (!m_op.RunInProgress()) m_findings.Fail("sent " + Hex(bytes) + " while no run is in progress");
    if (m_maybeRaw) {
        m_maybeRaw = false;
        if (bytes == "\r") {   // the raw command's CR
            m_touched = true;
            return;
        }
        FrameSent(m_pendingWrite);  // the write before was a frame after all
    }
    const FlashState& s = m_op.State();
    if (s.lineBuffer[0] == '#' && s.lineBuffer[1] == '>' && bytes == std::string(s.lineBuffer + 2)) {
        m_maybeRaw = true;
        m_pendingWrite = bytes;
        return;
    }
    FrameSent(bytes);
}

void ReplyRun::SettleWrite() {
    if (m_maybeRaw) {
        m_maybeRaw = false;
        FrameSent(m_pendingWrite);
    }
}

void ReplyRun::FrameSent(const std::string& frame) {
    const bool again = frame == m_lastFrame;
    if ((m_outstanding || m_refused) && !again) m_unanswered = true;
    m_outstanding = true;
    m_refused = false;
    m_lastFrame = frame;
    m_versionQuery = frame == "?V\r";
    if (!m_versionQuery && frame != "ZZ\r" && frame != "XX\r") m_touched = true;
    // Data (the mode byte), address and S frames carry their record's checksum before the CR.
    const auto first = frame.empty() ? 0 : static_cast<unsigned char>(frame[0]);
    const bool record = first == 'A' || first == 'S' || first == MODE_UPDATE || first == MODE_VERIFY ||
                        first == (MODE_TEST & 0xFF) || first == MODE_QUERY;
    // Record frames are at least eight bytes; the version query and start commands are three.
    if (record && frame.size() >= 8 && frame.back() == '\r') {
        m_lastRecordChecksum = static_cast<unsigned char>(frame[frame.size() - 2]);
    }
}

// One read: the replies whose CR it brings came before any frame that handling them sends.
void ReplyRun::OnRead(const std::string& bytes) {
    if (m_verbose) std::fprintf(stderr, "  read %s\n", Hex(bytes).c_str());
    SettleWrite();
    const FlashState& s = m_op.State();
    const bool examined = m_op.RunInProgress() && s.mode != MODE_TEST && s.ignoreReplies == 0;
    m_received += bytes;
    std::size_t begin = 0;
    for (std::size_t cr = m_received.find('\r'); cr != std::string::npos; cr = m_received.find('\r', begin)) {
        const std::string reply = m_received.substr(begin, cr - begin);
        begin = cr + 1;
        if (!examined || !m_outstanding) continue;
        const Answer answer = AnswerOf(reply, m_versionQuery, m_lastRecordChecksum);
        if (answer == Answer::None) continue;
        m_outstanding = false;
        m_refused = answer == Answer::Refuses;
    }
    m_received.erase(0, begin);
    if (m_received.size() > static_cast<std::size_t>(REPLY_BUFFER_SIZE))
        m_received.erase(0, m_received.size() - REPLY_BUFFER_SIZE);
    if (!examined) m_received.clear();
}

void ReplyRun::OnRunEnded(RunOutcome outcome) {
    if (m_verbose) std::fprintf(stderr, "  run ended: %s\n", RunOutcomeName(outcome));
    SettleWrite();
    if (m_op.outcomes.size() > static_cast<std::size_t>(m_op.fileDialogs)) {
        m_findings.Fail(Format("a run ended twice, the second time as %s", RunOutcomeName(outcome)));
    }
    const FlashState& ended = m_op.State();
    const bool untouched = RadioStateOf(ended) == RadioState::Untouched;
    if (ended.framesSent > 0 && untouched == m_touched) {
        m_findings.Fail(Format("%s: the radio reported %s, but %s went out", RunOutcomeName(outcome),
                               RadioStateName(RadioStateOf(ended)), m_touched ? "a frame of the file" : "no such frame"));
    }
    if (outcome == RunOutcome::CommunicationFailure && untouched) {
        if (m_op.dialogs.size() > m_dialogsAtStart)
            m_findings.Fail("a communication failure before anything was written showed a dialog");
        if (m_op.messageBoxes.empty() ||
            m_op.messageBoxes.back().rfind("Communication with the radio has failed before anything was written", 0) != 0)
            m_findings.Fail("a communication failure before anything was written said nothing of it");
    } else if (const auto dialog = DialogOf(outcome)) {
        if (m_op.dialogs.size() <= m_dialogsAtStart || m_op.dialogs.back() != *dialog) {
            m_findings.Fail(Format("%s reported with dialog %d", RunOutcomeName(outcome),
                                   m_op.dialogs.size() > m_dialogsAtStart ? static_cast<int>(m_op.dialogs.back()) : 0));
        }
    }
    if (outcome != RunOutcome::UpdateDone && outcome != RunOutcome::VerifyDone) return;
    const FlashState& s = m_op.State();
    const std::int32_t mode = outcome == RunOutcome::UpdateDone ? MODE_UPDATE : MODE_VERIFY;
    if (s.mode != mode)
        m_findings.Fail(Format("%s reported in mode %02X", RunOutcomeName(outcome), s.mode & 0xFF));
    if (s.ignoreReplies != 0)
        m_findings.Fail(Format("%s reported with replies ignored", RunOutcomeName(outcome)));
    if (m_outstanding || m_unanswered || m_refused) {
        m_findings.Fail(
            Format("%s reported although the radio did not answer every frame", RunOutcomeName(outcome)));
    }
}

void ReplyRun::Check() {
    const FlashState& s = m_op.State();
    if (!m_op.RunInProgress() && !m_op.armed.empty()) {
        m_findings.Fail(Format("timer %u left armed after the run ended", m_op.armed.begin()->first));
    }
    if (s.retryCount < 0 || s.retryCount > MAX_RESENDS + 1)
        m_findings.Fail(Format("retry count %d", s.retryCount));
    if (m_op.RunInProgress() && s.linesProcessed > s.totalLines + s.totalResends) {
        m_findings.Fail(Format("%d lines processed of %d and %d resends", s.linesProcessed, s.totalLines,
                               s.totalResends));
    }
    if (s.missedReplies > MAX_MISSED_REPLIES + 1)
        m_findings.Fail(Format("%d silent time-outs", s.missedReplies));
}

void ReplyRun::Modal() {
    if (!m_nestedEvents || m_modalDepth >= kMaxModalDepth || !More()) return;
    ++m_modalDepth;
    const int events = Next() % kMaxModalEvents;
    for (int i = 0; i < events && More() && m_events < kMaxEvents; ++i)
        Event(true);
    --m_modalDepth;
}

void ReplyRun::Event(bool nested) {
    ++m_events;
    SettleWrite();
    const std::uint8_t e = Next();
    const bool late = (e & 8) != 0;
    if (m_verbose) std::fprintf(stderr, "%*sevent %u (%02X)\n", 2 * m_modalDepth, "", e % 8u, e);
    switch (e % 8) {
    case 0:
        if (late || m_op.armed.count(TIMER_REPLY)) m_op.OnTimer(TIMER_REPLY);
        break;
    case 1:
        if (late || m_op.armed.count(TIMER_HELLO)) m_op.OnTimer(TIMER_HELLO);
        break;
    case 2: {
        const std::uint8_t b = Next();
        DWORD events = 0;
        if (b & 1) events |= EV_RXFLAG;
        if (b & 2) events |= EV_ERR;
        if (b & 4) events |= EV_BREAK;
        const DWORD errors = static_cast<DWORD>(b >> 4);
        m_port.failReads = (b & 8) != 0;
        m_op.OnSerialEvent(static_cast<WPARAM>(events | (errors << 16)), 0);
        m_port.failReads = false;
        break;
    }
    case 3:
        if (!nested) m_op.OnModeQuery();
        break;
    case 4:
        if (!nested) m_op.OnToggleIgnore();
        break;
    case 5:
        if (nested) break;
        switch ((e >> 3) & 3) {
        case 1:
            m_op.OnProcessVerify();
            break;
        case 2:
            m_op.OnProcessTest();
            break;
        default:
            m_op.OnProcessUpdate();
            break;
        }
        break;
    case 6: {
        // An exactly sized copy, so that a read past the reply is caught.
        const std::string reply = TakeBytes(REPLY_BUFFER_SIZE);
        std::vector<char> text(reply.begin(), reply.end());
        OnRead(reply);
        m_op.HandleReply(text.data(), static_cast<int>(text.size()));
        break;
    }
    default: {
        const std::string bytes = TakeBytes(2 * REPLY_BUFFER_SIZE);
        m_port.received += bytes;
        if (bytes.find('\r') != std::string::npos) m_op.OnSerialEvent(static_cast<WPARAM>(EV_RXFLAG), 0);
        break;
    }
    }
    Check();
}

std::string ReplyRun::Run() {
    if (m_size < 3) return "";
    const std::uint8_t flags = Next();
    std::size_t fileLength = Next();
    fileLength |= static_cast<std::size_t>(Next()) << 8;
    if (fileLength > m_size - m_pos) fileLength = m_size - m_pos;
    const char* name = kFileNames[(flags >> 6) & 3];
    if (!WriteFile(name, m_data + m_pos, fileLength)) return "the update file cannot be written";
    // Most changed files are refused before the radio is touched (the reader target covers that).
    // So that replies are what is fuzzed here, a refused file gives way to one that every run
    // takes: data records made of its bytes.
    if (!CheckRufFile(name).Sound()) {
        const std::string text = RecordsOf(m_data + m_pos, fileLength);
        if (!WriteFile(name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {
            return "the update file cannot be written";
        }
    }
    m_pos += fileLength;

    m_op.findings = &m_findings;
    FlashState& s = m_op.State();
    s.ignoreReplies = (flags >> 2) & 1;
    s.traceEnabled = (flags >> 3) & 1;
    if ((flags >> 4) & 1) {
        for (int i = 0; i < 8; ++i)
            m_op.answers.push_back(i % 2 ? std::optional<std::string>(name) : std::nullopt);
    }
    m_op.lastAnswer = name;
    m_nestedEvents = (flags >> 5) & 1;
    m_op.onModal = [this] { Modal(); };
    m_op.onFileDialogClosed = [this](bool chosen) {
        if (!chosen) return;
        m_outstanding = false;
        m_versionQuery = false;
        m_unanswered = false;
        m_refused = false;
        m_touched = false;
        m_lastFrame.clear();
        m_maybeRaw = false;
        m_received.clear();
        m_lastRecordChecksum = -1;
        m_dialogsAtStart = m_op.dialogs.size();
    };
    m_op.onRunEnded = [this](RunOutcome outcome) { OnRunEnded(outcome); };
    m_port.onWrite = [this](const std::string& bytes) { OnWrite(bytes); };
    m_port.onRead = [this](const std::string& bytes) { OnRead(bytes); };

    switch (flags & 3) {
    case 1:
        m_op.OnProcessVerify();
        break;
    case 2:
        m_op.OnProcessTest();
        break;
    case 3:
        m_op.OnModeQuery();
        m_op.BeginRun();
        break;
    default:
        m_op.OnProcessUpdate();
        break;
    }
    Check();
    while (More() && m_events < kMaxEvents)
        Event(false);
    SettleWrite();
    m_op.OnCloseRequest();
    if (!m_op.armed.empty()) m_findings.Fail("a timer left armed after the close request");
    if (m_op.outcomes.size() != static_cast<std::size_t>(m_op.fileDialogs)) {
        m_findings.Fail(Format("%d runs started, %zu ended", m_op.fileDialogs, m_op.outcomes.size()));
    }
    return m_findings.First();
}

} // namespace

std::string CheckReplyInput(const std::uint8_t* data, std::size_t size) {
    ReplyRun run(data, size);
    return run.Run();
}

} // namespace fuzzcheck
