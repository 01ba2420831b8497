// Every frame of the radio link, byte for byte as the radio receives it, in update, verify and
// test runs: the version query, the start command, then the frame of one update-file line.
#include "flashfixture.h"

namespace flashtest {
namespace {

struct FrameCase {
    const char* name;
    const char* line;
    // The bytes the radio receives for the line in an update, a verify and a test run;
    // an empty text means that nothing is sent.
    const char* update;
    const char* verify;
    const char* test;
};

// Every file a run takes holds a data record: this one follows each case's line. Where the line
// sends nothing or waits for nothing, its frame is the next on the wire.
const char kTail[] = ":01000000AA55\r\n";

const FrameCase kFrameCases[] = {
    {"DataRecord", ":02000000AABB99\r\n", "42 02 00 00 00 AA BB 99 0D", "56 02 00 00 00 AA BB 99 0D",
     "99 02 00 00 00 AA BB 99 0D"},
    {"CrAndLfAreDataBytes", ":020000000D0AE7\r\n", "42 02 00 00 00 0D 0A E7 0D", "56 02 00 00 00 0D 0A E7 0D",
     "99 02 00 00 00 0D 0A E7 0D"},
    {"SegmentAddress", ":020000021000EC\r\n", "41 02 00 00 02 10 00 EC 0D", "41 02 00 00 02 10 00 EC 0D",
     "41 02 00 00 02 10 00 EC 0D"},
    // A linear address within the flash goes out as the segment frame of the same place.
    {"LinearAddress", ":020000040001F9\r\n", "41 02 00 00 02 10 00 EC 0D", "41 02 00 00 02 10 00 EC 0D",
     "41 02 00 00 02 10 00 EC 0D"},
    {"SRecord", "S30700001000AABB83\r\n", "53 07 00 00 10 00 AA BB 83 0D", "53 07 00 00 10 00 AA BB 83 0D",
     "53 07 00 00 10 00 AA BB 83 0D"},
    {"EraseDirective", "#E010203\r\n", "45 01 02 03 FA 0D", "56 01 00 00 00 AA 55 0D", "45 01 02 03 FA 0D"},
    {"GoDirectiveSumsP2Twice", "#G01020304\r\n", "47 01 02 03 04 F5 0D", "56 01 00 00 00 AA 55 0D",
     "47 01 02 03 04 F5 0D"},
    {"RawCommand", "#>AB\r\n", "41 42 0D 0A 0D 42 01 00 00 00 AA 55 0D", "41 42 0D 0A 0D 56 01 00 00 00 AA 55 0D",
     "41 42 0D 0A 0D 99 01 00 00 00 AA 55 0D"},
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

struct ModeCase {
    const char* name;
    FlashFixture::Command command;
};

const ModeCase kModes[] = {
    {"Update", &CFlashOperation::OnProcessUpdate},
    {"Verify", &CFlashOperation::OnProcessVerify},
    {"Test", &CFlashOperation::OnProcessTest},
};

class FrameTest : public FlashFixture, public ::testing::WithParamInterface<std::tuple<FrameCase, int>> {};

TEST_P(FrameTest, RadioReceivesExactBytes) {
    const FrameCase& frame = std::get<0>(GetParam());
    const int mode = std::get<1>(GetParam());
    Start(kModes[mode].command, "731frame.ruf", std::string(frame.line) + kTail);

    if (mode != 2) {
        // Replies are examined: the radio identifies itself and gets the start command first.
        Identify();
    }
    Reply("READY\r");
    const char* expected = mode == 0 ? frame.update : mode == 1 ? frame.verify : frame.test;
    const std::string wanted = Bytes(expected);
    EXPECT_EQ(Hex(Wire(wanted.size())), Hex(wanted));
    EXPECT_EQ(Quiet(), "") << "nothing else may follow";
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, FrameTest,
                         ::testing::Combine(::testing::ValuesIn(kFrameCases), ::testing::Values(0, 1, 2)),
                         [](const ::testing::TestParamInfo<FrameTest::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    kModes[std::get<1>(info.param)].name;
                         });

// Each SendFrame is one write, traced as one line: the raw command's CR is a frame of its own,
// and a raw command with nothing after "#>" is a write of length 0.
TEST_F(FlashFixture, RawCommandIsTwoWritesEachTracedOnItsOwnLine) {
    Start(&CFlashOperation::OnProcessTest, "731raw.ruf", std::string(kTail) + "#>AB\r\n#>XY\r\n#>");
    Reply("READY\r");
    EXPECT_EQ(Hex(Wire(8)), Hex(Bytes("99 01 00 00 00 AA 55 0D")));
    Reply("X\r");
    EXPECT_EQ(Hex(Wire(11)), Hex(Bytes("41 42 0D 0A 0D 58 59 0D 0A 0D 0D")));
    EXPECT_FALSE(m_host->RunInProgress()) << "nothing waits for a raw command: the file ended";
    EXPECT_EQ(Trace(), "Log File Begin\r\n"
                       "R< 3f 56 0d \r\n"
                       "R< 99 01 00 00 00 aa 55 0d \r\n"
                       "R< 41 42 0d 0a \r\n"
                       "R< 0d \r\n"
                       "R< 58 59 0d 0a \r\n"
                       "R< 0d \r\n"
                       "R< \r\n"
                       "R< 0d \r\n");
}

// The start command depends on the model: the legacy model gets XX, every other ZZ.
TEST_F(FlashFixture, LegacyModelGetsItsOwnStartCommand) {
    Start(&CFlashOperation::OnProcessUpdate, "720old.ruf", IntelRecord(0, 0, "\x11"));
    Reply("VER 1234\r");
    EXPECT_EQ(Wire(3), "XX\r");
}

}  // namespace
}  // namespace flashtest
