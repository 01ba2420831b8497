#include "rufcheck.h"

#include "flashstate.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two hex digits at pos, or -1.
int HexByte(const std::string& s, size_t pos) {
    if (pos + 2 > s.size()) return -1;
    int hi = HexDigit(s[pos]), lo = HexDigit(s[pos + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

std::string Hex2(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

// The line without its line-end characters.
std::string Content(const char* piece) {
    std::string s(piece);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

void AddRange(std::vector<RufAddressRange>& ranges, std::uint32_t first, std::uint32_t count) {
    if (count == 0) return;
    ranges.push_back({first, first + count - 1});
}

void MergeRanges(std::vector<RufAddressRange>& ranges) {
    std::sort(ranges.begin(), ranges.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<RufAddressRange> merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().last + 1) {
            merged.back().last = std::max(merged.back().last, r.last);
        } else {
            merged.push_back(r);
        }
    }
    ranges = std::move(merged);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

RufCheckResult CheckRufFile(const std::string& path) {
    RufCheckResult r;
    std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    r.fileModelCode = std::atoi(name.substr(0, 3).c_str());

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        r.openError = std::strerror(errno);
        return r;
    }
    r.opened = true;

    char buffer[LINE_BUFFER_SIZE];
    int line = 1;
    bool continuing = false;   // the previous piece did not end its line
    bool ended = false;        // an S-record of an ending type was met
    std::uint32_t segment = 0;
    while (std::fgets(buffer, sizeof buffer, file.get())) {
        size_t len = std::strlen(buffer);
        bool endsLine = len > 0 && buffer[len - 1] == '\n';
        if (!continuing) ++r.physicalLines;
        if (continuing) ++r.longLines;
        const int at = line;
        continuing = !endsLine;
        if (endsLine) ++line;
        ++r.pieces;
        if (ended) {
            ++r.linesAfterEnd;
            continue;
        }

        const std::string s = Content(buffer);
        const char first = buffer[0];
        if (first == ':') {
            ++r.dataLines;
            int ll = HexByte(s, 1);
            if (ll < 0) {
                r.malformed.push_back({at, "Intel-HEX record: byte count is not hexadecimal"});
                continue;
            }
            if (ll == 0) {
                // Passed over unread by a run; the end record is the usual one.
                if (HexByte(s, 7) == 1) ++r.intelEnd;
                else ++r.intelEmpty;
                continue;
            }
            size_t need = 11 + 2 * static_cast<size_t>(ll);
            if (s.size() < need) {
                r.malformed.push_back({at, "Intel-HEX record: " + std::to_string(s.size()) + " characters, its count " +
                                               Hex2(ll) + " needs " + std::to_string(need)});
                continue;
            }
            int sum = 0;
            bool bad = false;
            for (int i = 0; i < ll + 4 && !bad; ++i) {
                int b = HexByte(s, 1 + 2 * i);
                if (b < 0) bad = true;
                sum += b;
            }
            int cc = HexByte(s, 9 + 2 * ll);
            if (bad || cc < 0) {
                r.malformed.push_back({at, "Intel-HEX record: a field holds a character that is not hexadecimal"});
                continue;
            }
            int computed = (-sum) & 0xFF;
            if (cc != computed) {
                r.checksumErrors.push_back({at, "checksum " + Hex2(cc) + ", computed " + Hex2(computed)});
            }
            int address = HexByte(s, 3) * 256 + HexByte(s, 5);
            int type = HexByte(s, 7);
            if (type == 0) {
                ++r.intelData;
                AddRange(r.ranges, segment * 16 + static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(ll));
            } else if (type == 2) {
                ++r.intelSegment;
                segment = static_cast<std::uint32_t>(HexByte(s, 9) * 256 + (ll >= 2 ? HexByte(s, 11) : 0));
            } else if (type == 1) {
                ++r.intelEnd;
            } else {
                ++r.intelOther;
            }
        } else if (first == 'S') {
            if (buffer[1] == '0' || buffer[1] == '7') {
                ++r.srecS0S7;
                continue;
            }
            ++r.dataLines;
            int type = HexDigit(buffer[1]);
            int ll = HexByte(s, 2);
            if (type < 0 || ll < 0) {
                r.malformed.push_back({at, "S-record: type or byte count is not hexadecimal"});
                continue;
            }
            if (ll == 0) {
                ++r.srecEmpty;
                continue;
            }
            size_t need = 4 + 2 * static_cast<size_t>(ll);
            if (s.size() < need) {
                r.malformed.push_back({at, "S-record: " + std::to_string(s.size()) + " characters, its count " +
                                               Hex2(ll) + " needs " + std::to_string(need)});
                continue;
            }
            int sum = ll;
            bool bad = false;
            std::vector<int> bytes;
            for (int i = 1; i < ll && !bad; ++i) {
                int b = HexByte(s, 2 + 2 * i);
                if (b < 0) bad = true;
                bytes.push_back(b);
                sum += b;
            }
            int cc = HexByte(s, 2 + 2 * ll);
            if (bad || cc < 0) {
                r.malformed.push_back({at, "S-record: a field holds a character that is not hexadecimal"});
                continue;
            }
            int computed = (~sum) & 0xFF;
            if (cc != computed) {
                r.checksumErrors.push_back({at, "checksum " + Hex2(cc) + ", computed " + Hex2(computed)});
            }
            if (type == 1) {
                ++r.srecS1;
            } else {
                ++r.srecSent;
                if (type == 3 && bytes.size() >= 4) {
                    std::uint32_t address = (static_cast<std::uint32_t>(bytes[0]) << 24) |
                                            (static_cast<std::uint32_t>(bytes[1]) << 16) |
                                            (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]);
                    AddRange(r.ranges, address, static_cast<std::uint32_t>(bytes.size() - 4));
                }
                if (type != 3) {
                    ++r.srecEnding;
                    ended = true;
                }
            }
        } else if (first == ';') {
            ++r.comments;
        } else if (first == '#') {
            switch (buffer[1]) {
            case '>': ++r.rawCommands; break;
            case 'E': ++r.eraseDirectives; break;
            case 'G': ++r.goDirectives; break;
            case 'M':
                ++r.modelDirectives;
                r.modelLines.push_back(s.substr(2));
                break;
            case 'V': ++r.versionDirectives; break;
            default:
                ++r.unknownDirectives;
                r.unknown.push_back({at, "unknown directive: a run sends nothing and waits for a reply time-out"});
            }
        } else {
            ++r.unknownLines;
            r.unknown.push_back({at, continuing || !endsLine || s.empty()
                                         ? "unknown line (empty or the rest of a long line): a run waits here"
                                         : "unknown line: a run sends nothing and waits for a reply time-out"});
        }
    }
    MergeRanges(r.ranges);
    return r;
}

int RunRufCheck(const std::string& path, std::FILE* out, std::FILE* err) {
    RufCheckResult r = CheckRufFile(path);
    if (!r.opened) {
        std::fprintf(err, "flash-update-cli: cannot open %s: %s\n", path.c_str(), r.openError.c_str());
        return 2;
    }
    auto modelName = [](int code) -> const char* {
        for (const auto& row : kModelTable)
            if (row.fileCode == code) return row.name;
        return "no known model";
    };
    std::fprintf(out, "File: %s\n", path.c_str());
    std::fprintf(out, "Model code from the file name: %d (%s)\n", r.fileModelCode, modelName(r.fileModelCode));
    for (const auto& m : r.modelLines) {
        int code = std::atoi(m.c_str());
        std::fprintf(out, "Model line #M%s: %s\n", m.c_str(),
                     code == r.fileModelCode ? "agrees with the file name" : "DISAGREES with the file name");
    }
    std::fprintf(out, "Lines: %d (reads of at most 254 characters: %d)\n", r.physicalLines, r.pieces);
    std::fprintf(out, "Intel-HEX records: data %d, segment address %d, end %d, other types %d, empty %d\n", r.intelData,
                 r.intelSegment, r.intelEnd, r.intelOther, r.intelEmpty);
    std::fprintf(out, "S-records: sent %d, S1 %d, S0/S7 %d, empty %d, ending the file %d\n", r.srecSent, r.srecS1,
                 r.srecS0S7, r.srecEmpty, r.srecEnding);
    std::fprintf(out, "Comments %d; directives: #E %d, #G %d, #> %d, #M %d, #V %d, unknown %d; unknown lines %d\n",
                 r.comments, r.eraseDirectives, r.goDirectives, r.rawCommands, r.modelDirectives,
                 r.versionDirectives, r.unknownDirectives, r.unknownLines);
    std::fprintf(out, "Data lines: %d\n", r.dataLines);
    std::fprintf(out, "Address ranges:");
    if (r.ranges.empty()) std::fprintf(out, " none");
    for (const auto& range : r.ranges) std::fprintf(out, " 0x%05X-0x%05X", range.first, range.last);
    std::fprintf(out, "\n");
    std::fprintf(out, "Checksum errors: %zu\n", r.checksumErrors.size());
    for (const auto& p : r.checksumErrors) std::fprintf(out, "  line %d: %s\n", p.line, p.what.c_str());
    std::fprintf(out, "Malformed records (not sent): %zu\n", r.malformed.size());
    for (const auto& p : r.malformed) std::fprintf(out, "  line %d: %s\n", p.line, p.what.c_str());
    for (const auto& p : r.unknown) std::fprintf(out, "  line %d: %s\n", p.line, p.what.c_str());
    if (r.longLines) std::fprintf(out, "Lines longer than 254 characters: %d (a run takes them in pieces)\n", r.longLines);
    if (r.linesAfterEnd)
        std::fprintf(out, "Lines after an S-record that ends the file (never read): %d\n", r.linesAfterEnd);
    std::fprintf(out, "Result: %s\n",
                 r.Sound() ? "a run would send every record as written" : "a run would NOT send every record as written");
    return r.Sound() ? 0 : 1;
}
