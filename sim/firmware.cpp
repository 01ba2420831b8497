/*
 * Builds a firmware text file in Intel HEX or Motorola S-record form from a recipe, with data
 * bytes drawn from a seeded generator, so the same recipe always yields the same text. While
 * writing records, GenerateFirmware also fills the Firmware's image map with each byte's address
 * and counts data records and counted lines. If a record is chosen for corruption, its checksum is
 * made wrong and its bytes are left out of the image. ExpectedFlash turns that image into the full
 * flash contents, and WriteTextFile saves the text.
 */
#include "firmware.h"

#include "radiocore.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace sim {

namespace {

constexpr const char* kEol = "\r\n";
// A segment base is the address rounded down to a multiple of this, e.g. 0x1A345 gives 0x10000.
constexpr std::uint32_t kSegmentSpan = 0x10000;   // bytes one segment value reaches
// Parameters of the generated erase directive; the radio only checks the frame's checksum.
constexpr std::uint8_t kEraseParams[3] = {0x01, 0x00, 0x10};

class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    // The top eight bits of each 64-bit output; each output mixes a counter advanced by a fixed
    // step, so the byte sequence depends only on the seed.
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Next() >> 56); }

private:
    std::uint64_t Next() {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t m_state;
};

std::string HexDigits(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char buf[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

// ':' LL AAAA TT data CC
std::string IntelRecord(std::uint16_t address, std::uint8_t type, const std::vector<std::uint8_t>& data,
                        bool corrupt = false) {
    // The checksum covers the length, both address bytes, the type and the data; a corrupt record
    // gets the checksum plus one, so the line stays well-formed but fails the check.
    std::vector<std::uint8_t> rec = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
                                     static_cast<std::uint8_t>(address & 0xFF), type};
    rec.insert(rec.end(), data.begin(), data.end());
    std::uint8_t cc = TwosComplementSum(rec.data(), rec.size());
    rec.push_back(corrupt ? static_cast<std::uint8_t>(cc + 1) : cc);
    return ":" + HexDigits(rec) + kEol;
}

// 'S' type LL address data CC, address of addressBytes bytes
std::string SRecord(char type, std::uint32_t address, int addressBytes, const std::vector<std::uint8_t>& data,
                    bool corrupt = false) {
    // The count byte covers the address bytes, the data and the checksum byte, e.g. a 4-byte
    // address with 16 data bytes gives 21; the address goes out most significant byte first.
    std::vector<std::uint8_t> rec = {static_cast<std::uint8_t>(addressBytes + data.size() + 1)};
    for (int i = addressBytes - 1; i >= 0; --i) rec.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    rec.insert(rec.end(), data.begin(), data.end());
    std::uint8_t cc = OnesComplementSum(rec.data(), rec.size());
    rec.push_back(corrupt ? static_cast<std::uint8_t>(cc + 1) : cc);
    return std::string("S") + type + HexDigits(rec) + kEol;
}

}  // namespace

Firmware GenerateFirmware(const FirmwareSpec& recipe) {
    if (recipe.recordLength < 1 || recipe.recordLength > kMaxRecordLength)
        throw std::invalid_argument("record length must be 1 to " + std::to_string(kMaxRecordLength));
    // Written as a subtraction so that baseAddress plus size cannot wrap around 32 bits.
    if (recipe.baseAddress > kFlashBytes || recipe.size > kFlashBytes - recipe.baseAddress)
        throw std::invalid_argument("the data must fit the 1 MiB flash");
    if (recipe.modelCode < 0 || recipe.modelCode > 999) throw std::invalid_argument("model code must be 0 to 999");

    Firmware fw;
    Random random(recipe.seed);
    std::string& t = fw.text;
    char line[160];

    // "#V", three characters the reader does not show, then the version text.
    t += "#VER " + recipe.formatVersion + kEol;
    std::snprintf(line, sizeof line, "#M%03d%s", recipe.modelCode, kEol);
    t += line;
    std::snprintf(line, sizeof line, "; Generated firmware for model %03d: %zu bytes from 0x%05X, seed %u%s",
                  recipe.modelCode, recipe.size, recipe.baseAddress, recipe.seed, kEol);
    t += line;
    if (recipe.eraseDirective) {
        std::vector<std::uint8_t> p(kEraseParams, kEraseParams + 3);
        t += "#E" + HexDigits(p) + kEol;
    }
    if (recipe.srecord) {
        const std::string title = "FLASH UPDATE";
        t += SRecord('0', 0, 2, std::vector<std::uint8_t>(title.begin(), title.end()));
    }

    std::uint32_t address = recipe.baseAddress;
    const std::uint32_t end = recipe.baseAddress + static_cast<std::uint32_t>(recipe.size);
    // -1 matches no segment base, so the first record is always preceded by a segment line.
    long lastSegment = -1;
    while (address < end) {
        const std::uint32_t segmentBase = address / kSegmentSpan * kSegmentSpan;
        if (static_cast<long>(segmentBase) != lastSegment) {
            lastSegment = static_cast<long>(segmentBase);
            std::snprintf(line, sizeof line, "; Segment %04X%s", segmentBase >> 4, kEol);
            t += line;
            if (!recipe.srecord) {
                // The extended segment address record carries the base divided by 16, e.g. 0x10000
                // gives 0x1000; S-records need none because they carry full 4-byte addresses.
                std::uint16_t seg = static_cast<std::uint16_t>(segmentBase >> 4);
                t += IntelRecord(0, 0x02, {static_cast<std::uint8_t>(seg >> 8), static_cast<std::uint8_t>(seg & 0xFF)});
                ++fw.countedLines;
            }
        }
        // A record never crosses into the next segment.
        std::uint32_t n = std::min<std::uint32_t>({recipe.recordLength, end - address, segmentBase + kSegmentSpan - address});
        std::vector<std::uint8_t> data(n);
        for (auto& b : data) b = random.Byte();
        // The 0-based data record index is compared with the recipe's corruptRecord; a negative
        // value matches no record.
        const bool corrupt = static_cast<long>(fw.dataRecords) == recipe.corruptRecord;
        if (recipe.srecord)
            t += SRecord('3', address, 4, data, corrupt);
        else
            t += IntelRecord(static_cast<std::uint16_t>(address - segmentBase), 0x00, data, corrupt);
        // The corrupt record's bytes stay out of the image, so ExpectedFlash keeps those addresses
        // erased.
        if (!corrupt)
            for (std::uint32_t i = 0; i < n; ++i) fw.image[address + i] = data[i];
        ++fw.dataRecords;
        ++fw.countedLines;
        address += n;
    }

    t += std::string("; End of firmware") + kEol;
    if (recipe.srecord) {
        t += SRecord('7', recipe.baseAddress, 4, {});   // not sent and not counted by the host
    } else {
        // Only the Intel end record is counted; the S7 record above is neither sent nor counted.
        t += IntelRecord(0, 0x01, {});   // :00000001FF
        ++fw.countedLines;
    }
    return fw;
}

std::vector<std::uint8_t> ExpectedFlash(const Firmware& firmware) {
    // Every address the image does not name keeps kErasedByte.
    std::vector<std::uint8_t> flash(kFlashBytes, kErasedByte);
    for (const auto& [address, byte] : firmware.image) flash[address] = byte;
    return flash;
}

bool WriteTextFile(const std::string& path, const std::string& text, std::string* error) {
    // Binary mode writes the "\r\n" line ends unchanged; a failure to open, write or close leaves
    // the stream failed, and any of these returns false.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (f) f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (f) f.close();
    if (!f) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace sim
