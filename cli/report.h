// The JSON record of a run for the service log.
#pragma once

#include "flashstate.h"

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

// Writes the report; false with a reason in error when the file cannot be written.
bool WriteRunReport(const std::string& path, const RunReport& report, const FlashState& state, std::string& error);
