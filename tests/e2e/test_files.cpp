// Update files as editors, downloads and mix-ups really leave them, against the simulated radio.
// The rule the table holds: a run ends in success only if the flash then equals the image the
// file describes, and `check` passes a file only if a run takes it. A file a run refuses reaches
// nothing: no byte on the line, the flash as it was, the earlier comms.txt kept.
#include "e2efixture.h"
#include "rufcheck.h"

#include <QTimer>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

struct Write {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
};

struct FileCase {
    const char* name;
    const char* fileName;
    std::string content;
    bool taken;                  // check exits 0 and the update is done
    std::vector<Write> writes;   // the image: what the update leaves in the flash
    const char* said;            // what check reports (a problem or a warning)
};

std::string RandomBytes(std::size_t count) {
    std::mt19937 random(20261213);
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) bytes += static_cast<char>(random() & 0xFF);
    return bytes;
}

const std::string kErase = "#E010203\r\n";
const std::string kRecord0 = ":0100000011EE\r\n";   // 0x11 at 0x00000
const std::string kRecord1 = ":0100010022DC\r\n";   // 0x22 at 0x00001

std::vector<FileCase> Cases() {
    return {
        {"ByteOrderMarkBeforeASegmentRecord", "731_bom.ruf", "\xEF\xBB\xBF:02000002F0000C\r\n" + kRecord0, true,
         {{0xF0000, {0x11}}}, "Result: a run would send"},
        {"IndentedRecords", "731_indent.ruf", kErase + "  " + kRecord0 + "\t" + kRecord1, true,
         {{0, {0x11, 0x22}}}, "Result: a run would send"},
        {"CrOnlyLineEnds", "731_cr.ruf", "#E010203\r:0100000011EE\r:0100010022DC\r:00000001FF\r", true,
         {{0, {0x11, 0x22}}}, "Result: a run would send"},
        {"RandomBytes", "731_random.ruf", RandomBytes(4096), false, {}, "Result: a run REFUSES this file"},
        {"Empty", "731_empty.ruf", "", false, {}, "the file holds no data record"},
        {"CommentsOnly", "731_comments.ruf", "; release notes\r\n#M731\r\n", false, {}, "the file holds no data record"},
        {"S1Records", "731_s1.ruf", "S1050000AABB95\r\n", false, {}, "line 1: S1 record"},
        {"S2Records", "731_s2.ruf", "S20500001011D9\r\n", false, {}, "line 1: S2 record"},
        {"S5MidFile", "731_s5.ruf", "S30600001000AA3F\r\nS5030001FB\r\nS30600001001BB2D\r\n", false, {},
         "line 3: record after the S-record on line 2 that ends the file"},
        // A count record ends the file; the start address after it is passed over as it always is.
        {"S5ThenS7AtTheEnd", "731_s57.ruf", "S0030000FC\r\nS30600001000AA3F\r\nS5030001FB\r\nS70500000000FA\r\n",
         true, {{0x1000, {0xAA}}}, "Warnings (sent or passed over as written): 0"},
        {"IntelLinearAddressWithinTheFlash", "731_04.ruf", kErase + ":020000040001F9\r\n" + kRecord0, true,
         {{0x10000, {0x11}}}, "linear address 1 (sent as segments)"},
        {"IntelLinearAddressAtOneMiB", "731_04m.ruf", kErase + ":020000040010EA\r\n" + kRecord0, false, {},
         "line 2: Intel-HEX 04 record sets the upper address 0010: at or above 1 MiB"},
        {"IntelSegmentAndLinearAddressBoth", "731_0204.ruf",
         kErase + ":020000021000EC\r\n:020000040001F9\r\n" + kRecord0, false, {},
         "line 3: linear address record after the segment address record on line 2"},
        {"IntelStartAddress05", "731_05.ruf", kErase + ":0400000500000000F7\r\n" + kRecord0, true, {{0, {0x11}}},
         "line 2: Intel-HEX 05 record (a start address) passed over"},
        {"DataAfterAnEndRecord", "731_01.ruf", kErase + kRecord0 + ":00000001FF\r\n" + kRecord1, true,
         {{0, {0x11, 0x22}}}, "line 4: data after the Intel-HEX end record on line 3"},
        {"BadChecksumAfterTheErase", "731_bad.ruf", kErase + ":0100000011EF\r\n" + kRecord1, false, {},
         "line 2: checksum is EE, the record says EF"},
        {"ModelLineDisagreesWithTheName", "720_x.ruf", "#M731\r\n" + kErase + kRecord0, false, {},
         "line 1: #M731 disagrees with the file name (model 720)"},
        {"TrailingBlankLines", "731_blank.ruf", kErase + kRecord0 + "\r\n\r\n", true, {{0, {0x11}}},
         "Result: a run would send"},
        {"LongComment", "731_long.ruf", ";" + std::string(9998, 'x') + "\r\n" + kErase + kRecord0, true,
         {{0, {0x11}}}, "Result: a run would send"},
    };
}

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FileTable : public E2eFixture, public ::testing::WithParamInterface<FileCase> {
protected:
    int Check(const std::string& path, std::string& out) {
        char* buffer = nullptr;
        std::size_t size = 0;
        std::FILE* mem = open_memstream(&buffer, &size);
        std::FILE* err = std::tmpfile();
        const int code = RunRufCheck(path, mem, err);
        std::fclose(mem);
        std::fclose(err);
        out.assign(buffer, size);
        std::free(buffer);
        return code;
    }
};

TEST_P(FileTable, CheckAndRunAgree) {
    const FileCase& c = GetParam();
    sim::SimOptions options;
    StartRadio(options);
    // A radio holding firmware: a refused file must leave it as it was.
    std::vector<std::uint8_t> before(1u << 20);
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<std::uint8_t>(i * 7 + 3);
    m_radio->SetFlash(before);
    {
        std::ofstream trace("comms.txt", std::ios::binary);
        trace << "earlier trace";
    }
    const std::string path = m_dir + "/" + c.fileName;
    std::ofstream(path, std::ios::binary) << c.content;

    std::string report;
    EXPECT_EQ(Check(path, report), c.taken ? 0 : 1) << report;
    EXPECT_NE(report.find(c.said), std::string::npos) << report;

    const RunOutcome outcome = RunToEnd(MODE_UPDATE, path);
    const FlashState& s = m_host->State();
    if (!c.taken) {
        EXPECT_EQ(outcome, RunOutcome::FileRefused);
        EXPECT_EQ(m_radio->FramesReceived(), 0u) << "not even the version query";
        EXPECT_TRUE(m_radio->Flash() == before) << "the flash of a radio was changed by a refused file";
        std::ifstream trace("comms.txt", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(trace), {}), "earlier trace");
        ASSERT_EQ(m_host->messageBoxes.size(), 1u);
        EXPECT_NE(m_host->messageBoxes[0].find("The update file cannot be used"), std::string::npos);
        return;
    }
    EXPECT_EQ(outcome, RunOutcome::UpdateDone) << s.summary;
    // The flash as the file leaves it: erased first when it says so, then its data.
    std::vector<std::uint8_t> expected =
        c.content.find("#E") != std::string::npos ? std::vector<std::uint8_t>(1u << 20, 0xFF) : before;
    for (const Write& w : c.writes) std::copy(w.bytes.begin(), w.bytes.end(), expected.begin() + w.address);
    EXPECT_TRUE(m_radio->Flash() == expected) << "the update was reported done but the flash is not the file's image";
    EXPECT_EQ(s.totalResends, 0) << "a line that sends nothing was waited for";
}

INSTANTIATE_TEST_SUITE_P(Files, FileTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// A file cut short while a run reads it: the run is not done, and says why.
TEST_F(E2eFixture, FileTruncatedDuringTheRunIsNotDone) {
    sim::FirmwareSpec recipe;
    recipe.size = 4096;
    const sim::Firmware firmware = sim::GenerateFirmware(recipe);
    StartRadio(sim::SimOptions{});
    const std::string path = WriteFirmware("731_cut.ruf", firmware);
    // After some records have gone out, the download that is still writing the file is cut.
    QTimer cutter;
    bool cut = false;
    QObject::connect(&cutter, &QTimer::timeout, [&] {
        if (!cut && m_radio->FramesReceived() >= 40) {
            cut = true;
            EXPECT_EQ(::truncate(path.c_str(), 2000), 0);
        }
    });
    cutter.start(1);
    const RunOutcome outcome = RunToEnd(MODE_UPDATE, path);
    ASSERT_TRUE(cut);
    EXPECT_EQ(outcome, RunOutcome::UpdateFailed);
    EXPECT_NE(m_host->logText.find("The update file changed while the run was reading it"), std::string::npos)
        << m_host->logText;
    EXPECT_EQ(m_host->logText.find(std::to_string(firmware.countedLines) + " Lines Processed in"), std::string::npos)
        << "the transcript must not claim every line";
}

}  // namespace
}  // namespace e2e
