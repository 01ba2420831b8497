// Update and verify runs for every radio model, and the refusal of a file meant for another.
#include "e2efixture.h"

#include "testsupport.h"

#include <cstdio>

using namespace std::chrono_literals;

namespace e2e {
namespace {

// Pairs the simulator's model name with the numeric model code that prefixes the firmware file
// names.
struct ModelCase {
    const char* simName;
    int code;
};

// Each entry becomes one instantiation of every ModelRuns test, named by simName through CaseName.
const ModelCase kModels[] = {
    {"kestrel", 720}, {"heron", 731}, {"qs742", 742}, {"mistral", 753}, {"tern", 764}, {"tern2", 765},
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.simName; }

std::string CaseName(const ::testing::TestParamInfo<ModelCase>& info) { return info.param.simName; }

sim::FirmwareSpec SpecFor(int code, bool srecord) {
    sim::FirmwareSpec recipe;
    // The model code doubles as the generator's seed.
    recipe.seed = static_cast<std::uint32_t>(code);
    recipe.size = 20 * 1024;
    // 20 KiB from 0xF800 ends at 0x14800, past 0x10000; at 64 bytes a record that is 320 data
    // records.
    recipe.baseAddress = 0xF800;   // the data crosses from the first 64 KiB segment into the next
    recipe.recordLength = 64;
    recipe.modelCode = code;
    recipe.srecord = srecord;
    return recipe;
}

// The first address that the file writes, past its first record.
std::uint32_t SomeWrittenAddress(const sim::Firmware& firmware) {
    // Takes the entry halfway through the image in its iteration order: for an image of n entries,
    // the one at index n/2.
    auto it = firmware.image.begin();
    std::advance(it, static_cast<long>(firmware.image.size() / 2));
    return it->first;
}

class ModelRuns : public E2eFixture, public ::testing::WithParamInterface<ModelCase> {
protected:
    void SetUp() override {
        E2eFixture::SetUp();
        sim::SimOptions options;
        // The radio's model code comes from the simulator's own table, looked up by name, while
        // file names use the code in kModels; a name the simulator does not know fails SetUp, and
        // the test body does not run.
        const sim::SimModel* model = sim::FindSimModel(GetParam().simName);
        ASSERT_NE(model, nullptr);
        options.modelCode = model->code;
        StartRadio(options);
    }
    // For code 731 and suffix _firmware.ruf this gives 731_firmware.ruf.
    std::string FileName(const char* suffix) const { return std::to_string(GetParam().code) + suffix; }
};

TEST_P(ModelRuns, IntelHexUpdateWritesTheFileThenVerifyMatchesAndCatchesAChangedByte) {
    sim::Firmware firmware = sim::GenerateFirmware(SpecFor(GetParam().code, false));
    std::string path = WriteFirmware(FileName("_firmware.ruf"), firmware);

    ASSERT_EQ(RunToEnd(MODE_UPDATE, path), RunOutcome::UpdateDone) << m_host->logText;
    EXPECT_EQ(m_host->State().unconfirmedFrames, 0);
    std::vector<std::uint8_t> flash = m_radio->Flash();
    std::vector<std::uint8_t> expected = sim::ExpectedFlash(firmware);
    ASSERT_EQ(flash.size(), expected.size());
    EXPECT_TRUE(flash == expected) << "the simulated flash differs from what the file writes";
    // Address 0 lies below the file's first address, 0xF800, so it must still hold the erased
    // value.
    EXPECT_EQ(flash[0], sim::kErasedByte) << "the flash outside the file stays erased";

    EXPECT_EQ(RunToEnd(MODE_VERIFY, path), RunOutcome::VerifyDone) << m_host->logText;

    std::uint32_t address = SomeWrittenAddress(firmware);
    // XOR with 0x5A flips four bits, so the byte always differs; SetFlash puts the changed image
    // into the radio before the next verify.
    flash[address] ^= 0x5A;
    m_radio->SetFlash(flash);
    EXPECT_EQ(RunToEnd(MODE_VERIFY, path), RunOutcome::VerifyMismatch);
    ASSERT_FALSE(m_host->dialogs.empty());
    // RunToEnd clears the dialog list first, so the last one belongs to this verify run.
    EXPECT_EQ(m_host->dialogs.back(), ResultDialog::VerifyMismatch);
}

TEST_P(ModelRuns, SRecordUpdateWritesTheFileThenVerifyMatches) {
    sim::Firmware firmware = sim::GenerateFirmware(SpecFor(GetParam().code, true));
    std::string path = WriteFirmware(FileName("_firmware_s.ruf"), firmware);

    ASSERT_EQ(RunToEnd(MODE_UPDATE, path), RunOutcome::UpdateDone) << m_host->logText;
    EXPECT_TRUE(m_radio->Flash() == sim::ExpectedFlash(firmware));
    // An S frame carries no operation code, so the radio cannot tell a verify from an update by
    // it: the verify only shows that every frame was taken.
    EXPECT_EQ(RunToEnd(MODE_VERIFY, path), RunOutcome::VerifyDone);
    EXPECT_TRUE(m_radio->Flash() == sim::ExpectedFlash(firmware));
}

INSTANTIATE_TEST_SUITE_P(AllModels, ModelRuns, ::testing::ValuesIn(kModels), CaseName);

class Refusal : public E2eFixture {};

TEST_F(Refusal, FileForAnotherModelSendsNothingAfterTheVersionQuery) {
    sim::SimOptions options;
    options.modelCode = 731;
    StartRadio(options);
    // The radio is a 731 but the file is built and named for 742, so the model check must refuse
    // it.
    sim::Firmware firmware = sim::GenerateFirmware(SpecFor(742, false));
    std::string path = WriteFirmware("742_firmware.ruf", firmware);

    EXPECT_EQ(RunToEnd(MODE_UPDATE, path), RunOutcome::ModelRefused);
    ASSERT_EQ(m_host->messageBoxes.size(), 1u);
    // The message names the radio's model, the Heron of code 731, not the file's.
    EXPECT_EQ(m_host->messageBoxes[0], "The selected RUF file is not compatible with the Heron");
    // Give late frames every chance to show up.
    testsupport::PumpFor(1500ms);
    // One frame in total: the version query through which the run learned the radio's model.
    EXPECT_EQ(m_radio->FramesReceived(), 1u) << "only the version query may reach the radio";
    // The flash must still be an all-erased image of kFlashBytes.
    EXPECT_TRUE(m_radio->Flash() == std::vector<std::uint8_t>(sim::kFlashBytes, sim::kErasedByte));
}

}  // namespace
}  // namespace e2e
