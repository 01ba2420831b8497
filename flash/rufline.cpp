#include "rufline.h"

#include "ruffile.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint8_t kCarriageReturn = 0x0D;
// An upper address from here on lies at or beyond 1 MiB, past the last byte a segment frame reaches.
constexpr std::int32_t kUpperBeyondFlash = 0x10;

std::string Hex2(int value) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

std::string Hex4(unsigned value) { return Hex2(static_cast<int>(value >> 8)) + Hex2(static_cast<int>(value)); }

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
        std::size_t from = 0;
        if (s[i] == ':') {
            from = i + 1;
        } else if ((s[i] == 'S' || s[i] == 's') && i + 1 < s.size() && s[i + 1] >= '1' && s[i + 1] <= '9') {
            from = i + 2;
        } else {
            continue;
        }
        std::size_t digits = 0;
        while (from + digits < s.size() && RufHexDigit(s[from + digits]) >= 0) ++digits;
        if (digits >= 8) return true;
    }
    return false;
}

// The record's bytes as they stand on the line: LL, the fields, then the checksum.
std::uint8_t RecordByte(const RufRecord& record, int i) {
    return i < record.byteCount ? record.bytes[i] : record.checksum;
}

// The line end that the transcript shows after text taken from the line.
std::string ShownLineEnd(std::string_view text, bool truncated) {
    if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") return "\r\n";
    if (!text.empty() && text.back() == '\n') return "\n";
    if (!text.empty() && text.back() == '\r') return "\r\n";
    return truncated ? "\r\n" : "";
}

class Interpreter {
public:
    Interpreter(const RufLine& line, RufLineState& state, RufLineAction& action)
        : m_line(line), m_state(state), m_a(action) {
        // The line as the run's buffer holds it: cut to its size, and read up to a NUL byte.
        const std::string whole = line.Text();
        m_text = whole.substr(0, whole.find('\0'));
        m_content = m_text;
        while (!m_content.empty() && (m_content.back() == '\r' || m_content.back() == '\n')) m_content.pop_back();
        m_tooLong = line.length > MAX_SENT_LINE_CHARS;
        m_tooLongText = "line of " + std::to_string(line.length) + " characters; a run sends at most " +
                        std::to_string(MAX_SENT_LINE_CHARS) + " (line end included)";
    }

    void Run();

private:
    void Error(std::string what) { m_a.errors.push_back({m_line.number, std::move(what)}); }
    void Warning(std::string what) { m_a.warnings.push_back({m_line.number, std::move(what)}); }
    // A record that cannot be read: a run sends nothing for it. A line too long has said so.
    void Malformed(const std::string& why) {
        m_a.role = RufRole::Malformed;
        m_a.malformed = why;
        m_a.transcript = " Malformed record passed over: " + VisibleText(m_content) + "\r\n";
        if (!m_tooLong) Error(why);
    }
    void PassedOver() {
        m_a.transcript = " Line " + std::to_string(m_line.number) + " passed over: " + VisibleText(m_content) + "\r\n";
    }
    std::string LineEnd() const { return ShownLineEnd(m_text, m_line.truncated()); }
    void Frame(LineFrame kind, const std::uint8_t* bytes, std::size_t length) {
        m_a.frame = kind;
        std::memcpy(m_a.bytes.data(), bytes, length);
        m_a.length = length;
    }
    void RecordFrame(LineFrame kind, std::uint8_t first, const RufRecord& record);
    void Data(std::uint32_t address, const std::uint8_t* bytes, std::size_t count, bool sound);
    void SetSegment(const RufRecord& record);
    void IntelHex();
    void SRecord();
    void Directive(char letter, std::size_t parameters);

    const RufLine& m_line;
    RufLineState& m_state;
    RufLineAction& m_a;
    std::string m_text;      // with its line end
    std::string m_content;   // without it
    bool m_tooLong = false;
    std::string m_tooLongText;
};

void Interpreter::RecordFrame(LineFrame kind, std::uint8_t first, const RufRecord& record) {
    // The first byte, the record's bytes as the line holds them, its checksum (also when wrong), CR.
    std::uint8_t frame[MAX_LINE_FRAME + 8];
    frame[0] = first;
    std::memcpy(frame + 1, record.bytes, static_cast<std::size_t>(record.byteCount));
    frame[record.byteCount + 1] = record.checksum;
    frame[record.byteCount + 2] = kCarriageReturn;
    Frame(kind, frame, static_cast<std::size_t>(record.byteCount) + 3);
    m_a.recordFrame = true;
    m_a.checksum = record.checksum;
}

// The segment the address records mean, sent when it is not the one the radio holds already.
// A 02 record is sent as written; a 04 record as the 02 record of the same segment, its checksum
// off by as much as the line's own.
void Interpreter::SetSegment(const RufRecord& record) {
    // At most one of the two is not 0: a file that sets both is refused.
    const std::int32_t segment = (m_state.upper << 12) + m_state.segmentRecord;
    if (segment == m_state.segment) return;
    m_state.segment = segment;
    m_a.newSegment = true;
    if (record.type == 0x02) {
        RecordFrame(LineFrame::Address, 'A', record);
        return;
    }
    RufRecord equivalent;
    equivalent.type = 0x02;
    equivalent.count = 2;
    equivalent.byteCount = 6;
    const std::uint8_t bytes[6] = {0x02, 0x00, 0x00, 0x02, static_cast<std::uint8_t>(segment >> 8),
                                   static_cast<std::uint8_t>(segment)};
    std::memcpy(equivalent.bytes, bytes, sizeof bytes);
    unsigned sum = 0;
    for (const std::uint8_t b : bytes) sum += b;
    equivalent.computed = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
    equivalent.checksum = static_cast<std::uint8_t>(equivalent.computed + record.checksum - record.computed);
    RecordFrame(LineFrame::Address, 'A', equivalent);
}

void Interpreter::Data(std::uint32_t address, const std::uint8_t* bytes, std::size_t count, bool sound) {
    if (!m_state.firstDataAt) m_state.firstDataAt = m_line.number;
    m_a.dataAddress = address;
    m_a.dataBytes = count;
    m_a.dataSound = sound;
    std::memcpy(m_a.data.data(), bytes, count);
}

void Interpreter::IntelHex() {
    m_a.dataLine = true;
    if (m_tooLong) Error("Intel-HEX record on a " + m_tooLongText);
    RufRecord record;
    const std::string why = ParseRufRecord(m_content, record);
    // A record of no bytes is passed over unsent and unchecked by a run.
    const bool sent = RufHexByte(m_content, 1) != 0;
    if (!why.empty()) {
        if (sent) {
            Malformed(why);
        } else {
            m_a.role = RufRole::Malformed;
            if (!m_tooLong) Error(why);
        }
        return;
    }
    if (!record.ChecksumOk()) {
        Error("checksum is " + Hex2(record.computed) + ", the record says " + Hex2(record.checksum));
        if (sent) m_a.checksumBad = true;
    }
    const unsigned address = (record.bytes[1] << 8) | record.bytes[2];
    const std::uint8_t* data = record.bytes + 4;
    switch (record.type) {
    case 0x00:
        m_a.address = std::int64_t{m_state.segment} * 16 + address;
        if (!sent) {
            m_a.role = RufRole::IntelEmpty;
            return;
        }
        m_a.role = RufRole::IntelData;
        if (m_state.intelEndAt && !m_state.dataAfterIntelEnd) {
            m_state.dataAfterIntelEnd = true;
            Warning("data after the Intel-HEX end record on line " + std::to_string(m_state.intelEndAt) +
                    ": sent as written");
        }
        Data(static_cast<std::uint32_t>(m_a.address), data, static_cast<std::size_t>(record.count), record.ChecksumOk());
        RecordFrame(LineFrame::Data, static_cast<std::uint8_t>(m_state.mode & 0xFF), record);
        return;
    case 0x01:
        m_a.role = RufRole::IntelEnd;
        if (!m_state.intelEndAt) m_state.intelEndAt = m_line.number;
        return;
    case 0x02: {
        m_a.role = RufRole::IntelSegment;
        if (record.count != 2) {
            Error("segment address record with " + std::to_string(record.count) + " data bytes; it holds 2");
        }
        if (!sent) return;
        if (m_state.upper != 0) {
            Error("segment address record after the linear address record on line " +
                  std::to_string(m_state.upperAt) + " (upper address " + Hex4(static_cast<unsigned>(m_state.upper)) +
                  "): tools disagree whether the two add up, so where the data after it belongs is not certain");
            return;
        }
        // The segment is the four digits after the type, whatever the count says.
        m_state.segmentRecord = (RecordByte(record, 4) << 8) | RecordByte(record, 5);
        m_state.segmentRecordAt = m_line.number;
        SetSegment(record);
        return;
    }
    case 0x04: {
        m_a.role = RufRole::IntelLinear;
        if (record.count != 2) {
            Error("linear address record with " + std::to_string(record.count) + " data bytes; it holds 2");
            return;
        }
        const std::int32_t upper = (data[0] << 8) | data[1];
        if (upper >= kUpperBeyondFlash) {
            Error("Intel-HEX 04 record sets the upper address " + Hex4(static_cast<unsigned>(upper)) +
                  ": at or above 1 MiB, beyond what a segment frame reaches, so a run cannot send it");
            return;
        }
        if (m_state.segmentRecord != 0) {
            const std::string after = " record after the segment address record on line " +
                                      std::to_string(m_state.segmentRecordAt) + " (segment " +
                                      Hex4(static_cast<unsigned>(m_state.segmentRecord)) + ")";
            if (upper != 0) {
                Error("linear address" + after +
                      ": tools disagree whether the two add up, so where the data after it belongs is not certain");
                return;
            }
            // Files of this shape were always sent so: the segment stays.
            Warning("linear address 0000" + after + ": the segment stays in effect; tools that take only the "
                    "later record would place the data after it 0x" +
                    Hex4(static_cast<unsigned>(m_state.segmentRecord)) + "0 lower");
        }
        if (!sent) return;
        m_state.upper = upper;
        m_state.upperAt = m_line.number;
        SetSegment(record);
        return;
    }
    case 0x03:
    case 0x05:
        m_a.role = RufRole::IntelOther;
        Warning("Intel-HEX " + Hex2(record.type) + " record (a start address) passed over");
        return;
    default:
        m_a.role = RufRole::IntelOther;
        Error("Intel-HEX record of unknown type " + Hex2(record.type) + ": a run would not send it");
        return;
    }
}

void Interpreter::SRecord() {
    m_a.dataLine = true;
    if (m_tooLong) Error("S-record on a " + m_tooLongText);
    RufRecord record;
    const std::string why = ParseRufRecord(m_content, record);
    if (!why.empty()) {
        Malformed(why);
        return;
    }
    if (record.count == 0) {
        // Nothing but its count: passed over unsent.
        m_a.role = RufRole::Malformed;
        Error("S-record with a byte count of 0");
        return;
    }
    if (!record.ChecksumOk()) {
        m_a.checksumBad = true;
        Error("checksum is " + Hex2(record.computed) + ", the record says " + Hex2(record.checksum));
    }
    if (record.type == 3 && record.count >= 5) {
        m_a.address = (std::int64_t{record.bytes[1]} << 24) | (record.bytes[2] << 16) | (record.bytes[3] << 8) |
                      record.bytes[4];
    }
    if (record.type == 1) {
        m_a.role = RufRole::SRecordS1;
        if (record.count > 3) Error("S1 record: a run passes over S1 records, so its data would never reach the radio");
        return;
    }
    RecordFrame(LineFrame::SRecord, 'S', record);
    if (record.type == 3) {
        m_a.role = RufRole::SRecordData;
        if (record.count < 5) {
            Error("S3 record too short for its 4-byte address");
            return;
        }
        const std::size_t dataBytes = static_cast<std::size_t>(record.count - 5);
        if (dataBytes == 0) return;
        Data(static_cast<std::uint32_t>(m_a.address), record.bytes + 5, dataBytes, record.ChecksumOk());
        return;
    }
    // Every other type ends the file: a run sends it and reads no further.
    m_a.role = RufRole::SRecordEnding;
    m_a.endsFile = true;
    if (record.type == 2) {
        Error("S2 record: a run sends it as it sends S3 records, and the radio would read its 3-byte address as 4 "
              "bytes");
    } else if (record.count > 5) {
        // The radio takes every S frame as an S3 record: 4 address bytes, then data to write.
        Error("S" + std::string(1, m_content[1]) + " record with " + std::to_string(record.count - 1) +
              " address and data bytes: the radio would take it for an S3 record and write them");
    }
}

// #E and #G: the letter, the parameter bytes, a checksum of them, CR.
void Interpreter::Directive(char letter, std::size_t parameters) {
    const bool erase = letter == 'E';
    m_a.role = erase ? RufRole::Erase : RufRole::Go;
    std::uint8_t p[4] = {};
    bool sound = true;
    for (std::size_t i = 0; i < parameters && sound; ++i) {
        const int byte = RufHexByte(m_content, 2 + 2 * i);
        sound = byte >= 0;
        p[i] = static_cast<std::uint8_t>(byte);
    }
    const std::string without =
        std::string(1, '#') + letter + " line without its " + std::to_string(parameters) + " hexadecimal bytes";
    if (!sound || m_tooLong) Error(without + ": " + Shown(m_content));
    if (erase && m_state.firstDataAt) {
        Error("#E after the data record on line " + std::to_string(m_state.firstDataAt) +
              ": the erase would wipe what was written before it");
    }
    // A verify run compares; it neither erases nor starts the radio.
    if (m_state.mode == MODE_VERIFY) return;
    if (!sound) {
        m_a.malformed = without;
        m_a.transcript = " Malformed record passed over: " + VisibleText(m_content) + "\r\n";
        return;
    }
    if (erase) {
        const std::uint8_t frame[6] = {'E', p[0], p[1], p[2],
                                       static_cast<std::uint8_t>(0x100 - ((p[0] + p[1] + p[2]) & 0xFF)),
                                       kCarriageReturn};
        Frame(LineFrame::Erase, frame, sizeof frame);
        m_a.timeoutMs = ERASE_TIMEOUT_MS;   // the radio erases its flash before it answers
        return;
    }
    // The radio's loader expects P2 twice and P1 not at all.
    const unsigned sum = 2u * p[1] + p[2] + p[3];
    const std::uint8_t frame[7] = {'G', p[0], p[1], p[2], p[3], static_cast<std::uint8_t>(0x100 - (sum & 0xFF)),
                                   kCarriageReturn};
    Frame(LineFrame::Go, frame, sizeof frame);
}

void Interpreter::Run() {
    const RufKind kind = ClassifyRufLine(m_content);
    if (m_line.content.find('\0') != std::string::npos) {
        // What follows the NUL is never sent: a line that sends, or holds a record after it, is
        // not what the file means.
        const bool sends = kind == RufKind::IntelHex || kind == RufKind::SRecord || kind == RufKind::RawCommand ||
                           kind == RufKind::Erase || kind == RufKind::Go;
        const std::string what = "a NUL byte in the line: a run reads the line only up to it";
        if (sends || HoldsRecord(m_line.content)) {
            Error(what);
        } else {
            Warning(what);
        }
    }
    switch (kind) {
    case RufKind::IntelHex: IntelHex(); break;
    case RufKind::SRecord: SRecord(); break;
    case RufKind::SPassedOver: m_a.role = RufRole::SPassedOver; break;
    case RufKind::Comment:
        m_a.role = RufRole::Comment;
        // Text of the file is shown with its control characters made visible.
        m_a.transcript = " " + VisibleText(std::string_view(m_content).substr(1)) + LineEnd();
        break;
    case RufKind::Blank: m_a.role = RufRole::Blank; break;
    case RufKind::RawCommand:
        m_a.role = RufRole::RawCommand;
        if (m_tooLong) Error("raw command on a " + m_tooLongText);
        // Sent as it stands, line end included; nothing waits for its reply.
        m_a.frame = LineFrame::Raw;
        m_a.raw = m_text.substr(2);
        break;
    case RufKind::Erase: Directive('E', 3); break;
    case RufKind::Go: Directive('G', 4); break;
    case RufKind::ModelLine: {
        m_a.role = RufRole::ModelLine;
        const std::string code = m_content.substr(2);
        m_a.transcript = " Radio Update File for " + VisibleText(code) + LineEnd() + "\r\n";
        if (m_state.checkModelLine && std::atoi(code.c_str()) != m_state.fileModelCode) {
            Error("#M" + Shown(code) + " disagrees with the file name (model " + std::to_string(m_state.fileModelCode) +
                  "): the file may be mislabelled");
        }
        break;
    }
    case RufKind::VersionLine:
        m_a.role = RufRole::VersionLine;
        m_a.transcript = " Flash Rom Update File Format Version " +
                         (m_content.size() >= 5 ? VisibleText(std::string_view(m_content).substr(5)) + LineEnd()
                                                : std::string()) +
                         "\r\n";
        break;
    case RufKind::UnknownDirective:
        m_a.role = RufRole::UnknownDirective;
        PassedOver();
        Warning("unknown directive passed over: " + Shown(m_content));
        break;
    case RufKind::Unknown:
        m_a.role = RufRole::Unknown;
        PassedOver();
        if (HoldsRecord(m_content)) {
            Error("a record that does not start the line would be passed over: " + Shown(m_content));
        } else {
            Warning("unknown line passed over: " + Shown(m_content));
        }
        break;
    }
}

}  // namespace

RufLineAction InterpretRufLine(const RufLine& line, RufLineState& state) {
    RufLineAction action;
    Interpreter(line, state, action).Run();
    return action;
}
