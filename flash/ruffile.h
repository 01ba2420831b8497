// The update file (.ruf): the one reader of its lines and records, and the whole-file check that
// both `flash-update-cli check` and every run go through before the radio is touched.
#pragma once

#include "flashstate.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Larger than the biggest real flash image written as records, small enough that a wrong file
// (a disk image, a device) is refused at once.
constexpr std::int64_t MAX_UPDATE_FILE_BYTES = std::int64_t{64} << 20;
// The longest line, its line end included, that a run sends whole.
constexpr std::size_t MAX_SENT_LINE_CHARS = LINE_BUFFER_SIZE - 1;
// Problems kept per list; the rest are only counted, so memory stays bounded for any input.
constexpr std::size_t MAX_KEPT_FILE_PROBLEMS = 100;
// Problems a refusal shows (message box, stderr).
constexpr std::size_t MAX_SHOWN_FILE_PROBLEMS = 10;

// One line of the file as a run takes it: a UTF-8 byte-order mark at the start of the file and
// blanks and tabs around the line passed over, CR LF, LF and a lone CR all ending a line.
struct RufLine {
    int number = 0;              // 1-based
    std::string content;         // without its line end; at most kKeptChars characters of it
    std::string end;             // the line end as in the file: "\r\n", "\n", "\r", or "" at the end
    std::size_t length = 0;      // of the whole trimmed line, its line end included
    // The line does not fit the run's line buffer whole.
    bool truncated() const { return length > MAX_SENT_LINE_CHARS; }
    // The line as the run's line buffer holds it: content and line end, cut to what it holds.
    std::string Text() const;

    static constexpr std::size_t kKeptChars = LINE_BUFFER_SIZE;
};

class RufReader {
public:
    explicit RufReader(std::FILE* file) : m_file(file) {}
    // The next line; false at the end of the file or on a read error.
    bool Next(RufLine& line);
    bool ReadError() const { return m_readError; }
    int LinesRead() const { return m_lines; }
    std::uint64_t BytesRead() const { return m_bytes; }
    // A digest of every byte taken so far, so a second pass can tell whether it read the same file.
    std::uint64_t Digest() const { return m_digest; }

private:
    int Get();
    std::FILE* m_file;
    int m_pushedBack = -1;      // a byte read after a lone CR, for the next line
    int m_lines = 0;
    std::uint64_t m_bytes = 0;
    std::uint64_t m_digest = 14695981039346656037ull;
    bool m_readError = false;
};

// What the first characters of a (trimmed) line make of it.
enum class RufKind {
    Blank,
    Comment,            // ;
    IntelHex,           // :
    SRecord,            // S and a type digit other than 0 and 7
    SPassedOver,        // S0, S7: passed over unread
    RawCommand,         // #>
    Erase,              // #E
    Go,                 // #G
    ModelLine,          // #M
    VersionLine,        // #V
    UnknownDirective,   // # and anything else
    Unknown,
};
RufKind ClassifyRufLine(std::string_view content);
// True when a run counts the line in its data lines (progress and the lines processed).
bool IsRufDataLine(RufKind kind);

// A hexadecimal digit's value, or -1; the byte of two digits at pos, or -1.
int RufHexDigit(char c);
int RufHexByte(std::string_view s, std::size_t pos);

// A record line's fields. For Intel-HEX, bytes holds LL, the two address bytes, TT and the data;
// for an S-record, LL and then the address and data bytes. The checksum as written and as computed.
struct RufRecord {
    int type = -1;
    int count = 0;
    std::uint8_t bytes[260] = {};
    int byteCount = 0;
    std::uint8_t checksum = 0;
    std::uint8_t computed = 0;
    bool ChecksumOk() const { return checksum == computed; }
};
// Parses an Intel-HEX (":") or S-record ("S") line. Empty result when well formed (count 0
// included: such a record has no fields beyond its count); otherwise what is wrong with it.
std::string ParseRufRecord(std::string_view content, RufRecord& record);

struct RufProblem {
    int line = 0;        // 1-based; 0 for the file as a whole
    std::string what;
};

struct RufAddressRange {
    std::uint32_t first;
    std::uint32_t last;
};

struct RufCheckOptions {
    // A run whose replies are examined: a #M line must agree with the model code of the file name.
    bool checkModelLine = true;
    // Each data byte that a run would write, in file order (address, bytes).
    std::function<void(std::uint32_t, const std::uint8_t*, std::size_t)> onData;
};

struct RufCheckResult {
    bool opened = false;
    std::string openError;            // why the file cannot be used at all (not a regular file...)
    int fileModelCode = 0;            // from the first three characters of the file name
    std::vector<std::string> modelLines;   // #M texts (the first ones)
    int physicalLines = 0;
    int longLines = 0;                // lines longer than a run sends whole
    int intelData = 0, intelSegment = 0, intelLinear = 0, intelEnd = 0, intelOther = 0, intelEmpty = 0;
    int srecSent = 0, srecS1 = 0, srecS0S7 = 0, srecEnding = 0;
    int comments = 0, rawCommands = 0, eraseDirectives = 0, goDirectives = 0, modelDirectives = 0,
        versionDirectives = 0, blankLines = 0;
    int unknownLines = 0, unknownDirectives = 0;
    int dataLines = 0;                // as a run counts them for its progress
    int dataRecords = 0;              // records that carry data to the flash
    int linesAfterEnd = 0;            // lines a run never reads: after an S-record that ends the file
    // What a run reads: the lines up to the end (the file's end or an ending S-record) and their digest.
    int linesRead = 0;
    std::uint64_t digestRead = 0;
    // The file as checked.
    std::int64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;

    std::vector<RufProblem> errors;   // a run refuses the file
    std::vector<RufProblem> warnings; // sent or passed over as written, worth a look
    std::size_t errorCount = 0;
    std::size_t warningCount = 0;
    std::vector<RufAddressRange> ranges;

    // A run would send every record as the file means it.
    bool Sound() const { return opened && errorCount == 0; }
    // The first problems, one per line ("Line 212: ..."), for a refusal.
    std::string RefusalText(std::size_t shown = MAX_SHOWN_FILE_PROBLEMS) const;
};

// Opens an update file for reading: only a regular file within MAX_UPDATE_FILE_BYTES, never
// blocking (a FIFO). Null with the reason when it cannot be used.
std::FILE* OpenRufFile(const std::string& path, std::string& error);

// Checks the file that is open in file from its current position, as a run would read it; the
// file's name gives the model code.
RufCheckResult CheckRufStream(std::FILE* file, const std::string& path, const RufCheckOptions& options = {});
RufCheckResult CheckRufFile(const std::string& path, const RufCheckOptions& options = {});
