/*
 * Draws the station's output: plain timestamped event lines when there is no live table, and on a
 * terminal a table repainted in place beneath any lines written above it. Say, Event and
 * PrintSummary all erase or repaint through m_paintedLines, which holds how many lines the last
 * paint left on screen, so that the next erase moves the cursor back exactly that far.
 * PrintSummary erases the table for good, lists the runs grouped by port, tallies their outcomes,
 * and ends with the exit code that ExitCode derives from each run's confirmed and recorded flags.
 */
#include "stationparts.h"

#include "exitcodes.h"
#include "stationlayout.h"

#include <algorithm>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace station {

// Seconds with one decimal, without the locale's decimal mark.
std::string Seconds(Clock::duration d) {
    // Whole tenths, truncated rather than rounded: 12 345 ms gives 123 tenths, printed as "12.3
    // s".
    long long tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

namespace {

// The local wall-clock time as HH:MM:SS; localtime_r fills a caller-owned struct instead of a
// shared one.
std::string ClockNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// Keeps the end of the text, where names tend to differ, and marks the cut with "..": "abcdefgh"
// cut to 6 becomes "..efgh".
std::string Cut(const std::string& text, std::size_t width) {
    if (text.size() <= width) return text;
    return ".." + text.substr(text.size() - (width - 2));
}

// The terminal's size; 80 by 24 when it does not say.
void TerminalSize(int& columns, int& rows) {
    struct winsize size {};
    columns = TERMINAL_DEFAULT_COLUMNS;
    rows = TERMINAL_DEFAULT_ROWS;
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        if (size.ws_col > 0) columns = size.ws_col;
        if (size.ws_row > 0) rows = size.ws_row;
    }
}

}  // namespace

// The table is erased first and repainted after, so the line stays above it and the table stays
// whole below it.
void Station::Say(const std::string& text) {
    EraseTable();
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
    if (m_table) PaintTable();
}

// The text is used only without a table; on a terminal the event shows only through the repainted
// row.
void Station::Event(const RadioRun& run, const std::string& text) {
    // On a terminal the table shows it all; elsewhere one plain line per event.
    if (m_table) {
        PaintTable();
        return;
    }
    std::fprintf(stdout, "%s %s: %s\n", ClockNow().c_str(), run.label.c_str(), text.c_str());
    std::fflush(stdout);
}

void Station::EraseTable() {
    if (!m_table || m_paintedLines == 0) return;
    // A carriage return, a cursor-up by the painted count, and a clear to the end of the screen.
    std::fprintf(stdout, "\r\x1b[%dA\x1b[J", m_paintedLines);
    m_paintedLines = 0;
}

void Station::PaintTable() {
    if (!m_table) return;
    int columns = 0, rows = 0;
    TerminalSize(columns, rows);
    // A line that wraps, or a table taller than the screen, would break the repaint in place.
    std::vector<StationTableRow> tableRows;
    const int footer = m_options.watch && !m_stopping ? 1 : 0;
    // With 24 rows and the watch footer showing, 21 runs fit.
    const int room = std::max(1, rows - 2 - footer); // header, and the line the cursor rests on
    const int shown = std::min(static_cast<int>(m_runs.size()), room);
    // Worked case: 30 runs and room for 21 give 21 rows shown and 9 hidden.
    const int hidden = static_cast<int>(m_runs.size()) - shown;
    for (int i = 0; i < shown; ++i) {
        // In the order they started while they fit; else the runs in progress first, then the
        // latest that ended.
        const RadioRun* run = hidden == 0 ? m_runs[static_cast<std::size_t>(i)].get() : nullptr;
        int seen = 0;
        // The first pass takes the running runs, the second the ended ones, each newest first; the
        // i-th run met across both passes becomes row i.
        for (int pass = 0; pass < 2 && !run; ++pass) {
            for (auto it = m_runs.rbegin(); it != m_runs.rend(); ++it) {
                if ((*it)->running != (pass == 0)) continue;
                if (seen++ == i) {
                    run = it->get();
                    break;
                }
            }
        }
        if (!run) break;
        // Capped at 100. For example, 450 of 1200 lines gives 37.
        int percent = run->totalLines > 0 ? std::min(100, run->linesDone * 100 / run->totalLines) : 0;
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           (run->running ? Clock::now() : run->ended) - run->started)
                           .count();
        // Lines per second: 450 lines in 9000 ms gives 50.
        long rate = elapsed > 0 ? static_cast<long>(run->linesDone * 1000LL / elapsed) : 0;
        std::string state = run->running ? (run->model.empty() ? "identifying" : "running") : run->outcome;
        // Adapters are told apart by their serial numbers; by-id names differ only near the end.
        tableRows.push_back({run->adapterSerial.empty() ? run->label : run->adapterSerial, run->model, run->dsp, percent,
                             rate, run->resends, state});
    }
    std::vector<std::string> lines = LayoutStationTable(tableRows, columns);
    // The last row gives way to this notice, so it counts one more than hidden: 9 hidden reads as
    // 10 more radios.
    if (hidden > 0)
        lines.back() = "(" + std::to_string(hidden + 1) + " more radios: see the summary at the end)";
    if (footer) {
        lines.push_back("Watching " + m_options.watchDir +
                        (m_options.match.empty() ? "" : " for " + m_options.match) + "; Ctrl+C to stop.");
    }
    std::string out;
    // Erasing inside the same write as the new lines keeps the table from flickering between the
    // two.
    if (m_paintedLines) out += "\r\x1b[" + std::to_string(m_paintedLines) + "A\x1b[J";
    for (auto& text : lines) {
        // A line as wide as the terminal would wrap and add a screen line that m_paintedLines does
        // not count, so the next repaint would move up too few lines.
        if (static_cast<int>(text.size()) >= columns) text.resize(static_cast<std::size_t>(columns - 1));
        out += text + "\n";
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    // The count the next erase or repaint moves up by; footer and notice lines are included.
    m_paintedLines = static_cast<int>(lines.size());
}

int Station::ExitCode() const {
    // A radio without its record is the bench's worst news: the proof of its run is missing.
    if (std::any_of(m_runs.begin(), m_runs.end(), [](const auto& r) { return !r->recorded; })) {
        return EXIT_STATION_NOT_RECORDED;
    }
    if (!std::all_of(m_runs.begin(), m_runs.end(), [](const auto& r) { return r->Confirmed(); })) {
        return EXIT_STATION_NOT_ALL_CONFIRMED;
    }
    return EXIT_CONFIRMED;
}

// Also erases the table one last time; nothing repaints it afterwards from here.
void Station::PrintSummary() {
    EraseTable();
    // A port's runs together and in order: a failure followed by a success reads as a retry.
    std::vector<const RadioRun*> rows;
    std::vector<std::string> ports;
    for (const auto& run : m_runs) {
        // The ports are listed in the order their first run appears, and each port's runs then
        // follow in start order.
        if (std::find(ports.begin(), ports.end(), run->port) == ports.end()) ports.push_back(run->port);
    }
    for (const auto& port : ports) {
        for (const auto& run : m_runs) {
            if (run->port == port) rows.push_back(run.get());
        }
    }
    const std::string runs = std::to_string(m_runs.size()) + " run(s) on " + std::to_string(ports.size()) + " port(s)";
    std::string out = "\nSummary (" + m_dir + "): " + runs + ".\n";
    char line[512];
    // A library's runs each took a file of their own: the row names it.
    const bool library = !m_options.libraryDir.empty();
    // Without a library, the FILE column is given an empty string through a bare %s, so the column
    // and its spacing vanish.
    const char* format = library ? "%-*s %-10s %-20s %-24s %-5s %-23s %-9s %s\n" : "%-*s %-10s %s%-24s %-5s %-23s %-9s %s\n";
    std::snprintf(line, sizeof line, format, TABLE_PORT_WIDTH, "PORT", "MODEL", library ? "FILE" : "", "OUTCOME",
                  "EXIT", "RADIO", "DURATION", "WHY");
    out += line;
    std::vector<std::pair<std::string, int>> counts;
    int confirmed = 0;
    std::string unrecorded;
    for (const RadioRun* run : rows) {
        const std::string exitText = run->killedBy ? "-" : std::to_string(run->exitCode);
        std::snprintf(line, sizeof line, format, TABLE_PORT_WIDTH, Cut(run->label, TABLE_PORT_WIDTH).c_str(),
                      run->model.empty() ? "-" : run->model.c_str(),
                      !library                  ? ""
                      : run->libraryFile.empty() ? "-"
                                                 : run->libraryFile.c_str(),
                      run->outcome.c_str(), exitText.c_str(),
                      run->radio.empty() ? "-" : run->radio.c_str(), Seconds(run->ended - run->started).c_str(),
                      run->cause.c_str());
        std::string row = line;
        while (row.size() > 1 && row[row.size() - 2] == ' ') row.erase(row.size() - 2, 1);
        out += row;
        // The outcomes are counted in the order they are first met, so the tally follows the order
        // of the rows.
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == run->outcome; });
        if (it == counts.end()) {
            counts.push_back({run->outcome, 1});
        } else {
            ++it->second;
        }
        if (run->Confirmed()) ++confirmed;
        if (!run->recorded) {
            unrecorded += (unrecorded.empty() ? "" : ", ") + run->label + (run->Confirmed() ? " (confirmed)" : "");
        }
    }
    std::string tally;
    for (const auto& [outcome, count] : counts) {
        tally += (tally.empty() ? "" : ", ") + std::to_string(count) + " " + outcome;
    }
    out += runs + (tally.empty() ? "" : ": " + tally) + ".\n";
    // This also holds with no runs at all, because zero confirmed equals zero runs; that case is
    // told apart first.
    if (confirmed == static_cast<int>(m_runs.size())) {
        out += m_runs.empty()         ? "No radio was run.\n"
               : unrecorded.empty() ? "Every radio's run was confirmed.\n"
                                    : "Every radio's run was confirmed, but not every run was recorded.\n";
    } else {
        out += std::to_string(static_cast<int>(m_runs.size()) - confirmed) + " of " + std::to_string(m_runs.size()) +
               " run(s) not confirmed: see their reports.\n";
    }
    if (!unrecorded.empty()) {
        out += "NOT RECORDED: the report or the service log line of these runs could not be written: " + unrecorded +
               ". Their runs have no record.\n";
    }
    const int code = ExitCode();
    // The exit code is printed only when it is not 0.
    if (code != 0) out += "Exit " + std::to_string(code) + ".\n";
    out += "Service log: " + m_logPath + "\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace station
