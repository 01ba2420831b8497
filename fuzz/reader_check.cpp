// The update-file reader held against the lines it reads. The expectations are worked out here
// from the file's bytes alone: where lines end, what is passed over around them, which lines are
// counted, which bytes of a line a frame must carry, and which bytes of flash the file means.
// Two passes: every line through ProcessNextLine in each mode, as it stands; then a whole
// update run, whose file check either refuses the file or lets through frames that write exactly
// the file's image.
#include "checks.h"
#include "fuzzhost.h"
#include "ruffile.h"

#include <cstring>
#include <map>
#include <vector>

namespace fuzzcheck {
namespace {

// The run's line buffer holds at most this many characters of a line, its line end included.
constexpr std::size_t kLineChars = LINE_BUFFER_SIZE - 1;
// After every this many record frames the next call is a resend, as a mismatching echo asks.
constexpr int kResendEvery = 3;
constexpr char kCR = '\r';

const char kFileName[] = "731_reader.ruf";
const char kEndText[] = " End Of Code Processing, Please Standby!\r\n";

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes that `pairs` pairs of hexadecimal digits at `at` stand for; false when the line is
// too short or a character is not a digit.
bool Decode(const std::string& line, std::size_t at, std::size_t pairs, std::string& bytes) {
    bytes.clear();
    if (line.size() < at + 2 * pairs) return false;
    for (std::size_t i = 0; i < pairs; ++i) {
        const int high = HexDigit(line[at + 2 * i]);
        const int low = HexDigit(line[at + 2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

std::uint8_t Byte(const std::string& bytes, std::size_t i) {
    return static_cast<std::uint8_t>(bytes[i]);
}

unsigned Sum(const std::string& bytes, std::size_t from, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = from; i < from + count; ++i)
        sum += Byte(bytes, i);
    return sum;
}

// One line of the file as its format defines it.
struct Line {
    int number = 0;
    std::string content;   // without the blanks and tabs around it (after a raw command: before it)
    std::string end;       // "\r\n", "\n", "\r", or "" at the end of the file
    std::string text;      // what the line buffer holds: content and end, cut to its size, up to a NUL
    bool truncated = false;
    // The text without its line end: what the reader looks at.
    std::string Seen() const {
        std::string seen = text;
        while (!seen.empty() && (seen.back() == '\r' || seen.back() == '\n')) seen.pop_back();
        return seen;
    }
};

bool Blank(char c) { return c == ' ' || c == '\t'; }

// A UTF-8 byte-order mark at the start is not part of the first line; CR LF, LF and a lone CR
// each end a line.
std::vector<Line> Lines(const std::uint8_t* data, std::size_t size) {
    std::vector<Line> lines;
    std::size_t pos = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
    while (pos < size) {
        std::size_t end = pos;
        while (end < size && data[end] != '\n' && data[end] != '\r') ++end;
        Line line;
        line.number = static_cast<int>(lines.size()) + 1;
        line.content.assign(reinterpret_cast<const char*>(data) + pos, end - pos);
        if (end < size) {
            line.end = data[end] == '\r' && end + 1 < size && data[end + 1] == '\n' ? "\r\n" : std::string(1, static_cast<char>(data[end]));
        }
        pos = end + line.end.size();
        std::size_t first = 0;
        while (first < line.content.size() && Blank(line.content[first])) ++first;
        line.content.erase(0, first);
        if (line.content.rfind("#>", 0) != 0) {
            while (!line.content.empty() && Blank(line.content.back())) line.content.pop_back();
        }
        const std::string whole = line.content + line.end;
        line.truncated = whole.size() > kLineChars;
        line.text = whole.substr(0, kLineChars);
        line.text = std::string(line.text.c_str());
        lines.push_back(std::move(line));
    }
    return lines;
}

// The line end that the transcript shows after the text of a line.
std::string ShownEnd(const Line& line) {
    const std::string& t = line.text;
    if (t.size() >= 2 && t.compare(t.size() - 2, 2, "\r\n") == 0) return "\r\n";
    if (!t.empty() && t.back() == '\n') return "\n";
    if (!t.empty() && t.back() == '\r') return "\r\n";
    return line.truncated ? "\r\n" : "";
}

bool Counted(const std::string& seen) {
    const char c0 = seen.empty() ? '\0' : seen[0];
    const char c1 = seen.size() < 2 ? '\0' : seen[1];
    return c0 == ':' || (c0 == 'S' && c1 != '0' && c1 != '7');
}

struct Before {
    std::int32_t linesProcessed;
    std::int32_t checksumError;
    std::int32_t extendedAddress;
    std::uint8_t lastFrameChecksum;
    std::int8_t retryCount;
};

struct Call {
    const std::string& line; // as the reader sees it: without its line end
    const Line& whole;
    bool resend;
    std::int32_t mode;
    const Before& before;
    const FlashState& after;
    int result;
    const std::vector<std::string>& writes;
    const std::string& log;
    // Some earlier line holds a sound address record of the kind with a value other than 0: then
    // a record of the other kind may be one a run does not send (the whole-file pass holds those).
    bool segmentBefore = false;   // 02
    bool linearBefore = false;    // 04
};

// Whether the line is a complete Intel-HEX record: its count, address, type, data and checksum
// all there as digits. The record's bytes (LL .. CC) go to `record`.
bool SoundIntelRecord(const std::string& line, std::string& record) {
    std::string count;
    if (!Decode(line, 1, 1, count)) return false;
    // Nothing may follow the checksum.
    const std::size_t pairs = Byte(count, 0) + 5u;
    if (Byte(count, 0) > 0 && line.size() != 1 + 2 * pairs) return false;
    return Decode(line, 1, pairs, record);
}

// The same for an S-record: LL, the LL - 1 address and data bytes and CC.
bool SoundSRecord(const std::string& line, std::string& record) {
    std::string count;
    if (HexDigit(line.size() > 1 ? line[1] : '\0') < 0 || !Decode(line, 2, 1, count)) return false;
    const std::size_t pairs = Byte(count, 0) + 1u;
    if (Byte(count, 0) > 0 && line.size() != 2 + 2 * pairs) return false;
    return Decode(line, 2, pairs, record);
}

void CheckChecksumFlag(Findings& f, const Call& c, bool recordBad) {
    const std::int32_t expected = c.before.checksumError || recordBad ? 1 : 0;
    if (c.after.checksumError != expected) {
        f.Fail(Format("checksum flag %d after the line \"%s\", expected %d", c.after.checksumError,
                      c.line.c_str(), expected));
    }
}

void CheckIntelHex(Findings& f, const Call& c) {
    std::string record;
    const bool sound = SoundIntelRecord(c.line, record);
    const std::size_t count = sound ? Byte(record, 0) : 0;
    if (c.writes.size() > 1)
        f.Fail(Format("the record \"%s\" sent %zu frames", c.line.c_str(), c.writes.size()));
    if (c.writes.size() == 1) {
        const std::string& frame = c.writes[0];
        if (!sound || count == 0) {
            f.Fail(Format("the incomplete record \"%s\" sent %s", c.line.c_str(), Hex(frame).c_str()));
            return;
        }
        const std::uint8_t type = Byte(record, 3);
        const std::uint8_t op = type == 0x02 || type == 0x04 ? 'A' : static_cast<std::uint8_t>(c.mode & 0xFF);
        std::string expected = std::string(1, static_cast<char>(op)) + record + kCR;
        std::int32_t segment = (Byte(record, 4) << 8) | Byte(record, 5);
        if (type == 0x04) {
            // The segment record of the same place, as wrong as the line's own checksum.
            const std::int32_t upper = segment;
            segment = upper << 12;
            const std::uint8_t recordComputed = static_cast<std::uint8_t>(0x100 - (Sum(record, 0, count + 4) & 0xFF));
            std::string equivalent = {0x02, 0x00, 0x00, 0x02, static_cast<char>(segment >> 8), static_cast<char>(segment)};
            const std::uint8_t computed = static_cast<std::uint8_t>(0x100 - (Sum(equivalent, 0, 6) & 0xFF));
            equivalent += static_cast<char>(computed + Byte(record, count + 4) - recordComputed);
            expected = "A" + equivalent + kCR;
            if (count != 2 || upper >= 0x10)
                f.Fail(Format("the linear address record \"%s\" was sent", c.line.c_str()));
        }
        if (frame != expected || (type != 0x00 && type != 0x02 && type != 0x04)) {
            f.Fail(Format("the record \"%s\" sent %s, expected %s", c.line.c_str(), Hex(frame).c_str(),
                          Hex(expected).c_str()));
        }
        if (frame.size() > static_cast<std::size_t>(MAX_RECORD_FRAME)) {
            f.Fail(Format("a record frame of %zu bytes", frame.size()));
        }
        if (c.result != LINE_WAIT_REPLY)
            f.Fail(Format("the record \"%s\" was sent but not waited for", c.line.c_str()));
        if (c.after.lastFrameChecksum != Byte(expected, expected.size() - 2))
            f.Fail("the last frame's checksum was not kept");
        if (type == 0x02 || type == 0x04) {
            // A resend sends the address frame again: the radio did not confirm it.
            if (segment == c.before.extendedAddress && !c.resend)
                f.Fail("an address frame for the segment already sent");
            if (c.after.extendedAddress != segment) f.Fail("the segment sent was not kept");
        }
    } else {
        if (c.result != LINE_CONTINUE)
            f.Fail(Format("the record \"%s\" sent nothing but waits", c.line.c_str()));
        if (c.after.lastFrameChecksum != c.before.lastFrameChecksum)
            f.Fail("checksum kept for a frame not sent");
        if (sound && count > 0) {
            const std::uint8_t type = Byte(record, 3);
            // Four digits from position 9, whatever the count says.
            const std::int32_t segment = (Byte(record, 4) << 8) | Byte(record, 5);
            const bool changes = segment != c.before.extendedAddress || c.resend;
            // Where a file sets both kinds, tools disagree whether they add up: such a record may send nothing.
            const bool segmentSent = type == 0x02 && !c.linearBefore && changes;
            const bool linearSent = type == 0x04 && count == 2 && segment < 0x10 && !c.segmentBefore &&
                                    ((segment << 12) != c.before.extendedAddress || c.resend);
            if (type == 0x00 || segmentSent || linearSent) {
                f.Fail(Format("the sound record \"%s\" sent nothing", c.line.c_str()));
            }
        }
    }
    if (c.writes.empty() || Byte(c.writes[0], 0) != 'A') {
        if (c.after.extendedAddress != c.before.extendedAddress)
            f.Fail("the segment changed without an address frame");
    }
    if (sound && count > 0) {
        const std::uint8_t computed = static_cast<std::uint8_t>(0x100 - (Sum(record, 0, count + 4) & 0xFF));
        CheckChecksumFlag(f, c, computed != Byte(record, count + 4));
    } else if (sound) {
        CheckChecksumFlag(f, c, false); // a count of 0 is passed over unchecked
    } else if (c.after.checksumError < c.before.checksumError) {
        f.Fail("the checksum flag was cleared");
    }
}

// Returns whether the line ends the file.
bool CheckSRecord(Findings& f, const Call& c) {
    const char type = c.line.size() > 1 ? c.line[1] : '\0';
    if (type == '0' || type == '7') {
        if (!c.writes.empty() || c.result != LINE_CONTINUE)
            f.Fail(Format("the S%c record was not passed over", type));
        CheckChecksumFlag(f, c, false);
        return false;
    }
    std::string record;
    const bool sound = SoundSRecord(c.line, record);
    const std::size_t count = sound ? Byte(record, 0) : 0;
    if (c.writes.size() > 1)
        f.Fail(Format("the record \"%s\" sent %zu frames", c.line.c_str(), c.writes.size()));
    bool ends = false;
    if (c.writes.size() == 1) {
        const std::string& frame = c.writes[0];
        if (!sound || count == 0 || type == '1') {
            f.Fail(Format("the record \"%s\" sent %s", c.line.c_str(), Hex(frame).c_str()));
            return false;
        }
        const std::string expected = "S" + record + kCR;
        if (frame != expected) {
            f.Fail(Format("the record \"%s\" sent %s, expected %s", c.line.c_str(), Hex(frame).c_str(),
                          Hex(expected).c_str()));
        }
        if (frame.size() > static_cast<std::size_t>(MAX_RECORD_FRAME)) {
            f.Fail(Format("an S frame of %zu bytes", frame.size()));
        }
        if (c.result != LINE_WAIT_REPLY)
            f.Fail(Format("the record \"%s\" was sent but not waited for", c.line.c_str()));
        if (c.after.lastFrameChecksum != Byte(record, count))
            f.Fail("the last frame's checksum was not kept");
        ends = type != '3';
    } else {
        if (c.result != LINE_CONTINUE)
            f.Fail(Format("the record \"%s\" sent nothing but waits", c.line.c_str()));
        if (c.after.lastFrameChecksum != c.before.lastFrameChecksum)
            f.Fail("checksum kept for a frame not sent");
        if (sound && count > 0 && type != '1')
            f.Fail(Format("the sound record \"%s\" sent nothing", c.line.c_str()));
    }
    if (sound && count > 0) {
        const std::uint8_t computed = static_cast<std::uint8_t>(~Sum(record, 0, count) & 0xFF);
        CheckChecksumFlag(f, c, computed != Byte(record, count));
    } else if (sound) {
        CheckChecksumFlag(f, c, false);
    } else if (c.after.checksumError < c.before.checksumError) {
        f.Fail("the checksum flag was cleared");
    }
    return ends;
}

// An E or G frame: the letter, the parameters, K and CR.
void CheckDirectiveFrame(Findings& f, const Call& c, char letter, std::size_t parameters) {
    if (c.mode == MODE_VERIFY) {
        if (!c.writes.empty() || c.result != LINE_CONTINUE) {
            f.Fail(Format("the #%c line was not passed over in a verify run", letter));
        }
        CheckChecksumFlag(f, c, false);
        return;
    }
    std::string p;
    const bool sound = Decode(c.line, 2, parameters, p);
    if (!sound) {
        // What a malformed directive does is the reader's choice, as long as what it sends has
        // the frame's layout and it does not clear the checksum flag.
        if (c.after.checksumError < c.before.checksumError) f.Fail("the checksum flag was cleared");
        if (c.writes.empty()) return;
        if (c.writes.size() > 1 || c.writes[0].size() != parameters + 3) {
            f.Fail(Format("the malformed #%c line sent %s", letter, Hex(c.writes[0]).c_str()));
        }
        return;
    }
    unsigned sum = letter == 'E' ? Sum(p, 0, 3) : 2u * Byte(p, 1) + Byte(p, 2) + Byte(p, 3);
    const std::string expected =
        std::string(1, letter) + p + static_cast<char>(static_cast<std::uint8_t>(0x100 - (sum & 0xFF))) + kCR;
    if (c.writes.size() != 1 || c.writes[0] != expected) {
        f.Fail(Format("the line \"%s\" sent %zu frames (%s), expected %s", c.line.c_str(), c.writes.size(),
                      c.writes.empty() ? "" : Hex(c.writes[0]).c_str(), Hex(expected).c_str()));
    }
    if (c.result != LINE_WAIT_REPLY)
        f.Fail(Format("the line \"%s\" was sent but not waited for", c.line.c_str()));
    if (letter == 'E' && c.after.replyTimeoutMs != ERASE_TIMEOUT_MS)
        f.Fail("an erase without the erase time-out");
    CheckChecksumFlag(f, c, false);
}

void CheckLog(Findings& f, const Call& c, const std::string& expected) {
    if (c.log != expected) {
        f.Fail(Format("the line \"%s\" wrote \"%s\" to the transcript, expected \"%s\"", c.line.c_str(),
                      c.log.c_str(), expected.c_str()));
    }
}

void CheckNothingSent(Findings& f, const Call& c, int result) {
    if (!c.writes.empty())
        f.Fail(Format("the line \"%s\" sent %s", c.line.c_str(), Hex(c.writes[0]).c_str()));
    if (c.result != result)
        f.Fail(Format("the line \"%s\" gave %d, expected %d", c.line.c_str(), c.result, result));
    CheckChecksumFlag(f, c, false);
}

// Returns whether the line ends the file.
bool CheckLine(Findings& f, const Call& c) {
    const char c0 = c.line.empty() ? '\0' : c.line[0];
    const char c1 = c.line.size() < 2 ? '\0' : c.line[1];
    const int counted = Counted(c.line) ? 1 : 0;
    if (c.after.linesProcessed != c.before.linesProcessed + counted) {
        f.Fail(Format("the line \"%s\" counted %d lines, expected %d", c.line.c_str(),
                      c.after.linesProcessed - c.before.linesProcessed, counted));
    }
    bool ends = false;
    const bool erase = c0 == '#' && c1 == 'E' && c.mode != MODE_VERIFY;
    switch (c0) {
    case ':':
        CheckIntelHex(f, c);
        break;
    case 'S':
        ends = CheckSRecord(f, c);
        break;
    case ';':
        CheckNothingSent(f, c, LINE_CONTINUE);
        CheckLog(f, c, " " + VisibleText(c.line.substr(1)) + ShownEnd(c.whole));
        break;
    case '#':
        switch (c1) {
        case '>': {
            const std::vector<std::string> expected = {c.whole.text.substr(2), "\r"};
            if (c.writes != expected || c.result != LINE_CONTINUE) {
                f.Fail(Format("the raw command \"%s\" sent %zu writes and gave %d", c.line.c_str(),
                              c.writes.size(), c.result));
            }
            CheckChecksumFlag(f, c, false);
            break;
        }
        case 'E':
            CheckDirectiveFrame(f, c, 'E', 3);
            break;
        case 'G':
            CheckDirectiveFrame(f, c, 'G', 4);
            break;
        case 'M':
            CheckNothingSent(f, c, LINE_CONTINUE);
            CheckLog(f, c, " Radio Update File for " + VisibleText(c.line.substr(2)) + ShownEnd(c.whole) + "\r\n");
            break;
        case 'V':
            CheckNothingSent(f, c, LINE_CONTINUE);
            CheckLog(f, c,
                     " Flash Rom Update File Format Version " +
                         (c.line.size() >= 5 ? VisibleText(c.line.substr(5)) + ShownEnd(c.whole) : "") + "\r\n");
            break;
        default:
            // Nothing is sent, so nothing is waited for; the line is shown.
            CheckNothingSent(f, c, LINE_CONTINUE);
            CheckLog(f, c, Format(" Line %d passed over: ", c.whole.number) + VisibleText(c.line) + "\r\n");
            break;
        }
        break;
    case '\0':
        CheckNothingSent(f, c, LINE_CONTINUE);   // a blank line
        CheckLog(f, c, "");
        break;
    default:
        CheckNothingSent(f, c, LINE_CONTINUE);
        CheckLog(f, c, Format(" Line %d passed over: ", c.whole.number) + VisibleText(c.line) + "\r\n");
        break;
    }
    const bool recordFrame = c.writes.size() == 1 && (c0 == ':' || c0 == 'S');
    if (!recordFrame && c.after.lastFrameChecksum != c.before.lastFrameChecksum) {
        f.Fail(Format("the line \"%s\" changed the last frame's checksum", c.line.c_str()));
    }
    if (!erase && c.after.replyTimeoutMs != REPLY_TIMEOUT_MS) {
        f.Fail(
            Format("the line \"%s\" left a reply time-out of %d ms", c.line.c_str(), c.after.replyTimeoutMs));
    }
    return ends;
}

void CheckProgress(Findings& f, const std::vector<std::pair<int, std::string>>& statuses,
                   const Before& before, std::int32_t totalLines) {
    std::vector<std::pair<int, std::string>> expected;
    if (before.linesProcessed % 10 == 0) {
        expected.emplace_back(0, Format("%d of %d Lines Processed", before.linesProcessed, totalLines));
    }
    if (statuses != expected)
        f.Fail(Format("progress shown %zu times at %d lines", statuses.size(), before.linesProcessed));
}

// Every line through ProcessNextLine as it stands, with no check of the whole file before it.
void ReadInOneMode(Findings& f, const std::vector<Line>& lines, std::int32_t mode) {
    FakePort port;
    HarnessOperation op(port);
    op.findings = &f;
    op.allowTimersOutsideRun = true;
    std::vector<std::string> writes;
    port.onWrite = [&](const std::string& bytes) { writes.push_back(bytes); };

    FlashState& s = op.State();
    s.mode = mode;
    s.updateFile = std::fopen(kFileName, "rb");
    if (!s.updateFile) {
        f.Fail("the update file cannot be opened");
        return;
    }
    std::int32_t dataLines = 0;
    for (const Line& line : lines) dataLines += Counted(line.Seen()) ? 1 : 0;
    s.totalLines = dataLines;

    std::size_t next = 0;  // the next line the reader must take
    const Line* lastLine = nullptr;
    std::vector<std::string> lastWrites;
    bool ended = false;    // a record that ends the file was sent
    int recordFrames = 0;
    std::int32_t countedResends = 0;
    bool segmentBefore = false, linearBefore = false;
    // What the run keeps of the address records: the last segment address record's segment while
    // no linear address is in effect, and the linear address record's upper address.
    std::int32_t segmentKept = 0, upperKept = 0;
    for (std::size_t calls = 0;; ++calls) {
        if (calls > 2 * lines.size() + 2) {
            f.Fail("the reader does not come to the end of the file");
            break;
        }
        const bool resend = s.resendPending != 0;
        const Before before{s.linesProcessed, s.checksumError, s.extendedAddress, s.lastFrameChecksum,
                            s.retryCount};
        writes.clear();
        op.log.clear();
        op.statuses.clear();
        const int result = op.ProcessNextLine();
        if (result != LINE_END_OF_FILE && result != LINE_WAIT_REPLY && result != LINE_CONTINUE) {
            f.Fail(Format("ProcessNextLine gave %d", result));
            break;
        }
        if (!resend && (ended || next == lines.size())) {
            if (result != LINE_END_OF_FILE) f.Fail("the reader goes on past the end of the file");
            if (!writes.empty()) f.Fail("the end of the file sent a frame");
            if (op.log != kEndText) f.Fail(Format("the end of the file wrote \"%s\"", op.log.c_str()));
            if (s.linesProcessed != before.linesProcessed) f.Fail("the end of the file was counted");
            break;
        }
        if (result == LINE_END_OF_FILE) {
            f.Fail(Format("the reader ended after %zu of %zu lines", next, lines.size()));
            break;
        }
        const Line& line = resend ? *lastLine : lines[next++];
        if (std::string(s.lineBuffer) != line.text) {
            f.Fail(Format("the reader took \"%s\" for the line \"%s\"", VisibleText(s.lineBuffer).c_str(),
                          VisibleText(line.text).c_str()));
            break;
        }
        if (!resend && s.fileLine != line.number) {
            f.Fail(Format("the line %d was taken for line %d", line.number, s.fileLine));
        }
        const std::string seen = line.Seen();
        if (resend) {
            if (s.retryCount != before.retryCount + 1) f.Fail("a resend did not raise the retry count");
            if (Counted(seen)) ++countedResends;
        } else if (s.retryCount != before.retryCount) {
            f.Fail("the retry count changed without a resend");
        }
        Call call{seen, line, resend, mode, before, s, result, writes, op.log};
        call.segmentBefore = segmentBefore;
        call.linearBefore = linearBefore;
        if (CheckLine(f, call)) ended = true;
        CheckProgress(f, op.statuses, before, s.totalLines);
        // A resend of a data or S record sends the very same frame again.
        if (resend && lastWrites.size() == 1 && Byte(lastWrites[0], 0) != 'A' && writes != lastWrites) {
            f.Fail(Format("the resend of \"%s\" sent other bytes", seen.c_str()));
        }
        if (!resend) {
            std::string record;
            if (!seen.empty() && seen[0] == ':' && SoundIntelRecord(seen, record) && Byte(record, 0) != 0) {
                // The four digits after the type, whatever the count says: past the data they are the
                // checksum's. A bad checksum does not keep the run from taking them.
                const auto digits = [&](std::size_t i) {
                    return i < record.size() ? Byte(record, i) : Byte(record, record.size() - 1);
                };
                const std::int32_t value = (digits(4) << 8) | digits(5);
                if (Byte(record, 3) == 0x02 && upperKept == 0) segmentKept = value;
                if (Byte(record, 3) == 0x04 && Byte(record, 0) == 2 && value < 0x10 &&
                    (segmentKept == 0 || value == 0)) {
                    upperKept = value;
                }
                segmentBefore = segmentKept != 0;
                linearBefore = upperKept != 0;
            }
            lastLine = &line;
            lastWrites = writes;
        } else {
            s.retryCount = 0; // as a matching echo would
        }
        const bool recordFrame = writes.size() == 1 && !seen.empty() && (seen[0] == ':' || seen[0] == 'S');
        if (!resend && recordFrame && ++recordFrames % kResendEvery == 1) s.resendPending = 1;
        if (!f.Ok()) break;
    }
    if (f.Ok() && s.linesProcessed != s.totalLines + countedResends && !ended) {
        f.Fail(Format("%d lines processed, %d counted and %d resent", s.linesProcessed, s.totalLines,
                      countedResends));
    }
    op.OnCloseRequest();
}

// What the file means for the flash, worked out from its records as their formats define them:
// Intel-HEX data at (upper << 16) + segment * 16 + address, S1, S2 and S3 data at their 2-, 3-
// and 4-byte addresses, every record of the file whatever comes before it.
struct Meaning {
    std::map<std::uint32_t, std::uint8_t> image;
    int badLine = 0;        // the first record that is not sound
    bool hasData = false;
};

Meaning MeaningOf(const std::vector<Line>& lines) {
    Meaning m;
    std::uint32_t segment = 0;
    std::uint32_t upper = 0;
    for (const Line& line : lines) {
        const std::string seen = line.Seen();
        if (!Counted(seen)) continue;
        std::string record;
        const bool intel = seen[0] == ':';
        const bool sound = intel ? SoundIntelRecord(seen, record) : SoundSRecord(seen, record);
        const std::size_t count = sound ? Byte(record, 0) : 0;
        if (!sound || line.truncated || count == 0) {
            if ((!sound || line.truncated) && !m.badLine) m.badLine = line.number;
            continue;
        }
        const std::uint8_t checksum = Byte(record, record.size() - 1);
        if (intel) {
            if (checksum != static_cast<std::uint8_t>(0x100 - (Sum(record, 0, count + 4) & 0xFF))) {
                if (!m.badLine) m.badLine = line.number;
                continue;
            }
            const std::uint8_t type = Byte(record, 3);
            const std::uint32_t address = (Byte(record, 1) << 8) | Byte(record, 2);
            if (type == 0x00) {
                m.hasData = true;
                for (std::size_t i = 0; i < count; ++i)
                    m.image[(upper << 16) + segment * 16 + address + i] = Byte(record, 4 + i);
            } else if (type == 0x02 && count >= 2) {
                segment = (Byte(record, 4) << 8) | Byte(record, 5);
            } else if (type == 0x04 && count >= 2) {
                upper = (Byte(record, 4) << 8) | Byte(record, 5);
            }
            continue;
        }
        if (checksum != static_cast<std::uint8_t>(~Sum(record, 0, count) & 0xFF)) {
            if (!m.badLine) m.badLine = line.number;
            continue;
        }
        const int type = HexDigit(seen[1]);
        const std::size_t addressBytes = type == 1 ? 2 : type == 2 ? 3 : type == 3 ? 4 : 0;
        if (addressBytes == 0 || count < addressBytes + 1) continue;
        std::uint32_t address = 0;
        for (std::size_t i = 0; i < addressBytes; ++i) address = (address << 8) | Byte(record, 1 + i);
        for (std::size_t i = 1 + addressBytes; i < count; ++i) {
            m.hasData = true;
            m.image[address + static_cast<std::uint32_t>(i - 1 - addressBytes)] = Byte(record, i);
        }
    }
    return m;
}

// A whole update run: refused before anything is sent, or the frames it sends write the file's
// image into a radio that takes every S frame as an S3 record, and nothing else.
void RunWholeFile(Findings& f, const std::vector<Line>& lines) {
    FakePort port;
    HarnessOperation op(port);
    op.findings = &f;
    op.lastAnswer = kFileName;
    std::vector<std::string> writes;
    port.onWrite = [&](const std::string& bytes) { writes.push_back(bytes); };
    const Meaning meaning = MeaningOf(lines);
    // `check` and the run read through one reader: they must agree on every file.
    const RufCheckResult check = CheckRufFile(kFileName);

    op.OnProcessUpdate();
    if (op.RunInProgress() != check.Sound()) {
        f.Fail(Format("check says the file is %s, the run %s it", check.Sound() ? "sound" : "refused",
                      op.RunInProgress() ? "took" : "refused"));
    }
    if (op.RunInProgress() && op.State().totalLines != check.dataLines) {
        f.Fail(Format("the run counts %d data lines, check %d", op.State().totalLines, check.dataLines));
    }
    if (!op.RunInProgress()) {
        if (op.outcomes != std::vector<RunOutcome>{RunOutcome::FileRefused}) {
            f.Fail("an update run neither started nor refused its file");
        }
        if (!writes.empty()) f.Fail("a refused file reached the radio");
        return;
    }
    if (meaning.badLine) f.Fail(Format("the run took a file whose line %d is not a sound record", meaning.badLine));
    if (!meaning.hasData) f.Fail("the run took a file that writes nothing");
    if (writes != std::vector<std::string>{"?V\r"}) f.Fail("the run did not start with the version query alone");

    std::map<std::uint32_t, std::uint8_t> flash;
    std::uint32_t segment = 0;
    FlashState& s = op.State();
    for (std::size_t calls = 0; f.Ok(); ++calls) {
        if (calls > lines.size() + 2) {
            f.Fail("the run does not come to the end of the file");
            break;
        }
        writes.clear();
        op.log.clear();
        const int result = op.ProcessNextLine();
        if (result == LINE_END_OF_FILE) break;
        // The run's own reason, not the transcript: text of the file is shown there too.
        if (s.endReason.rfind("the update file changed", 0) == 0) {
            f.Fail("a file that did not change was taken for changed: " + s.endReason);
        }
        if (std::string(s.lineBuffer).rfind("#>", 0) == 0) continue;   // commands to the loader
        for (const std::string& frame : writes) {
            const std::size_t size = frame.size();
            if (size >= 7 && frame[0] == 'A') {
                segment = (Byte(frame, 5) << 8) | Byte(frame, 6);
            } else if (size >= 6 && frame[0] == static_cast<char>(MODE_UPDATE & 0xFF)) {
                const std::size_t count = Byte(frame, 1);
                if (Byte(frame, 4) != 0x00 || size != count + 7) continue;
                const std::uint32_t address = segment * 16 + ((Byte(frame, 2) << 8) | Byte(frame, 3));
                for (std::size_t i = 0; i < count; ++i) flash[address + i] = Byte(frame, 5 + i);
            } else if (size >= 4 && frame[0] == 'S') {
                const std::size_t count = Byte(frame, 1);
                if (count < 5 || size != count + 3) continue;
                const std::uint32_t address = (std::uint32_t{Byte(frame, 2)} << 24) | (Byte(frame, 3) << 16) |
                                              (Byte(frame, 4) << 8) | Byte(frame, 5);
                for (std::size_t i = 0; i + 5 < count; ++i) flash[address + i] = Byte(frame, 6 + i);
            } else if (size == 6 && frame[0] == 'E') {
                flash.clear();
            }
        }
    }
    if (f.Ok() && flash != meaning.image) {
        std::uint32_t at = 0;
        for (const auto& [address, byte] : meaning.image) {
            const auto it = flash.find(address);
            if (it == flash.end() || it->second != byte) {
                at = address;
                break;
            }
        }
        if (meaning.image.size() <= flash.size()) {
            for (const auto& [address, byte] : flash) {
                if (!meaning.image.count(address)) {
                    at = address;
                    break;
                }
            }
        }
        f.Fail(Format("the run took the file, but its frames write %zu bytes where the file means %zu (first "
                      "difference at 0x%X)",
                      flash.size(), meaning.image.size(), at));
    }
    op.OnCloseRequest();
}

} // namespace

std::string CheckReaderInput(const std::uint8_t* data, std::size_t size) {
    Findings findings;
    if (!WriteFile(kFileName, data, size)) return "the update file cannot be written";
    const std::vector<Line> lines = Lines(data, size);
    for (std::int32_t mode : {MODE_UPDATE, MODE_VERIFY, MODE_TEST, MODE_QUERY}) {
        ReadInOneMode(findings, lines, mode);
        if (!findings.Ok()) {
            return Format("mode %02X: ", static_cast<unsigned>(mode)) + findings.First();
        }
    }
    RunWholeFile(findings, lines);
    if (!findings.Ok()) return "whole run: " + findings.First();
    return findings.First();
}

} // namespace fuzzcheck
