// The lines a run started by a station writes on stderr for it (--progress-lines), and their
// reading: the one place that knows their format.
//   @identified CODE NAME|DSP     once the radio has said what it is
//   @progress DONE TOTAL RESENDS  now and then, and at the end
//   @end {json}                   the run's own account of its end, last
#pragma once

#include <QJsonObject>

#include <string>

std::string IdentifiedLine(int modelCode, const std::string& modelName, const std::string& dsp);
std::string ProgressCountLine(int done, int total, int resends);
std::string EndLine(const QJsonObject& end);

struct ProgressLine {
    enum Kind { None, Identified, Progress, End };
    Kind kind = None;   // None: not a progress line, or one that cannot be read
    int modelCode = 0;
    std::string modelName;
    std::string dsp;
    int done = 0;
    int total = 0;
    int resends = 0;
    QJsonObject end;
};

// Reads one line, without its line end.
ProgressLine ReadProgressLine(const std::string& line);
