// bench-transcript: the cost of the main window's transcript as it grows.
//
// Appends N comment lines to the shown transcript exactly as the file reader does for a comment
// (a space, then the line's text with its CR LF), then lets the window paint once. Runs the
// sizes in turn, several times, each time from an empty transcript, and prints the median time
// of each size in milliseconds and the median over the runs of the ratio of the last size's time
// to the first's.
#include "flashframe.h"
#include "serialwnd.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kDefaultRuns = 7;
constexpr int kMaxRuns = 50;
constexpr int kMaxLines = 1000000;

// Opens up the start of a run's transcript, which the run commands normally do.
class BenchFrame : public CFlashFrame {
public:
    using CFlashFrame::CFlashFrame;
    void StartTranscript() { ResetTranscriptView(); }
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

double AppendLines(BenchFrame& frame, int lines) {
    frame.StartTranscript();
    QCoreApplication::processEvents();
    char text[128];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) {
        std::snprintf(text, sizeof text, "Comment line %06d of the update file, as long as a usual one\r\n", i);
        frame.AppendLog(" ");
        frame.AppendLog(text);
    }
    QCoreApplication::processEvents();   // the paint that shows the result
    const auto end = std::chrono::steady_clock::now();
    if (frame.LogText().size() < static_cast<std::size_t>(lines)) std::fprintf(stderr, "bench-transcript: lines lost\n");
    return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    int runs = kDefaultRuns;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else {
            int n = std::atoi(a.c_str());
            if (n <= 0 || n > kMaxLines) {
                std::fprintf(stderr, "usage: bench-transcript [--runs N] LINES...\n");
                return 2;
            }
            sizes.push_back(n);
        }
    }
    if (sizes.empty()) sizes = {10000, 20000};
    if (runs < 1 || runs > kMaxRuns) {
        std::fprintf(stderr, "bench-transcript: --runs must be 1 to %d\n", kMaxRuns);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    CSerialWndEx port;
    BenchFrame frame(port);
    if (!frame.Create()) {
        std::fprintf(stderr, "bench-transcript: cannot create the main window\n");
        return 1;
    }
    frame.show();
    QCoreApplication::processEvents();

    // One untimed pass of the largest size first: the fonts and glyph caches are set up by the
    // first lines ever shown, and the process's heap grows to its full size once, rather than
    // against whichever size happens to need new pages.
    AppendLines(frame, *std::max_element(sizes.begin(), sizes.end()));
    std::vector<std::vector<double>> times(sizes.size());
    for (int r = 0; r < runs; ++r) {
        for (std::size_t s = 0; s < sizes.size(); ++s) times[s].push_back(AppendLines(frame, sizes[s]));
    }
    for (std::size_t s = 0; s < sizes.size(); ++s) std::printf("lines_%d_ms %.1f\n", sizes[s], Median(times[s]));
    // Each run's two sizes follow each other closely, so their ratio is less disturbed by other
    // work on the machine than a ratio of medians taken over the whole bench.
    std::vector<double> ratios;
    for (int r = 0; r < runs; ++r) ratios.push_back(times.back()[r] / times.front()[r]);
    std::printf("ratio %.3f\n", Median(ratios));
    return 0;
}
