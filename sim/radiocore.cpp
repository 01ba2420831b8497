#include "radiocore.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace sim {

const SimModel kSimModels[kSimModelCount] = {
    {"kestrel", 720, "XX\r", false},
    {"heron", 731, "ZZ\r", true},
    {"qs742", 742, "ZZ\r", true},
    {"mistral", 753, "ZZ\r", true},
    {"tern", 764, "ZZ\r", true},
    {"tern2", 765, "ZZ\r", true},
};

namespace {

constexpr std::size_t kGarbageMaxBytes = 16;
// First bytes of the replies that the host acts on; garbage never starts with one, so that a
// garbage reply is always one the host has to ignore.
constexpr const char* kMeaningfulFirstBytes = ":ZEGA";

std::string Echo(std::uint8_t checksum) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ":%02X\r", checksum);
    return buf;
}

std::string Hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%05X", v);
    return buf;
}

bool IsEcho(const std::string& reply) { return reply.size() == 4 && reply[0] == ':'; }

}  // namespace

std::uint8_t TwosComplementSum(const std::uint8_t* data, std::size_t size) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += data[i];
    return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

std::uint8_t OnesComplementSum(const std::uint8_t* data, std::size_t size) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += data[i];
    return static_cast<std::uint8_t>(~sum & 0xFF);
}

const SimModel* FindSimModel(const std::string& nameOrCode) {
    std::string lower;
    for (char c : nameOrCode) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const SimModel& m : kSimModels) {
        if (lower == m.name || lower == std::to_string(m.code)) return &m;
    }
    return nullptr;
}

RadioCore::RadioCore(const SimOptions& options)
    : m_options(options),
      m_model(FindSimModel(std::to_string(options.modelCode))),
      m_flash(kFlashBytes, kErasedByte),
      m_random(0x9E3779B97F4A7C15ull ^ options.seed) {
    if (!m_model) m_model = FindSimModel(std::to_string(kDefaultModelCode));
}

std::string RadioCore::VersionReply() const {
    if (!m_options.versionReply.empty()) {
        std::string text = m_options.versionReply;
        if (text.back() != '\r') text += '\r';
        return text;
    }
    char buf[48];
    unsigned dsp = m_options.dsp > kMaxDsp ? kMaxDsp : m_options.dsp;
    if (m_options.reportCode >= 0)
        std::snprintf(buf, sizeof buf, "VER %04u %d\r", dsp, m_options.reportCode);
    else if (m_model->reportsCode)
        std::snprintf(buf, sizeof buf, "VER %04u %d\r", dsp, m_model->code);
    else
        std::snprintf(buf, sizeof buf, "VER %04u\r", dsp);
    return buf;
}

Reply RadioCore::Handle(const Frame& frame) {
    if (frame.kind == FrameKind::Raw) {
        ++m_rawCommands;
        return Reply{"", 0, false, "raw command, no reply"};
    }
    ++m_frames;
    Reply reply = Act(frame);
    reply.delayMs += m_options.replyDelayMs;
    ApplyFaults(reply);
    if (m_options.hangupAfter && m_frames == m_options.hangupAfter) reply.hangup = true;
    return reply;
}

Reply RadioCore::Act(const Frame& frame) {
    switch (frame.kind) {
    // A version query or a start command opens a new session: the host assumes segment 0 at
    // the start of every run and sends no address frame for it.
    case FrameKind::VersionQuery:
        m_segment = 0;
        return Reply{VersionReply(), 0, false, "version"};
    case FrameKind::StartCommand: {
        m_segment = 0;
        std::string cmd(frame.bytes.begin(), frame.bytes.end());
        if (cmd == m_model->startCommand) return Reply{"READY\r", 0, false, "started"};
        return Reply{"Z\r", 0, false, "start command of another model"};
    }
    case FrameKind::Data: return DataFrame(frame.bytes);
    case FrameKind::Address: return AddressFrame(frame.bytes);
    case FrameKind::SRecord: return SFrame(frame.bytes);
    case FrameKind::Erase: return EraseFrame(frame.bytes);
    case FrameKind::Go: return GoFrame(frame.bytes);
    case FrameKind::Raw: break;
    }
    return Reply{"", 0, false, ""};
}

// op, LL, AH, AL, TT, D1..DLL, CC, CR
Reply RadioCore::DataFrame(const std::vector<std::uint8_t>& b) {
    const std::size_t count = b[1];
    const std::uint8_t* record = b.data() + 1;   // LL, AH, AL, TT, data
    const std::size_t recordBytes = 4 + count;
    const std::uint8_t cc = b[5 + count];
    const std::uint32_t address = m_segment * 16u + ((static_cast<std::uint32_t>(b[2]) << 8) | b[3]);
    const bool inFlash = address + count <= kFlashBytes;

    switch (b[0]) {
    case kOpTest: return Reply{Echo(TwosComplementSum(record, recordBytes)), 0, false, "test"};
    case kOpVerify: {
        if (!inFlash) return Reply{"Z\r", 0, false, "verify beyond the flash at " + Hex32(address)};
        // The checksum of the record as the flash holds it: equal to the frame's own when the
        // contents match.
        std::vector<std::uint8_t> held(record, record + 4);
        held.insert(held.end(), m_flash.begin() + address, m_flash.begin() + address + count);
        return Reply{Echo(TwosComplementSum(held.data(), held.size())), 0, false, "verify at " + Hex32(address)};
    }
    default: {
        const std::uint8_t computed = TwosComplementSum(record, recordBytes);
        if (computed != cc) return Reply{Echo(computed), 0, false, "bad checksum, not written"};
        if (!inFlash) return Reply{"Z\r", 0, false, "write beyond the flash at " + Hex32(address)};
        Reply reply{Echo(computed), 0, false, std::to_string(count) + " bytes written at " + Hex32(address)};
        Store(address, b.data() + 5, count, reply);
        return reply;
    }
    }
}

// 'A', LL, AH, AL, 02, segment high, segment low, CC, CR
Reply RadioCore::AddressFrame(const std::vector<std::uint8_t>& b) {
    const std::size_t count = b[1];
    if (count < 2) return Reply{"Z\r", 0, false, "address frame without a segment"};
    if (TwosComplementSum(b.data() + 1, 4 + count) != b[5 + count])
        return Reply{"Z\r", 0, false, "address frame with a bad checksum"};
    m_segment = static_cast<std::uint16_t>((b[5] << 8) | b[6]);
    char note[32];
    std::snprintf(note, sizeof note, "segment %04X", m_segment);
    return Reply{"A\r", 0, false, note};
}

// 'S', LL, then LL-1 address and data bytes, CC, CR. The record's type digit is not sent, so
// the loader takes every S frame as an S3 record: a 4-byte address, then data. A frame too
// short to hold an address (the end record of a 16-bit file, say) writes nothing but is echoed.
Reply RadioCore::SFrame(const std::vector<std::uint8_t>& b) {
    const std::size_t count = b[1];
    const std::uint8_t computed = OnesComplementSum(b.data() + 1, count);   // LL and LL-1 bytes
    const std::uint8_t cc = b[1 + count];
    if (computed != cc) return Reply{Echo(computed), 0, false, "bad checksum, not written"};
    if (count - 1 < 4) return Reply{Echo(computed), 0, false, "no address, nothing written"};
    const std::uint32_t address = (static_cast<std::uint32_t>(b[2]) << 24) | (static_cast<std::uint32_t>(b[3]) << 16) |
                                  (static_cast<std::uint32_t>(b[4]) << 8) | b[5];
    const std::size_t dataBytes = count - 5;
    if (address >= kFlashBytes || dataBytes > kFlashBytes - address)
        return Reply{"Z\r", 0, false, "write beyond the flash at " + Hex32(address)};
    Reply reply{Echo(computed), 0, false, std::to_string(dataBytes) + " bytes written at " + Hex32(address)};
    Store(address, b.data() + 6, dataBytes, reply);
    return reply;
}

void RadioCore::Store(std::uint32_t address, const std::uint8_t* bytes, std::size_t count, Reply& reply) {
    std::copy(bytes, bytes + count, m_flash.begin() + address);
    if (count == 0) return;
    if (++m_writes != m_options.corruptAt) return;
    // The lowest bit of the first byte: the echo was computed from the frame, so it still matches.
    m_flash[address] ^= 0x01;
    reply.note += " [stored with bit 0 of " + Hex32(address) + " flipped]";
}

// 'E', P1, P2, P3, K, CR: K is the two's complement of P1 + P2 + P3.
Reply RadioCore::EraseFrame(const std::vector<std::uint8_t>& b) {
    if (TwosComplementSum(b.data() + 1, 3) != b[4]) return Reply{"Z\r", 0, false, "erase with a bad checksum"};
    std::fill(m_flash.begin(), m_flash.end(), kErasedByte);
    return Reply{"E\r", m_options.eraseMs, false, "flash erased"};
}

// 'G', P1, P2, P3, P4, K, CR: K is the two's complement of 2 x P2 + P3 + P4 (P1 not summed).
Reply RadioCore::GoFrame(const std::vector<std::uint8_t>& b) {
    const std::uint8_t sum[4] = {b[2], b[2], b[3], b[4]};
    if (TwosComplementSum(sum, 4) != b[5]) return Reply{"Z\r", 0, false, "G frame with a bad checksum"};
    return Reply{"G\r", 0, false, "go"};
}

void RadioCore::ApplyFaults(Reply& reply) {
    if (m_options.restartAt && m_frames == m_options.restartAt) {
        // The loader started over: it forgets the session and says what it is.
        m_segment = 0;
        reply.text = VersionReply();
        reply.note += " [restarted]";
        return;
    }
    if (m_options.doubleReplyAt && m_frames == m_options.doubleReplyAt) {
        reply.text = "E READY\r";   // a letter reply and a READY reply at once
        reply.note += " [double reply]";
        return;
    }
    if (m_options.silent) {
        reply.text.clear();
        reply.note += " [silent]";
        return;
    }
    if (m_options.noReplyEvery && m_frames % m_options.noReplyEvery == 0) {
        reply.text.clear();
        reply.note += " [reply dropped]";
        return;
    }
    if (reply.text.empty()) return;
    if (IsEcho(reply.text) && m_options.badEchoEvery && ++m_echoes % m_options.badEchoEvery == 0) {
        unsigned value = static_cast<unsigned>(std::strtoul(reply.text.substr(1, 2).c_str(), nullptr, 16));
        reply.text = Echo(static_cast<std::uint8_t>(value + 1));
        reply.note += " [bad echo]";
    }
    if (m_options.garbageEvery && ++m_replies % m_options.garbageEvery == 0) {
        reply.text = Garbage();
        reply.note += " [garbage]";
    }
}

std::uint32_t RadioCore::NextRandom() {
    // splitmix64: reproducible for a given seed on every platform.
    std::uint64_t z = (m_random += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
}

// Random bytes ended by CR that no reply test of the host can match: no CR inside, a first
// byte that no reply starts with, and no letters (so no "READY", "VER" or "DSP" either).
std::string RadioCore::Garbage() {
    std::string s;
    const std::size_t length = 1 + NextRandom() % kGarbageMaxBytes;
    while (s.size() < length) {
        auto c = static_cast<char>(NextRandom() & 0xFF);
        if (c == '\r' || std::isalpha(static_cast<unsigned char>(c))) continue;
        if (s.empty() && std::string(kMeaningfulFirstBytes).find(c) != std::string::npos) continue;
        s += c;
    }
    return s + '\r';
}

}  // namespace sim
