// The simulated loader: its replies, its flash, its version replies and its faults.
#include "hostframes.h"
#include "radiocore.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using sim::FrameKind;
using sim::RadioCore;
using sim::Reply;
using sim::SimOptions;
using simtest::Bytes;

namespace {

// The echo of this frame is ":99", its own checksum byte.
const std::string kData = Bytes({0x42, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0x99, 0x0D});
// Names segment 0x1000, so later data at address A lands at 0x10000 + A.
const std::string kAddress1000 = Bytes({0x41, 0x02, 0x00, 0x00, 0x02, 0x10, 0x00, 0xEC, 0x0D});
const std::string kErase = Bytes({0x45, 0x01, 0x02, 0x03, 0xFA, 0x0D});

// An Intel-HEX style frame with its checksum computed: op, LL, address, type, data, CC, CR.
std::string RecordFrame(std::uint8_t op, std::uint16_t address, std::uint8_t type, const std::string& data) {
    // Count, address high and low, type, then data; data.size() must fit in one byte.
    std::string rec = Bytes({static_cast<int>(data.size()), address >> 8, address & 0xFF, type}) + data;
    // The op byte is not in the checksum, so a 'B' and a 'V' frame for the same record carry the
    // same checksum: for kData, 02+00+00+00+AA+BB = 0x167, whose low byte 0x67 gives 0x100 - 0x67
    // = 0x99.
    std::uint8_t cc = sim::TwosComplementSum(reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size());
    return std::string(1, static_cast<char>(op)) + rec + static_cast<char>(cc) + '\r';
}

// A type-02 record at address 0 carrying the segment, high byte first.
std::string AddressFrame(std::uint16_t segment) {
    return RecordFrame('A', 0, 0x02, Bytes({segment >> 8, segment & 0xFF}));
}

// The core is built on the first Send or on Make, so options set in a test body before then take
// effect.
class Core : public ::testing::Test {
protected:
    void Make() { core = std::make_unique<RadioCore>(options); }
    // Uses a fresh reader each time and needs exactly one frame; if none is found it returns a
    // default Reply after the failure.
    Reply Send(const std::string& stream) {
        if (!core) Make();
        sim::FrameReader reader;
        std::vector<sim::Frame> frames;
        reader.Feed(stream, frames);
        EXPECT_EQ(frames.size(), 1u) << "the test stream must hold exactly one frame";
        if (frames.empty()) return Reply{};
        return core->Handle(frames[0]);
    }
    // Copies n bytes of the core's flash; the core must already exist.
    std::string Flash(std::uint32_t address, std::size_t n) const {
        return std::string(core->flash().begin() + address, core->flash().begin() + address + n);
    }

    SimOptions options;
    std::unique_ptr<RadioCore> core;
};

// ---- one reply per frame kind ----------------------------------------------------------------

struct ReplyCase {
    const char* name;
    std::string frame;
    std::string reply;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class Replies : public Core, public ::testing::WithParamInterface<ReplyCase> {};

// Each case runs on a new core with default options.
TEST_P(Replies, OfAFreshHeron) { EXPECT_EQ(Send(GetParam().frame).text, GetParam().reply); }

// A data or S frame with a bad checksum is still answered with the checksum it should have had. A
// verify of erased flash gives ":00" instead. For the E frame, 01+02+03 = 6 and 0x100 - 6 = 0xFA
// is accepted. For the G frame, 0xF6, the two's complement of the plain sum 0x0A, is refused.
const ReplyCase kReplyCases[] = {
    {"VersionQuery", "?V\r", "VER 1234 731\r"},
    {"OwnStartCommand", "ZZ\r", "READY\r"},
    {"OtherStartCommand", "XX\r", "Z\r"},
    {"UpdateDataEchoesChecksum", kData, ":99\r"},
    {"UpdateDataWithBadChecksumEchoesTheRightOne", Bytes({0x42, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0x98, 0x0D}), ":99\r"},
    {"TestDataEchoesChecksum", Bytes({0x99, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0x00, 0x0D}), ":99\r"},
    {"VerifyOfErasedFlash", Bytes({0x56, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0x99, 0x0D}), ":00\r"},
    {"AddressFrame", kAddress1000, "A\r"},
    {"AddressFrameWithBadChecksum", Bytes({0x41, 0x02, 0x00, 0x00, 0x02, 0x10, 0x00, 0xED, 0x0D}), "Z\r"},
    {"AddressFrameWithoutSegment", Bytes({0x41, 0x01, 0x00, 0x00, 0x02, 0x10, 0xED, 0x0D}), "Z\r"},
    {"SFrame", Bytes({0x53, 0x07, 0x00, 0x00, 0x10, 0x00, 0xAA, 0xBB, 0x83, 0x0D}), ":83\r"},
    {"SFrameBadChecksumEchoesTheRightOne", Bytes({0x53, 0x07, 0x00, 0x00, 0x10, 0x00, 0xAA, 0xBB, 0x84, 0x0D}), ":83\r"},
    {"SFrameWithoutAddressIsEchoed", Bytes({0x53, 0x03, 0x00, 0x00, 0xFC, 0x0D}), ":FC\r"},
    {"SFrameBeyondFlash", Bytes({0x53, 0x06, 0x00, 0x10, 0x00, 0x00, 0xAA, 0x3F, 0x0D}), "Z\r"},
    {"EFrame", kErase, "E\r"},
    {"EFrameWithBadChecksum", Bytes({0x45, 0x01, 0x02, 0x03, 0xFB, 0x0D}), "Z\r"},
    {"GFrameChecksumCountsP2Twice", Bytes({0x47, 0x01, 0x02, 0x03, 0x04, 0xF5, 0x0D}), "G\r"},
    {"GFrameWithPlainSumIsRefused", Bytes({0x47, 0x01, 0x02, 0x03, 0x04, 0xF6, 0x0D}), "Z\r"},
    {"RawCommandGetsNoReply", "hello\r", ""},
};

INSTANTIATE_TEST_SUITE_P(Frames, Replies, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the flash ------------------------------------------------------------------------------

TEST_F(Core, UpdateWritesAtSegmentTimesSixteenPlusAddress) {
    EXPECT_EQ(Send(AddressFrame(0x1000)).text, "A\r");
    EXPECT_EQ(core->segment(), 0x1000);
    // Only the first character of the echo is checked here.
    EXPECT_EQ(Send(RecordFrame('B', 0x0010, 0x00, "\xAA\xBB")).text[0], ':');
    // 0x1000 * 16 + 0x0010 = 0x10010; the same offset in segment 0 stays erased at 0xFF.
    EXPECT_EQ(Flash(0x10010, 2), "\xAA\xBB");
    EXPECT_EQ(Flash(0x00010, 2), "\xFF\xFF");

    // The last 16 bytes of the flash, through the highest segment.
    EXPECT_EQ(Send(AddressFrame(0xF000)).text, "A\r");
    std::string top(16, '\x5A');
    EXPECT_EQ(Send(RecordFrame('B', 0xFFF0, 0x00, top)).text[0], ':');
    EXPECT_EQ(Flash(0xFFFF0, 16), top);
}

TEST_F(Core, WriteBeyondTheFlashIsRefusedAndChangesNothing) {
    Send(AddressFrame(0xFFFF));   // 0xFFFF0 + 0x20 runs past 1 MiB
    auto before = core->flash();
    // Both the write and the verify of this out-of-range record are refused with "Z".
    EXPECT_EQ(Send(RecordFrame('B', 0x0010, 0x00, std::string(4, '\x11'))).text, "Z\r");
    EXPECT_EQ(Send(RecordFrame('V', 0x0010, 0x00, std::string(4, '\x11'))).text, "Z\r");
    EXPECT_EQ(core->flash(), before);
}

// Frames with wrong checksums, one data and one S frame, leave both target addresses erased.
TEST_F(Core, UnsoundFrameIsNotWritten) {
    Send(Bytes({0x42, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0x98, 0x0D}));
    Send(Bytes({0x53, 0x07, 0x00, 0x00, 0x10, 0x00, 0xAA, 0xBB, 0x84, 0x0D}));
    EXPECT_EQ(Flash(0, 2), "\xFF\xFF");
    EXPECT_EQ(Flash(0x1000, 2), "\xFF\xFF");
}

TEST_F(Core, SFrameWritesAtItsThirtyTwoBitAddress) {
    Send(Bytes({0x53, 0x07, 0x00, 0x00, 0x10, 0x00, 0xAA, 0xBB, 0x83, 0x0D}));
    EXPECT_EQ(Flash(0x1000, 2), "\xAA\xBB");
}

// The data includes 0x0D to show that a CR byte is written and verified like any other byte.
TEST_F(Core, VerifyEchoMatchesOnlyWhileTheFlashHoldsTheData) {
    const std::string data = "\x01\x0D\xFE";
    Send(AddressFrame(0x2000));
    std::string update = RecordFrame('B', 0x1234, 0x00, data);
    std::string verify = RecordFrame('V', 0x1234, 0x00, data);
    // The update and verify frames share the checksum byte, so one echo string serves both.
    const std::string echo = std::string(":") + [&] {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", static_cast<std::uint8_t>(update[update.size() - 2]));
        return std::string(b);
    }() + "\r";

    EXPECT_NE(Send(verify).text, echo) << "erased flash must not verify";
    EXPECT_EQ(Send(update).text, echo);
    EXPECT_EQ(Send(verify).text, echo);
    // 0x2000 * 16 + 0x1234 = 0x21234; the middle byte at 0x21235 goes from 0x0D to 0x0C.
    core->flash()[0x21235] ^= 0x01;   // one bit of the middle byte changes
    EXPECT_NE(Send(verify).text, echo);
    EXPECT_EQ(Flash(0x21234, 3), std::string("\x01\x0C\xFE", 3)) << "verify must not write";
}

// Bytes are written at both ends of the flash, at 0 and at 0xF0000 + 0xFFFE, so the erase must
// clear the full range.
TEST_F(Core, EraseClearsTheWholeFlashAndTakesTheEraseTime) {
    options.eraseMs = 321;
    Send(kData);
    Send(AddressFrame(0xF000));
    Send(RecordFrame('B', 0xFFFE, 0x00, std::string(2, '\0')));
    Reply r = Send(kErase);
    EXPECT_EQ(r.text, "E\r");
    EXPECT_EQ(r.delayMs, 321u);
    EXPECT_EQ(core->flash(), std::vector<std::uint8_t>(sim::kFlashBytes, 0xFF));
}

TEST_F(Core, ReplyDelayAppliesToEveryReply) {
    options.replyDelayMs = 7;
    options.eraseMs = 100;
    EXPECT_EQ(Send("?V\r").delayMs, 7u);
    // The reply delay adds to the erase time: 7 + 100.
    EXPECT_EQ(Send(kErase).delayMs, 107u);
}

// Both the version query and the start command reset the segment to 0.
TEST_F(Core, NewSessionStartsInSegmentZero) {
    Send(AddressFrame(0x1000));
    Send("?V\r");
    EXPECT_EQ(core->segment(), 0);
    Send(AddressFrame(0x1000));
    Send("ZZ\r");
    EXPECT_EQ(core->segment(), 0);
}

// ---- identity -------------------------------------------------------------------------------

struct IdentityCase {
    const char* name;
    int model;
    unsigned dsp;
    // -1 means the version reply shows the model code itself.
    int reportCode;
    std::string version;
    std::string readyOn;   // the start command that gets READY; the other gets Z
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class Identity : public Core, public ::testing::WithParamInterface<IdentityCase> {};

// The options must be set before the first Send builds the core.
TEST_P(Identity, VersionReplyAndStartCommand) {
    const IdentityCase& c = GetParam();
    options.modelCode = c.model;
    options.dsp = c.dsp;
    options.reportCode = c.reportCode;
    EXPECT_EQ(Send("?V\r").text, c.version);
    // The code starts at index 9, after "VER ", four DSP digits and a space; a DSP of 5 is padded
    // to "0005" to keep it there.
    if (c.version.size() > 9) {
        EXPECT_EQ(c.version.substr(9, 3), std::to_string(c.reportCode >= 0 ? c.reportCode : c.model));
    }
    // Model 720 answers READY to XX and every other model to ZZ; a reported code does not change
    // which one.
    const std::string other = c.readyOn == "XX\r" ? "ZZ\r" : "XX\r";
    EXPECT_EQ(Send(c.readyOn).text, "READY\r");
    EXPECT_EQ(Send(other).text, "Z\r");
}

const IdentityCase kIdentityCases[] = {
    {"KestrelSendsNoCode", 720, 1234, -1, "VER 1234\r", "XX\r"},
    {"Heron", 731, 1234, -1, "VER 1234 731\r", "ZZ\r"},
    {"QS742", 742, 1234, -1, "VER 1234 742\r", "ZZ\r"},
    {"Mistral", 753, 1234, -1, "VER 1234 753\r", "ZZ\r"},
    {"Tern", 764, 1234, -1, "VER 1234 764\r", "ZZ\r"},
    {"Tern2", 765, 2001, -1, "VER 2001 765\r", "ZZ\r"},
    {"ShortDspKeepsCodeAtNine", 731, 5, -1, "VER 0005 731\r", "ZZ\r"},
    {"ReportedCodeOfUnknownModel", 731, 1234, 999, "VER 1234 999\r", "ZZ\r"},
    {"KestrelMadeToReportACode", 720, 1234, 742, "VER 1234 742\r", "XX\r"},
};

INSTANTIATE_TEST_SUITE_P(Models, Identity, ::testing::ValuesIn(kIdentityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A model is found by its name in any case or by its code; an unknown code and an empty string
// both find nothing.
TEST(SimModels, FoundByNameAnyCaseOrCode) {
    ASSERT_NE(sim::FindSimModel("Tern2"), nullptr);
    EXPECT_EQ(sim::FindSimModel("Tern2")->code, 765);
    EXPECT_EQ(sim::FindSimModel("742")->code, 742);
    EXPECT_EQ(sim::FindSimModel("KESTREL")->code, 720);
    EXPECT_EQ(sim::FindSimModel("777"), nullptr);
    EXPECT_EQ(sim::FindSimModel(""), nullptr);
}

// ---- faults ---------------------------------------------------------------------------------

// One exchange of a session; the faults count frames, echoes and replies over it.
const std::vector<std::string> kSession = {"?V\r", "ZZ\r", kData, kAddress1000, kData, "x\r", kErase, kData};
// The raw command "x\r" gets an empty reply and is not counted among the frames.
const std::vector<std::string> kSessionReplies = {"VER 1234 731\r", "READY\r", ":99\r", "A\r", ":99\r", "", "E\r", ":99\r"};
// Marks a reply slot that must hold garbage rather than exact text.
const std::string kGarbage = "*";   // in an expected list: a garbage reply

struct FaultCase {
    const char* name;
    std::function<void(SimOptions&)> set;
    std::vector<std::string> replies;
    // -1 means no hangup in the session.
    int hangupAt = -1;   // index into the session
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public Core, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, OverOneSession) {
    const FaultCase& c = GetParam();
    c.set(options);
    Make();
    for (std::size_t i = 0; i < kSession.size(); ++i) {
        Reply r = Send(kSession[i]);
        SCOPED_TRACE("frame " + std::to_string(i));
        // Garbage is one CR-ended reply that starts with none of ':', 'Z', 'E', 'G' or 'A' and
        // holds no word a host looks for.
        if (c.replies[i] == kGarbage) {
            ASSERT_GE(r.text.size(), 2u);
            EXPECT_EQ(r.text.back(), '\r');
            EXPECT_EQ(r.text.find('\r'), r.text.size() - 1) << "one reply, one CR";
            EXPECT_EQ(std::string(":ZEGA").find(r.text[0]), std::string::npos) << "garbage must not look like a reply";
            for (const char* word : {"READY", "VER", "DSP"}) EXPECT_EQ(r.text.find(word), std::string::npos);
        } else {
            EXPECT_EQ(r.text, c.replies[i]);
        }
        // The hangup flag must be set on that one frame only.
        EXPECT_EQ(r.hangup, static_cast<int>(i) == c.hangupAt);
    }
    // The loader acts on every frame whatever becomes of its reply: the last data frame
    // lands in segment 1000 after the erase.
    EXPECT_EQ(Flash(0x10000, 2), "\xAA\xBB");
    // The first data frame at address 0 was written and then erased.
    EXPECT_EQ(Flash(0, 2), "\xFF\xFF");
    // Eight session entries give seven frames and one raw command.
    EXPECT_EQ(core->frames(), 7u);
    EXPECT_EQ(core->rawCommands(), 1u);
}

// Counters skip the raw command. With noReplyEvery = 3 the third and sixth frames, the first data
// frame and the erase, get no reply. With badEchoEvery = 2 only the second checksum echo is
// changed, to ":9A". The garbage counter counts replies, so the third and sixth replies become
// garbage. With hangupAfter = 4 the hangup flag falls on session entry 3.
const FaultCase kFaultCases[] = {
    {"None", [](SimOptions&) {}, kSessionReplies},
    {"Silent", [](SimOptions& o) { o.silent = true; }, {"", "", "", "", "", "", "", ""}},
    {"NoReplyEveryThirdFrame", [](SimOptions& o) { o.noReplyEvery = 3; },
     {"VER 1234 731\r", "READY\r", "", "A\r", ":99\r", "", "", ":99\r"}},
    {"BadEchoEverySecondEcho", [](SimOptions& o) { o.badEchoEvery = 2; },
     {"VER 1234 731\r", "READY\r", ":99\r", "A\r", ":9A\r", "", "E\r", ":99\r"}},
    {"GarbageEveryThirdReply", [](SimOptions& o) { o.garbageEvery = 3; },
     {"VER 1234 731\r", "READY\r", kGarbage, "A\r", ":99\r", "", kGarbage, ":99\r"}},
    {"HangupAfterFourFrames", [](SimOptions& o) { o.hangupAfter = 4; }, kSessionReplies, 3},
    {"SplitRepliesKeepTheirText", [](SimOptions& o) { o.splitReplies = true; }, kSessionReplies},
};

INSTANTIATE_TEST_SUITE_P(Options, Faults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FaultsGarbage, SameSeedSameGarbage) {
    auto garbage = [](std::uint32_t seed) {
        SimOptions o;
        o.garbageEvery = 1;
        o.seed = seed;
        RadioCore core(o);
        std::string all;
        // Calls Handle directly, without a frame reader; garbageEvery = 1 turns every reply into
        // garbage.
        for (int i = 0; i < 20; ++i) all += core.Handle(sim::Frame{FrameKind::VersionQuery, {'?', 'V', '\r'}}).text;
        return all;
    };
    EXPECT_EQ(garbage(7), garbage(7));
    EXPECT_NE(garbage(7), garbage(8));
}

// 02+AA+BB = 0x167, and 0x100 - 0x67 = 0x99. 07+10+AA+BB = 0x17C, and the one's complement of 0x7C
// is 0x83. An empty range sums to 0.
TEST(Checksums, OfTheWorkedExamples) {
    const std::uint8_t intel[] = {0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB};
    EXPECT_EQ(sim::TwosComplementSum(intel, sizeof intel), 0x99);
    const std::uint8_t srec[] = {0x07, 0x00, 0x00, 0x10, 0x00, 0xAA, 0xBB};
    EXPECT_EQ(sim::OnesComplementSum(srec, sizeof srec), 0x83);
    EXPECT_EQ(sim::TwosComplementSum(nullptr, 0), 0x00);
}

}  // namespace

namespace {

// The loader fault a checksum echo cannot show: the Nth writing frame is stored with a bit
// flipped, its echo the frame's own; frames that do not write are not counted.
TEST_F(Core, CorruptAtStoresTheNthWriteWrongAndEchoesItRight) {
    // Writes counted: the first 'B' frame is 1, the second 'B' frame is 2, the S frame is 3 and is
    // stored with a bit flipped, and the last 'B' frame is 4. The verify and address frames do not
    // count.
    options.corruptAt = 3;
    const std::string data = "\x10\x20";
    const std::string first = RecordFrame('B', 0x0000, 0x00, data);
    const std::string verify = RecordFrame('V', 0x0000, 0x00, data);
    const std::string second = RecordFrame('B', 0x0002, 0x00, data);
    // S3 of 2 bytes at 0x00004; checksum is the one's complement of LL, address and data.
    const std::string sframe = Bytes({'S', 0x07, 0x00, 0x00, 0x00, 0x04, 0x10, 0x20, 0xC4, '\r'});
    const std::string fourth = RecordFrame('B', 0x0006, 0x00, data);
    // The echo of the first write serves as the expected verify reply.
    const std::string echo = Send(first).text;
    EXPECT_EQ(Send(verify).text, echo) << "the verify of a sound write matches";
    Send(AddressFrame(0x0000));
    Send(second);
    const Reply stored = Send(sframe);
    EXPECT_EQ(stored.text, ":C4\r") << "the echo is computed from the frame, not the flash";
    Send(fourth);
    EXPECT_EQ(core->writes(), 4u);
    // The S frame's first byte is stored as 0x11 instead of 0x10; every other byte is as sent.
    const std::vector<std::uint8_t> expected = {0x10, 0x20, 0x10, 0x20, 0x11, 0x20, 0x10, 0x20};
    EXPECT_EQ(std::vector<std::uint8_t>(core->flash().begin(), core->flash().begin() + 8), expected);
}

}  // namespace
