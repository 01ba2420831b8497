// Generates update files (.ruf) of random firmware for tests and benchmarks, together with the
// flash contents that a radio holds after taking the file, so that a test can compare the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

// Longest data record the generator writes: keeps every line well inside the reader's
// 254-character line limit in both record forms.
constexpr unsigned kMaxRecordLength = 112;

struct FirmwareSpec {
    std::uint32_t seed = 1;
    std::size_t size = 4096;          // data bytes
    int modelCode = 731;              // for the #M line
    unsigned recordLength = 16;       // data bytes per record
    bool srecord = false;             // S3 records (S0 header, S7 end) instead of Intel-HEX
    std::uint32_t baseAddress = 0;    // flash address of the first data byte
    bool eraseDirective = true;       // an #E line before the data
    std::string formatVersion = "1.00";
    // Index (from 0) of a data record to write with a wrong checksum, or -1. The radio refuses
    // that record, so its bytes are left out of the image.
    long corruptRecord = -1;
};

struct Firmware {
    std::string text;                              // the file, CR LF line ends
    std::map<std::uint32_t, std::uint8_t> image;   // flash address -> byte the file writes
    std::size_t dataRecords = 0;                   // records that carry data
    std::size_t countedLines = 0;                  // record lines the host counts as data lines
};

// Throws std::invalid_argument for a recipe that cannot make a valid file for a 1 MiB flash.
Firmware GenerateFirmware(const FirmwareSpec& recipe);

// The whole 1 MiB flash after an erase and the file's writes.
std::vector<std::uint8_t> ExpectedFlash(const Firmware& firmware);

// Writes text to path; false with the reason when that fails.
bool WriteTextFile(const std::string& path, const std::string& text, std::string* error);

}  // namespace sim
