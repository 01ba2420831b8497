/*
 * Reads an update file line by line and checks the whole file the way a run would take it.
 * OpenRufFile admits only a regular file within the size limit. CheckRufStream then drives
 * RufReader::Next, which trims each line, drops a leading byte-order mark, and folds every byte
 * into a digest. Each line goes to InterpretRufLine with one RufLineState carried across all
 * lines, so lines must be fed in file order. The errors, warnings and role counts returned for
 * each line are tallied, and data addresses are gathered into ranges that are merged at the end.
 * ParseRufRecord and the hex helpers decode the fields of a record.
 */
#include "ruffile.h"

#include "rufline.h"

#include "errortext.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Both cases of the letters are accepted. Anything else, NUL included, gives -1.
int RufHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A pair that would run past the end gives -1 instead of reading beyond the view. For example,
// "1F" at position 0 gives 1*16+15 = 31.
int RufHexByte(std::string_view s, std::size_t pos) {
    if (pos + 2 > s.size()) return -1;
    const int high = RufHexDigit(s[pos]);
    const int low = RufHexDigit(s[pos + 1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

namespace {

// Only the low byte is shown, in upper case: 0x1AB gives "AB".
std::string Hex2(int value) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

// Only space and tab count as blanks. Other whitespace stays part of the line.
bool IsBlank(int c) { return c == ' ' || c == '\t'; }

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

// Sorting by start lets one pass join ranges that overlap or touch. For example, {0x200,0x2FF} and
// {0x100,0x1FF} become {0x100,0x2FF}.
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

// Every problem is counted, but only the first MAX_KEPT_FILE_PROBLEMS are kept, so the count can
// exceed the list's size. RefusalText reports that difference.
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
    // Content is already capped at kKeptChars. On a long line, the cut can therefore drop the line
    // end, as the run's buffer would.
    std::string text = content + end;
    if (text.size() > MAX_SENT_LINE_CHARS) text.resize(MAX_SENT_LINE_CHARS);
    return text;
}

// A pushed-back byte was counted and digested when it was first read, so it is returned without
// being counted again.
int RufReader::Get() {
    if (m_pushedBack >= 0) {
        const int c = m_pushedBack;
        m_pushedBack = -1;
        return c;
    }
    const int c = std::getc(m_file);
    // EOF covers both the end of the file and a read error; ferror tells them apart, and ReadError
    // reports the error case.
    if (c == EOF) {
        if (std::ferror(m_file)) m_readError = true;
        return EOF;
    }
    ++m_bytes;
    // The digest mixes each byte in by XOR and then a multiply, wrapping at 64 bits, so byte order
    // matters.
    m_digest = (m_digest ^ static_cast<unsigned>(c)) * 1099511628211ull;
    return c;
}

bool RufReader::Next(RufLine& line) {
    line.content.clear();
    line.end.clear();
    line.length = 0;
    if (m_readError || !m_file) return false;

    int c = Get();
    // This holds only for the very first byte of the file, so a mark at the start of a later line
    // stays in that line.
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
    // An empty file, or the end after the last line end, yields no line.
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
        // This counts the run of blanks at the end so far, and any other character resets it.
        // contentLength counts characters past kKeptChars too, so length is the line's true
        // length.
        trailingBlanks = IsBlank(c) ? trailingBlanks + 1 : 0;
        ++contentLength;
        if (line.content.size() < RufLine::kKeptChars) line.content += static_cast<char>(c);
    }
    // Blanks after a raw command are sent as written; after anything else they mean nothing.
    if (ClassifyRufLine(line.content) != RufKind::RawCommand) {
        contentLength -= trailingBlanks;
        if (line.content.size() > contentLength) line.content.resize(contentLength);
    }
    // For example, 20 characters of content and "\r\n" give a length of 22.
    line.length = contentLength + line.end.size();
    line.number = ++m_lines;
    return true;
}

RufKind ClassifyRufLine(std::string_view s) {
    if (s.empty()) return RufKind::Blank;
    switch (s[0]) {
    case ':': return RufKind::IntelHex;
    // "S" alone, or S followed by any character other than 0 or 7, counts as an SRecord and is
    // left for ParseRufRecord to refuse.
    case 'S': return s.size() > 1 && (s[1] == '0' || s[1] == '7') ? RufKind::SPassedOver : RufKind::SRecord;
    case ';': return RufKind::Comment;
    case '#':
        // "#" alone reads '\0' as its second character and falls to UnknownDirective.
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
    // Resetting first means fields from an earlier record never survive a failed parse.
    record = RufRecord{};
    const bool intel = !s.empty() && s[0] == ':';
    if (!intel && (s.empty() || s[0] != 'S')) return "not a record";
    const char* form = intel ? "Intel-HEX record" : "S-record";
    if (!intel) {
        record.type = s.size() > 1 ? RufHexDigit(s[1]) : -1;
        if (record.type < 0) return std::string(form) + ": the type is not a hexadecimal digit";
    }
    const int count = RufHexByte(s, intel ? 1 : 2);
    if (count < 0) return std::string(form) + ": the byte count is not hexadecimal";
    record.count = count;
    // An S-record of count 0 returns with only its type and count set.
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
    // For Intel, LL, the two address bytes and TT precede the data. For an S-record, the count
    // bytes from position 2 are LL and then count-1 address and data bytes, with the checksum
    // after them.
    record.byteCount = intel ? count + 4 : count;
    unsigned sum = 0;
    for (int i = 0; i < record.byteCount; ++i) {
        const int byte = RufHexByte(s, first + 2 * static_cast<std::size_t>(i));
        if (byte < 0) return std::string(form) + ": a field holds a character that is not hexadecimal";
        record.bytes[i] = static_cast<std::uint8_t>(byte);
        sum += static_cast<unsigned>(byte);
    }
    const int checksum = RufHexByte(s, needed - 2);
    if (checksum < 0) return std::string(form) + ": the checksum is not hexadecimal";
    record.checksum = static_cast<std::uint8_t>(checksum);
    // Intel takes the two's complement of the byte sum, an S-record the one's complement. For
    // example, a sum of 0x37 gives 0xC9 for Intel and 0xC8 for an S-record.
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
    // Using errorCount includes problems dropped by the cap. For example, with 25 errors and 10
    // shown, this adds "... and 15 more".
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
    // FileKind is reached only for a file that is not regular, so its final fallback covers the
    // remaining kinds.
    if (!S_ISREG(info.st_mode)) {
        error = std::string(FileKind(info.st_mode)) + ", not a regular file";
        ::close(fd);
        return nullptr;
    }
    // The limit is reported in MiB by a shift of 20, which gives 64.
    if (info.st_size > MAX_UPDATE_FILE_BYTES) {
        error = std::to_string(static_cast<long long>(info.st_size)) + " bytes, more than the " +
                std::to_string(MAX_UPDATE_FILE_BYTES >> 20) + " MiB an update file may hold";
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Clearing O_NONBLOCK lets stdio reads wait normally. If F_GETFL fails, the flag stays set.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // On success the FILE owns the descriptor and fclose closes it; only on failure is it closed
    // here.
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
    // atoi stops at the first non-digit, so "123abc.ruf" gives 123, "12a.ruf" gives 12, and
    // "x.ruf" gives 0.
    r.fileModelCode = std::atoi(name.substr(0, 3).c_str());
    r.opened = true;
    struct stat info {};
    // The size, device and inode let a later pass tell whether it reads the same file. They stay 0
    // if fstat fails.
    if (::fstat(fileno(file), &info) == 0) {
        r.size = info.st_size;
        r.device = info.st_dev;
        r.inode = info.st_ino;
    }

    RufReader reader(file);
    RufLine line;
    RufLineState state;
    // This one state object lives for the whole stream. Segment, end-record and first-data
    // positions recorded on earlier lines shape how later lines are read.
    state.checkModelLine = options.checkModelLine;
    state.fileModelCode = r.fileModelCode;
    int endedAt = 0;   // line of the S-record that ended the file
    int unreadLines = 0;   // after it, that would have meant something to a run
    while (reader.Next(line)) {
        ++r.physicalLines;
        if (line.truncated()) ++r.longLines;
        // Once an ending S-record is seen, lines are only classified and counted. The state is not
        // touched, as a run reads no further.
        if (endedAt) {
            ++r.linesAfterEnd;
            const RufKind kind = ClassifyRufLine(line.content);
            // S0 and S7 are passed over unread wherever they stand (record tools end a file with
            // a count record and then the start address): not reading them loses nothing.
            if (kind == RufKind::SPassedOver) continue;
            ++unreadLines;
            if (kind == RufKind::IntelHex || kind == RufKind::SRecord) {
                Add(r.errors, r.errorCount, line.number,
                    "record after the S-record on line " + std::to_string(endedAt) +
                        " that ends the file: a run stops reading there, so it would never be sent");
            }
            continue;
        }
        // The line as a run takes it: its problems are what the run would meet.
        const RufLineAction action = InterpretRufLine(line, state);
        for (const RufProblem& p : action.errors) Add(r.errors, r.errorCount, p.line, p.what);
        for (const RufProblem& p : action.warnings) Add(r.warnings, r.warningCount, p.line, p.what);
        if (action.dataLine) ++r.dataLines;
        // Only records that carry bytes add a range. onData sees only data whose checksum holds.
        if (action.dataBytes > 0) {
            ++r.dataRecords;
            AddRange(r.ranges, action.dataAddress, action.dataBytes);
            if (options.onData && action.dataSound) options.onData(action.dataAddress, action.data.data(), action.dataBytes);
        }
        switch (action.role) {
        case RufRole::Blank: ++r.blankLines; break;
        case RufRole::Comment: ++r.comments; break;
        case RufRole::IntelData: ++r.intelData; break;
        case RufRole::IntelEmpty: ++r.intelEmpty; break;
        case RufRole::IntelEnd: ++r.intelEnd; break;
        case RufRole::IntelSegment: ++r.intelSegment; break;
        case RufRole::IntelLinear: ++r.intelLinear; break;
        case RufRole::IntelOther: ++r.intelOther; break;
        case RufRole::SRecordData: ++r.srecSent; break;
        case RufRole::SRecordS1: ++r.srecS1; break;
        case RufRole::SRecordEnding:
            ++r.srecSent;
            ++r.srecEnding;
            break;
        case RufRole::SPassedOver: ++r.srecS0S7; break;
        case RufRole::RawCommand: ++r.rawCommands; break;
        case RufRole::Erase: ++r.eraseDirectives; break;
        case RufRole::Go: ++r.goDirectives; break;
        case RufRole::ModelLine:
            ++r.modelDirectives;
            // substr(2) drops the "#M". Only the first texts up to the cap are kept.
            if (r.modelLines.size() < MAX_KEPT_FILE_PROBLEMS) r.modelLines.push_back(line.content.substr(2));
            break;
        case RufRole::VersionLine: ++r.versionDirectives; break;
        case RufRole::UnknownDirective: ++r.unknownDirectives; break;
        case RufRole::Unknown:
            // An unknown line that raised an error, such as one holding a record further on, is
            // left out of this count.
            if (action.errors.empty()) ++r.unknownLines;
            break;
        case RufRole::Malformed: break;
        }
        // The count and digest are taken at the ending line, so they cover only what a run reads.
        // Lines after it cannot overwrite them.
        if (action.endsFile) {
            endedAt = line.number;
            r.linesRead = reader.LinesRead();
            r.digestRead = reader.Digest();
        }
    }
    // errno is whatever the failed read left.
    if (reader.ReadError()) Add(r.errors, r.errorCount, 0, std::string("the file cannot be read to its end: ") + ErrorText(errno));
    // With no ending record, a run reads the whole file, so the reader's final figures apply.
    if (!endedAt) {
        r.linesRead = reader.LinesRead();
        r.digestRead = reader.Digest();
    } else if (unreadLines > 0) {
        Add(r.warnings, r.warningCount, endedAt + 1,
            std::to_string(unreadLines) + " line(s) after the S-record on line " + std::to_string(endedAt) +
                " that ends the file are never read");
    }
    // A file with no data record is refused even when every line is well formed.
    if (r.dataRecords == 0) Add(r.errors, r.errorCount, 0, "the file holds no data record: a run would write nothing");
    MergeRanges(r.ranges);
    return r;
}

RufCheckResult CheckRufFile(const std::string& path, const RufCheckOptions& options) {
    std::string why;
    std::FILE* file = OpenRufFile(path, why);
    // On an open failure, opened stays false with the reason in openError, so Sound() is false.
    if (!file) {
        RufCheckResult r;
        r.openError = why;
        return r;
    }
    RufCheckResult r = CheckRufStream(file, path, options);
    std::fclose(file);
    return r;
}
