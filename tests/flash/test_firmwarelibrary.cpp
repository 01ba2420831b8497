// The firmware library: which directories it takes, why it refuses the others, the file a radio
// gets by the model it reports, and the SHA-256 it names the file by.
#include "firmwarelibrary.h"
#include "flashfixture.h"

#include <sys/stat.h>

namespace flashtest {
namespace {

// kSound's checksum is 0x100 minus 0x01+0x11, which is 0xEE. kBadChecksum differs only in that
// byte, so the check reports EE against EF.
const char kSound[] = ":0100000011EE\r\n";
const char kBadChecksum[] = ":0100000011EF\r\n";

struct LibraryEntry {
    const char* name;
    const char* content;   // null: a directory of that name
};

struct Lookup {
    // Indexes kModelTable. A negative row passes no model, so only the reported code decides.
    int row;               // of the model table; -1 for a code in no row
    int reportedCode;
    const char* file;      // the file taken; "" for none
};

struct LibraryCase {
    const char* name;
    std::vector<LibraryEntry> entries;
    bool taken;
    std::vector<const char*> problems;   // each must appear in the refusal text
    std::vector<Lookup> lookups;
};

// Here the upper-case "720_V200.RUF" is taken, while a .txt file and a directory named "old" are
// passed over without a refusal. The file 999_next.ruf is taken though its code is in no row. In
// the refused cases, every lookup finds nothing, even for a model whose own file is sound.
const LibraryCase kLibraryCases[] = {
    {"OneFilePerModel",
     {{"731_v306.ruf", kSound}, {"764_v102.ruf", kSound}, {"720_V200.RUF", kSound}, {"notes.txt", "hello"},
      {"999_next.ruf", kSound}, {"old", nullptr}},
     true,
     {},
     {{1, 731, "731_v306.ruf"},
      {4, 764, "764_v102.ruf"},
      {0, 0, "720_V200.RUF"},      // the legacy model reports no code
      {5, 765, ""},                // a Tern II: no file of its own
      {-1, 999, "999_next.ruf"},   // a newer radio takes a file of its own code
      {-1, 888, ""}}},
    {"TwoFilesForOneModel",
     {{"731_v306.ruf", kSound}, {"731_v307.ruf", kSound}, {"764_v102.ruf", kSound}},
     false,
     {"2 files for model 731 (Heron): 731_v306.ruf, 731_v307.ruf"},
     {{1, 731, ""}, {4, 764, ""}}},
    {"RefusedFile",
     {{"731_v306.ruf", kSound}, {"764_bad.ruf", kBadChecksum}},
     false,
     {"764_bad.ruf: refused by the file check:\n  Line 1: checksum is EE, the record says EF"},
     {{1, 731, ""}}},
    {"NameWithoutAModelCode", {{"latest.ruf", kSound}}, false, {"latest.ruf: its name does not begin with a model code"},
     {}},
    {"DirectoryNamedLikeAFile", {{"731_v306.ruf", kSound}, {"764.ruf", nullptr}}, false,
     {"764.ruf: cannot be used: a directory, not a regular file"}, {}},
    {"NoFile", {{"notes.txt", kSound}}, false, {"holds no *.ruf file"}, {}},
};

void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }

class LibraryTable : public ::testing::TestWithParam<LibraryCase> {
protected:
    ScopedTempDir m_dir;
};

// Builds a "library" subdirectory from the case's entries. Contents are written with fputs, so a
// file holds its text up to any NUL, and entries without content become directories.
TEST_P(LibraryTable, TakesOrRefusesAndPicksByModel) {
    const LibraryCase& c = GetParam();
    const std::string dir = m_dir.path() + "/library";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    for (const LibraryEntry& e : c.entries) {
        const std::string path = dir + "/" + e.name;
        if (!e.content) {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            continue;
        }
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(e.content, f);
        std::fclose(f);
    }
    CFirmwareLibrary library;
    EXPECT_EQ(library.Load(dir), c.taken) << library.RefusalText();
    const std::string refusal = library.RefusalText();
    // Each problem need only appear somewhere in the refusal text. A taken library must have an
    // empty refusal.
    for (const char* p : c.problems) EXPECT_NE(refusal.find(p), std::string::npos) << refusal;
    if (c.taken) {
        EXPECT_EQ(refusal, "");
    }
    for (const Lookup& l : c.lookups) {
        const LibraryFile* file = library.ForRadio(l.row < 0 ? nullptr : &kModelTable[l.row], l.reportedCode);
        EXPECT_EQ(file ? file->name : std::string(), l.file) << "radio reporting " << l.reportedCode;
        if (file) {
            // The path must be the directory joined with the name, as given to Load.
            EXPECT_EQ(file->path, dir + "/" + l.file);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Directories, LibraryTable, ::testing::ValuesIn(kLibraryCases),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) { return std::string(info.param.name); });

TEST(FirmwareLibrary, MissingDirectoryIsRefusedWithTheReason) {
    CFirmwareLibrary library;
    EXPECT_FALSE(library.Load("/nonexistent/library"));
    // The reason ends with the system's text for the failed read.
    EXPECT_EQ(library.RefusalText(), "the library /nonexistent/library cannot be read: No such file or directory");
}

TEST(FirmwareLibrary, TableNamesModelFileAndHash) {
    ScopedTempDir dir;
    // 764_b.ruf is written before 731_a.ruf, yet the table lists 731 first and Files()[0] is
    // 731_a.ruf. Both files hold kSound, so one hash serves both rows.
    for (const char* name : {"764_b.ruf", "731_a.ruf"}) {
        std::FILE* f = std::fopen((dir.path() + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(kSound, f);
        std::fclose(f);
    }
    CFirmwareLibrary library;
    ASSERT_TRUE(library.Load(dir.path())) << library.RefusalText();
    const std::string hash = library.Files()[0].sha256;
    EXPECT_EQ(hash.size(), 64u);
    // The model name is padded to 16 characters, for example "Heron" plus 11 spaces and "Tern"
    // plus 12.
    EXPECT_EQ(library.TableText(), "731 Heron           731_a.ruf  sha256 " + hash +
                                       "\n764 Tern            764_b.ruf  sha256 " + hash + "\n");
    // 15 is kSound's length: 13 record characters plus CR LF.
    EXPECT_EQ(library.Files()[0].size, 15);
}

struct HashVector {
    const char* name;
    // A std::string, so the million-byte input fits without a NUL terminator.
    std::string input;
    const char* sha256;
};

// Known answers: the empty input, one block, two blocks, and more than one read of the file.
const HashVector kHashVectors[] = {
    {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"MillionA", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

void PrintTo(const HashVector& v, std::ostream* os) { *os << v.name; }

class Sha256Vectors : public ::testing::TestWithParam<HashVector> {};

TEST_P(Sha256Vectors, OfAFile) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(GetParam().input.data(), 1, GetParam().input.size(), f);
    // Rewinding is needed because Sha256OfStream reads from the stream's current position. The
    // error text must stay empty on a successful read.
    std::rewind(f);
    std::string error;
    EXPECT_EQ(Sha256OfStream(f, error), GetParam().sha256);
    EXPECT_EQ(error, "");
    std::fclose(f);
}

INSTANTIATE_TEST_SUITE_P(Known, Sha256Vectors, ::testing::ValuesIn(kHashVectors),
                         [](const ::testing::TestParamInfo<HashVector>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flashtest
