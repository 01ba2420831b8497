// Address records in sequence, as the one interpreter of a line reads them for both the file
// check and the run: which address frame each line sends, byte for byte, where the data after
// them lands, and which files are refused or warned about.
#include "flashfixture.h"
#include "rufline.h"
#include "ruffile.h"

#include <vector>

namespace flashtest {
namespace {

struct SequenceCase {
    const char* name;
    std::vector<const char*> lines;
    // The frame each line sends in an update run ("" for nothing).
    std::vector<const char*> frames;
    std::int64_t lastDataAddress;   // where the last line's data lands; -1 when it carries none
    const char* error;              // the first problem the file check reports; "" when none
    const char* warning;            // the first warning; "" when none
};

const SequenceCase kSequenceCases[] = {
    // What files sent before linear addresses were taken: the same bytes now.
    {"SegmentThenData", {":020000021000EC", ":0100100011DE"}, {"41 02 00 00 02 10 00 EC 0D", "42 01 00 10 00 11 DE 0D"},
     0x10010, "", ""},
    {"LinearZeroAtTheStartSendsNothing", {":020000040000FA", ":0100100011DE"}, {"", "42 01 00 10 00 11 DE 0D"}, 0x10,
     "", ""},
    {"LinearZeroAfterASegmentKeepsTheSegment",
     {":020000021000EC", ":020000040000FA", ":0100100011DE"},
     {"41 02 00 00 02 10 00 EC 0D", "", "42 01 00 10 00 11 DE 0D"}, 0x10010, "",
     "line 2: linear address 0000 record after the segment address record on line 1 (segment 1000)"},
    // Linear addresses within the flash: the segment frame of upper << 12.
    {"LinearOneIsSegment1000", {":020000040001F9", ":0100100011DE"},
     {"41 02 00 00 02 10 00 EC 0D", "42 01 00 10 00 11 DE 0D"}, 0x10010, "", ""},
    {"LinearLastBelowOneMiB", {":02000004000FEB", ":01FFFF0011F0"},
     {"41 02 00 00 02 F0 00 0C 0D", "42 01 FF FF 00 11 F0 0D"}, 0xFFFFF, "", ""},
    {"SameLinearAgainSendsNothing", {":020000040002F8", ":020000040002F8", ":0100000011EE"},
     {"41 02 00 00 02 20 00 DC 0D", "", "42 01 00 00 00 11 EE 0D"}, 0x20000, "", ""},
    {"LinearBackToZeroIsSent", {":020000040001F9", ":0100000011EE", ":020000040000FA", ":0100000022DD"},
     {"41 02 00 00 02 10 00 EC 0D", "42 01 00 00 00 11 EE 0D", "41 02 00 00 02 00 00 FC 0D",
      "42 01 00 00 00 22 DD 0D"},
     0, "", ""},
    {"SegmentClearedThenLinear", {":020000021000EC", ":020000020000FC", ":020000040001F9"},
     {"41 02 00 00 02 10 00 EC 0D", "41 02 00 00 02 00 00 FC 0D", "41 02 00 00 02 10 00 EC 0D"}, -1, "", ""},
    // A wrong checksum goes out as wrong as the line has it, so the radio's echo cannot match.
    {"LinearWithWrongChecksum", {":020000040001F8"}, {"41 02 00 00 02 10 00 EB 0D"}, -1,
     "line 1: checksum is F9, the record says F8", ""},
    // Refused.
    {"LinearAtOneMiB", {":020000040010EA", ":0100000011EE"}, {"", "42 01 00 00 00 11 EE 0D"}, 0,
     "line 1: Intel-HEX 04 record sets the upper address 0010: at or above 1 MiB", ""},
    {"LinearWithThreeBytes", {":03000004000100F8"}, {""}, -1, "line 1: linear address record with 3 data bytes", ""},
    {"LinearAfterASegment", {":020000021000EC", ":020000040001F9"}, {"41 02 00 00 02 10 00 EC 0D", ""}, -1,
     "line 2: linear address record after the segment address record on line 1 (segment 1000): tools disagree", ""},
    {"SegmentAfterALinear", {":020000040001F9", ":020000020000FC"}, {"41 02 00 00 02 10 00 EC 0D", ""}, -1,
     "line 2: segment address record after the linear address record on line 1 (upper address 0001)", ""},
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class AddressSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(AddressSequence, FramesAndProblems) {
    const SequenceCase& c = GetParam();
    ASSERT_EQ(c.lines.size(), c.frames.size());
    RufLineState state;
    state.fileModelCode = 731;
    std::string firstError, firstWarning;
    RufLineAction action;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
        RufLine line;
        line.number = static_cast<int>(i + 1);
        line.content = c.lines[i];
        line.end = "\r\n";
        line.length = line.content.size() + 2;
        action = InterpretRufLine(line, state);
        EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(action.bytes.data()), action.length)),
                  Hex(Bytes(c.frames[i])))
            << "line " << i + 1;
        if (action.Sends()) {
            EXPECT_TRUE(action.recordFrame) << "line " << i + 1 << ": its echo must be compared";
            EXPECT_EQ(action.checksum, action.bytes[action.length - 2]) << "line " << i + 1;
        }
        for (const RufProblem& p : action.errors) {
            if (firstError.empty()) firstError = "line " + std::to_string(p.line) + ": " + p.what;
        }
        for (const RufProblem& p : action.warnings) {
            if (firstWarning.empty()) firstWarning = "line " + std::to_string(p.line) + ": " + p.what;
        }
    }
    if (c.lastDataAddress < 0) {
        EXPECT_EQ(action.dataBytes, 0u);
    } else {
        EXPECT_GT(action.dataBytes, 0u);
        EXPECT_EQ(std::int64_t{action.dataAddress}, c.lastDataAddress);
    }
    if (*c.error) {
        EXPECT_EQ(firstError.rfind(c.error, 0), 0u) << firstError;
    } else {
        EXPECT_EQ(firstError, "");
    }
    if (*c.warning) {
        EXPECT_EQ(firstWarning.rfind(c.warning, 0), 0u) << firstWarning;
    } else {
        EXPECT_EQ(firstWarning, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Records, AddressSequence, ::testing::ValuesIn(kSequenceCases),
                         [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

// The check counts linear address records as their own kind and places the data after them.
TEST(RufCheck, CountsLinearAddressRecordsAndPlacesTheirData) {
    ScopedTempDir dir;
    const std::string path = dir.path() + "/731linear.ruf";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs(":020000040001F9\r\n:0100100011DE\r\n:020000040000FA\r\n:00000001FF\r\n", file);
    std::fclose(file);
    const RufCheckResult r = CheckRufFile(path);
    EXPECT_TRUE(r.Sound()) << r.RefusalText();
    EXPECT_EQ(r.intelLinear, 2);
    EXPECT_EQ(r.intelOther, 0);
    ASSERT_EQ(r.ranges.size(), 1u);
    EXPECT_EQ(r.ranges[0].first, 0x10010u);
    EXPECT_EQ(r.ranges[0].last, 0x10010u);
}

}  // namespace
}  // namespace flashtest
