// The station's table at the widths terminals have: every state whole on every row, no line
// that would wrap, and the columns dropped in their order when the width is short.
#include "stationlayout.h"

#include <gtest/gtest.h>

namespace {

const std::vector<StationTableRow> kRows = {
    {"A10K2X3B", "Heron 731", "1.234", 45, 120, 2, "running"},
    {"FT4R8Q2Z", "QS-742", "2.001", 0, 0, 0, "model refused"},
    {"pts_12", "", "", 0, 0, 0, "port not opened"},
};

struct WidthCase {
    int columns;
    std::vector<const char*> headers;   // shown
    std::vector<const char*> dropped;   // not shown
};
class StationTableWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(StationTableWidth, StatesWholeAndNoLineWraps) {
    const WidthCase& c = GetParam();
    const std::vector<std::string> lines = LayoutStationTable(kRows, c.columns);
    ASSERT_EQ(lines.size(), kRows.size() + 1);
    for (const auto& line : lines) EXPECT_LT(static_cast<int>(line.size()), c.columns) << line;
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        const std::string& line = lines[i + 1];
        EXPECT_EQ(line.substr(line.size() - kRows[i].state.size()), kRows[i].state) << line;
        EXPECT_NE(line.find("%"), std::string::npos) << "progress shown: " << line;
        EXPECT_NE(line.find(kRows[i].port.substr(kRows[i].port.size() - 4)), std::string::npos) << line;
    }
    for (const char* h : c.headers) EXPECT_NE(lines[0].find(h), std::string::npos) << h << " in " << lines[0];
    for (const char* h : c.dropped) EXPECT_EQ(lines[0].find(h), std::string::npos) << h << " in " << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, StationTableWidth,
    ::testing::Values(WidthCase{120, {"PORT", "MODEL", "DSP", "PROGRESS", "LINES/S", "RESENDS", "STATE"}, {}},
                      WidthCase{80, {"PORT", "MODEL", "DSP", "PROGRESS", "LINES/S", "RESENDS", "STATE"}, {}},
                      WidthCase{60, {"PORT", "PROGRESS", "STATE", "RESENDS"}, {"DSP", "LINES/S"}},
                      WidthCase{40, {"PORT", "STATE"}, {"DSP", "LINES/S", "MODEL", "RESENDS"}}),
    [](const auto& info) { return std::to_string(info.param.columns) + "Columns"; });

// Model and DSP values are whole where their columns are shown.
TEST(StationTable, ValuesWholeAtEightyColumns) {
    const std::vector<std::string> lines = LayoutStationTable(kRows, 80);
    EXPECT_NE(lines[1].find("A10K2X3B Heron 731  1.234"), std::string::npos) << lines[1];
}

}  // namespace
