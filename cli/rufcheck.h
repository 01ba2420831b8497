// `check`: reads an update file without a radio, through the same check every run makes before
// it touches the radio, and reports what a run would meet.
#pragma once

#include "ruffile.h"

#include <cstdio>
#include <string>

// Prints the report; returns the exit code: 0 a run would take the file, 1 a run refuses it,
// 2 it cannot be used at all (missing, not a regular file, too large).
int RunRufCheck(const std::string& path, std::FILE* out, std::FILE* err);

// `check --library DIR`: every update file of the library through the same check, and the table
// of which file each model takes. 0 when a run could take the library, 2 when it is refused (the
// files and why on out).
int RunLibraryCheck(const std::string& dir, std::FILE* out, std::FILE* err);
