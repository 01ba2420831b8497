// The frame reader: every frame kind, CR as data, frames split across reads, raw commands.
#include "framereader.h"
#include "hostframes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sim::Frame;
using sim::FrameKind;
using sim::FrameReader;
using simtest::Bytes;

namespace {

struct Expected {
    FrameKind kind;
    std::string bytes;
};

struct ReaderCase {
    const char* name;
    std::string stream;
    std::vector<Expected> frames;
    // Zero for streams that end on a frame boundary.
    std::size_t pendingAfter = 0;   // bytes still held for an incomplete frame
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// kData, kVerify and kTest differ only in their first byte: the same two-byte record at address 0
// with its checksum and CR.
const std::string kData = Bytes({0x42, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0x99, 0x0D});
const std::string kVerify = Bytes({0x56, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0x99, 0x0D});
const std::string kTest = Bytes({0x99, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0x99, 0x0D});
// An address frame whose two data bytes name segment 0x1000.
const std::string kAddress = Bytes({0x41, 0x02, 0x00, 0x00, 0x02, 0x10, 0x00, 0xEC, 0x0D});
// Count 7 covers four address bytes, two data bytes and the checksum, making 10 bytes in all with
// 'S', the count and CR.
const std::string kS = Bytes({0x53, 0x07, 0x00, 0x00, 0x10, 0x00, 0xAA, 0xBB, 0x83, 0x0D});
// An E frame is always 6 bytes here, with three parameters, and a G frame 7 bytes, with four; each
// parameter may be any byte, including CR.
const std::string kErase = Bytes({0x45, 0x01, 0x02, 0x03, 0xFA, 0x0D});
const std::string kGo = Bytes({0x47, 0x01, 0x02, 0x03, 0x04, 0xF5, 0x0D});
// Data with CR and LF bytes, and a checksum byte of 0x0D.
const std::string kDataWithCr = Bytes({0x42, 0x03, 0x0D, 0x0D, 0x00, 0x0D, 0x0A, 0x0D, 0x0D, 0x0D});

// Each stream is checked in one read, one byte at a time, and in every two-piece split. A CR
// counts as data wherever the count says data is due: LongestDataFrame holds 255 CRs. A candidate
// whose type is wrong or whose last byte is not CR falls back to a raw command ending at its first
// CR.
const ReaderCase kCases[] = {
    {"VersionQuery", "?V\r", {{FrameKind::VersionQuery, "?V\r"}}},
    {"StartXX", "XX\r", {{FrameKind::StartCommand, "XX\r"}}},
    {"StartZZ", "ZZ\r", {{FrameKind::StartCommand, "ZZ\r"}}},
    {"UpdateData", kData, {{FrameKind::Data, kData}}},
    {"VerifyData", kVerify, {{FrameKind::Data, kVerify}}},
    {"TestData", kTest, {{FrameKind::Data, kTest}}},
    {"Address", kAddress, {{FrameKind::Address, kAddress}}},
    {"SFrame", kS, {{FrameKind::SRecord, kS}}},
    {"EFrame", kErase, {{FrameKind::Erase, kErase}}},
    {"GFrame", kGo, {{FrameKind::Go, kGo}}},
    {"CrInsideFrameIsData", kDataWithCr, {{FrameKind::Data, kDataWithCr}}},
    {"CrAsEraseParameter", Bytes({'E', 0x0D, 0x00, 0x00, 0xF3, 0x0D}), {{FrameKind::Erase, Bytes({'E', 0x0D, 0x00, 0x00, 0xF3, 0x0D})}}},
    {"LongestDataFrame", Bytes({0x42, 0xFF, 0, 0, 0}) + std::string(255, '\r') + Bytes({0x01, 0x0D}),
     {{FrameKind::Data, Bytes({0x42, 0xFF, 0, 0, 0}) + std::string(255, '\r') + Bytes({0x01, 0x0D})}}},
    {"BackToBack", "?V\r" + kData + kAddress + "ZZ\r",
     {{FrameKind::VersionQuery, "?V\r"}, {FrameKind::Data, kData}, {FrameKind::Address, kAddress}, {FrameKind::StartCommand, "ZZ\r"}}},
    {"GarbageIsRaw", "hello\r", {{FrameKind::Raw, "hello\r"}}},
    {"LoneCrIsRaw", "\r", {{FrameKind::Raw, "\r"}}},
    // The raw command of a "#>AB" line: its text with CR LF, then a lone CR, then the next frame.
    {"RawCommandLineThenFrame", "AB\r\n\r" + kData,
     {{FrameKind::Raw, "AB\r"}, {FrameKind::Raw, "\n\r"}, {FrameKind::Data, kData}}},
    {"WrongVersionQueryIsRaw", "?X\r?V\r", {{FrameKind::Raw, "?X\r"}, {FrameKind::VersionQuery, "?V\r"}}},
    {"XZIsRaw", "XZ\r", {{FrameKind::Raw, "XZ\r"}}},
    {"DataOfOtherTypeIsRaw", Bytes({0x42, 0x02, 0x00, 0x00, 0x01, 0x0D}) + kData,
     {{FrameKind::Raw, Bytes({0x42, 0x02, 0x00, 0x00, 0x01, 0x0D})}, {FrameKind::Data, kData}}},
    {"FrameWithoutFinalCrIsRaw", Bytes({'E', 1, 2, 3, 0xFA, 'x', '\r'}) + kGo,
     {{FrameKind::Raw, Bytes({'E', 1, 2, 3, 0xFA, 'x', '\r'})}, {FrameKind::Go, kGo}}},
    {"EmptySRecordIsRaw", Bytes({'S', 0x00, '\r'}), {{FrameKind::Raw, Bytes({'S', 0x00, '\r'})}}},
    {"IncompleteFrameWaits", kData.substr(0, 5), {}, 5},
    {"RawWithoutCrWaits", "abc", {}, 3},
    {"FrameThenPartOfNext", kGo + kAddress.substr(0, 3), {{FrameKind::Go, kGo}}, 3},
};

class ReaderCases : public ::testing::TestWithParam<ReaderCase> {
protected:
    // Stops on a count mismatch before indexing both lists.
    static void Check(const ReaderCase& c, const std::vector<Frame>& got, const FrameReader& reader) {
        ASSERT_EQ(got.size(), c.frames.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.frames[i].kind) << "frame " << i << ": " << sim::FrameKindName(got[i].kind);
            EXPECT_EQ(std::string(got[i].bytes.begin(), got[i].bytes.end()), c.frames[i].bytes) << "frame " << i;
        }
        // Bytes still held must match, so a partial frame is neither dropped nor emitted early.
        EXPECT_EQ(reader.Pending(), c.pendingAfter);
    }
};

TEST_P(ReaderCases, InOneRead) {
    FrameReader reader;
    std::vector<Frame> got;
    reader.Feed(GetParam().stream, got);
    Check(GetParam(), got, reader);
}

// Frames must come out the same when they arrive one byte per read.
TEST_P(ReaderCases, OneByteAtATime) {
    FrameReader reader;
    std::vector<Frame> got;
    for (char c : GetParam().stream) reader.Feed(std::string(1, c), got);
    Check(GetParam(), got, reader);
}

// A fresh reader for each cut from 1 to size - 1, so no state carries over between splits.
TEST_P(ReaderCases, InEverySplitOfTwoReads) {
    const std::string& s = GetParam().stream;
    for (std::size_t cut = 1; cut < s.size(); ++cut) {
        FrameReader reader;
        std::vector<Frame> got;
        reader.Feed(s.substr(0, cut), got);
        reader.Feed(s.substr(cut), got);
        // Placed before Check so that a failure names the cut.
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Check(GetParam(), got, reader);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, ReaderCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A raw command that starts like an S frame with a long count would hold back the frames
// after it; when the line goes quiet the reader gives it up as raw and finds those frames.
TEST(FrameReaderFlush, StalledCandidateBecomesRawAndFramesBehindItSurface) {
    FrameReader reader;
    std::vector<Frame> got;
    // Until more bytes or a flush come, the count keeps the reader waiting, so not even the
    // complete data frame behind it is emitted.
    reader.Feed("S1\r\n\r" + kData, got);   // 'S', count '1' (0x31): 52 bytes would be needed
    EXPECT_TRUE(got.empty());
    // Flush gives up the stalled candidate as raw up to its first CR; the "\n\r" left over and the
    // data frame after it are then read normally.
    reader.Flush(got);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, FrameKind::Raw);
    EXPECT_EQ(std::string(got[0].bytes.begin(), got[0].bytes.end()), "S1\r");
    EXPECT_EQ(got[1].kind, FrameKind::Raw);
    EXPECT_EQ(got[2].kind, FrameKind::Data);
    EXPECT_EQ(reader.Pending(), 0u);
}

TEST(FrameReaderFlush, LeavesBytesWithoutCrAndCompleteStreamsAlone) {
    FrameReader reader;
    std::vector<Frame> got;
    // With no CR there is nothing to give up, so Flush keeps the bytes and the frame still
    // completes on the next read.
    reader.Feed(Bytes({'E', 1, 2}), got);   // no CR yet: may still be an E frame
    reader.Flush(got);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(reader.Pending(), 3u);
    reader.Feed(Bytes({3, 0xFA, 0x0D}), got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, FrameKind::Erase);
}

TEST(FrameReaderLimits, EndlessGarbageIsCutIntoBoundedRawCommands) {
    FrameReader reader;
    std::vector<Frame> got;
    // Three full raw commands of the maximum size plus 10 bytes still held; a CR is never seen.
    std::string junk(3 * sim::kMaxRawCommandBytes + 10, 'q');
    reader.Feed(junk, got);
    ASSERT_EQ(got.size(), 3u);
    for (const Frame& f : got) {
        EXPECT_EQ(f.kind, FrameKind::Raw);
        EXPECT_EQ(f.bytes.size(), sim::kMaxRawCommandBytes);
    }
    EXPECT_EQ(reader.Pending(), 10u);
}

}  // namespace
