// `check` reports what a run would meet, with line numbers and expected vs computed checksums.
#include "rufcheck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

// Each test gets its own directory under /tmp, made by mkdtemp and removed whole in TearDown.
class RufCheck : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rufcheck.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }

    std::string Write(const std::string& name, const std::string& text) {
        std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Runs the printed report; returns the exit code and fills out.
    int Report(const std::string& path, std::string& out) {
        char* buffer = nullptr;
        size_t size = 0;
        // The report goes to a growing memory buffer and the error stream to a discarded temporary
        // file. buffer and size hold the text only once mem is closed, so out is filled after
        // fclose and the buffer is freed after that.
        std::FILE* mem = open_memstream(&buffer, &size);
        std::FILE* err = std::tmpfile();
        int code = RunRufCheck(path, mem, err);
        std::fclose(mem);
        std::fclose(err);
        out.assign(buffer, size);
        std::free(buffer);
        return code;
    }

    std::string m_dir;
};

// Each Intel-HEX checksum is the two's complement of the byte sum. For example, 02+00+00+02+10+00
// = 0x14 gives EC for the segment record, and 02+AA+BB = 0x167 gives 99.
const char* kSound =
    "#VER 1.00\r\n#M731\r\n; comment\r\n#E010203\r\n:020000021000EC\r\n:02000000AABB99\r\n"
    ":02000200CCDD53\r\n:00000001FF\r\n";

TEST_F(RufCheck, SoundFileCountsEveryKindAndCoversItsAddresses) {
    RufCheckResult r = CheckRufFile(Write("731_ok.ruf", kSound));
    ASSERT_TRUE(r.opened);
    EXPECT_TRUE(r.Sound());
    EXPECT_EQ(r.fileModelCode, 731);
    ASSERT_EQ(r.modelLines.size(), 1u);
    EXPECT_EQ(r.modelLines[0], "731");
    EXPECT_EQ(r.intelData, 2);
    EXPECT_EQ(r.intelSegment, 1);
    EXPECT_EQ(r.intelEnd, 1);
    EXPECT_EQ(r.dataLines, 4);   // as the run counts them: every ':' line
    // Only the two type 00 records count as data; the segment and end lines do not.
    EXPECT_EQ(r.dataRecords, 2);
    EXPECT_EQ(r.eraseDirectives, 1);
    EXPECT_EQ(r.comments, 1);
    // Segment 0x1000 puts the records at 0x10000; the two records touch and merge.
    ASSERT_EQ(r.ranges.size(), 1u);
    // 0x1000 times 16 is 0x10000, so the first record fills 0x10000 to 0x10001 and the second, at
    // offset 2, fills 0x10002 to 0x10003.
    EXPECT_EQ(r.ranges[0].first, 0x10000u);
    EXPECT_EQ(r.ranges[0].last, 0x10003u);
    std::string out;
    EXPECT_EQ(Report(Write("731_ok.ruf", kSound), out), 0);
    EXPECT_NE(out.find("agrees with the file name"), std::string::npos);
}

struct BrokenCase {
    const char* name;
    const char* text;
    const char* reported;   // what the report must say
};

// The report texts rest on traced numbers. :10000000AABB is 13 characters, while a count of 0x10
// needs 1+2+4+2+32+2 = 43. In the S3 record, 07+10+AA+BB sums to 0x17C, whose ones' complement is
// 83.
const BrokenCase kBroken[] = {
    {"ChecksumError", ":02000000AABB99\r\n:02000000AABB98\r\n", "line 2: checksum is 99, the record says 98"},
    {"NotHexadecimal", ":02000000AAXB99\r\n", "line 1: Intel-HEX record: a field holds a character"},
    {"ShorterThanItsCount", ":10000000AABB\r\n", "line 1: Intel-HEX record: 13 characters, its count 10 needs 43"},
    {"CharactersAfterTheChecksum", ":02000000AABB99FF\r\n", "line 1: Intel-HEX record: 2 characters after its checksum"},
    {"SRecordChecksum", "S30700001000AABB84\r\n", "line 1: checksum is 83, the record says 84"},
    {"LinesAfterAnEndingSRecord", "S30700001000AABB83\r\nS9030000FC\r\nS30700001000AABB83\r\n",
     "line 3: record after the S-record on line 2 that ends the file"},
    {"RecordLongerThan254", nullptr, "line 1: Intel-HEX record on a line of 265 characters"},
    {"NoDataRecord", ";nothing\r\n:00000001FF\r\n", "  the file holds no data record"},
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class RufCheckBroken : public RufCheck, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(RufCheckBroken, ReportsWhereAndWhyAndFails) {
    // A null text builds the long case: ':7F000000' and 254 'A's make 263 characters, or 265 with
    // the CRLF.
    std::string text = GetParam().text ? GetParam().text : ":7F000000" + std::string(254, 'A') + "\r\n";
    std::string out;
    // Exit 1 means a run would refuse the file.
    EXPECT_EQ(Report(Write("731_bad.ruf", text), out), 1) << out;
    EXPECT_NE(out.find(GetParam().reported), std::string::npos) << out;
    EXPECT_NE(out.find("a run REFUSES this file"), std::string::npos);
}

// Test names come from each case's name, and PrintTo above does the same for failure messages.
INSTANTIATE_TEST_SUITE_P(Cases, RufCheckBroken, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RufCheck, ModelLineThatDisagreesWithTheNameIsRefusedAndUnknownLinesAreWarnings) {
    std::string out;
    EXPECT_EQ(Report(Write("742_x.ruf", "#M731\r\nhello\x1b[2J\r\n#Q\r\n:02000000AABB99\r\n"), out), 1) << out;
    EXPECT_NE(out.find("DISAGREES"), std::string::npos);
    EXPECT_NE(out.find("line 1: #M731 disagrees with the file name (model 742)"), std::string::npos) << out;
    EXPECT_NE(out.find("line 2: unknown line passed over: hello\\x1b[2J"), std::string::npos) << out;
    EXPECT_NE(out.find("line 3: unknown directive passed over: #Q"), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "text of the file never reaches the terminal raw";

    // Warnings alone do not refuse a file.
    EXPECT_EQ(Report(Write("742_y.ruf", "#M742\r\nhello\r\n:02000000AABB99\r\n"), out), 0) << out;
}

// Exit 2 means the path cannot be read as a file at all: it is missing, a directory or a device.
TEST_F(RufCheck, FileThatCannotBeUsedIsExitCode2) {
    std::string out;
    EXPECT_EQ(Report(m_dir + "/none.ruf", out), 2);
    EXPECT_EQ(Report(m_dir, out), 2) << "a directory";
    EXPECT_EQ(Report("/dev/null", out), 2) << "a device";
}

// Memory stays bounded and problems are counted past the ones kept.
TEST_F(RufCheck, ManyProblemsAreCountedNotAllKept) {
    // There are a thousand records, each with checksum 98 where 99 is computed. All are counted
    // but only MAX_KEPT_FILE_PROBLEMS are kept, and the refusal text lists ten and counts the
    // other 990.
    std::string text;
    for (int i = 0; i < 1000; ++i) text += ":02000000AABB98\r\n";
    const RufCheckResult r = CheckRufFile(Write("731_many.ruf", text));
    EXPECT_EQ(r.errorCount, 1000u);
    EXPECT_EQ(r.errors.size(), MAX_KEPT_FILE_PROBLEMS);
    EXPECT_NE(r.RefusalText().find("... and 990 more"), std::string::npos) << r.RefusalText();
}

}  // namespace
