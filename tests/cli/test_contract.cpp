// What scripts and the station rely on: the progress lines a run writes for its station read back
// as written, and the manual page's exit codes are the program's.
#include "exitcodes.h"
#include "progresslines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

// Each writer must end its line with one '\n'; the check records a failure otherwise, and the
// stripped line is what ReadProgressLine is given.
std::string WithoutLineEnd(std::string line) {
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n') << "one line each";
    line.pop_back();
    return line;
}

}  // namespace

TEST(ProgressLines, IdentifiedReadsBackAsWritten) {
    struct Case {
        int code;
        const char* name;
        const char* dsp;
    };
    // The cases are an ordinary radio, model 999 whose empty DSP text must come back empty, and a
    // DSP text with spaces and a '|' that must come back whole.
    for (const Case& c : {Case{731, "Heron", "DSP VERSION 2051"}, Case{999, "unknown", ""},
                          Case{764, "Tern", "with spaces and a | bar"}}) {
        const std::string line = WithoutLineEnd(IdentifiedLine(c.code, c.name, c.dsp));
        const ProgressLine read = ReadProgressLine(line);
        // ASSERT, so a line read as another kind stops the case before its fields are compared.
        ASSERT_EQ(read.kind, ProgressLine::Identified) << line;
        EXPECT_EQ(read.modelCode, c.code);
        EXPECT_EQ(read.modelName, c.name);
        EXPECT_EQ(read.dsp, c.dsp);
    }
}

TEST(ProgressLines, CountsAndTheEndReadBackAsWritten) {
    // The count line says 104 lines of 3842, with 7 resends, and each number must come back in its
    // own field.
    const ProgressLine progress = ReadProgressLine(WithoutLineEnd(ProgressCountLine(104, 3842, 7)));
    ASSERT_EQ(progress.kind, ProgressLine::Progress);
    EXPECT_EQ(progress.done, 104);
    EXPECT_EQ(progress.total, 3842);
    EXPECT_EQ(progress.resends, 7);

    QJsonObject entry{{"outcome", "update done"}, {"exitCode", 0}};
    // The end line carries a whole JSON object, including the nested entry and text with spaces,
    // and must read back equal to it.
    QJsonObject end{{"report", true}, {"log", false}, {"logError", "No space left on device"}, {"entry", entry}};
    const ProgressLine read = ReadProgressLine(WithoutLineEnd(EndLine(end)));
    ASSERT_EQ(read.kind, ProgressLine::End);
    EXPECT_EQ(read.end, end);
}

TEST(ProgressLines, AnythingElseIsNoProgressLine) {
    // These are near misses: wrong numbers of counts, letters, a count with a trailing letter,
    // identified lines short of a field or with a code that is not a number, an end with a
    // missing, broken, array or empty object, and a longer keyword.
    for (const char* line : {"", "@", "Radio: Heron 731", "@progress 1 2", "@progress 1 2 3 4", "@progress a b c",
                             "@progress 1 2 3x", "@identified 731 Heron", "@identified x Heron|DSP",
                             "@end", "@end {", "@end []", "@end {}", "@ending {\"a\":1}"}) {
        EXPECT_EQ(ReadProgressLine(line).kind, ProgressLine::None) << line;
    }
}

// The manual page's EXIT STATUS lists exactly the codes the program may end with.
TEST(ExitCodes, TheManualPageListsEveryCodeAndNoOther) {
    std::ifstream page(CLI_MAN_PATH);
    ASSERT_TRUE(page) << CLI_MAN_PATH;
    std::stringstream text;
    text << page.rdbuf();
    const std::string all = text.str();
    const auto from = all.find(".SH EXIT STATUS");
    ASSERT_NE(from, std::string::npos);
    // The search for the next section starts one past this header; if there is none, the section
    // runs to the end of the page.
    const auto to = all.find(".SH ", from + 1);
    const std::string section = all.substr(from, to == std::string::npos ? std::string::npos : to - from);

    std::set<int> documented;
    bool cancelCodes = false;
    // The pattern matches a .TP item whose next line is .B or .BR followed by a number, so .TP
    // then .B 3 yields 3.
    const std::regex item(R"(\.TP\n\.BR? ([0-9]+)\b)");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), item); it != std::sregex_iterator(); ++it) {
        const int code = std::stoi((*it)[1]);
        // Codes above EXIT_SIGNAL_BASE are the 128+N codes of a cancelled run, and only their
        // presence is checked; the table holds them as its single EXIT_SIGNAL_BASE entry, which is
        // skipped below.
        if (code > EXIT_SIGNAL_BASE) {
            cancelCodes = true;
        } else {
            documented.insert(code);
        }
    }
    std::set<int> program;
    for (const auto& entry : kExitCodeTexts) {
        if (entry.code != EXIT_SIGNAL_BASE) program.insert(entry.code);
    }
    EXPECT_EQ(documented, program);
    EXPECT_TRUE(cancelCodes) << "the codes of a cancelled run (128+N)";
    // The footer of --help names each code once, in order.
    const std::string footer = ExitCodesFooter();
    std::size_t at = 0;
    for (const auto& entry : kExitCodeTexts) {
        const std::string shown = entry.code == EXIT_SIGNAL_BASE ? "128+N " : std::to_string(entry.code) + " ";
        const auto found = footer.find(shown + entry.text, at);
        ASSERT_NE(found, std::string::npos) << shown;
        // at moves to the match and not past it, so each text must appear at or after the one
        // before; the footer therefore keeps the table's order.
        at = found;
    }
}
