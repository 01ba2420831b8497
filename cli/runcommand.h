// `flash-update-cli update`, `verify` and `test`: one run on one port, its exit code, its report
// and its service log line.
#pragma once

#include <cstdint>
#include <string>

struct RecordOptions {
    std::string reportPath;   // --report
    std::string logPath;      // --log: a service log to append the run's line to
    std::string logFields;    // fields a station adds to that line, as a JSON object
};

// Runs the file in mode (MODE_UPDATE, MODE_VERIFY, MODE_TEST) on the port (empty: COMPORT of
// update.ini); progressLines: the '@' lines a station reads, on stderr; verifyAfter: an update
// that is done is followed by a verify run of the same file, and the pair is done only when both
// are. With a library directory in place of the file, the library is checked first, the radio
// asked what it is, and the library's file for its model run. Returns the exit code.
int RunFlash(std::int32_t mode, const std::string& file, const std::string& portOption, bool ignoreReplies,
             bool progressLines, const RecordOptions& record, bool verifyAfter = false,
             const std::string& library = {});
