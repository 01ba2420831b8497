// The JSON record of a run for the service log.
#pragma once

#include "flashstate.h"

#include <QJsonObject>

#include <chrono>
#include <string>

struct RunReport {
    std::string toolVersion;
    std::string portName;
    std::string device;
    std::int32_t mode = MODE_UPDATE;
    std::string filePath;
    std::chrono::system_clock::time_point start{};
    std::chrono::system_clock::time_point end{};
    RunOutcome outcome = RunOutcome::Cancelled;
    std::string signalName;   // the signal that cancelled the run, if one did
};

// Checks, before the radio is touched, that a report can be written at path: its directory
// exists and is writable, it is not a directory, and it is not the update file itself. False
// with the reason otherwise.
bool CheckReportPath(const std::string& path, const std::string& updateFile, std::string& error);

// The report as JSON: the run's port, file, radio (and what its flash now holds), counts, outcome
// and summary.
QJsonObject RunReportJson(const RunReport& report, const FlashState& state);

// Writes the report; false with a reason in error when the file cannot be written.
bool WriteRunReport(const std::string& path, const QJsonObject& report, std::string& error);

// Appends one line of JSON to a service log: one write of the whole line, under an exclusive
// lock, flushed to the disk before it returns; so that runs sharing a log never mix their lines
// and a line written survives whatever happens next. False with a reason when the line did not
// reach the file whole.
bool AppendServiceLogLine(const std::string& path, const QJsonObject& entry, std::string& error);

// Checks, before the radio is touched, that a service log can be appended to at path, and that it
// is not the update file itself.
bool CheckServiceLogPath(const std::string& path, const std::string& updateFile, std::string& error);
