/*
 * Formatting and file helpers for the checks: printf-style messages, bytes as spaced hexadecimal
 * pairs, and writing one whole buffer to a file.
 */
#include "fuzzutil.h"

#include <cstdarg>
#include <cstdio>

namespace fuzzcheck {

std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Text longer than 511 characters is cut, and vsnprintf still ends it with a NUL.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string Hex(const std::string& bytes) {
    std::string text;
    char pair[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each byte takes three characters plus the NUL in `pair`; only the first has no leading
        // space, so two bytes 42 and 02 give "42 02".
        std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", static_cast<unsigned char>(bytes[i]));
        text += pair;
    }
    return text;
}

bool WriteFile(const std::string& name, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (!file) return false;
    // With a size of zero no fwrite is made, so `data` may then be null; false when either the
    // write or the close fails.
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

} // namespace fuzzcheck
