// Every fault of the simulated radio against update and verify runs: each run ends in bounded
// time, never reports success that the radio did not confirm, and an update reported done has
// written exactly the file.
#include "e2efixture.h"

#include <functional>

namespace e2e {
namespace {

struct FaultCase {
    const char* name;
    std::function<void(sim::SimOptions&)> fault;
    RunOutcome updateOutcome;
    RunOutcome verifyOutcome;
};

const FaultCase kFaults[] = {
    {"None", [](sim::SimOptions&) {}, RunOutcome::UpdateDone, RunOutcome::VerifyDone},
    {"BadEchoNowAndThen", [](sim::SimOptions& o) { o.badEchoEvery = 7; }, RunOutcome::UpdateDone,
     RunOutcome::VerifyDone},
    {"BadEchoAlways", [](sim::SimOptions& o) { o.badEchoEvery = 1; }, RunOutcome::UpdateFailed,
     RunOutcome::VerifyMismatch},
    {"GarbageReplies", [](sim::SimOptions& o) { o.garbageEvery = 10; }, RunOutcome::UpdateFailed,
     RunOutcome::VerifyMismatch},
    {"SplitReplies", [](sim::SimOptions& o) { o.splitReplies = true; }, RunOutcome::UpdateDone,
     RunOutcome::VerifyDone},
    {"NoReplyNowAndThen", [](sim::SimOptions& o) { o.noReplyEvery = 20; }, RunOutcome::UpdateFailed,
     RunOutcome::VerifyMismatch},
    {"Silent", [](sim::SimOptions& o) { o.silent = true; }, RunOutcome::CommunicationFailure,
     RunOutcome::CommunicationFailure},
    {"HangUpMidRun", [](sim::SimOptions& o) { o.hangupAfter = 20; }, RunOutcome::CommunicationFailure,
     RunOutcome::CommunicationFailure},
    // Longer than a frame's reply time-out, shorter than the erase wait: the run must wait.
    {"SlowErase", [](sim::SimOptions& o) { o.eraseMs = 1200; }, RunOutcome::UpdateDone, RunOutcome::VerifyDone},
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

    RunOutcome expected = cell.mode == MODE_UPDATE ? cell.fault->updateOutcome : cell.fault->verifyOutcome;
    RunOutcome outcome = RunToEnd(cell.mode, path);
    EXPECT_EQ(outcome, expected) << RunOutcomeName(outcome) << " instead of " << RunOutcomeName(expected) << "\n"
                                 << m_host->logText;

    const FlashState& s = m_host->State();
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
