// `check`: reads an update file without a radio and reports what a run would meet.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct RufProblem {
    int line;              // 1-based line number in the file
    std::string what;
};

struct RufAddressRange {
    std::uint32_t first;
    std::uint32_t last;
};

struct RufCheckResult {
    bool opened = false;
    std::string openError;
    int fileModelCode = 0;           // from the first three characters of the file name
    std::vector<std::string> modelLines;   // texts of the #M lines
    int physicalLines = 0;
    int pieces = 0;                  // reads of at most 254 characters, as a run takes them
    int longLines = 0;               // lines a run takes in more than one piece
    int intelData = 0, intelSegment = 0, intelEnd = 0, intelOther = 0, intelEmpty = 0;
    int srecSent = 0, srecS1 = 0, srecS0S7 = 0, srecEmpty = 0, srecEnding = 0;
    int comments = 0, rawCommands = 0, eraseDirectives = 0, goDirectives = 0, modelDirectives = 0,
        versionDirectives = 0;
    int unknownLines = 0, unknownDirectives = 0;
    int dataLines = 0;               // as the run counts them for its progress
    int linesAfterEnd = 0;           // lines never read because an S-record ended the file
    std::vector<RufProblem> checksumErrors;
    std::vector<RufProblem> malformed;
    std::vector<RufProblem> unknown;
    std::vector<RufAddressRange> ranges;

    // A run would send every record as written.
    bool Sound() const { return opened && checksumErrors.empty() && malformed.empty() && linesAfterEnd == 0 && longLines == 0; }
};

RufCheckResult CheckRufFile(const std::string& path);

// Prints the report; returns the exit code (0 sound, 1 not, 2 file cannot be opened).
int RunRufCheck(const std::string& path, std::FILE* out, std::FILE* err);
