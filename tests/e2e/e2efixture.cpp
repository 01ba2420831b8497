/*
 * Gives each end-to-end test a fresh temporary directory as its working directory, a serial port
 * with a flash test host built around it, tracing on and timers at full real time, and a simulated
 * radio once StartRadio runs. StartRadio must come before any run so the host's port name is the
 * radio's slave path; TearDown releases host, port and radio in that order, then returns to the
 * earlier directory and removes the temporary one.
 */
#include "e2efixture.h"

#include "testsupport.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace e2e {

void E2eFixture::SetUp() {
    char tmpl[] = "/tmp/flash-e2e.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    char* cwd = getcwd(nullptr, 0);
    m_previousDir = cwd ? cwd : "/";
    std::free(cwd);
    ASSERT_EQ(chdir(m_dir.c_str()), 0);   // comms.txt goes to the working directory
    m_port = std::make_unique<CSerialWndEx>();
    m_host = std::make_unique<flashtest::FlashTestHost>(*m_port);
    m_host->State().traceEnabled = 1;
    m_host->UseRealTimers(1.0);
}

void E2eFixture::TearDown() {
    // The host was built around *m_port, so it goes before the port.
    m_host.reset();
    m_port.reset();   // stops the listener before the radio goes
    if (m_radio) m_radio->Stop();
    m_radio.reset();
    if (chdir(m_previousDir.c_str()) != 0) ADD_FAILURE() << "cannot return to " << m_previousDir;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(m_dir, ec);
}

void E2eFixture::StartRadio(const sim::SimOptions& options) {
    m_radio = std::make_unique<sim::RadioSim>(options);
    std::string error;
    ASSERT_TRUE(m_radio->Start(&error)) << error;
    m_host->State().portName = m_radio->SlavePath();
}

std::string E2eFixture::WriteFirmware(const std::string& name, const sim::Firmware& firmware) {
    std::string path = m_dir + "/" + name;
    std::string error;
    EXPECT_TRUE(sim::WriteTextFile(path, firmware.text, &error)) << error;
    return path;
}

RunOutcome E2eFixture::RunToEnd(std::int32_t mode, const std::string& path) {
    // Both lists are cleared first so the count below sees only this run's outcomes.
    m_host->outcomes.clear();
    m_host->dialogs.clear();
    m_host->fileToChoose = path;
    switch (mode) {
    case MODE_VERIFY: m_host->OnProcessVerify(); break;
    case MODE_TEST: m_host->OnProcessTest(); break;
    // Any mode other than verify or test starts an update.
    default: m_host->OnProcessUpdate(); break;
    }
    bool ended = testsupport::PumpUntil([&] { return !m_host->outcomes.empty(); }, kRunBound);
    EXPECT_TRUE(ended) << "the run did not end within " << kRunBound.count() << " s";
    // The failed expectation above already marks the test; Cancelled is what the caller then gets.
    if (!ended) return RunOutcome::Cancelled;
    // Nothing may end the same run twice, also not a late reply or timer.
    testsupport::PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(m_host->outcomes.size(), 1u);
    EXPECT_FALSE(m_host->RunInProgress());
    return m_host->outcomes.front();
}

}  // namespace e2e
