// The station's live table laid out for the terminal's width: every column whole where they all
// fit; on a narrower terminal the port, the progress and the state always, the others dropped
// first, the least needed first.
#pragma once

#include <string>
#include <vector>

struct StationTableRow {
    std::string port;    // what tells the radios' adapters apart
    std::string model;   // empty: not identified yet
    std::string dsp;
    int percent = 0;
    long linesPerSecond = 0;
    int resends = 0;
    std::string state;
};

// The header and one line per row, none longer than columns - 1 (a line that wraps would break
// the repaint in place).
std::vector<std::string> LayoutStationTable(const std::vector<StationTableRow>& rows, int columns);
