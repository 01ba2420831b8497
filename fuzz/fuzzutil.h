// Helpers of the checks.
//
// A check does not stop at the first broken rule: it records it and carries on, so that the
// same code can abort a fuzz run (fuzzentry.cpp) or fail a test with a readable message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzcheck {

// The first broken rule of one input; later ones usually follow from it.
class Findings {
public:
    void Fail(const std::string& what) {
        if (m_first.empty()) m_first = what;
    }
    bool Ok() const { return m_first.empty(); }
    const std::string& First() const { return m_first; }

private:
    std::string m_first;
};

// printf into a std::string, for the messages of broken rules.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The bytes as "42 02 0D", for messages.
std::string Hex(const std::string& bytes);

// Writes bytes to a file in the current directory; false when it cannot.
bool WriteFile(const std::string& name, const std::uint8_t* data, std::size_t size);

} // namespace fuzzcheck
