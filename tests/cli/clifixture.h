// What the tests of the command line share: a temporary directory per test, simulated radios in
// radio-sim processes, and flash-update-cli run to its end.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace clitest {

// Longer than any run of these tests takes on a loaded machine; a hung program fails at it.
constexpr int kRunTimeoutMs = 180000;

std::string ReadAll(const std::string& path);
inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// One simulated radio in a radio-sim process; with an image file its flash is kept there.
struct SimRadio {
    QProcess process;
    std::string pty;     // the terminal a run opens
    std::string image;   // empty: none kept

    // Starts radio-sim with args; imagePath, when given, is added as --image.
    void Start(QStringList args, const std::string& imagePath = {});
    bool Running() const { return process.state() != QProcess::NotRunning; }
    // Stops the simulator, which writes its flash image back; returns it (empty without one).
    std::vector<std::uint8_t> Stop();
    ~SimRadio() { Stop(); }
};

struct CliResult {
    int exitCode = -1;   // -1: did not exit by itself
    std::string out;
    std::string err;
};

// flash-update-cli with args in dir, run to its end.
CliResult RunCli(const QStringList& args, const std::string& dir,
                 const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

// A fresh temporary directory for each test, removed after it.
class TempDirTest : public ::testing::Test {
protected:
    explicit TempDirTest(const char* prefix) : m_prefix(prefix) {}
    void SetUp() override;
    void TearDown() override;

    std::string m_dir;

private:
    const char* m_prefix;
};

}  // namespace clitest
