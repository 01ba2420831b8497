/*
 * Implements the shared test helpers: a radio-sim process whose first output line names its
 * terminal, a flash-update-cli run gathered into exit code and both output streams, and a mkdtemp
 * directory made in SetUp and removed in TearDown. Stop reads the flash back from the image file
 * only after the simulator has ended.
 */
#include "clifixture.h"

#include "radiosim.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace clitest {

std::string ReadAll(const std::string& path) {
    // An unreadable path gives an empty string rather than an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void SimRadio::Start(QStringList args, const std::string& imagePath) {
    image = imagePath;
    if (!image.empty()) args << "--image" << Q(image);
    process.start(SIM_PATH, args);
    ASSERT_TRUE(process.waitForStarted(kRunTimeoutMs));
    // Its first line names the terminal.
    while (!process.canReadLine()) {
        // A timed-out wait ends the loop, so the empty name fails the assertion below instead of
        // hanging.
        if (!process.waitForReadyRead(kRunTimeoutMs)) break;
    }
    pty = process.readLine().trimmed().toStdString();
    ASSERT_FALSE(pty.empty()) << "radio-sim did not name its terminal";
}

std::vector<std::uint8_t> SimRadio::Stop() {
    std::vector<std::uint8_t> flash;
    if (!Running()) return flash;
    process.terminate();
    process.waitForFinished(kRunTimeoutMs);
    if (!image.empty()) sim::RadioSim::LoadImage(image, flash, nullptr);
    return flash;
}

CliResult RunCli(const QStringList& args, const std::string& dir, const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(Q(dir));
    p.start(CLI_PATH, args);
    EXPECT_TRUE(p.waitForStarted(kRunTimeoutMs));
    EXPECT_TRUE(p.waitForFinished(kRunTimeoutMs)) << "flash-update-cli did not end";
    CliResult r;
    // A crash or kill reports -1 whatever exitCode holds.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

void TempDirTest::SetUp() {
    std::string pattern = std::string("/tmp/") + m_prefix + ".XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the directory's name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
}

void TempDirTest::TearDown() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

}  // namespace clitest
