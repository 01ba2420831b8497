// The exit codes of flash-update-cli: what scripts and stations rely on. Every exit of the
// program, the help's footer and the manual page's table come from here.
#pragma once

#include <string>

enum ExitCode : int {
    EXIT_CONFIRMED = 0,
    EXIT_FAILED = 1,          // update failed, verify mismatch; check: a run would refuse the file
    EXIT_USAGE = 2,           // usage error, a file that cannot be used, a busy directory
    EXIT_COMMUNICATION = 3,   // no answer, a lost link, a port that cannot be opened
    EXIT_OTHER_MODEL = 4,     // the file is for another model
    EXIT_UNCHECKED = 5,       // done with replies ignored: nothing confirmed
    EXIT_STATION_NOT_ALL_CONFIRMED = 6,
    EXIT_STATION_NOT_RECORDED = 7,
    EXIT_SIGNAL_BASE = 128,   // 128+N: cancelled by signal N
};

struct ExitCodeText {
    int code;
    const char* text;   // as the help's footer gives it
};

// Every code the program may end with, in order; the last stands for 128+N.
inline constexpr ExitCodeText kExitCodeTexts[] = {
    {EXIT_CONFIRMED, "confirmed"},
    {EXIT_FAILED, "update failed or verify mismatch (check: a run refuses the file)"},
    {EXIT_USAGE, "usage error, a file that cannot be used (refused before the radio is touched) or busy directory"},
    {EXIT_COMMUNICATION, "communication failure"},
    {EXIT_OTHER_MODEL, "file for another model"},
    {EXIT_UNCHECKED, "done with replies ignored"},
    {EXIT_STATION_NOT_ALL_CONFIRMED, "station: not every radio was confirmed"},
    {EXIT_STATION_NOT_RECORDED, "station: a run's report or log line could not be written"},
    {EXIT_SIGNAL_BASE, "cancelled by signal N"},
};

// The help's footer: every code and what it means.
inline std::string ExitCodesFooter() {
    std::string text = "Exit codes: ";
    for (const auto& entry : kExitCodeTexts) {
        if (entry.code != EXIT_CONFIRMED) text += "; ";
        text += (entry.code == EXIT_SIGNAL_BASE ? std::string("128+N") : std::to_string(entry.code)) + " " + entry.text;
    }
    return text + ". A failed run's summary is also on stderr.";
}
