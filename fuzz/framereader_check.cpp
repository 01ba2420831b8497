// The simulated radio's frame reader on arbitrary byte streams cut into arbitrary pieces, and its
// loader on every frame the reader gives.
#include "checks.h"
#include "fuzzutil.h"
#include "radiocore.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

namespace fuzzcheck {
namespace {

const std::size_t kLargestPiece[8] = {1, 2, 3, 7, 64, 300, 1500, 0}; // 0: all at once
constexpr std::uint8_t kCR = 0x0D;

std::string Bytes(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

bool CutRaw(const sim::Frame& frame) {
    return frame.kind == sim::FrameKind::Raw && frame.bytes.size() == sim::kMaxRawCommandBytes &&
           frame.bytes.back() != kCR;
}

// The layout every frame of a kind has.
void CheckLayout(Findings& f, const sim::Frame& frame) {
    const std::vector<std::uint8_t>& b = frame.bytes;
    const std::size_t n = b.size();
    const char* kind = sim::FrameKindName(frame.kind);
    if (n == 0) {
        f.Fail(Format("an empty %s", kind));
        return;
    }
    bool ok = b.back() == kCR;
    switch (frame.kind) {
    case sim::FrameKind::VersionQuery:
        ok = Bytes(b) == "?V\r";
        break;
    case sim::FrameKind::StartCommand:
        ok = Bytes(b) == "XX\r" || Bytes(b) == "ZZ\r";
        break;
    case sim::FrameKind::Data:
        ok = ok && n >= 7 && (b[0] == sim::kOpUpdate || b[0] == sim::kOpVerify || b[0] == sim::kOpTest) &&
             n == b[1] + 7u && b[4] == 0x00;
        break;
    case sim::FrameKind::Address:
        ok = ok && n >= 7 && b[0] == 'A' && n == b[1] + 7u && b[4] == 0x02;
        break;
    case sim::FrameKind::SRecord:
        ok = ok && n >= 4 && b[0] == 'S' && b[1] >= 1 && n == b[1] + 3u;
        break;
    case sim::FrameKind::Erase:
        ok = ok && n == 6 && b[0] == 'E';
        break;
    case sim::FrameKind::Go:
        ok = ok && n == 7 && b[0] == 'G';
        break;
    case sim::FrameKind::Raw: {
        // Up to and including the first CR, or cut without one.
        std::size_t crs = 0;
        for (std::uint8_t byte : b)
            crs += byte == kCR;
        ok = (ok && crs == 1) || (crs == 0 && n == sim::kMaxRawCommandBytes);
        break;
    }
    }
    if (!ok) f.Fail(Format("a %s of %zu bytes: %s", kind, n, Hex(Bytes(b)).c_str()));
}

struct Split {
    std::vector<sim::Frame> frames;
    std::size_t pending = 0;
};

// Feeds the stream in pieces of 1 to `largest` bytes (0: in one piece), then flushes.
Split Feed(Findings& f, const std::uint8_t* stream, std::size_t size, std::size_t largest,
           std::uint32_t seed) {
    sim::FrameReader reader;
    Split out;
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t piece = size - pos;
        if (largest) {
            seed = seed * 1103515245u + 12345u;
            piece = std::min(piece, 1 + (seed >> 16) % largest);
        }
        reader.Feed(stream + pos, piece, out.frames);
        pos += piece;
        if (reader.Pending() >= sim::kMaxRawCommandBytes) {
            f.Fail(Format("%zu bytes held for an incomplete frame", reader.Pending()));
        }
    }
    reader.Flush(out.frames);
    out.pending = reader.Pending();
    // Whatever is still held after the flush has no CR: it cannot be a whole command yet.
    for (std::size_t i = size - std::min(out.pending, size); i < size; ++i) {
        if (stream[i] == kCR) {
            f.Fail("a CR still held after the flush");
            break;
        }
    }
    std::string joined;
    for (const sim::Frame& frame : out.frames) {
        CheckLayout(f, frame);
        joined += Bytes(frame.bytes);
    }
    const std::string in(reinterpret_cast<const char*>(stream), size);
    if (joined.size() + out.pending != size || in.compare(0, joined.size(), joined) != 0) {
        f.Fail(Format("%zu bytes in, %zu out in frames and %zu held, not the same bytes", size, joined.size(),
                      out.pending));
    }
    return out;
}

bool SameFrames(const std::vector<sim::Frame>& a, const std::vector<sim::Frame>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].bytes != b[i].bytes) return false;
    }
    return true;
}

void CheckReply(Findings& f, const sim::Frame& frame, const sim::Reply& reply,
                const sim::SimOptions& options) {
    const std::string& text = reply.text;
    std::size_t crs = 0;
    for (char c : text)
        crs += c == '\r';
    if (!text.empty() && (text.back() != '\r' || crs != 1)) {
        f.Fail(Format("the %s got the reply %s", sim::FrameKindName(frame.kind), Hex(text).c_str()));
    }
    if (frame.kind == sim::FrameKind::Raw && !text.empty()) f.Fail("a raw command was answered");
    if (reply.delayMs > options.eraseMs + options.replyDelayMs)
        f.Fail(Format("a reply delayed by %u ms", reply.delayMs));
}

void RunLoader(Findings& f, const std::vector<sim::Frame>& frames, std::uint8_t flags) {
    sim::SimOptions options;
    options.modelCode = sim::kSimModels[(flags & 7) % sim::kSimModelCount].code;
    const bool faults = (flags & 8) != 0;
    if (faults) {
        options.noReplyEvery = 5;
        options.badEchoEvery = 3;
        options.garbageEvery = 4;
        options.hangupAfter = 50;
        options.seed = 7;
    }
    // A fresh loader for every input, copied from a pristine one: building its flash anew each
    // time would cost more than the rest of the check.
    static std::map<std::pair<int, bool>, sim::RadioCore> pristine;
    auto it = pristine.find({options.modelCode, faults});
    if (it == pristine.end()) it = pristine.emplace(std::make_pair(options.modelCode, faults), options).first;
    static sim::RadioCore core(options);
    core = it->second;
    for (const sim::Frame& frame : frames) {
        const sim::Reply reply = core.Handle(frame);
        CheckReply(f, frame, reply, options);
        if (core.flash().size() != sim::kFlashBytes) f.Fail("the flash changed its size");
        // What an update frame wrote, a verify frame of the same record reads back: it gets the
        // echo that the update frame got.
        if (!faults && frame.kind == sim::FrameKind::Data && frame.bytes[0] == sim::kOpUpdate &&
            reply.text.size() == 4 && reply.text[0] == ':') {
            const std::uint8_t cc = frame.bytes[frame.bytes.size() - 2];
            char echo[8];
            std::snprintf(echo, sizeof echo, ":%02X\r", cc);
            if (reply.text != echo) continue; // a bad checksum: nothing was written
            sim::Frame verify = frame;
            verify.bytes[0] = sim::kOpVerify;
            const sim::Reply check = core.Handle(verify);
            if (check.text != reply.text) {
                f.Fail(Format("written %s, verified %s", Hex(reply.text).c_str(), Hex(check.text).c_str()));
            }
        }
    }
}

} // namespace

std::string CheckFrameReaderInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return "";
    Findings f;
    const std::size_t largest = kLargestPiece[data[0] & 7];
    const std::uint32_t seed = data[0] >> 3;
    const std::uint8_t* stream = data + 2;
    const std::size_t streamSize = size - 2;

    const Split pieces = Feed(f, stream, streamSize, largest, seed);
    const Split whole = Feed(f, stream, streamSize, 0, 0);
    // Pieces change nothing, but where a raw command without a CR had to be cut.
    bool cut = false;
    for (const sim::Frame& frame : pieces.frames)
        cut = cut || CutRaw(frame);
    for (const sim::Frame& frame : whole.frames)
        cut = cut || CutRaw(frame);
    if (!cut && (!SameFrames(pieces.frames, whole.frames) || pieces.pending != whole.pending)) {
        f.Fail(Format("%zu frames from pieces of up to %zu bytes, %zu from the whole stream",
                      pieces.frames.size(), largest, whole.frames.size()));
    }
    RunLoader(f, pieces.frames, data[1]);
    return f.First();
}

} // namespace fuzzcheck
