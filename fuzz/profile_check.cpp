// The settings-file functions on arbitrary files: one bounded read, then one write (or a removal)
// held against the file before and after it and against every other key the file holds.
#include "checks.h"
#include "fuzzutil.h"
#include "profile.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace fuzzcheck {
namespace {

constexpr DWORD kDefaultReadSize = 40;   // what the settings reader uses for COMPORT
constexpr DWORD kFullReadSize = 1 << 16; // more than any value of a fuzz input
// PairsIn stops after this many pairs, which bounds the reads made before and after the write.
constexpr std::size_t kMaxPairs = 32;
// TakeString cuts every name to this length, and PairsIn drops longer ones, so no collected name
// is longer than one the input can ask for.
constexpr std::size_t kMaxName = 256;
const char kFileName[] = "update.ini";
const char kDefaultSection[] = "INTERFACE";
const char kDefaultKey[] = "COMPORT";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The whole file in 4096-byte chunks; nullopt only when it cannot be opened, while an empty file
// gives an empty string.
std::optional<std::string> FileText() {
    std::FILE* file = std::fopen(kFileName, "rb");
    if (!file) return std::nullopt;
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

// Line feeds are not trimmed, since PairsIn splits lines on them before trimming.
std::string_view Trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Names match when trimmed and equal up to ASCII case, so " Interface" matches "INTERFACE"; every
// other byte must be the same.
bool SameName(std::string_view a, std::string_view b) {
    a = Trim(a);
    b = Trim(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Characters that no settings file treats specially: names and values made of them must be
// written and read back as they are.
bool Plain(const std::string& s, bool mayBeEmpty) {
    // A value may be empty but a name may not; a space at either end is left out because reading
    // trims it.
    if (s.empty()) return mayBeEmpty;
    if (s.front() == ' ' || s.back() == ' ') return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::strchr(" _.-/:", c) != nullptr;
        if (!ok) return false;
    }
    return true;
}

struct Pair {
    std::string section;
    std::string key;
};

// The section and key names a file seems to hold, read loosely.
std::vector<Pair> PairsIn(std::string_view text) {
    // Lines are split on LF; a trimmed line starting with '[' and holding ']' opens a section, any
    // other line with '=' under some section names a key. Keys before the first section are not
    // collected.
    std::vector<Pair> pairs;
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
    std::optional<std::string> section;
    while (!text.empty() && pairs.size() < kMaxPairs) {
        const std::size_t lf = text.find('\n');
        const std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        const std::string_view t = Trim(line);
        if (!t.empty() && t.front() == '[' && t.find(']') != std::string_view::npos) {
            // The section name is what lies between '[' and the first ']', trimmed, so "[ a ]x"
            // opens section "a".
            section = std::string(Trim(t.substr(1, t.find(']') - 1)));
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!section || eq == std::string_view::npos) continue;
        const std::string_view key = Trim(line.substr(0, eq));
        // A name with a NUL in it cannot be asked for.
        const bool nameable =
            key.find('\0') == std::string_view::npos && section->find('\0') == std::string::npos;
        // Empty keys are skipped along with over-long names.
        if (nameable && !key.empty() && key.size() <= kMaxName && section->size() <= kMaxName) {
            pairs.push_back({*section, std::string(key)});
        }
    }
    return pairs;
}

// The value of a key, or nothing when the file does not hold it (the read gave back its default
// for two different defaults).
std::optional<std::string> Value(const char* section, const char* key) {
    // Two reads with different defaults: only when both give back their own default is the key
    // taken as absent, so a key whose value equals one default is still found.
    std::vector<char> a(kFullReadSize), b(kFullReadSize);
    const DWORD n = GetPrivateProfileString(section, key,
                                            "\x01"
                                            "a",
                                            a.data(), kFullReadSize, kFileName);
    GetPrivateProfileString(section, key,
                            "\x01"
                            "b",
                            b.data(), kFullReadSize, kFileName);
    if (std::strcmp(a.data(), "\x01"
                              "a") == 0 &&
        std::strcmp(b.data(), "\x01"
                              "b") == 0)
        return std::nullopt;
    // The length is the count the first read returned, clamped below the buffer size.
    return std::string(a.data(), n < kFullReadSize ? n : kFullReadSize - 1);
}

// Where two texts differ: the middle parts left after their common start and end.
void Middles(const std::string& before, const std::string& after, std::string& oldPart,
             std::string& newPart) {
    // Example: "a=1\nb=2" and "a=1\nb=33" share the start "a=1\nb=" and no end, so the middles are
    // "2" and "33".
    std::size_t start = 0;
    while (start < before.size() && start < after.size() && before[start] == after[start])
        ++start;
    std::size_t end = 0;
    // The common end is bounded by what is left after the common start, so the two never overlap:
    // for "aa" and "aaa" the start is 2, the end 0, and the middles are "" and "a".
    while (end < before.size() - start && end < after.size() - start &&
           before[before.size() - 1 - end] == after[after.size() - 1 - end]) {
        ++end;
    }
    oldPart = before.substr(start, before.size() - start - end);
    newPart = after.substr(start, after.size() - start - end);
}

std::size_t LineEnds(const std::string& s) {
    std::size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

// A read into a buffer of exactly `size` bytes: it must stay inside it, end the text with a NUL
// and give the start of what a large buffer gets.
void CheckBoundedRead(Findings& f, const char* section, const char* key, DWORD size) {
    // The reference: the same read with a buffer larger than any value, with the same default, so
    // an absent key is compared as well.
    std::vector<char> full(kFullReadSize);
    const DWORD fullCount =
        GetPrivateProfileString(section, key, "COM1", full.data(), kFullReadSize, kFileName);
    if (size == 0) {
        // With a length of zero, the one-character canary must stay untouched and the count must
        // be 0.
        char canary = 'x';
        const DWORD n = GetPrivateProfileString(section, key, "COM1", &canary, 0, kFileName);
        if (n != 0 || canary != 'x') f.Fail("a read into no buffer wrote to it");
        return;
    }
    std::vector<char> out(size);
    const DWORD n = GetPrivateProfileString(section, key, "COM1", out.data(), size, kFileName);
    // The full count capped at size - 1, leaving room for the NUL: a size of 5 and a full text
    // "COM12345" of 8 characters expect the 4 characters "COM1".
    const DWORD expected = fullCount < size - 1 ? fullCount : size - 1;
    if (n != expected || out[n] != '\0' || std::memcmp(out.data(), full.data(), n) != 0) {
        f.Fail(Format("a read into %u bytes gave %u characters, expected the first %u of %u", size, n,
                      expected, fullCount));
    }
}

// Takes the bytes up to the next NUL or the end, moves `data` past that NUL, and cuts the result
// to kMaxName; once the input is used up, later fields come back empty.
std::string TakeString(const std::uint8_t*& data, const std::uint8_t* end) {
    const std::uint8_t* nul =
        static_cast<const std::uint8_t*>(std::memchr(data, 0, static_cast<std::size_t>(end - data)));
    const std::uint8_t* stop = nul ? nul : end;
    std::string s(reinterpret_cast<const char*>(data), static_cast<std::size_t>(stop - data));
    data = nul ? nul + 1 : end;
    return s.substr(0, kMaxName);
}

enum class Op { Set, RemoveKey, RemoveSection };

} // namespace

std::string CheckProfileInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return "";
    Findings f;
    // The input is a flags byte, then section, key and value, each ended by a NUL; whatever
    // follows becomes the settings file.
    const std::uint8_t flags = data[0];
    // The low six bits 0 select the default size of 40; any other value v reads into v - 1 bytes,
    // so 1 reads into no buffer and 0x3F into 62 bytes.
    const DWORD readSize = (flags & 0x3F) ? (flags & 0x3F) - 1u : kDefaultReadSize;
    // The top two bits: 01 removes the key, 10 removes the section, and 00 or 11 sets the value.
    const Op op = (flags & 0xC0) == 0x40   ? Op::RemoveKey
                  : (flags & 0xC0) == 0x80 ? Op::RemoveSection
                                           : Op::Set;
    const std::uint8_t* p = data + 1;
    const std::uint8_t* end = data + size;
    std::string section = TakeString(p, end);
    std::string key = TakeString(p, end);
    const std::string value = TakeString(p, end);
    // Empty names take the defaults, so each operation names a section and, except for a section
    // removal, a key.
    if (section.empty()) section = kDefaultSection;
    if (key.empty()) key = kDefaultKey;
    if (!WriteFile(kFileName, p, static_cast<std::size_t>(end - p)))
        return "the settings file cannot be written";
    const std::string before(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));

    CheckBoundedRead(f, section.c_str(), key.c_str(), readSize);

    // Values are recorded before the write so that every other key can be compared after it.
    const std::vector<Pair> pairs = PairsIn(before);
    std::vector<std::optional<std::string>> values;
    for (const Pair& pair : pairs)
        values.push_back(Value(pair.section.c_str(), pair.key.c_str()));

    BOOL ok = FALSE;
    switch (op) {
    case Op::Set:
        ok = WritePrivateProfileString(section.c_str(), key.c_str(), value.c_str(), kFileName);
        break;
    case Op::RemoveKey:
        ok = WritePrivateProfileString(section.c_str(), key.c_str(), nullptr, kFileName);
        break;
    case Op::RemoveSection:
        ok = WritePrivateProfileString(section.c_str(), nullptr, nullptr, kFileName);
        break;
    }
    const std::optional<std::string> after = FileText();
    if (!after) return "the settings file is gone after a write";
    // A failed write must leave the file's bytes as they were, and setting a plain value under
    // plain names must not fail at all.
    if (!ok) {
        if (*after != before) f.Fail("a write that failed changed the file");
        if (op == Op::Set && Plain(section, false) && Plain(key, false) && Plain(value, true)) {
            f.Fail(Format("[%s] %s=%s could not be written", section.c_str(), key.c_str(), value.c_str()));
        }
        return f.First();
    }

    std::string oldPart, newPart;
    Middles(before, *after, oldPart, newPart);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const Pair& pair = pairs[i];
        const bool sameSection = SameName(pair.section, section);
        // Since names match loosely, a pair whose section and key differ from the written ones
        // only in case or blanks counts as the one written and is not compared.
        if (sameSection && (op == Op::RemoveSection || SameName(pair.key, key))) continue;
        if (Value(pair.section.c_str(), pair.key.c_str()) != values[i]) {
            f.Fail(Format("writing [%s] %s changed [%s] %s", section.c_str(), key.c_str(),
                          pair.section.c_str(), pair.key.c_str()));
        }
    }
    switch (op) {
    case Op::Set: {
        const std::optional<std::string> read = Value(section.c_str(), key.c_str());
        if (read != value) {
            f.Fail(Format("[%s] %s written as \"%s\" reads back as \"%s\"", section.c_str(), key.c_str(),
                          value.c_str(), read ? read->c_str() : "(missing)"));
        }
        // The text that the set replaced must hold no line end, so the write touched at most one
        // line.
        if (LineEnds(oldPart) != 0) f.Fail("a write changed more than one line");
        // The same write again changes nothing.
        if (!WritePrivateProfileString(section.c_str(), key.c_str(), value.c_str(), kFileName) ||
            FileText() != after) {
            f.Fail("writing the value it already holds changed the file");
        }
        break;
    }
    case Op::RemoveKey:
        // Removing a key may take away at most one line end and must add nothing.
        if (LineEnds(oldPart) > 1 || !newPart.empty()) f.Fail("removing a key changed more than its line");
        break;
    case Op::RemoveSection:
        // A section removal may take away any number of lines, but may add no text.
        if (!newPart.empty()) f.Fail("removing a section added text");
        break;
    }
    return f.First();
}

} // namespace fuzzcheck
