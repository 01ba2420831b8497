// What one line of the update file means: the frame a run sends for it (its bytes, its time-out,
// whether it waits for a reply), the text the transcript shows, and what is wrong with it. The
// one place that decides this: the file check collects the problems over the whole file, a run
// sends the frames; they cannot disagree.
#pragma once

#include "flashstate.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class RufKind;
struct RufLine;
struct RufProblem;

// What a line is, for the file check's counts.
enum class RufRole {
    Blank,
    Comment,
    IntelData,          // an Intel-HEX data record with data
    IntelEmpty,         // an Intel-HEX data record of no bytes
    IntelEnd,
    IntelSegment,
    IntelLinear,        // 04: the upper address, within the flash sent as a segment
    IntelOther,         // 03, 05 and unknown types
    SRecordData,        // S3
    SRecordS1,
    SRecordEnding,      // S2, S4-S9 except S7: sent, and the file ends there
    SPassedOver,        // S0, S7
    RawCommand,
    Erase,
    Go,
    ModelLine,
    VersionLine,
    UnknownDirective,
    Unknown,
    Malformed,          // a record that cannot be read
};

// What a frame of a line does to the radio's flash.
enum class LineFrame { None, Data, Address, SRecord, Erase, Go, Raw };

// The largest frame a line can give: a record line holds at most 254 characters.
constexpr std::size_t MAX_LINE_FRAME = MAX_RECORD_FRAME;

struct RufLineAction {
    RufRole role = RufRole::Blank;
    bool dataLine = false;            // counted in the run's progress and its data lines

    // What goes to the radio.
    LineFrame frame = LineFrame::None;
    std::array<std::uint8_t, MAX_LINE_FRAME> bytes{};
    std::size_t length = 0;
    std::string raw;                  // a raw command: its text as it stands, then a lone CR
    std::int32_t timeoutMs = REPLY_TIMEOUT_MS;
    bool recordFrame = false;         // data, address or S frame: an echo must match its checksum
    std::uint8_t checksum = 0;
    std::int64_t address = -1;        // the flash address the record names
    bool endsFile = false;            // an S-record that ends the file: no line after it is read
    bool newSegment = false;          // the frame sets the segment that later data records use

    // What the transcript shows for the line (comments, #M, #V, lines passed over).
    std::string transcript;

    // What is wrong with it. A malformed record sends nothing; a wrong checksum is sent as written.
    std::string malformed;
    bool checksumBad = false;
    std::vector<RufProblem> errors;   // a run refuses the file
    std::vector<RufProblem> warnings; // passed over or sent as written, worth a look

    // The data the line carries to the flash, at its address; sound when its checksum is.
    std::uint32_t dataAddress = 0;
    std::size_t dataBytes = 0;
    bool dataSound = false;
    std::array<std::uint8_t, MAX_LINE_FRAME> data{};

    bool Sends() const { return frame != LineFrame::None; }
    // A frame that waits for the radio's reply (a raw command does not).
    bool WaitsForReply() const { return frame != LineFrame::None && frame != LineFrame::Raw; }
};

// What the lines before tell about the next one.
struct RufLineState {
    std::int32_t mode = MODE_UPDATE;  // its low byte leads every data frame; verify sends no #E, #G
    bool checkModelLine = true;       // a #M line must agree with the file name's model code
    int fileModelCode = 0;
    std::int32_t segment = 0;         // the last segment sent in an address frame
    // The values the address records set; the segment they mean is (upper << 12) + segmentRecord.
    std::int32_t segmentRecord = 0;   // the last 02 record's segment
    int segmentRecordAt = 0;          // its line
    std::int32_t upper = 0;           // the last 04 record's upper address
    int upperAt = 0;                  // its line
    int firstDataAt = 0;              // the first line that carries data
    int intelEndAt = 0;               // the first Intel-HEX end record
    bool dataAfterIntelEnd = false;
};

// The one interpretation of a line, as the run's line buffer holds it (at most 254 characters
// with its line end, up to a NUL byte). Moves the state on.
RufLineAction InterpretRufLine(const RufLine& line, RufLineState& state);
