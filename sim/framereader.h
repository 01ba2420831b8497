// Splits the byte stream from the host into frames. Frames are delimited by their layout and
// length, not by CR: a 0x0D inside a frame is data. The reader is pure (bytes in, frames out)
// and keeps any incomplete frame until more bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class FrameKind {
    VersionQuery,   // "?V\r"
    StartCommand,   // "XX\r" or "ZZ\r"
    Data,           // op ('B', 'V' or 0x99), LL, AH, AL, 00, data, CC, CR
    Address,        // 'A', LL, AH, AL, 02, segment, CC, CR
    SRecord,        // 'S', LL, LL-1 address and data bytes, CC, CR
    Erase,          // 'E', P1, P2, P3, K, CR
    Go,             // 'G', P1, P2, P3, P4, K, CR
    Raw,            // anything else, up to and including the next CR
};

const char* FrameKindName(FrameKind kind);

struct Frame {
    FrameKind kind;
    std::vector<std::uint8_t> bytes;   // the whole frame, its CR included
};

constexpr std::uint8_t kCR = 0x0D;
constexpr std::uint8_t kOpUpdate = 'B';
constexpr std::uint8_t kOpVerify = 'V';
constexpr std::uint8_t kOpTest = 0x99;

// Bytes without a CR are cut into raw commands of at most this length, so that a stream of
// garbage cannot grow the buffer without bound.
constexpr std::size_t kMaxRawCommandBytes = 1024;

class FrameReader {
public:
    // Takes the next bytes of the stream and appends every frame they complete to out.
    void Feed(const std::uint8_t* data, std::size_t size, std::vector<Frame>& out);
    void Feed(const std::string& data, std::vector<Frame>& out) {
        Feed(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), out);
    }

    // The stream has gone quiet with a frame still incomplete. The host writes every frame in
    // one piece, so a frame that waits for bytes that do not come was a raw command whose
    // first byte happened to start a frame layout: take it up to its CR as one.
    void Flush(std::vector<Frame>& out);

    // Bytes held for an incomplete frame.
    std::size_t Pending() const { return m_buffer.size(); }
    void Reset() { m_buffer.clear(); }

private:
    enum class Match { Complete, NeedMore, NoFit };
    Match TryFrame(FrameKind& kind, std::size_t& length) const;
    // Takes frames off the front of the buffer until it holds only an incomplete one.
    void Drain(std::vector<Frame>& out);
    bool TakeRaw(std::vector<Frame>& out, bool allowCut);
    void Take(FrameKind kind, std::size_t length, std::vector<Frame>& out);

    std::vector<std::uint8_t> m_buffer;
};

// The bytes as "42 02 00 ..." for logs and test messages.
std::string HexBytes(const std::vector<std::uint8_t>& bytes);

}  // namespace sim
