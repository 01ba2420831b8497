// A firmware library: a directory of update files, one per radio model, from which each run takes
// the file for the model the radio reports. Loaded whole before any radio is touched: every file
// must pass the file check, and each model code may have one file only.
#pragma once

#include "flashstate.h"

#include <cstdint>
#include <string>
#include <vector>

struct LibraryFile {
    std::string path;      // the directory and the name
    std::string name;
    int modelCode = 0;     // from the name, as for any update file
    std::int64_t size = 0;
    std::string sha256;    // lower-case hexadecimal, of the bytes the check read
};

struct LibraryProblem {
    std::string file;      // the file's name; empty for the directory as a whole
    std::string why;       // may hold several lines (a refused file's first problems)
};

class CFirmwareLibrary {
public:
    // Reads every *.ruf (any case) in dir, not its subdirectories. False when the library is
    // refused; Problems() then says which files and why.
    bool Load(const std::string& dir);

    const std::string& Directory() const { return m_dir; }
    // By model code.
    const std::vector<LibraryFile>& Files() const { return m_files; }
    const std::vector<LibraryProblem>& Problems() const { return m_problems; }
    // The file a radio takes, by the model it was identified as (null for a code in no row of the
    // model table) and the code it reported; null when the library holds none for it.
    const LibraryFile* ForRadio(const RadioModel* model, int reportedCode) const;

    // "731_v306.ruf: Line 3: checksum is ..." per problem, every line of a problem indented after
    // the first.
    std::string RefusalText() const;
    // One line per file: model code, model name, file name, SHA-256.
    std::string TableText() const;

private:
    std::string m_dir;
    std::vector<LibraryFile> m_files;
    std::vector<LibraryProblem> m_problems;
};

// The SHA-256 of an open file's bytes from its current position to its end, as lower-case
// hexadecimal; empty with the reason in error when it cannot be read.
std::string Sha256OfStream(std::FILE* file, std::string& error);
