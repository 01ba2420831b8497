/*
 * Fits the station's table into columns - 1 characters. Widths are measured from the rows,
 * optional columns are dropped in a fixed order, the bar and port are then narrowed, and each row
 * is drawn with a bar filled in proportion to its percent.
 */
#include "stationlayout.h"

#include <algorithm>
#include <cstdio>

namespace {

// The port column is cut from the left, is at most 24 wide, and is never narrowed below 6.
constexpr int kPortMaxWidth = 24;
constexpr int kPortMinWidth = 6;
constexpr int kBarWideWidth = 20;    // inside the brackets, where there is room
constexpr int kBarNarrowWidth = 8;
constexpr int kBarMinWidth = 3;
constexpr int kModelWidth = 10;
constexpr int kDspWidth = 6;
constexpr int kNumberWidth = 7;      // LINES/S and RESENDS
constexpr int kPercentWidth = 5;     // " 100%"

// A text cut to width from the left, where names differ least (".._A1B2C3").
std::string CutLeft(const std::string& text, int width) {
    if (static_cast<int>(text.size()) <= width) return text;
    // At a width of 2 or less there is no room for "..", so only the last characters are kept.
    if (width <= 2) return text.substr(text.size() - static_cast<std::size_t>(width));
    // For example, "ttyUSB_A1B2C3" cut to width 8 gives "..A1B2C3".
    return ".." + text.substr(text.size() - static_cast<std::size_t>(width - 2));
}

std::string Pad(const std::string& text, int width) {
    std::string out = CutLeft(text, width);
    out.resize(static_cast<std::size_t>(width), ' ');
    return out;
}

std::string RightAligned(const std::string& text, int width) {
    // A text wider than width gets no padding and is not cut.
    return std::string(static_cast<std::size_t>(std::max(0, width - static_cast<int>(text.size()))), ' ') + text;
}

}  // namespace

std::vector<std::string> LayoutStationTable(const std::vector<StationTableRow>& rows, int columns) {
    // One column is kept free, and at least one stays usable even on a zero-width terminal.
    const int usable = std::max(1, columns - 1);
    int stateWidth = 5;   // "STATE"
    int portWanted = 4;   // "PORT"
    for (const auto& r : rows) {
        stateWidth = std::max(stateWidth, static_cast<int>(r.state.size()));
        portWanted = std::max(portWanted, static_cast<int>(r.port.size()));
    }
    int portWidth = std::min(portWanted, kPortMaxWidth);
    // The wide bar is used only from 120 columns up.
    int barWidth = columns >= 120 ? kBarWideWidth : kBarNarrowWidth;

    // The columns that may go, the least needed first; each with the separator before it.
    bool showDsp = true, showRate = true, showModel = true, showResends = true;
    // Each optional column adds its width plus one separator, and the bar adds 2 for its brackets.
    // For example, with 80 columns, port 24 and state 10, the sum is 24+1+8+2+5+2+10+11+7+8+8 = 86
    // > 79, so DSP is dropped and the line fits at exactly 79.
    auto width = [&] {
        return portWidth + 1 + barWidth + 2 + kPercentWidth + 2 + stateWidth + (showModel ? kModelWidth + 1 : 0) +
               (showDsp ? kDspWidth + 1 : 0) + (showRate ? kNumberWidth + 1 : 0) + (showResends ? kNumberWidth + 1 : 0);
    };
    for (bool* column : {&showDsp, &showRate, &showModel, &showResends}) {
        if (width() <= usable) break;
        *column = false;
    }
    // Then the bar, then the port, down to their least; the state is never cut.
    while (width() > usable && barWidth > kBarMinWidth) --barWidth;
    while (width() > usable && portWidth > kPortMinWidth) --portWidth;

    auto line = [&](const std::string& port, const std::string& model, const std::string& dsp, const std::string& bar,
                    const std::string& percent, const std::string& rate, const std::string& resends,
                    const std::string& state) {
        std::string out = Pad(port, portWidth);
        if (showModel) out += " " + Pad(model, kModelWidth);
        if (showDsp) out += " " + Pad(dsp, kDspWidth);
        out += " " + Pad(bar, barWidth + 2) + RightAligned(percent, kPercentWidth);
        if (showRate) out += " " + RightAligned(rate, kNumberWidth);
        if (showResends) out += " " + RightAligned(resends, kNumberWidth);
        out += "  " + state;
        // Whatever is still too wide, such as a long state, is cut at the usable width.
        if (static_cast<int>(out.size()) > usable) out.resize(static_cast<std::size_t>(usable));
        return out;
    };

    std::vector<std::string> lines;
    lines.push_back(line("PORT", "MODEL", "DSP", "PROGRESS", "", "LINES/S", "RESENDS", "STATE"));
    for (const auto& r : rows) {
        const int percent = std::clamp(r.percent, 0, 100);
        // Integer division rounds the fill down: 45% of an 8-wide bar is 360/100 = 3 '#' followed
        // by 5 '-'.
        const int filled = percent * barWidth / 100;
        const std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                                std::string(static_cast<std::size_t>(barWidth - filled), '-') + "]";
        // A radio that is not yet identified shows '-' for its model and DSP.
        lines.push_back(line(r.port, r.model.empty() ? "-" : r.model, r.dsp.empty() ? "-" : r.dsp, bar,
                             std::to_string(percent) + "%", std::to_string(r.linesPerSecond),
                             std::to_string(r.resends), r.state));
    }
    return lines;
}
