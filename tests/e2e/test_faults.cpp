// Every fault of the simulated radio against update and verify runs: each run ends in bounded
// time, never reports success that the radio did not confirm, and an update reported done has
// written exactly the file.
#include "e2efixture.h"
#include "radioholds.h"
#include "runsummary.h"

#include <chrono>
#include <functional>

namespace e2e {
namespace {

struct FaultCase {
    const char* name;
    std::function<void(sim::SimOptions&)> fault;
    RunOutcome updateOutcome;
    RunOutcome verifyOutcome;
    std::chrono::seconds bound;   // the run ends within this, whatever the radio does
    bool flashUntouched;          // nothing may reach the flash (the radio never identified itself)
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

class FaultMatrix : public E2eFixture, public ::testing::WithParamInterface<FaultCell> {};

TEST_P(FaultMatrix, EndsInBoundedTimeAndNeverClaimsUnconfirmedSuccess) {
    const FaultCell& cell = GetParam();
    sim::FirmwareSpec recipe;
    recipe.seed = 99;
    recipe.size = 1024;
    recipe.baseAddress = 0xFC00;   // crosses into the second segment
    recipe.recordLength = 16;
    sim::Firmware firmware = sim::GenerateFirmware(recipe);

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
    EXPECT_EQ(testsupport::FlashDisagrees(RadioStateName(state), s.confirmedThroughLine, path, before, m_radio->Flash(),
                                          sim::ExpectedFlash(firmware)),
              "");
    if (outcome == RunOutcome::UpdateDone || outcome == RunOutcome::VerifyDone) {
        EXPECT_EQ(s.unconfirmedFrames, 0) << "success reported for frames the radio never confirmed";
        EXPECT_EQ(s.checksumError, 0);
    }
    if (outcome == RunOutcome::UpdateDone) {
        EXPECT_TRUE(m_radio->Flash() == sim::ExpectedFlash(firmware)) << "update reported done, flash differs";
    }
    if (std::string(cell.fault->name) == "BadEchoNowAndThen") {
        EXPECT_GT(s.totalResends, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(SimulatedRadioFaults, FaultMatrix, ::testing::ValuesIn(AllCells()), CellName);

}  // namespace
}  // namespace e2e
