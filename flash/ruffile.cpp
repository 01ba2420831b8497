#include "ruffile.h"

#include "errortext.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two hex digits at pos, or -1.
int HexByte(std::string_view s, std::size_t pos) {
    if (pos + 2 > s.size()) return -1;
    const int high = HexDigit(s[pos]);
    const int low = HexDigit(s[pos + 1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

std::string Hex2(int value) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

std::string Hex4(unsigned value) { return Hex2(static_cast<int>(value >> 8)) + Hex2(static_cast<int>(value)); }

bool IsBlank(int c) { return c == ' ' || c == '\t'; }

// Text of the file shown in a problem: control characters visible, long texts cut.
std::string Shown(std::string_view text) {
    constexpr std::size_t kShownChars = 60;
    std::string shown = VisibleText(text.substr(0, kShownChars));
    if (text.size() > kShownChars) shown += "...";
    return shown;
}

// A record that does not start its line (after an indent a run would not pass over, a second
// byte-order mark, lower-case s): its data would be passed over.
bool HoldsRecord(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::size_t digits = 0;
        std::size_t from = 0;
        if (s[i] == ':') {
            from = i + 1;
        } else if ((s[i] == 'S' || s[i] == 's') && i + 1 < s.size() && s[i + 1] >= '1' && s[i + 1] <= '9') {
            from = i + 2;
        } else {
            continue;
        }
        while (from + digits < s.size() && HexDigit(s[from + digits]) >= 0) ++digits;
        if (digits >= 8) return true;
    }
    return false;
}

void AddRange(std::vector<RufAddressRange>& ranges, std::uint32_t first, std::size_t count) {
    if (count == 0) return;
    const std::uint32_t last = first + static_cast<std::uint32_t>(count - 1);
    // Records usually follow each other: extend the last range rather than keep one per record.
    if (!ranges.empty() && first >= ranges.back().first && first <= ranges.back().last + 1) {
        ranges.back().last = std::max(ranges.back().last, last);
        return;
    }
    ranges.push_back({first, last});
}

void MergeRanges(std::vector<RufAddressRange>& ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<RufAddressRange> merged;
    for (const auto& range : ranges) {
        if (!merged.empty() && range.first <= merged.back().last + 1) {
            merged.back().last = std::max(merged.back().last, range.last);
        } else {
            merged.push_back(range);
        }
    }
    ranges = std::move(merged);
}

void Add(std::vector<RufProblem>& list, std::size_t& count, int line, std::string what) {
    ++count;
    if (list.size() < MAX_KEPT_FILE_PROBLEMS) list.push_back({line, std::move(what)});
}

const char* FileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

// ---------------------------------------------------------------- lines

std::string RufLine::Text() const {
    std::string text = content + end;
    if (text.size() > MAX_SENT_LINE_CHARS) text.resize(MAX_SENT_LINE_CHARS);
    return text;
}

int RufReader::Get() {
    if (m_pushedBack >= 0) {
        const int c = m_pushedBack;
        m_pushedBack = -1;
        return c;
    }
    const int c = std::getc(m_file);
    if (c == EOF) {
        if (std::ferror(m_file)) m_readError = true;
        return EOF;
    }
    ++m_bytes;
    m_digest = (m_digest ^ static_cast<unsigned>(c)) * 1099511628211ull;
    return c;
}

bool RufReader::Next(RufLine& line) {
    line.content.clear();
    line.end.clear();
    line.length = 0;
    if (m_readError || !m_file) return false;

    int c = Get();
    if (m_bytes == 1 && m_pushedBack < 0 && c == 0xEF) {
        // A byte-order mark that an editor put before the first line is not part of it.
        const int second = Get();
        const int third = second == 0xBB ? Get() : EOF;
        if (second == 0xBB && third == 0xBF) {
            c = Get();
        } else {
            // Not a mark: the bytes are the line's own.
            line.content += static_cast<char>(c);
            line.length = 1;
            if (second != EOF) {
                if (second == 0xBB) {
                    line.content += static_cast<char>(second);
                    ++line.length;
                    c = third;
                } else {
                    c = second;
                }
            } else {
                c = EOF;
            }
        }
    }
    if (c == EOF && line.length == 0) return false;

    std::size_t contentLength = line.length;
    std::size_t trailingBlanks = 0;
    bool leading = line.length == 0;
    for (; c != EOF; c = Get()) {
        if (c == '\n') {
            line.end = "\n";
            break;
        }
        if (c == '\r') {
            const int next = Get();
            if (next == '\n') {
                line.end = "\r\n";
            } else {
                line.end = "\r";
                if (next != EOF) m_pushedBack = next;
            }
            break;
        }
        if (leading && IsBlank(c)) continue;
        leading = false;
        trailingBlanks = IsBlank(c) ? trailingBlanks + 1 : 0;
        ++contentLength;
        if (line.content.size() < RufLine::kKeptChars) line.content += static_cast<char>(c);
    }
    // Blanks after a raw command are sent as written; after anything else they mean nothing.
    if (ClassifyRufLine(line.content) != RufKind::RawCommand) {
        contentLength -= trailingBlanks;
        if (line.content.size() > contentLength) line.content.resize(contentLength);
    }
    line.length = contentLength + line.end.size();
    line.number = ++m_lines;
    return true;
}

RufKind ClassifyRufLine(std::string_view s) {
    if (s.empty()) return RufKind::Blank;
    switch (s[0]) {
    case ':': return RufKind::IntelHex;
    case 'S': return s.size() > 1 && (s[1] == '0' || s[1] == '7') ? RufKind::SPassedOver : RufKind::SRecord;
    case ';': return RufKind::Comment;
    case '#':
        switch (s.size() > 1 ? s[1] : '\0') {
        case '>': return RufKind::RawCommand;
        case 'E': return RufKind::Erase;
        case 'G': return RufKind::Go;
        case 'M': return RufKind::ModelLine;
        case 'V': return RufKind::VersionLine;
        default: return RufKind::UnknownDirective;
        }
    default: return RufKind::Unknown;
    }
}

bool IsRufDataLine(RufKind kind) { return kind == RufKind::IntelHex || kind == RufKind::SRecord; }

// ---------------------------------------------------------------- records

std::string ParseRufRecord(std::string_view s, RufRecord& record) {
    record = RufRecord{};
    const bool intel = !s.empty() && s[0] == ':';
    if (!intel && (s.empty() || s[0] != 'S')) return "not a record";
    const char* form = intel ? "Intel-HEX record" : "S-record";
    if (!intel) {
        record.type = s.size() > 1 ? HexDigit(s[1]) : -1;
        if (record.type < 0) return std::string(form) + ": the type is not a hexadecimal digit";
    }
    const int count = HexByte(s, intel ? 1 : 2);
    if (count < 0) return std::string(form) + ": the byte count is not hexadecimal";
    record.count = count;
    if (!intel && count == 0) return "";   // nothing beyond its count
    // ':' LL AAAA TT data CC, or 'S' type LL address-and-data CC.
    const std::size_t needed = intel ? 11 + 2 * static_cast<std::size_t>(count) : 4 + 2 * static_cast<std::size_t>(count);
    if (s.size() < needed) {
        return std::string(form) + ": " + std::to_string(s.size()) + " characters, its count " + Hex2(count) +
               " needs " + std::to_string(needed);
    }
    if (s.size() > needed) {
        return std::string(form) + ": " + std::to_string(s.size() - needed) + " characters after its checksum";
    }
    const std::size_t first = intel ? 1 : 2;
    record.byteCount = intel ? count + 4 : count;
    unsigned sum = 0;
    for (int i = 0; i < record.byteCount; ++i) {
        const int byte = HexByte(s, first + 2 * static_cast<std::size_t>(i));
        if (byte < 0) return std::string(form) + ": a field holds a character that is not hexadecimal";
        record.bytes[i] = static_cast<std::uint8_t>(byte);
        sum += static_cast<unsigned>(byte);
    }
    const int checksum = HexByte(s, needed - 2);
    if (checksum < 0) return std::string(form) + ": the checksum is not hexadecimal";
    record.checksum = static_cast<std::uint8_t>(checksum);
    record.computed = static_cast<std::uint8_t>(intel ? 0x100 - (sum & 0xFF) : ~sum & 0xFF);
    if (intel) record.type = record.bytes[3];
    return "";
}

// ---------------------------------------------------------------- the whole file

std::string RufCheckResult::RefusalText(std::size_t shown) const {
    std::string text;
    std::size_t n = 0;
    for (const RufProblem& problem : errors) {
        if (n++ == shown) break;
        if (!text.empty()) text += '\n';
        text += problem.line > 0 ? "Line " + std::to_string(problem.line) + ": " + problem.what : problem.what;
    }
    if (errorCount > std::min(shown, errors.size())) {
        text += "\n... and " + std::to_string(errorCount - std::min(shown, errors.size())) + " more";
    }
    return text;
}

std::FILE* OpenRufFile(const std::string& path, std::string& error) {
    // Not blocking: a FIFO with no writer would hold the program forever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = ErrorText(errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = ErrorText(errno);
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        error = std::string(FileKind(info.st_mode)) + ", not a regular file";
        ::close(fd);
        return nullptr;
    }
    if (info.st_size > MAX_UPDATE_FILE_BYTES) {
        error = std::to_string(static_cast<long long>(info.st_size)) + " bytes, more than the " +
                std::to_string(MAX_UPDATE_FILE_BYTES >> 20) + " MiB an update file may hold";
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        error = ErrorText(errno);
        ::close(fd);
    }
    return file;
}

RufCheckResult CheckRufStream(std::FILE* file, const std::string& path, const RufCheckOptions& options) {
    RufCheckResult r;
    const std::size_t slash = path.find_last_of('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    r.fileModelCode = std::atoi(name.substr(0, 3).c_str());
    r.opened = true;
    struct stat info {};
    if (::fstat(fileno(file), &info) == 0) {
        r.size = info.st_size;
        r.device = info.st_dev;
        r.inode = info.st_ino;
    }

    auto error = [&r](int line, std::string what) { Add(r.errors, r.errorCount, line, std::move(what)); };
    auto warning = [&r](int line, std::string what) { Add(r.warnings, r.warningCount, line, std::move(what)); };

    RufReader reader(file);
    RufLine line;
    int endedAt = 0;          // line of the S-record that ended the file
    int intelEndAt = 0;       // line of the first Intel-HEX end record
    int firstDataAt = 0;      // line of the first record that carries data
    bool dataAfterIntelEnd = false;
    std::uint32_t segment = 0;
    RufRecord record;
    while (reader.Next(line)) {
        ++r.physicalLines;
        const int at = line.number;
        const RufKind kind = ClassifyRufLine(line.content);
        const bool tooLong = line.length > MAX_SENT_LINE_CHARS;
        if (tooLong) ++r.longLines;
        if (endedAt) {
            ++r.linesAfterEnd;
            if (kind == RufKind::IntelHex || kind == RufKind::SRecord || kind == RufKind::SPassedOver) {
                error(at, "record after the S-record on line " + std::to_string(endedAt) +
                              " that ends the file: a run stops reading there, so it would never be sent");
            }
            continue;
        }
        const std::string tooLongText =
            "line of " + std::to_string(line.length) + " characters; a run sends at most " +
            std::to_string(MAX_SENT_LINE_CHARS) + " (line end included)";

        switch (kind) {
        case RufKind::IntelHex: {
            ++r.dataLines;
            if (tooLong) {
                error(at, "Intel-HEX record on a " + tooLongText);
                break;
            }
            const std::string why = ParseRufRecord(line.content, record);
            if (!why.empty()) {
                error(at, why);
                break;
            }
            if (!record.ChecksumOk()) {
                error(at, "checksum is " + Hex2(record.computed) + ", the record says " + Hex2(record.checksum));
            }
            const unsigned address = (record.bytes[1] << 8) | record.bytes[2];
            const std::uint8_t* data = record.bytes + 4;
            switch (record.type) {
            case 0x00:
                if (record.count == 0) {
                    ++r.intelEmpty;
                    break;
                }
                ++r.intelData;
                ++r.dataRecords;
                if (!firstDataAt) firstDataAt = at;
                if (intelEndAt && !dataAfterIntelEnd) {
                    dataAfterIntelEnd = true;
                    warning(at, "data after the Intel-HEX end record on line " + std::to_string(intelEndAt) +
                                    ": sent as written");
                }
                AddRange(r.ranges, segment * 16 + address, static_cast<std::size_t>(record.count));
                if (options.onData && record.ChecksumOk()) {
                    options.onData(segment * 16 + address, data, static_cast<std::size_t>(record.count));
                }
                break;
            case 0x01:
                ++r.intelEnd;
                if (!intelEndAt) intelEndAt = at;
                break;
            case 0x02:
                ++r.intelSegment;
                if (record.count != 2) {
                    error(at, "segment address record with " + std::to_string(record.count) +
                                  " data bytes; it holds 2");
                    break;
                }
                segment = (static_cast<unsigned>(data[0]) << 8) | data[1];
                break;
            case 0x04:
                ++r.intelOther;
                if (record.count != 2) {
                    error(at, "linear address record with " + std::to_string(record.count) + " data bytes; it holds 2");
                } else if (data[0] != 0 || data[1] != 0) {
                    error(at, "Intel-HEX 04 record sets the upper address " + Hex4((data[0] << 8) | data[1]) +
                                  ": a run cannot send it, so the data after it would land in the low 1 MiB");
                }
                break;
            case 0x03:
            case 0x05:
                ++r.intelOther;
                warning(at, "Intel-HEX " + Hex2(record.type) + " record (a start address) passed over");
                break;
            default:
                ++r.intelOther;
                error(at, "Intel-HEX record of unknown type " + Hex2(record.type) + ": a run would not send it");
            }
            break;
        }
        case RufKind::SRecord: {
            ++r.dataLines;
            if (tooLong) {
                error(at, "S-record on a " + tooLongText);
                break;
            }
            const std::string why = ParseRufRecord(line.content, record);
            if (!why.empty() || record.count == 0) {
                error(at, why.empty() ? std::string("S-record with a byte count of 0") : why);
                break;
            }
            if (!record.ChecksumOk()) {
                error(at, "checksum is " + Hex2(record.computed) + ", the record says " + Hex2(record.checksum));
            }
            if (record.type == 1) {
                ++r.srecS1;
                if (record.count > 3) {
                    error(at, "S1 record: a run passes over S1 records, so its data would never reach the radio");
                }
                break;
            }
            ++r.srecSent;
            if (record.type == 3) {
                if (record.count < 5) {
                    error(at, "S3 record too short for its 4-byte address");
                    break;
                }
                const std::uint32_t address = (std::uint32_t{record.bytes[1]} << 24) |
                                              (std::uint32_t{record.bytes[2]} << 16) |
                                              (std::uint32_t{record.bytes[3]} << 8) | record.bytes[4];
                const std::size_t dataBytes = static_cast<std::size_t>(record.count - 5);
                if (dataBytes > 0) {
                    ++r.dataRecords;
                    if (!firstDataAt) firstDataAt = at;
                    AddRange(r.ranges, address, dataBytes);
                    if (options.onData && record.ChecksumOk()) options.onData(address, record.bytes + 5, dataBytes);
                }
                break;
            }
            if (record.type == 2) {
                error(at, "S2 record: a run sends it as it sends S3 records, and the radio would read its "
                          "3-byte address as 4 bytes");
            } else if (record.count > 5) {
                // The radio takes every S frame as an S3 record: 4 address bytes, then data to write.
                error(at, "S" + std::string(1, line.content[1]) + " record with " + std::to_string(record.count - 1) +
                              " address and data bytes: the radio would take it for an S3 record and write them");
            }
            // Every other type ends the file: a run sends it and reads no further.
            ++r.srecEnding;
            endedAt = at;
            r.linesRead = reader.LinesRead();
            r.digestRead = reader.Digest();
            break;
        }
        case RufKind::SPassedOver: ++r.srecS0S7; break;
        case RufKind::Comment: ++r.comments; break;
        case RufKind::Blank: ++r.blankLines; break;
        case RufKind::RawCommand:
            ++r.rawCommands;
            if (tooLong) error(at, "raw command on a " + tooLongText);
            break;
        case RufKind::Erase:
        case RufKind::Go: {
            const bool erase = kind == RufKind::Erase;
            ++(erase ? r.eraseDirectives : r.goDirectives);
            const std::size_t bytes = erase ? 3 : 4;
            bool sound = !tooLong;
            for (std::size_t i = 0; i < bytes && sound; ++i) sound = HexByte(line.content, 2 + 2 * i) >= 0;
            if (!sound) {
                error(at, std::string(erase ? "#E" : "#G") + " line without its " + std::to_string(bytes) +
                              " hexadecimal bytes: " + Shown(line.content));
            }
            if (erase && firstDataAt) {
                error(at, "#E after the data record on line " + std::to_string(firstDataAt) +
                              ": the erase would wipe what was written before it");
            }
            break;
        }
        case RufKind::ModelLine: {
            ++r.modelDirectives;
            const std::string text = line.content.substr(2);
            if (r.modelLines.size() < MAX_KEPT_FILE_PROBLEMS) r.modelLines.push_back(text);
            if (options.checkModelLine && std::atoi(text.c_str()) != r.fileModelCode) {
                error(at, "#M" + Shown(text) + " disagrees with the file name (model " +
                              std::to_string(r.fileModelCode) + "): the file may be mislabelled");
            }
            break;
        }
        case RufKind::VersionLine: ++r.versionDirectives; break;
        case RufKind::UnknownDirective:
            ++r.unknownDirectives;
            warning(at, "unknown directive passed over: " + Shown(line.content));
            break;
        case RufKind::Unknown:
            if (HoldsRecord(line.content)) {
                error(at, "a record that does not start the line would be passed over: " + Shown(line.content));
                break;
            }
            ++r.unknownLines;
            warning(at, "unknown line passed over: " + Shown(line.content));
            break;
        }
    }
    if (reader.ReadError()) error(0, std::string("the file cannot be read to its end: ") + ErrorText(errno));
    if (!endedAt) {
        r.linesRead = reader.LinesRead();
        r.digestRead = reader.Digest();
    } else if (r.linesAfterEnd > 0) {
        warning(endedAt + 1, std::to_string(r.linesAfterEnd) + " line(s) after the S-record on line " +
                                 std::to_string(endedAt) + " that ends the file are never read");
    }
    if (r.dataRecords == 0) error(0, "the file holds no data record: a run would write nothing");
    MergeRanges(r.ranges);
    return r;
}

RufCheckResult CheckRufFile(const std::string& path, const RufCheckOptions& options) {
    std::string why;
    std::FILE* file = OpenRufFile(path, why);
    if (!file) {
        RufCheckResult r;
        r.openError = why;
        return r;
    }
    RufCheckResult r = CheckRufStream(file, path, options);
    std::fclose(file);
    return r;
}
