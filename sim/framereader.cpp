#include "framereader.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// Offset of the record type in data and address frames: op, LL, AH, AL, TT.
constexpr std::size_t kTypeOffset = 4;
constexpr std::uint8_t kTypeData = 0x00;
constexpr std::uint8_t kTypeSegment = 0x02;
constexpr std::size_t kEraseFrameBytes = 6;
constexpr std::size_t kGoFrameBytes = 7;
constexpr std::size_t kRecordFrameOverhead = 7;   // op, LL, AH, AL, TT, CC, CR
constexpr std::size_t kSFrameOverhead = 3;        // 'S', LL ... CC, CR less the LL-1 bytes

}  // namespace

const char* FrameKindName(FrameKind kind) {
    switch (kind) {
    case FrameKind::VersionQuery: return "version query";
    case FrameKind::StartCommand: return "start command";
    case FrameKind::Data: return "data frame";
    case FrameKind::Address: return "address frame";
    case FrameKind::SRecord: return "S frame";
    case FrameKind::Erase: return "E frame";
    case FrameKind::Go: return "G frame";
    case FrameKind::Raw: return "raw command";
    }
    return "?";
}

FrameReader::Match FrameReader::TryFrame(FrameKind& kind, std::size_t& length) const {
    const std::vector<std::uint8_t>& b = m_buffer;
    const std::size_t have = b.size();

    // A fixed three-byte command: every byte must match as it arrives.
    auto fixed = [&](const char* text, FrameKind k) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (i >= have) return Match::NeedMore;
            if (b[i] != static_cast<std::uint8_t>(text[i])) return Match::NoFit;
        }
        kind = k;
        length = 3;
        return Match::Complete;
    };
    // A frame of known length that ends in CR; expectType checks the record type early, so a
    // raw command that starts with a frame's letter is seen as raw before it swallows the
    // frames after it.
    auto sized = [&](FrameKind k, std::size_t total, int expectType) {
        if (expectType >= 0 && have > kTypeOffset && b[kTypeOffset] != expectType) return Match::NoFit;
        if (have < total) return Match::NeedMore;
        if (b[total - 1] != kCR) return Match::NoFit;
        kind = k;
        length = total;
        return Match::Complete;
    };

    switch (b[0]) {
    case '?': return fixed("?V\r", FrameKind::VersionQuery);
    case 'X': return fixed("XX\r", FrameKind::StartCommand);
    case 'Z': return fixed("ZZ\r", FrameKind::StartCommand);
    case kOpUpdate:
    case kOpVerify:
    case kOpTest:
        if (have < 2) return Match::NeedMore;
        return sized(FrameKind::Data, b[1] + kRecordFrameOverhead, kTypeData);
    case 'A':
        if (have < 2) return Match::NeedMore;
        return sized(FrameKind::Address, b[1] + kRecordFrameOverhead, kTypeSegment);
    case 'S':
        if (have < 2) return Match::NeedMore;
        if (b[1] == 0) return Match::NoFit;   // the host never sends an empty S-record
        return sized(FrameKind::SRecord, b[1] + kSFrameOverhead, -1);
    case 'E': return sized(FrameKind::Erase, kEraseFrameBytes, -1);
    case 'G': return sized(FrameKind::Go, kGoFrameBytes, -1);
    default: return Match::NoFit;
    }
}

void FrameReader::Take(FrameKind kind, std::size_t length, std::vector<Frame>& out) {
    Frame f{kind, std::vector<std::uint8_t>(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(length))};
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(length));
    out.push_back(std::move(f));
}

bool FrameReader::TakeRaw(std::vector<Frame>& out, bool allowCut) {
    auto cr = std::find(m_buffer.begin(), m_buffer.end(), kCR);
    if (cr != m_buffer.end()) {
        Take(FrameKind::Raw, static_cast<std::size_t>(cr - m_buffer.begin()) + 1, out);
        return true;
    }
    if (allowCut && m_buffer.size() >= kMaxRawCommandBytes) {
        Take(FrameKind::Raw, kMaxRawCommandBytes, out);
        return true;
    }
    return false;
}

void FrameReader::Drain(std::vector<Frame>& out) {
    while (!m_buffer.empty()) {
        FrameKind kind = FrameKind::Raw;
        std::size_t length = 0;
        Match m = TryFrame(kind, length);
        if (m == Match::Complete) {
            Take(kind, length, out);
        } else if (m == Match::NoFit) {
            if (!TakeRaw(out, true)) return;
        } else {
            return;   // a frame still on its way: no layout is longer than 255 + 7 bytes
        }
    }
}

void FrameReader::Feed(const std::uint8_t* data, std::size_t size, std::vector<Frame>& out) {
    m_buffer.insert(m_buffer.end(), data, data + size);
    Drain(out);
}

void FrameReader::Flush(std::vector<Frame>& out) {
    // Resolve stalled candidates one at a time: what follows the first CR may be a sound frame.
    while (!m_buffer.empty() && TakeRaw(out, false)) Drain(out);
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

}  // namespace sim
