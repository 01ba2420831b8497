// A simulated radio in-process and the flash operation's test host around a real serial port,
// in a private working directory, with the run timers running for real.
#pragma once

#include "firmware.h"
#include "flashtesthost.h"
#include "radiosim.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace e2e {

// Runs against a radio that answers keep the real time-outs: such a run never waits one out, so
// they cost nothing, and a loaded machine can hold a pseudo-terminal's bytes back for seconds
// (seen: 2.6 s, the kernel worker that moves them starved by the scheduler), which a scaled
// time-out would take for a silent radio. Tests whose radio makes the run wait time-outs out
// scale them down to this fraction: 10 s becomes 500 ms, the 40 s erase wait 2 s.
constexpr double kFaultTimerScale = 0.05;
// No run may take longer than this, whatever the radio does.
constexpr std::chrono::seconds kRunBound{60};

class E2eFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the simulated radio; the test host's port name points at it.
    void StartRadio(const sim::SimOptions& options);
    // Writes the firmware's file as name into the working directory; returns its full path.
    std::string WriteFirmware(const std::string& name, const sim::Firmware& firmware);
    // Runs one run command to its end and returns the outcome; fails the test when the run
    // does not end within kRunBound or ends more than once.
    RunOutcome RunToEnd(std::int32_t mode, const std::string& path);

    std::string m_dir;
    std::string m_previousDir;
    std::unique_ptr<sim::RadioSim> m_radio;
    std::unique_ptr<CSerialWndEx> m_port;
    std::unique_ptr<flashtest::FlashTestHost> m_host;
};

}  // namespace e2e
