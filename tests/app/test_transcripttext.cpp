// How transcript bytes are shown: line ends and characters, whole or in pieces.
#include "transcripttext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TextCase {
    const char* name;
    std::string bytes;
    std::string shown;   // UTF-8
};

const TextCase kCases[] = {
    {"CrLf", "a\r\nb\r\n", "a\nb\n"},
    {"LoneCrAndLoneLf", "a\rb\nc", "a\nb\nc"},
    {"BlankLines", "\r\n\r\n\n\r", "\n\n\n\n"},
    {"Utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xbb", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xbb"},
    {"Latin1", "caf\xe9 \xa9 1999", "caf\xc3\xa9 \xc2\xa9 1999"},
    {"MixedOnOneLine", "\xe9 and \xc3\xa9", "\xc3\xa9 and \xc3\xa9"},
    {"OverlongAndSurrogateAreLatin1", "\xc0\xaf\xed\xa0\x80", "\xc3\x80\xc2\xaf\xc3\xad\xc2\xa0\xc2\x80"},
    {"CutOffAtTheEnd", "ok\xe2\x82", "ok\xc3\xa2\xc2\x82"},
    {"Nul", std::string("a\0b", 3), std::string("a\0b", 3)},
};

class TranscriptTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TranscriptTextTest, WholeAndInEverySplitShowTheSame) {
    const TextCase& c = GetParam();
    EXPECT_EQ(TranscriptText(c.bytes).toStdString(), c.shown);
    // Appended in two pieces at every cut, the pieces show what the whole shows.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
        QString out;
        std::string_view all(c.bytes);
        std::size_t used = AppendTranscriptText(all.substr(0, cut), '\0', false, out);
        ASSERT_LE(used, cut);
        char prev = used ? c.bytes[used - 1] : '\0';
        std::size_t rest = AppendTranscriptText(all.substr(used), prev, true, out);
        EXPECT_EQ(used + rest, c.bytes.size());
        EXPECT_EQ(out.toStdString(), c.shown) << "cut at " << cut;
    }
}

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Texts, TranscriptTextTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TranscriptText, AnIncompleteCharacterWaitsForItsRest) {
    QString out;
    EXPECT_EQ(AppendTranscriptText("ab\xf0\x9f", '\0', false, out), 2u);
    EXPECT_EQ(out, "ab");
    // Final: nothing more will come, so the bytes are shown as they are.
    out.clear();
    EXPECT_EQ(AppendTranscriptText("ab\xf0\x9f", '\0', true, out), 4u);
    EXPECT_EQ(out.size(), 4);
}

}  // namespace
