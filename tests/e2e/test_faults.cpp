// Every fault of the simulated radio against update and verify runs: each run ends in bounded
// time, never reports success that the radio did not confirm, and an update reported done has
// written exactly the file.
#include "e2efixture.h"
#include "radioholds.h"
#include "runsummary.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>

namespace e2e {
namespace {

// The data frame the loader stores wrong in the faults that say so: the file's 7th data record.
constexpr unsigned kCorruptedFrame = 7;

// The fault table's file: 1 KiB crossing into the second segment.
sim::Firmware FaultFirmware() {
    sim::FirmwareSpec recipe;
    recipe.seed = 99;
    recipe.size = 1024;
    recipe.baseAddress = 0xFC00;   // crosses into the second segment
    recipe.recordLength = 16;
    return sim::GenerateFirmware(recipe);
}

// The flash the file gives with bit 0 flipped at the address of the loader's nth write.
std::vector<std::uint8_t> FlashStoredWrong(const sim::Firmware& firmware, unsigned nth) {
    std::vector<std::uint8_t> flash = sim::ExpectedFlash(firmware);
    flash[0xFC00 + (nth - 1) * 16] ^= 0x01;
    return flash;
}

struct FaultCase {
    const char* name;
    std::function<void(sim::SimOptions&)> fault;
    RunOutcome updateOutcome;
    RunOutcome verifyOutcome;
    std::chrono::seconds bound;   // the run ends within this, whatever the radio does
    bool flashUntouched;          // nothing may reach the flash (the radio never identified itself)
    // The radio stores a frame wrong yet echoes it right: an update is done as far as the
    // protocol can tell, and its flash differs from the file in one bit.
    bool storesWrong = false;
};

using std::chrono::seconds;
const FaultCase kFaults[] = {
    {"None", [](sim::SimOptions&) {}, RunOutcome::UpdateDone, RunOutcome::VerifyDone, seconds(10), false},
    {"BadEchoNowAndThen", [](sim::SimOptions& o) { o.badEchoEvery = 7; }, RunOutcome::UpdateDone,
     RunOutcome::VerifyDone, seconds(10), false},
    {"BadEchoAlways", [](sim::SimOptions& o) { o.badEchoEvery = 1; }, RunOutcome::UpdateFailed,
     RunOutcome::VerifyMismatch, seconds(10), false},
    // A reply lost or garbled costs one time-out and a resend, not the run.
    {"GarbageReplies", [](sim::SimOptions& o) { o.garbageEvery = 10; }, RunOutcome::UpdateDone,
     RunOutcome::VerifyDone, seconds(20), false},
    {"SplitReplies", [](sim::SimOptions& o) { o.splitReplies = true; }, RunOutcome::UpdateDone,
     RunOutcome::VerifyDone, seconds(10), false},
    {"NoReplyNowAndThen", [](sim::SimOptions& o) { o.noReplyEvery = 20; }, RunOutcome::UpdateDone,
     RunOutcome::VerifyDone, seconds(20), false},
    {"Silent", [](sim::SimOptions& o) { o.silent = true; }, RunOutcome::CommunicationFailure,
     RunOutcome::CommunicationFailure, seconds(5), true},
    {"HangUpMidRun", [](sim::SimOptions& o) { o.hangupAfter = 20; }, RunOutcome::CommunicationFailure,
     RunOutcome::CommunicationFailure, seconds(5), false},
    // Longer than a frame's reply time-out, shorter than the erase wait: the run must wait.
    {"SlowErase", [](sim::SimOptions& o) { o.eraseMs = 1200; }, RunOutcome::UpdateDone, RunOutcome::VerifyDone,
     seconds(10), false},
    // Radios that answer the version query with something else are never flashed.
    {"VersionReplyReady", [](sim::SimOptions& o) { o.versionReply = "READY"; }, RunOutcome::CommunicationFailure,
     RunOutcome::CommunicationFailure, seconds(5), true},
    {"VersionReplyBadCommand", [](sim::SimOptions& o) { o.versionReply = "Z"; }, RunOutcome::CommunicationFailure,
     RunOutcome::CommunicationFailure, seconds(5), true},
    // Two frames go out for one reply: the first of them is never answered on its own.
    {"DoubleReplyMidFile", [](sim::SimOptions& o) { o.doubleReplyAt = 20; }, RunOutcome::UpdateFailed,
     RunOutcome::VerifyMismatch, seconds(10), false},
    {"RestartMidFile", [](sim::SimOptions& o) { o.restartAt = 20; }, RunOutcome::CommunicationFailure,
     RunOutcome::CommunicationFailure, seconds(5), false},
    // Only a read-back finds it (VerifyFindsWhatTheUpdateStoredWrong below); a verify writes nothing.
    {"StoredWrongEchoedRight", [](sim::SimOptions& o) { o.corruptAt = kCorruptedFrame; }, RunOutcome::UpdateDone,
     RunOutcome::VerifyDone, seconds(10), false, true},
};

struct FaultCell {
    const FaultCase* fault;
    std::int32_t mode;
};

std::vector<FaultCell> AllCells() {
    std::vector<FaultCell> cells;
    for (const auto& f : kFaults) {
        cells.push_back({&f, MODE_UPDATE});
        cells.push_back({&f, MODE_VERIFY});
    }
    return cells;
}

// Keeps gtest from printing the cell as raw bytes.
void PrintTo(const FaultCell& cell, std::ostream* os) {
    *os << cell.fault->name << (cell.mode == MODE_UPDATE ? " update" : " verify");
}

std::string CellName(const ::testing::TestParamInfo<FaultCell>& info) {
    return std::string(info.param.fault->name) + (info.param.mode == MODE_UPDATE ? "_Update" : "_Verify");
}

// The faults make runs wait time-outs out: scaled down, and the bounds below are set for them.
class FaultMatrix : public E2eFixture, public ::testing::WithParamInterface<FaultCell> {
protected:
    void SetUp() override {
        E2eFixture::SetUp();
        m_host->UseRealTimers(kFaultTimerScale);
    }
};

TEST_P(FaultMatrix, EndsInBoundedTimeAndNeverClaimsUnconfirmedSuccess) {
    const FaultCell& cell = GetParam();
    const sim::Firmware firmware = FaultFirmware();

    sim::SimOptions options;
    cell.fault->fault(options);
    StartRadio(options);
    if (cell.mode == MODE_VERIFY) m_radio->SetFlash(sim::ExpectedFlash(firmware));
    std::string path = WriteFirmware("731_fault.ruf", firmware);

    const std::vector<std::uint8_t> before = m_radio->Flash();
    RunOutcome expected = cell.mode == MODE_UPDATE ? cell.fault->updateOutcome : cell.fault->verifyOutcome;
    const auto started = std::chrono::steady_clock::now();
    RunOutcome outcome = RunToEnd(cell.mode, path);
    EXPECT_LT(std::chrono::steady_clock::now() - started, cell.fault->bound);
    if (cell.fault->flashUntouched) {
        EXPECT_TRUE(m_radio->Flash() == before) << "a radio that never identified itself was written";
        EXPECT_EQ(m_host->State().framesSent, 1) << "only the version query may reach it";
    }
    EXPECT_EQ(outcome, expected) << RunOutcomeName(outcome) << " instead of " << RunOutcomeName(expected) << "\n"
                                 << m_host->logText;

    const FlashState& s = m_host->State();
    // What the run says the radio holds is what its flash holds.
    const RadioState state = RadioStateOf(s);
    SCOPED_TRACE(RadioStateSentence(s));
    if (cell.fault->flashUntouched) {
        EXPECT_EQ(state, RadioState::Untouched);
    }
    if (cell.mode == MODE_VERIFY) {
        EXPECT_TRUE(state == RadioState::Untouched || state == RadioState::NotChanged) << "a verify run wrote";
    }
    if (!(cell.fault->storesWrong && cell.mode == MODE_UPDATE)) {
        EXPECT_EQ(testsupport::FlashDisagrees(RadioStateName(state), s.confirmedThroughLine, path, before,
                                              m_radio->Flash(), sim::ExpectedFlash(firmware)),
                  "");
    }
    if (outcome == RunOutcome::UpdateDone || outcome == RunOutcome::VerifyDone) {
        EXPECT_EQ(s.unconfirmedFrames, 0) << "success reported for frames the radio never confirmed";
        EXPECT_EQ(s.checksumError, 0);
    }
    if (outcome == RunOutcome::UpdateDone && cell.fault->storesWrong) {
        // As far as the protocol can tell: every echo matched, yet one bit differs.
        EXPECT_TRUE(m_radio->Flash() == FlashStoredWrong(firmware, kCorruptedFrame));
    } else if (outcome == RunOutcome::UpdateDone) {
        EXPECT_TRUE(m_radio->Flash() == sim::ExpectedFlash(firmware)) << "update reported done, flash differs";
    }
    if (std::string(cell.fault->name) == "BadEchoNowAndThen") {
        EXPECT_GT(s.totalResends, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(SimulatedRadioFaults, FaultMatrix, ::testing::ValuesIn(AllCells()), CellName);

// The technician's second run, reading back what the update left: it names the line and the
// address that the loader stored wrong.
TEST_F(E2eFixture, VerifyFindsWhatTheUpdateStoredWrong) {
    const sim::Firmware firmware = FaultFirmware();
    sim::SimOptions options;
    options.corruptAt = kCorruptedFrame;
    StartRadio(options);
    const std::string path = WriteFirmware("731_fault.ruf", firmware);
    ASSERT_EQ(RunToEnd(MODE_UPDATE, path), RunOutcome::UpdateDone) << m_host->logText;
    ASSERT_TRUE(m_radio->Flash() == FlashStoredWrong(firmware, kCorruptedFrame));

    EXPECT_EQ(RunToEnd(MODE_VERIFY, path), RunOutcome::VerifyMismatch) << m_host->logText;
    const FlashState& s = m_host->State();
    const std::uint32_t wrongAddress = 0xFC00 + (kCorruptedFrame - 1) * 16;
    EXPECT_EQ(s.firstFailedAddress, std::int64_t{wrongAddress});
    EXPECT_EQ(s.mismatchedFrames, 1);
    std::map<std::uint32_t, std::uint8_t> through = testsupport::WrittenThroughLine(path, s.firstFailedLine);
    EXPECT_TRUE(through.count(wrongAddress)) << "line " << s.firstFailedLine << " does not write the address";
    through = testsupport::WrittenThroughLine(path, s.firstFailedLine - 1);
    EXPECT_FALSE(through.count(wrongAddress)) << "line " << s.firstFailedLine << " is not the first to write it";
    char where[64];
    std::snprintf(where, sizeof where, "First failing line: %d, address 0x%05X", s.firstFailedLine, wrongAddress);
    EXPECT_NE(s.summary.find(where), std::string::npos) << s.summary;
}

}  // namespace
}  // namespace e2e
