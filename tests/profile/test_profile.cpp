// The settings-file functions against real files in a scratch directory.
#include "profile.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// With size 40 a value keeps at most 39 characters plus the NUL. LongValueCutToSizeLessOne relies
// on this: 39 'x' followed by "YZ" reads back as the 39 'x' alone.
constexpr DWORD kPortBufferSize = 40;   // what the settings reader uses for COMPORT

// Each test gets a fresh mkdtemp directory. The update.ini path inside it is not created until a
// test writes it, so tests can start from a missing file.
class ProfileFile : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/profile_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
        m_path = m_dir + "/update.ini";
    }
    // The directory is removed through the shell. The path is single-quoted, and a non-zero exit
    // status fails the test.
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // Writes in binary with truncation, so "\r\n" and "\n" line ends reach the file exactly as
    // given.
    void Put(const std::string& text) {
        std::ofstream f(m_path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    // Returns nullopt when the file cannot be opened, which lets tests tell a missing file apart
    // from an empty one.
    std::optional<std::string> Contents() const {
        std::ifstream f(m_path, std::ios::binary);
        if (!f) return std::nullopt;
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The 512-byte buffer is larger than any size passed, so size alone limits the read. The check
    // confirms the returned count equals the length up to the NUL, so the count never includes the
    // terminator.
    std::string Read(const char* section, const char* key, const char* def = "COM1", DWORD size = kPortBufferSize) {
        char buf[512];
        DWORD n = GetPrivateProfileString(section, key, def, buf, size, m_path.c_str());
        EXPECT_EQ(n, std::string(buf).size());
        return buf;
    }
    // Counts every name in the directory that does not start with a dot, which excludes "." and
    // "..". Tests use it to show no temporary file was left and nothing was created; returns -1 if
    // the directory cannot be opened.
    int EntriesInDir() const {
        int n = 0;
        DIR* d = opendir(m_dir.c_str());
        if (!d) return -1;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
        return n;
    }

    std::string m_dir;
    std::string m_path;
};

// ---- reading ---------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::optional<std::string> file;   // nullopt: no file at all
    const char* section;
    const char* key;
    const char* expected;
};

// Prints only the case name, so gtest output names a failing row instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ProfileRead : public ProfileFile, public ::testing::WithParamInterface<ReadCase> {};

// Rows without file contents leave update.ini absent, covering the missing-file path.
TEST_P(ProfileRead, ReturnsValueOrDefault) {
    const ReadCase& c = GetParam();
    if (c.file) Put(*c.file);
    EXPECT_EQ(Read(c.section, c.key), c.expected);
}

// Rows of note: an empty value returns "" and not the default, the first of two duplicate keys
// wins, and quotes around a value are removed. A BOM or unparsable lines before the section do not
// stop the key from being found.
const ReadCase kReadCases[] = {
    {"MissingFile", std::nullopt, "INTERFACE", "COMPORT", "COM1"},
    {"EmptyFile", std::string(""), "INTERFACE", "COMPORT", "COM1"},
    {"MissingSection", std::string("[OTHER]\r\nCOMPORT=COM3\r\n"), "INTERFACE", "COMPORT", "COM1"},
    {"MissingKey", std::string("[INTERFACE]\r\nSTOP ON ERRORS=1\r\n"), "INTERFACE", "COMPORT", "COM1"},
    {"EmptyValueIsNotDefault", std::string("[INTERFACE]\r\nCOMPORT=\r\n"), "INTERFACE", "COMPORT", ""},
    {"CaseInsensitiveNames", std::string("[interface]\r\ncomport=COM7\r\n"), "INTERFACE", "COMPORT", "COM7"},
    {"ValueCaseKept", std::string("[INTERFACE]\r\nCOMPORT=com7\r\n"), "interface", "ComPort", "com7"},
    {"BlanksAroundNamesAndValue", std::string("  [ INTERFACE ]  \n\t COMPORT \t=  COM4 \t\n"), "INTERFACE", "COMPORT", "COM4"},
    {"KeyWithSpaces", std::string("[INTERFACE]\nSTOP ON ERRORS=1\n"), "INTERFACE", "stop on errors", "1"},
    {"LfLineEnds", std::string("[INTERFACE]\nCOMPORT=COM5\n"), "INTERFACE", "COMPORT", "COM5"},
    {"NoFinalLineEnd", std::string("[INTERFACE]\r\nCOMPORT=COM5"), "INTERFACE", "COMPORT", "COM5"},
    {"KeyBeforeAnySectionIsNotInIt", std::string("COMPORT=COM8\r\n[INTERFACE]\r\n"), "INTERFACE", "COMPORT", "COM1"},
    {"KeyOfLaterSectionIsNotInIt", std::string("[INTERFACE]\r\n[OTHER]\r\nCOMPORT=COM8\r\n"), "INTERFACE", "COMPORT", "COM1"},
    {"SectionAfterOthers", std::string("[A]\nCOMPORT=COM2\n[INTERFACE]\nCOMPORT=COM9\n"), "INTERFACE", "COMPORT", "COM9"},
    {"CommentedKeyIgnored", std::string("[INTERFACE]\r\n;COMPORT=COM8\r\n"), "INTERFACE", "COMPORT", "COM1"},
    {"FirstOfDuplicateKeys", std::string("[INTERFACE]\r\nCOMPORT=COM2\r\nCOMPORT=COM3\r\n"), "INTERFACE", "COMPORT", "COM2"},
    {"QuotedValue", std::string("[INTERFACE]\r\nCOMPORT=\"COM6\"\r\n"), "INTERFACE", "COMPORT", "COM6"},
    {"ValueWithEquals", std::string("[INTERFACE]\r\nCOMPORT=a=b\r\n"), "INTERFACE", "COMPORT", "a=b"},
    {"Utf8ByteOrderMark", std::string("\xEF\xBB\xBF[INTERFACE]\r\nCOMPORT=COM11\r\n"), "INTERFACE", "COMPORT", "COM11"},
    {"UnparsableLinesAround", std::string("garbage\r\n[INTERFACE\r\n[INTERFACE]\r\n???\r\nCOMPORT=COM2\r\n"), "INTERFACE",
     "COMPORT", "COM2"},
    {"LongValueCutToSizeLessOne", std::string("[INTERFACE]\r\nCOMPORT=") + std::string(39, 'x') + "YZ\r\n", "INTERFACE",
     "COMPORT", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProfileRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Size 1 has room only for the NUL, so the result is empty. Size 5 keeps four characters of
// "COM12", giving "COM1", and size 6 fits it whole. The default is cut the same way: "COM123456"
// with size 4 gives "COM".
TEST_F(ProfileFile, BufferSizesAtTheEdges) {
    Put("[INTERFACE]\r\nCOMPORT=COM12\r\n");
    EXPECT_EQ(Read("INTERFACE", "COMPORT", "COM1", 1), "");
    EXPECT_EQ(Read("INTERFACE", "COMPORT", "COM1", 5), "COM1");
    EXPECT_EQ(Read("INTERFACE", "COMPORT", "COM1", 6), "COM12");
    EXPECT_EQ(Read("NONE", "COMPORT", "COM123456", 4), "COM");   // the default is cut too

    // The buffer is prefilled so the test can see whether a zero-size call writes anything.
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(GetPrivateProfileString("INTERFACE", "COMPORT", "COM1", buf, 0, m_path.c_str()), 0u);
    EXPECT_EQ(buf[0], 'a');   // size 0: nothing written, not even a NUL
}

// A null default reads as empty. A directory given as the path behaves like a missing file: the
// default comes back with a count of 4.
TEST_F(ProfileFile, NullDefaultAndDirectoryPathReadEmpty) {
    EXPECT_EQ(Read("INTERFACE", "COMPORT", nullptr), "");
    char buf[8];
    EXPECT_EQ(GetPrivateProfileString("INTERFACE", "COMPORT", "COM1", buf, sizeof buf, m_dir.c_str()), 4u);
    EXPECT_STREQ(buf, "COM1");
}

// ---- writing ---------------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    // nullopt means no file exists before the write.
    std::optional<std::string> before;
    const char* section;
    const char* key;
    const char* value;
    // The whole file expected after the write, compared byte for byte.
    std::string after;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// What a read returns for a written value.
std::string Trimmed(const char* v) {
    std::string s = v;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

class ProfileWrite : public ProfileFile, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ProfileWrite, ChangesOnlyWhatItMust) {
    const WriteCase& c = GetParam();
    if (c.before) Put(*c.before);
    ASSERT_EQ(WritePrivateProfileString(c.section, c.key, c.value, m_path.c_str()), TRUE);
    EXPECT_EQ(Contents().value_or("<no file>"), c.after);
    // A null key or null value is a removal, so there is nothing to read back.
    if (c.key && c.value) {
        // The default "<default>" cannot match a written value, and size 512 keeps long values
        // from being cut, so a lost key shows up as a mismatch.
        EXPECT_EQ(Read(c.section, c.key, "<default>", 512), Trimmed(c.value));
    }
    // After a successful write, update.ini must be the directory's only entry.
    EXPECT_EQ(EntriesInDir(), 1) << "a temporary file was left behind";
}

// A file with comments, blank lines, sections before and after INTERFACE and a spaced "y = 2", so
// the tests can show a write touches only the target lines.
const std::string kFull =
    "; Flash Update settings\r\n"
    "[OTHER]\r\n"
    "x=1\r\n"
    "\r\n"
    "[INTERFACE]\r\n"
    "COMPORT=COM1\r\n"
    "STOP ON ERRORS=0\r\n"
    "\r\n"
    "; trailing comment\r\n"
    "[LAST]\r\n"
    "y = 2\r\n";

// Replaces only the first match and returns the text unchanged if there is none, so each expected
// file differs from kFull in exactly one place.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// ReplaceKeepsKeySpellingAndSpacing turns "comport = COM1   " into "comport = COM3": the key's
// case and " = " are kept and the trailing blanks go. New sections use the file's own line ends,
// and an unterminated last line gets one first. NullKeyRemovesSection removes the header through
// the comment before [LAST] and stops at the next section.
const WriteCase kWriteCases[] = {
    {"CreatesFile", std::nullopt, "INTERFACE", "COMPORT", "COM1", "[INTERFACE]\r\nCOMPORT=COM1\r\n"},
    {"EmptyFileGetsSection", std::string(""), "INTERFACE", "COMPORT", "COM1", "[INTERFACE]\r\nCOMPORT=COM1\r\n"},
    {"ReplacesInPlace", kFull, "INTERFACE", "COMPORT", "COM12", Replace(kFull, "COMPORT=COM1\r", "COMPORT=COM12\r")},
    {"ReplacesSecondKey", kFull, "interface", "stop on errors", "1", Replace(kFull, "ERRORS=0", "ERRORS=1")},
    {"ReplaceKeepsKeySpellingAndSpacing", std::string("[interface]\ncomport = COM1   \nnext=1\n"), "INTERFACE", "COMPORT",
     "COM3", "[interface]\ncomport = COM3\nnext=1\n"},
    {"ReplaceWithEmptyValue", kFull, "INTERFACE", "COMPORT", "", Replace(kFull, "COMPORT=COM1", "COMPORT=")},
    {"ReplaceEmptyValue", std::string("[INTERFACE]\r\nCOMPORT=\r\n"), "INTERFACE", "COMPORT", "COM2",
     "[INTERFACE]\r\nCOMPORT=COM2\r\n"},
    {"AddsKeyAfterLastKeyOfSection", kFull, "INTERFACE", "BAUD", "57600",
     Replace(kFull, "ERRORS=0\r\n", "ERRORS=0\r\nBAUD=57600\r\n")},
    {"AddsKeyToEmptySectionAtEnd", std::string("[A]\nx=1\n[INTERFACE]"), "INTERFACE", "COMPORT", "COM2",
     "[A]\nx=1\n[INTERFACE]\nCOMPORT=COM2\n"},
    {"AddsSectionWithFileLineEnds", std::string("[OTHER]\nx=1\n"), "INTERFACE", "COMPORT", "COM2",
     "[OTHER]\nx=1\n[INTERFACE]\nCOMPORT=COM2\n"},
    {"AddsSectionAfterUnterminatedLine", std::string("[OTHER]\r\nx=1"), "INTERFACE", "COMPORT", "COM2",
     "[OTHER]\r\nx=1\r\n[INTERFACE]\r\nCOMPORT=COM2\r\n"},
    {"KeepsUnparsableLines",
     std::string("garbage line\r\n[INTERFACE\r\n\tweird = = =\n[INTERFACE]\r\n#hash\r\nCOMPORT=COM1\r\n\x01\x02\r\n"),
     "INTERFACE", "COMPORT", "COM4",
     "garbage line\r\n[INTERFACE\r\n\tweird = = =\n[INTERFACE]\r\n#hash\r\nCOMPORT=COM4\r\n\x01\x02\r\n"},
    {"WritesFirstOfDuplicateSections", std::string("[INTERFACE]\nCOMPORT=COM1\n[INTERFACE]\nCOMPORT=COM2\n"),
     "INTERFACE", "COMPORT", "COM3", "[INTERFACE]\nCOMPORT=COM3\n[INTERFACE]\nCOMPORT=COM2\n"},
    {"KeepsByteOrderMark", std::string("\xEF\xBB\xBF[INTERFACE]\r\nCOMPORT=COM1\r\n"), "INTERFACE", "COMPORT", "COM2",
     "\xEF\xBB\xBF[INTERFACE]\r\nCOMPORT=COM2\r\n"},
    {"NullValueRemovesKey", kFull, "INTERFACE", "COMPORT", nullptr, Replace(kFull, "COMPORT=COM1\r\n", "")},
    {"NullKeyRemovesSection", kFull, "INTERFACE", nullptr, nullptr,
     Replace(kFull, "[INTERFACE]\r\nCOMPORT=COM1\r\nSTOP ON ERRORS=0\r\n\r\n; trailing comment\r\n", "")},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProfileWrite, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A write that must fail. There is no expected file here because the file must stay as it was.
struct RejectCase {
    const char* name;
    const char* section;
    const char* key;
    const char* value;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class ProfileReject : public ProfileFile, public ::testing::WithParamInterface<RejectCase> {};

// Names and values that could not be read back as written are refused, and the file is untouched.
TEST_P(ProfileReject, LeavesFileUnchanged) {
    const RejectCase& c = GetParam();
    Put(kFull);
    EXPECT_EQ(WritePrivateProfileString(c.section, c.key, c.value, m_path.c_str()), FALSE);
    EXPECT_EQ(Contents(), kFull);
}

// Line breaks in a value, ']' in a section, '=' in a key, and an empty or null section or key all
// make the write return FALSE.
const RejectCase kRejectCases[] = {
    {"LineFeedInValue", "INTERFACE", "COMPORT", "COM1\n[EVIL]"},
    {"CarriageReturnInValue", "INTERFACE", "COMPORT", "COM1\r"},
    {"BracketInSection", "INTER]FACE", "COMPORT", "COM1"},
    {"EqualsInKey", "INTERFACE", "COM=PORT", "COM1"},
    {"EmptyKey", "INTERFACE", "", "COM1"},
    {"EmptySection", "", "COMPORT", "COM1"},
    {"NullSection", nullptr, "COMPORT", "COM1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProfileReject, ::testing::ValuesIn(kRejectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both paths must fail: one has a missing parent directory and the other is a directory itself.
// Neither may leave anything behind in the scratch directory.
TEST_F(ProfileFile, WriteFailsWhereNoFileCanBe) {
    std::string missingDir = m_dir + "/no/such/dir/update.ini";
    EXPECT_EQ(WritePrivateProfileString("INTERFACE", "COMPORT", "COM1", missingDir.c_str()), FALSE);
    EXPECT_EQ(WritePrivateProfileString("INTERFACE", "COMPORT", "COM1", m_dir.c_str()), FALSE);   // a directory
    EXPECT_EQ(EntriesInDir(), 0);
}

TEST_F(ProfileFile, RepeatedWritesKeepTheRestAndDescriptors) {
    Put(kFull);
    // The open descriptor count is taken before forty writes and reads, so any handle left open
    // per write shows up as a difference.
    int fdsBefore = testsupport::OpenFdCount();
    for (int i = 1; i <= 20; ++i) {
        std::string port = "COM" + std::to_string(i);
        ASSERT_EQ(WritePrivateProfileString("INTERFACE", "COMPORT", port.c_str(), m_path.c_str()), TRUE);
        // The last round has i = 20, which is even, so STOP ON ERRORS ends as "0", its value in
        // kFull. The final file therefore differs only in COMPORT.
        ASSERT_EQ(WritePrivateProfileString("INTERFACE", "STOP ON ERRORS", i % 2 ? "1" : "0", m_path.c_str()), TRUE);
        ASSERT_EQ(Read("INTERFACE", "COMPORT"), port);
    }
    EXPECT_EQ(Contents(), Replace(kFull, "COMPORT=COM1\r", "COMPORT=COM20\r"));
    EXPECT_EQ(testsupport::OpenFdCount(), fdsBefore);
}

// The write must go through the link into real.ini: the link stays a link and real.ini keeps mode
// 0640. The two remaining entries are the link and real.ini, so no temporary file was left.
TEST_F(ProfileFile, WriteKeepsModeAndFollowsSymlink) {
    std::string real = m_dir + "/real.ini";
    {
        std::ofstream f(real, std::ios::binary);
        f << "[INTERFACE]\nCOMPORT=COM1\n";
    }
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    // The link target is relative and resolves against the link's own directory, which is the
    // scratch directory.
    ASSERT_EQ(symlink("real.ini", m_path.c_str()), 0);

    ASSERT_EQ(WritePrivateProfileString("INTERFACE", "COMPORT", "COM9", m_path.c_str()), TRUE);

    struct stat st {};
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a plain file";
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Contents(), "[INTERFACE]\nCOMPORT=COM9\n");
    EXPECT_EQ(EntriesInDir(), 2);
}

// Removing a key or a section from a file that does not exist succeeds, and no file is created.
TEST_F(ProfileFile, RemovingWhatIsMissingCreatesNothing) {
    EXPECT_EQ(WritePrivateProfileString("INTERFACE", "COMPORT", nullptr, m_path.c_str()), TRUE);
    EXPECT_EQ(WritePrivateProfileString("INTERFACE", nullptr, nullptr, m_path.c_str()), TRUE);
    EXPECT_FALSE(Contents().has_value());
}

}  // namespace
