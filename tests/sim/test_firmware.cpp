// The firmware generator and the bundled sample: every line valid, the image the file claims to
// write checked by an independent reading of the file, and the file played through the
// simulated loader.
#include "firmware.h"
#include "hostframes.h"
#include "radiocore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

using simtest::HexByte;

namespace {

// What an independent reading of an update file finds in it.
struct RufReading {
    // One entry per problem found, each prefixed "line N: " with lines counted from 1; reading
    // goes on after an error, so one bad line can add several entries.
    std::vector<std::string> errors;
    // Address to byte for every data byte the file writes, whether or not its record's checksum is
    // right; a later record at the same address overwrites an earlier one.
    std::map<std::uint32_t, std::uint8_t> image;
    std::set<std::string> kinds;   // "#V", "#M", ";", "#E", ":00", ":01", ":02", "S0", "S3", "S7"
    // Distinct segment values taken from :02 records, compared with the number of 64 KiB blocks
    // the data touches.
    std::set<unsigned> segments;
    // Counts :00 and S3 records, including ones whose checksum is wrong.
    std::size_t dataRecords = 0;
    // Set when a :01 or S7 record has been read; any later line other than a ';' comment adds an
    // error instead.
    bool endRecordLast = false;
};

// Splits the text at LF and checks each line without using the generator, collecting errors rather
// than stopping. A line with a bad line end or a length that disagrees with its count is not read
// any further.
RufReading ReadRuf(const std::string& text) {
    RufReading r;
    // Set by the latest :02 record and starting at 0, so data before any :02 lands at its plain
    // 16-bit address.
    unsigned segment = 0;
    std::size_t pos = 0, lineNo = 0;
    bool endSeen = false;
    while (pos < text.size()) {
        ++lineNo;
        std::size_t lf = text.find('\n', pos);
        // The line keeps its LF; a last line without one is taken as it stands and then fails the
        // CR LF check below.
        std::string line = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos + 1);
        pos = lf == std::string::npos ? text.size() : lf + 1;
        auto error = [&](const std::string& what) { r.errors.push_back("line " + std::to_string(lineNo) + ": " + what); };
        // At least one character must come before CR LF, so an empty "\r\n" line is also an error.
        if (line.size() < 3 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
            error("no CR LF line end");
            continue;
        }
        // CR LF is stripped so the length checks below count only record characters.
        line.resize(line.size() - 2);
        if (line.size() > 252) error("longer than the reader's line limit");
        // The check starts at position 1, which for S lines is the type digit, itself a hex digit.
        if (line.find_first_not_of("0123456789ABCDEF", 1) != std::string::npos && (line[0] == ':' || line[0] == 'S'))
            error("not upper-case hex");
        // Only ';' comment lines may follow the end record.
        if (endSeen && line[0] != ';') error("a record after the end record");

        if (line[0] == ':') {
            std::uint8_t ll = HexByte(line, 1), type = HexByte(line, 7);
            // 11 is ':' plus two characters each for count, type and checksum and four for the
            // address; a 16-byte record is 11 + 32 = 43 characters.
            if (line.size() != 11u + 2u * ll) {
                error("length does not match the count");
                continue;
            }
            unsigned sum = 0;
            // Sums count, both address bytes, type, data and checksum; a sound record totals 0
            // modulo 256.
            for (std::size_t i = 0; i < ll + 5u; ++i) sum += HexByte(line, 1 + 2 * i);
            if ((sum & 0xFF) != 0) error("Intel-HEX checksum");
            std::uint16_t address = static_cast<std::uint16_t>((HexByte(line, 3) << 8) | HexByte(line, 5));
            char kind[4];
            std::snprintf(kind, sizeof kind, ":%02X", type);
            r.kinds.insert(kind);
            if (type == 0x00) {
                ++r.dataRecords;
                // The segment counts in 16-byte steps: segment 0x1000 with address 0x0010 gives
                // byte 0x10010.
                for (std::size_t i = 0; i < ll; ++i) r.image[segment * 16 + address + static_cast<std::uint32_t>(i)] = HexByte(line, 9 + 2 * i);
            } else if (type == 0x02) {
                // The segment is the first two data bytes, high byte first.
                segment = (static_cast<unsigned>(HexByte(line, 9)) << 8) | HexByte(line, 11);
                r.segments.insert(segment);
            } else if (type == 0x01) {
                endSeen = true;
                // Only the exact standard end record is accepted.
                if (line != ":00000001FF") error("end record");
            }
        } else if (line[0] == 'S') {
            std::uint8_t ll = HexByte(line, 2);
            // 4 is 'S', the type digit and two count characters; the count covers the address, the
            // data and the checksum.
            if (line.size() != 4u + 2u * ll) {
                error("length does not match the count");
                continue;
            }
            unsigned sum = 0;
            // Sums the count byte and the ll - 1 bytes after it, leaving out the checksum; the
            // checksum must be the one's complement of the low byte of that sum.
            for (std::size_t i = 0; i < ll; ++i) sum += HexByte(line, 2 + 2 * i);
            if (((~sum) & 0xFF) != HexByte(line, 2 + 2 * ll)) error("S-record checksum");
            r.kinds.insert(line.substr(0, 2));
            if (line[1] == '3') {
                ++r.dataRecords;
                std::uint32_t address = 0;
                // S3 records carry a four-byte big-endian address at characters 4 to 11.
                for (int i = 0; i < 4; ++i) address = (address << 8) | HexByte(line, 4 + 2 * i);
                // The count includes four address bytes and the checksum, so ll - 5 bytes are
                // data: a count of 7 holds 2 data bytes.
                for (std::size_t i = 0; i + 5 < ll; ++i) r.image[address + static_cast<std::uint32_t>(i)] = HexByte(line, 12 + 2 * i);
            } else if (line[1] == '7') {
                endSeen = true;
            } else if (line[1] != '0') {
                error("unexpected S-record type");
            }
        } else if (line[0] == ';') {
            r.kinds.insert(";");
        } else if (line.rfind("#V", 0) == 0 || line.rfind("#M", 0) == 0) {
            r.kinds.insert(line.substr(0, 2));
        } else if (line.rfind("#E", 0) == 0) {
            // Exactly "#E" followed by three bytes written as six hex digits.
            if (line.size() != 8 || line.find_first_not_of("0123456789ABCDEF", 2) != std::string::npos) error("#E line");
            r.kinds.insert("#E");
        } else {
            error("unknown line kind");
        }
    }
    r.endRecordLast = endSeen;
    return r;
}

// Plays the file through the loader as a host would, after a version query and start command.
sim::RadioCore PlayThrough(const std::string& text, std::uint8_t op, const sim::RadioCore* from = nullptr,
                           std::vector<std::string>* repliesOut = nullptr) {
    sim::SimOptions options;
    sim::RadioCore core(options);
    // Starting from another core's flash lets a verify run against a radio that has already been
    // updated.
    if (from) core.flash() = from->flash();
    sim::FrameReader reader;
    std::vector<sim::Frame> frames;
    // The two leading frames add two replies ahead of the file's frames, which the verify check
    // offsets by 2.
    std::string stream = "?V\rZZ\r";
    for (const std::string& f : simtest::HostFrames(text, op)) stream += f;
    // The whole stream goes in one read; nothing pending means every host frame was parsed
    // complete.
    reader.Feed(stream, frames);
    EXPECT_EQ(reader.Pending(), 0u);
    for (const sim::Frame& f : frames) {
        // Every reply is kept, even an empty one, so reply i lines up with frame i.
        std::string reply = core.Handle(f).text;
        if (repliesOut) repliesOut->push_back(reply);
    }
    return core;
}

struct SpecCase {
    const char* name;
    sim::FirmwareSpec recipe;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const SpecCase& c, std::ostream* os) { *os << c.name; }

sim::FirmwareSpec Recipe(std::size_t size, std::uint32_t base, unsigned recordLength, bool srecord, std::uint32_t seed = 1) {
    sim::FirmwareSpec s;
    s.size = size;
    s.baseAddress = base;
    s.recordLength = recordLength;
    s.srecord = srecord;
    s.seed = seed;
    return s;
}

// IntelEmpty has size 0, which skips the segment count check below; the other cases cross segment
// or flash boundaries or use extreme record lengths.
const SpecCase kSpecCases[] = {
    {"IntelDefault", sim::FirmwareSpec{}},
    {"IntelAcrossSegments", Recipe(4096, 0xF800, 16, false)},
    {"IntelThreeSegmentsOddRecords", Recipe(140000, 0x0FFF3, 37, false)},
    {"IntelLongestRecords", Recipe(1000, 0xFFC00, sim::kMaxRecordLength, false)},
    {"IntelOneByteRecords", Recipe(7, 0x1FFFC, 1, false)},
    {"IntelEmpty", Recipe(0, 0, 16, false)},
    {"SRecordAcrossSegments", Recipe(4096, 0xF800, 16, true)},
    {"SRecordLongestRecords", Recipe(2000, 0x80000, sim::kMaxRecordLength, true)},
};

class Generated : public ::testing::TestWithParam<SpecCase> {};

TEST_P(Generated, IsValidAndWritesWhatItClaims) {
    const sim::FirmwareSpec& recipe = GetParam().recipe;
    sim::Firmware fw = sim::GenerateFirmware(recipe);
    RufReading r = ReadRuf(fw.text);
    for (const std::string& e : r.errors) ADD_FAILURE() << e;

    // The image has as many bytes as the recipe asks for, so no byte is left out or written twice.
    EXPECT_EQ(fw.image.size(), recipe.size);
    // Compares the independent reading with the image the generator reports.
    EXPECT_EQ(r.image, fw.image) << "the image does not match what the file says";
    EXPECT_EQ(r.dataRecords, fw.dataRecords);
    EXPECT_TRUE(r.endRecordLast);
    // Header, comment and erase lines are expected in both formats.
    for (const char* kind : {"#V", "#M", ";", "#E"}) EXPECT_TRUE(r.kinds.count(kind)) << kind;
    if (recipe.srecord) {
        EXPECT_TRUE(r.kinds.count("S0") && r.kinds.count("S7"));
    } else {
        EXPECT_TRUE(r.kinds.count(":01"));
        // One segment record for each 64 KiB block the data touches.
        if (recipe.size) {
            // For example, 4096 bytes at 0xF800 end at 0x107FF, touching blocks 0 and 1, so 2
            // segment records are expected.
            std::size_t blocks = (recipe.baseAddress + recipe.size - 1) / 0x10000 - recipe.baseAddress / 0x10000 + 1;
            EXPECT_EQ(r.segments.size(), blocks);
        }
    }

    // What a radio holds after the update, and a verify of it that matches line for line.
    sim::RadioCore updated = PlayThrough(fw.text, 'B');
    // The loader's whole flash after the update must equal ExpectedFlash for this firmware.
    EXPECT_TRUE(updated.flash() == sim::ExpectedFlash(fw)) << "the loader's flash differs from the file's image";
    // The verify pass runs only for Intel files.
    if (!recipe.srecord) {
        std::vector<std::string> replies;
        // Verifies against a copy of the updated flash; the core this returns is not needed.
        PlayThrough(fw.text, 'V', &updated, &replies);
        std::vector<std::string> frames = simtest::HostFrames(fw.text, 'V');
        // HostFrames sends no #E frame when the operation is 'V', so each reply after the first
        // two belongs to one host frame.
        ASSERT_EQ(replies.size(), frames.size() + 2);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Segment frames get "A\r", so only verify frames are compared.
            if (frames[i][0] != 'V') continue;
            char echo[8];
            // The expected echo is ':' plus the two hex digits of the frame's checksum byte, which
            // sits just before the CR; the loader echoes this only when flash matches.
            std::snprintf(echo, sizeof echo, ":%02X\r", static_cast<std::uint8_t>(frames[i][frames[i].size() - 2]));
            ASSERT_EQ(replies[i + 2], echo) << "verify frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Specs, Generated, ::testing::ValuesIn(kSpecCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Generator, SameSeedSameFileOtherSeedOtherData) {
    sim::FirmwareSpec a = Recipe(512, 0, 16, false, 42);
    EXPECT_EQ(sim::GenerateFirmware(a).text, sim::GenerateFirmware(a).text);
    sim::FirmwareSpec b = a;
    b.seed = 43;
    EXPECT_NE(sim::GenerateFirmware(a).image, sim::GenerateFirmware(b).image);
}

// With 16-byte records from 0, the records start at 0, 16, 32 and 48; corrupting record 2 drops
// bytes 32 to 47, leaving 48 bytes, and the loader must refuse that record too.
TEST(Generator, CorruptRecordHasWrongChecksumAndIsLeftOutOfTheImage) {
    sim::FirmwareSpec recipe = Recipe(64, 0, 16, false);
    recipe.corruptRecord = 2;
    sim::Firmware fw = sim::GenerateFirmware(recipe);
    RufReading r = ReadRuf(fw.text);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("checksum"), std::string::npos);
    EXPECT_EQ(fw.image.size(), 48u);
    EXPECT_EQ(fw.image.count(32), 0u);
    EXPECT_TRUE(PlayThrough(fw.text, 'B').flash() == sim::ExpectedFlash(fw));
}

// In order, these are refused: a record length of 0, a record length over the maximum, data
// running one byte past the end of the flash, and data starting at the end of the flash. The last
// call shows that data filling exactly to the end is accepted.
TEST(Generator, RefusesSpecsThatCannotMakeAValidFile) {
    EXPECT_THROW(sim::GenerateFirmware(Recipe(16, 0, 0, false)), std::invalid_argument);
    EXPECT_THROW(sim::GenerateFirmware(Recipe(16, 0, sim::kMaxRecordLength + 1, false)), std::invalid_argument);
    EXPECT_THROW(sim::GenerateFirmware(Recipe(17, sim::kFlashBytes - 16, 16, false)), std::invalid_argument);
    EXPECT_THROW(sim::GenerateFirmware(Recipe(1, sim::kFlashBytes, 16, true)), std::invalid_argument);
    EXPECT_NO_THROW(sim::GenerateFirmware(Recipe(16, sim::kFlashBytes - 16, 16, false)));
}

TEST(Sample, IsAValidHeronFileWithEveryLineKind) {
    // Binary mode keeps the CR LF line ends that ReadRuf requires.
    std::ifstream f(SAMPLES_DIR "/731_sample.ruf", std::ios::binary);
    ASSERT_TRUE(f) << "samples/731_sample.ruf is missing";
    std::stringstream s;
    s << f.rdbuf();
    const std::string text = s.str();

    RufReading r = ReadRuf(text);
    for (const std::string& e : r.errors) ADD_FAILURE() << e;
    for (const char* kind : {"#V", "#M", ";", "#E", ":00", ":01", ":02"}) EXPECT_TRUE(r.kinds.count(kind)) << kind;
    // The model line must sit between two CR LF line ends, so it cannot be the first line.
    EXPECT_NE(text.find("\r\n#M731\r\n"), std::string::npos);
    EXPECT_GE(r.segments.size(), 2u) << "the data must span more than one segment";
    EXPECT_GT(r.dataRecords, 0u);
    EXPECT_LE(r.dataRecords, 300u);
    EXPECT_TRUE(r.endRecordLast);

    sim::RadioCore updated = PlayThrough(text, 'B');
    // Only the addresses the file writes are checked; the rest of the flash is not.
    for (const auto& [address, byte] : r.image) ASSERT_EQ(updated.flash()[address], byte) << "at " << address;
}

}  // namespace
