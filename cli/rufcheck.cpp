/*
 * Prints the report of the check command for one update file or for a whole library. RunRufCheck
 * takes every count from CheckRufFile and prints them in a fixed order, ending with the verdict
 * that a run would reach. RunLibraryCheck loads the library and prints either its table or its
 * refusal. Paths and #M text go through VisibleText before they are printed. The exit code is
 * EXIT_USAGE when the file cannot be opened or the library is refused. Otherwise it is
 * EXIT_CONFIRMED or EXIT_FAILED, set by the same Sound() test as the verdict line.
 */
#include "rufcheck.h"

#include "exitcodes.h"
#include "firmwarelibrary.h"
#include "flashstate.h"

#include <cstdlib>

namespace {

// Matches on fileCode, the code taken from a file's name, not on the code a radio reports. A code
// with no row prints the placeholder text instead of failing.
const char* ModelName(int code) {
    for (const auto& row : kModelTable) {
        if (row.fileCode == code) return row.name;
    }
    return "no known model";
}

// The list may hold fewer problems than count, and the rest are summed on one line: count 12 with
// 10 listed ends with "... and 2 more". A problem whose line is 0 or less is printed without a
// line number.
void PrintProblems(std::FILE* out, const char* title, const std::vector<RufProblem>& list, std::size_t count) {
    std::fprintf(out, "%s: %zu\n", title, count);
    for (const RufProblem& p : list) {
        if (p.line > 0) {
            std::fprintf(out, "  line %d: %s\n", p.line, p.what.c_str());
        } else {
            std::fprintf(out, "  %s\n", p.what.c_str());
        }
    }
    if (count > list.size()) std::fprintf(out, "  ... and %zu more\n", count - list.size());
}

}  // namespace

int RunRufCheck(const std::string& path, std::FILE* out, std::FILE* err) {
    const RufCheckResult r = CheckRufFile(path);
    const std::string shownPath = VisibleText(path);
    if (!r.opened) {
        std::fprintf(err, "flash-update-cli: the file cannot be used: %s: %s\n", shownPath.c_str(), r.openError.c_str());
        return EXIT_USAGE;
    }
    std::fprintf(out, "File: %s\n", shownPath.c_str());
    std::fprintf(out, "Model code from the file name: %d (%s)\n", r.fileModelCode, ModelName(r.fileModelCode));
    for (const auto& m : r.modelLines) {
        // atoi reads only the leading digits of the #M text: "12abc" gives 12, and text with no
        // digits gives 0.
        const int code = std::atoi(m.c_str());
        std::fprintf(out, "Model line #M%s: %s\n", VisibleText(m).c_str(),
                     code == r.fileModelCode ? "agrees with the file name" : "DISAGREES with the file name");
    }
    std::fprintf(out, "Lines: %d (blank %d; longer than 254 characters %d)\n", r.physicalLines, r.blankLines,
                 r.longLines);
    std::fprintf(out,
                 "Intel-HEX records: data %d, segment address %d, linear address %d (sent as segments), end %d, "
                 "other types %d, empty %d\n",
                 r.intelData, r.intelSegment, r.intelLinear, r.intelEnd, r.intelOther, r.intelEmpty);
    std::fprintf(out, "S-records: sent %d, S1 %d, S0/S7 %d, ending the file %d\n", r.srecSent, r.srecS1, r.srecS0S7,
                 r.srecEnding);
    std::fprintf(out, "Comments %d; directives: #E %d, #G %d, #> %d, #M %d, #V %d, unknown %d; unknown lines %d\n",
                 r.comments, r.eraseDirectives, r.goDirectives, r.rawCommands, r.modelDirectives,
                 r.versionDirectives, r.unknownDirectives, r.unknownLines);
    std::fprintf(out, "Data lines: %d (records carrying data: %d)\n", r.dataLines, r.dataRecords);
    std::fprintf(out, "Address ranges:");
    if (r.ranges.empty()) std::fprintf(out, " none");
    // Each range prints in hex, at least five digits wide, so 0 to 0xFFFF shows as
    // 0x00000-0x0FFFF.
    for (const auto& range : r.ranges) std::fprintf(out, " 0x%05X-0x%05X", range.first, range.last);
    std::fprintf(out, "\n");
    PrintProblems(out, "Problems (a run refuses the file)", r.errors, r.errorCount);
    PrintProblems(out, "Warnings (sent or passed over as written)", r.warnings, r.warningCount);
    std::fprintf(out, "Result: %s\n",
                 r.Sound() ? "a run would send every record as written"
                           : "a run REFUSES this file: nothing would be sent to the radio");
    // The same Sound() test sets both the verdict above and this exit code, so the two always
    // agree.
    return r.Sound() ? EXIT_CONFIRMED : EXIT_FAILED;
}

int RunLibraryCheck(const std::string& dir, std::FILE* out, std::FILE* err) {
    CFirmwareLibrary library;
    // The refusal and its reasons go to out, and err gets only a one-line note, so a script
    // reading stderr learns that the library was refused but not why.
    if (!library.Load(dir)) {
        std::fprintf(out, "Library %s: refused; a run would touch no radio:\n%s\n", VisibleText(dir).c_str(),
                     library.RefusalText().c_str());
        std::fprintf(err, "flash-update-cli: the library %s cannot be used\n", VisibleText(dir).c_str());
        return EXIT_USAGE;
    }
    // The column header is printed here and TableText supplies the rows beneath it.
    std::fprintf(out, "Library %s: %zu file(s), every one passes the file check.\nMODEL               FILE\n%s",
                 VisibleText(dir).c_str(), library.Files().size(), library.TableText().c_str());
    return EXIT_CONFIRMED;
}
