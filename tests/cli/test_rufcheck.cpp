// `check` reports what a run would meet, with line numbers and expected vs computed checksums.
#include "rufcheck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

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
    EXPECT_EQ(r.eraseDirectives, 1);
    EXPECT_EQ(r.comments, 1);
    // Segment 0x1000 puts the records at 0x10000; the two records touch and merge.
    ASSERT_EQ(r.ranges.size(), 1u);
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

const BrokenCase kBroken[] = {
    {"ChecksumError", ":02000000AABB99\r\n:02000000AABB98\r\n", "line 2: checksum 98, computed 99"},
    {"NotHexadecimal", ":02000000AAXB99\r\n", "line 1: Intel-HEX record: a field holds a character"},
    {"ShorterThanItsCount", ":10000000AABB\r\n", "line 1: Intel-HEX record: 13 characters, its count 10 needs 43"},
    {"SRecordChecksum", "S30700001000AABB84\r\n", "line 1: checksum 84, computed 83"},
    {"LinesAfterAnEndingSRecord", "S9030000FC\r\nS30700001000AABB83\r\n", "never read): 1"},
    {"LineLongerThan254", nullptr, "Lines longer than 254 characters: 1"},
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class RufCheckBroken : public RufCheck, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(RufCheckBroken, ReportsWhereAndWhyAndFails) {
    std::string text = GetParam().text ? GetParam().text : ";" + std::string(299, 'x') + "\r\n";
    std::string out;
    EXPECT_EQ(Report(Write("731_bad.ruf", text), out), 1) << out;
    EXPECT_NE(out.find(GetParam().reported), std::string::npos) << out;
    EXPECT_NE(out.find("would NOT send every record"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, RufCheckBroken, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RufCheck, ModelLineThatDisagreesWithTheNameIsShownAndUnknownLinesAreListed) {
    std::string out;
    EXPECT_EQ(Report(Write("742_x.ruf", "#M731\r\nhello\r\n#Q\r\n:02000000AABB99\r\n"), out), 0);
    EXPECT_NE(out.find("DISAGREES"), std::string::npos);
    EXPECT_NE(out.find("line 2: unknown line"), std::string::npos);
    EXPECT_NE(out.find("line 3: unknown directive"), std::string::npos);
}

TEST_F(RufCheck, MissingFileIsExitCode2) {
    std::string out;
    EXPECT_EQ(Report(m_dir + "/none.ruf", out), 2);
}

}  // namespace
