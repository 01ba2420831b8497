/*
 * Checks a run's reported radio state against the flash read back after the run. FlashDisagrees
 * picks a rule by the state's name. For partly written or unconfirmed states, it uses
 * WrittenThroughLine to rebuild the bytes that the file's confirmed lines should have put in
 * flash.
 */
#include "radioholds.h"

#include "ruffile.h"
#include "runsummary.h"

#include <cstdio>

namespace testsupport {

// Returns an empty map if the file can't be opened; a later record for the same address overwrites
// an earlier one.
std::map<std::uint32_t, std::uint8_t> WrittenThroughLine(const std::string& path, int lastLine) {
    std::map<std::uint32_t, std::uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return bytes;
    RufReader reader(file);
    RufLine line;
    std::uint32_t segment = 0;
    while (reader.Next(line) && line.number <= lastLine) {
        RufRecord record;
        if (ClassifyRufLine(line.content) != RufKind::IntelHex || !ParseRufRecord(line.content, record).empty()) continue;
        // A two-byte type 2 record sets the segment for the data records after it; for example,
        // segment 0x1000 and offset 0x0010 give address 0x10010.
        if (record.type == 2 && record.count == 2) segment = static_cast<std::uint32_t>((record.bytes[4] << 8) | record.bytes[5]);
        if (record.type != 0) continue;
        const std::uint32_t address = segment * 16 + static_cast<std::uint32_t>((record.bytes[1] << 8) | record.bytes[2]);
        for (int i = 0; i < record.count; ++i) bytes[address + static_cast<std::uint32_t>(i)] = record.bytes[4 + i];
    }
    std::fclose(file);
    return bytes;
}

// Returns an empty string when the flash agrees with the state, otherwise a message saying why it
// does not.
std::string FlashDisagrees(const std::string& state, int confirmedThroughLine, const std::string& path,
                           const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& flash,
                           const std::vector<std::uint8_t>& whole) {
    if (state == RadioStateName(RadioState::Untouched) || state == RadioStateName(RadioState::NotChanged)) {
        return flash == before ? "" : "the run said " + state + ", but the flash changed";
    }
    if (state == RadioStateName(RadioState::WrittenConfirmed)) {
        return flash == whole ? "" : "the run said every frame was confirmed, but the flash is not the file";
    }
    if (state == RadioStateName(RadioState::Erased)) {
        for (std::uint8_t b : flash) {
            if (b != 0xFF) return "the run said erased, but the flash holds data";
        }
        return "";
    }
    if (state == RadioStateName(RadioState::PartlyWritten) || state == RadioStateName(RadioState::WrittenUnconfirmed)) {
        int wrong = 0;
        for (const auto& [address, byte] : WrittenThroughLine(path, confirmedThroughLine)) {
            // An address past the end of the flash counts as a wrong byte.
            if (address >= flash.size() || flash[address] != byte) ++wrong;
        }
        return wrong == 0 ? "" : std::to_string(wrong) + " bytes of the lines confirmed through line " +
                                     std::to_string(confirmedThroughLine) + " are not in the flash";
    }
    return "the run said " + state + ", which this check does not know";
}

}  // namespace testsupport
