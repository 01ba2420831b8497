// Update files as an independent record-conversion tool (srec_cat, Debian's srecord) writes
// them from a random image: Intel-HEX with linear address records and S-records with a header,
// a count and a start address. Each is checked, updated and verified against the simulated
// radio, whose flash must then hold the image at its address and nothing else changed. (An S
// frame carries no operation code: the radio writes it in a verify run too, so the verify of an
// S-record file confirms the frames again but reads nothing back.)
#include "e2efixture.h"
#include "ruffile.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace e2e {
namespace {

struct ToolCase {
    const char* name;
    std::uint32_t address;
    std::size_t size;
    const char* format;        // srec_cat's output options
    int linearRecords;         // 04 records the file must hold (Intel-HEX)
};

const ToolCase kToolCases[] = {
    // 16-byte records from 0x18000: upper addresses 0001 to 0003.
    {"IntelHex16ByteRecordsAbove64KiB", 0x18000, 150000, "-intel -obs=16", 3},
    // 32-byte records from below 64 KiB across two boundaries: 04 0000 (sends nothing), 0001, 0002.
    {"IntelHex32ByteRecordsAcross64KiB", 0xF000, 70000, "-intel -obs=32", 3},
    {"IntelHex32ByteRecordsToTheLastByte", 0xFF000, 4096, "-intel -obs=32", 1},
    {"SRecordsS3WithHeaderCountAndStart", 0x18000, 150000,
     "-motorola -address-length=4 -obs=32 -header=firmware -enable=data-count -execution-start-address=0x18000", 0},
    {"SRecordsS3Of16BytesFromZero", 0, 20000,
     "-motorola -address-length=4 -obs=16 -header=firmware -enable=data-count -execution-start-address=0", 0},
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

bool ToolInstalled(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    }
    return false;
}

class ToolFiles : public E2eFixture, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ToolFiles, UpdateAndVerifyLeaveTheImageAtItsAddress) {
    if (!ToolInstalled("srec_cat")) GTEST_SKIP() << "srec_cat is not installed (scripts/install-deps.sh installs srecord)";
    const ToolCase& c = GetParam();
    std::mt19937 random(c.address ^ static_cast<std::uint32_t>(c.size));
    std::vector<std::uint8_t> image(c.size);
    for (auto& b : image) b = static_cast<std::uint8_t>(random());
    const std::string binary = m_dir + "/image.bin";
    std::ofstream(binary, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                  static_cast<std::streamsize>(image.size()));
    const std::string path = m_dir + "/731_tool.ruf";
    const std::string command = "srec_cat '" + binary + "' -binary -offset " + std::to_string(c.address) + " -o '" +
                                path + "' " + c.format;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const RufCheckResult check = CheckRufFile(path);
    ASSERT_TRUE(check.Sound()) << check.RefusalText();
    EXPECT_EQ(check.intelLinear, c.linearRecords);
    EXPECT_EQ(check.warningCount, 0u) << check.warnings.front().what;
    if (std::string(c.format).find("-motorola") != std::string::npos) {
        EXPECT_EQ(check.srecS0S7, 1) << "the header; the start address after the count is never read";
        EXPECT_EQ(check.srecEnding, 1) << "the count record";
    }

    StartRadio(sim::SimOptions{});
    // A radio holding other firmware: only the image's bytes may change.
    std::vector<std::uint8_t> before(sim::kFlashBytes);
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<std::uint8_t>(i * 13 + 5);
    m_radio->SetFlash(before);
    std::vector<std::uint8_t> expected = before;
    std::copy(image.begin(), image.end(), expected.begin() + c.address);

    ASSERT_EQ(RunToEnd(MODE_UPDATE, path), RunOutcome::UpdateDone) << m_host->State().summary;
    EXPECT_TRUE(m_radio->Flash() == expected) << "the flash is not the image at its address";
    EXPECT_EQ(RunToEnd(MODE_VERIFY, path), RunOutcome::VerifyDone) << m_host->State().summary;
}

INSTANTIATE_TEST_SUITE_P(SrecCat, ToolFiles, ::testing::ValuesIn(kToolCases),
                         [](const ::testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
