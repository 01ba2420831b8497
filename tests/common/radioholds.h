// Whether a radio's flash holds what a run said it holds: the check that the end-to-end and
// station tests make against the simulated radio's flash after each run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The bytes that the file's Intel-HEX data records up to a line (1-based) write, by address.
std::map<std::uint32_t, std::uint8_t> WrittenThroughLine(const std::string& path, int lastLine);

// "" when flash agrees with what the run said: state as reports name it ("untouched", "partly
// written", ...), the last line it confirmed, the flash before the run, and the flash the whole
// file gives. Otherwise what disagrees.
std::string FlashDisagrees(const std::string& state, int confirmedThroughLine, const std::string& path,
                           const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& flash,
                           const std::vector<std::uint8_t>& whole);

}  // namespace testsupport
