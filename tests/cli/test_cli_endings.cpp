// How flash-update-cli ends a run in every way but the normal one: signals, a reader that goes
// away, a lost link, a port that cannot be opened, a second run in the same directory, and the
// report of runs that did not succeed. The program against the radio-sim program, real bytes.
#include "clifixture.h"
#include "firmware.h"
#include "radiosim.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace clitest;

class CliEndings : public TempDirTest {
protected:
    CliEndings() : TempDirTest("flash-cli-end") {}
    void SetUp() override {
        TempDirTest::SetUp();
        // Enough frames at 57600 baud, each answered a little late, that a run lasts a few
        // seconds: long enough to be interrupted in the middle.
        sim::FirmwareSpec recipe;
        recipe.seed = 21;
        recipe.size = 6 * 1024;
        m_firmware = sim::GenerateFirmware(recipe);
        m_file = m_dir + "/731_long.ruf";
        ASSERT_TRUE(sim::WriteTextFile(m_file, m_firmware.text, nullptr));
    }
    void TearDown() override {
        m_sim.Stop();
        m_other.Stop();
        TempDirTest::TearDown();
    }

    std::string StartSim(QStringList args) {
        m_sim.Start(args << "--model" << "heron", m_dir + "/radio.img");
        return m_sim.pty;
    }
    // A second simulated radio, for a second run.
    std::string StartSimOther() {
        m_other.Start({"--model", "heron"});
        return m_other.pty;
    }
    // Stops the simulator, which writes its flash image back; returns it.
    std::vector<std::uint8_t> StopSim() { return m_sim.Stop(); }

    void StartCli(QProcess& p, QStringList args, const std::string& dir) {
        p.setWorkingDirectory(Q(dir));
        p.start(CLI_PATH, args);
        ASSERT_TRUE(p.waitForStarted(5000));
    }
    // Waits until the run in dir has traced at least the given number of frames.
    bool WaitForFrames(const std::string& dir, int frames) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kRunTimeoutMs) {
            const std::string trace = ReadAll(dir + "/comms.txt");
            int sent = 0;
            for (std::size_t at = trace.find("R< "); at != std::string::npos; at = trace.find("R< ", at + 1)) ++sent;
            if (sent >= frames) return true;
            QThread::msleep(20);
        }
        return false;
    }
    static int Finish(QProcess& p) {
        EXPECT_TRUE(p.waitForFinished(kRunTimeoutMs)) << "flash-update-cli did not end";
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    QJsonObject Report(const std::string& path) {
        return QJsonDocument::fromJson(QByteArray::fromStdString(ReadAll(path))).object();
    }

    std::string m_file;
    sim::Firmware m_firmware;
    SimRadio m_sim;
    SimRadio m_other;
};

enum class Interruption { Signal, StdoutClosed };

struct InterruptCase {
    const char* name;
    Interruption how;
    int sig;
    int exitCode;
    const char* outcome;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }
class CliInterrupt : public CliEndings, public ::testing::WithParamInterface<InterruptCase> {};

// Against a running update: the exit code; comms.txt ends with a whole line; the report; the
// port free for the next run at once; with the closed pipe the run goes on to its end.
TEST_P(CliInterrupt, EndsAsTheTechnicianExpects) {
    const InterruptCase& c = GetParam();
    const std::string pty = StartSim({"--baud", "57600", "--reply-delay-ms", "3"});
    const std::string report = m_dir + "/run.json";
    QProcess cli;
    StartCli(cli, {"update", Q(m_file), "--port", Q(pty), "--report", Q(report)}, m_dir);
    ASSERT_TRUE(WaitForFrames(m_dir, 40)) << "the run never got going";
    if (c.how == Interruption::Signal) {
        ASSERT_EQ(::kill(static_cast<pid_t>(cli.processId()), c.sig), 0);
    } else {
        cli.closeReadChannel(QProcess::StandardOutput);   // as `| head` does once it has its lines
    }
    const int code = Finish(cli);
    EXPECT_EQ(code, c.exitCode) << cli.readAllStandardError().toStdString();

    const std::string trace = ReadAll(m_dir + "/comms.txt");
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace.substr(trace.size() - 2), "\r\n") << "the trace ends with a whole line";
    EXPECT_EQ(trace.find('\0'), std::string::npos);
    const QJsonObject json = Report(report);
    EXPECT_EQ(json["outcome"].toString().toStdString(), c.outcome);

    if (c.how == Interruption::Signal) {
        const std::string err = cli.readAllStandardError().toStdString();
        EXPECT_NE(err.find("the radio may be left unusable"), std::string::npos) << err;
        EXPECT_NE(err.find("flash-update-cli: " + json["summary"].toString().toStdString() + "\n"), std::string::npos)
            << err;
        EXPECT_EQ(json["signal"].toString().toStdString(),
                  c.sig == SIGINT ? "SIGINT" : c.sig == SIGTERM ? "SIGTERM" : "SIGHUP");
        // The port is free at once: a short test run on it goes through.
        const std::string small = m_dir + "/731_small.ruf";
        std::ofstream(small, std::ios::binary) << ":0100000011EE\r\n";
        QProcess next;
        StartCli(next, {"update", Q(small), "--port", Q(pty)}, m_dir);
        EXPECT_EQ(Finish(next), 0) << next.readAllStandardError().toStdString();
    } else {
        EXPECT_TRUE(StopSim() == sim::ExpectedFlash(m_firmware)) << "the run did not reach its end";
    }
}

INSTANTIATE_TEST_SUITE_P(
    SignalsAndPipes, CliInterrupt,
    ::testing::Values(InterruptCase{"SigInt", Interruption::Signal, SIGINT, 130, "cancelled"},
                      InterruptCase{"SigTerm", Interruption::Signal, SIGTERM, 143, "cancelled"},
                      InterruptCase{"SigHup", Interruption::Signal, SIGHUP, 129, "cancelled"},
                      InterruptCase{"StdoutClosed", Interruption::StdoutClosed, 0, 0, "update done"}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) { return std::string(info.param.name); });

// One run per working directory: the second refuses at once and touches nothing.
TEST_F(CliEndings, SecondRunInTheSameDirectoryRefuses) {
    const std::string pty = StartSim({"--baud", "57600", "--reply-delay-ms", "3"});
    const std::string other = StartSimOther();
    QProcess first;
    StartCli(first, {"update", Q(m_file), "--port", Q(pty)}, m_dir);
    ASSERT_TRUE(WaitForFrames(m_dir, 20));

    QProcess second;
    QElapsedTimer t;
    t.start();
    StartCli(second, {"update", Q(m_file), "--port", Q(other)}, m_dir);
    EXPECT_EQ(Finish(second), 2);
    EXPECT_LT(t.elapsed(), 3000);
    EXPECT_NE(second.readAllStandardError().toStdString().find("Another run is using comms.txt"), std::string::npos);

    EXPECT_EQ(Finish(first), 0) << first.readAllStandardOutput().toStdString();
    const std::string trace = ReadAll(m_dir + "/comms.txt");
    EXPECT_EQ(trace.rfind("Log File Begin\r\nR< 3f 56 0d \r\n", 0), 0u);
    EXPECT_EQ(trace.find('\0'), std::string::npos);
    EXPECT_EQ(trace.find("Log File Begin", 1), std::string::npos) << "the second run wrote into the first one's trace";
    m_other.Stop();
}

// A port that does not exist: exit 3 at once, the reason on stderr, the earlier trace kept.
TEST_F(CliEndings, MissingPortIsExitThreeAtOnce) {
    std::ofstream(m_dir + "/comms.txt", std::ios::binary) << "Log File Begin\r\nR< 3f 56 0d \r\n";
    QProcess cli;
    QElapsedTimer t;
    t.start();
    StartCli(cli, {"update", Q(m_file), "--port", Q(m_dir + "/ttyUSB-gone")}, m_dir);
    EXPECT_EQ(Finish(cli), 3);
    EXPECT_LT(t.elapsed(), 1000);
    const std::string err = cli.readAllStandardError().toStdString();
    EXPECT_NE(err.find("ttyUSB-gone): No such file or directory"), std::string::npos) << err;
    EXPECT_EQ(cli.readAllStandardOutput().toStdString().find("Communication with the radio has failed"),
              std::string::npos);
    EXPECT_EQ(ReadAll(m_dir + "/comms.txt"), "Log File Begin\r\nR< 3f 56 0d \r\n");
}

// The line hangs up mid-run (an adapter pulled out): exit 3 within 2 s of it.
TEST_F(CliEndings, HangUpIsExitThreeWithinTwoSeconds) {
    const std::string pty = StartSim({"--hangup-after", "30"});
    const std::string report = m_dir + "/run.json";
    QProcess cli;
    StartCli(cli, {"update", Q(m_file), "--port", Q(pty), "--report", Q(report)}, m_dir);
    // Thirty frames take a moment; the radio then waits at most 1 s for the host to read the last
    // reply before it closes the line.
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(Finish(cli), 3);
    EXPECT_LT(t.elapsed(), 1000 + 2000 + 1000);
    EXPECT_NE(cli.readAllStandardOutput().toStdString().find("Lost connection to the radio"), std::string::npos);
    const QJsonObject json = Report(report);
    EXPECT_EQ(json["outcome"].toString(), "communication failure");
    EXPECT_TRUE(json["reason"].toString().contains("lost connection")) << json["reason"].toString().toStdString();
}

// The report and the log are checked before the radio is touched, and a failed run has one too.
TEST_F(CliEndings, ReportPathProblemsAreFoundBeforeTheRun) {
    const std::string pty = StartSim({});
    const std::pair<const char*, const char*> options[] = {{"--report", "cannot write the report"},
                                                           {"--log", "cannot append to the service log"}};
    for (const auto& [option, says] : options) {
        for (const std::string& bad : {m_dir + "/missing/run.json", m_file, m_dir}) {
            SCOPED_TRACE(std::string(option) + " " + bad);
            const std::string before = ReadAll(m_file);
            QProcess cli;
            StartCli(cli, {"update", Q(m_file), "--port", Q(pty), option, Q(bad)}, m_dir);
            EXPECT_EQ(Finish(cli), 2);
            EXPECT_NE(cli.readAllStandardError().toStdString().find(says), std::string::npos);
            EXPECT_EQ(ReadAll(m_file), before) << "the update file was replaced";
            EXPECT_FALSE(std::filesystem::exists(m_dir + "/comms.txt")) << "the radio was touched";
        }
    }
}

TEST_F(CliEndings, FailedRunsHaveAReportThatSaysWhy) {
    // A radio holding the file with one byte changed: the verify names the first failing line.
    std::vector<std::uint8_t> flash = sim::ExpectedFlash(m_firmware);
    const std::uint32_t changed = m_firmware.image.begin()->first + 40;
    flash[changed] ^= 0xFF;
    ASSERT_TRUE(sim::RadioSim::SaveImage(m_dir + "/radio.img", flash, nullptr));
    const std::string pty = StartSim({});
    const std::string report = m_dir + "/verify.json";
    QProcess cli;
    StartCli(cli, {"verify", Q(m_file), "--port", Q(pty), "--report", Q(report)}, m_dir);
    EXPECT_EQ(Finish(cli), 1);
    QJsonObject json = Report(report);
    EXPECT_EQ(json["outcome"].toString(), "verify mismatch");
    EXPECT_TRUE(json["summary"].toString().startsWith("Verify failed")) << json["summary"].toString().toStdString();
    const QJsonObject failure = json["firstFailure"].toObject();
    EXPECT_GT(failure["line"].toInt(), 0);
    EXPECT_EQ(static_cast<std::uint32_t>(failure["address"].toDouble()), changed & ~0xFu)
        << "the record holding the changed byte";
    const std::string out = cli.readAllStandardOutput().toStdString();
    EXPECT_NE(out.find("First failing line: " + std::to_string(failure["line"].toInt())), std::string::npos) << out;

    // A refusal says which model the file is for and what the radio is.
    const std::string other = m_dir + "/742_long.ruf";
    std::string text = m_firmware.text;
    ASSERT_NE(text.find("#M731"), std::string::npos);
    text.replace(text.find("#M731"), 5, "#M742");
    ASSERT_TRUE(sim::WriteTextFile(other, text, nullptr));
    QProcess refused;
    StartCli(refused, {"update", Q(other), "--port", Q(pty), "--report", Q(report)}, m_dir);
    EXPECT_EQ(Finish(refused), 4);
    json = Report(report);
    EXPECT_EQ(json["outcome"].toString(), "model refused");
    EXPECT_TRUE(json["summary"].toString().contains("the file is for model 742, the radio is a Heron"))
        << json["summary"].toString().toStdString();
}

// Every run that exits non-zero says how it ended on stderr, in one line: the summary that ends
// its transcript and its report. A script that sends stdout elsewhere still learns why.
struct StderrCase {
    const char* name;
    bool radio;            // false: the port does not exist
    QStringList sim;
    QStringList command;   // @FILE@ the update file
    int exitCode;
    const char* says;      // in the line
};

void PrintTo(const StderrCase& c, std::ostream* os) { *os << c.name; }
class CliStderr : public CliEndings, public ::testing::WithParamInterface<StderrCase> {};

TEST_P(CliStderr, EveryFailureHasItsSummaryOnStderr) {
    const StderrCase& c = GetParam();
    if (std::string(c.name) == "VerifyMismatch") {
        // The radio holds the file with one bit changed.
        std::vector<std::uint8_t> flash = sim::ExpectedFlash(m_firmware);
        flash[m_firmware.image.begin()->first] ^= 0x01;
        ASSERT_TRUE(sim::RadioSim::SaveImage(m_dir + "/radio.img", flash, nullptr));
    }
    const std::string port = c.radio ? StartSim(c.sim) : m_dir + "/ttyUSB-gone";
    QStringList args = c.command;
    for (auto& a : args) a.replace("@FILE@", Q(m_file));
    const std::string report = m_dir + "/run.json";
    args << "--port" << Q(port) << "--report" << Q(report);
    QProcess cli;
    StartCli(cli, args, m_dir);
    EXPECT_EQ(Finish(cli), c.exitCode);
    const std::string err = cli.readAllStandardError().toStdString();
    const std::string summary = Report(report)["summary"].toString().toStdString();
    ASSERT_FALSE(summary.empty());
    EXPECT_NE(summary.find(c.says), std::string::npos) << summary;
    EXPECT_NE(err.find("flash-update-cli: " + summary + "\n"), std::string::npos) << err;
}

const StderrCase kStderrCases[] = {
    {"HangUp", true, {"--hangup-after", "20"}, {"update", "@FILE@"}, 3, "Radio partly written: confirmed through line"},
    {"Restart", true, {"--restart-at", "20"}, {"update", "@FILE@"}, 3, "it has restarted"},
    {"VerifyMismatch", true, {}, {"verify", "@FILE@"}, 1, "Verify failed"},
    {"OtherModel", true, {"--report-code", "764"}, {"update", "@FILE@"}, 4, "the radio is a Tern (model 764)"},
    {"UnknownModel", true, {"--report-code", "999"}, {"update", "@FILE@"}, 4, "which this program does not know"},
    {"MissingPort", false, {}, {"update", "@FILE@"}, 3, "No such file or directory"},
    {"RepliesIgnored", true, {}, {"update", "@FILE@", "--ignore-replies"}, 5, "nothing was confirmed"},
};

INSTANTIATE_TEST_SUITE_P(Endings, CliStderr, ::testing::ValuesIn(kStderrCases),
                         [](const ::testing::TestParamInfo<StderrCase>& info) { return std::string(info.param.name); });

// A report that cannot be written after the run is a warning; the exit code stays the run's.
TEST_F(CliEndings, ReportLostAfterTheRunIsAWarning) {
    const std::string pty = StartSim({"--baud", "57600", "--reply-delay-ms", "3"});
    const std::string reports = m_dir + "/reports";
    std::filesystem::create_directory(reports);
    QProcess cli;
    StartCli(cli, {"update", Q(m_file), "--port", Q(pty), "--report", Q(reports + "/run.json")}, m_dir);
    ASSERT_TRUE(WaitForFrames(m_dir, 20));
    std::filesystem::remove_all(reports);
    EXPECT_EQ(Finish(cli), 0);
    EXPECT_NE(cli.readAllStandardError().toStdString().find("warning: cannot write the report"), std::string::npos);
}

}  // namespace

#include "clirunner.h"
#include "resultdialogs.h"

namespace {

// What the command line prints for each dialog is the dialog's own text: two dialogs of one
// caption cannot be swapped unseen.
TEST(CliDialogTexts, EachDialogPrintsItsOwnText) {
    const struct {
        ResultDialog dialog;
        const char* caption;
        const char* text;
    } kTexts[] = {
        {ResultDialog::CommFailure, "Error Encountered",
         "Communication with the radio has failed. Since a programming operation was interrupted the radio may "
         "not function properly. Check for proper power and interface connections. Cycle the power on the radio "
         "and retry the programming operation."},
        {ResultDialog::UpdateDone, "Flash Update", "Flash Update Successfuly Completed !"},
        {ResultDialog::VerifyDone, "Flash Verification", "File and Firmware Sucessfully Verified"},
        {ResultDialog::UncheckedDone, "Flash Loader",
         "File Processing Complete! \r\n\r\nThere is no way to determine if Flash Updating was successful because "
         "error checking was turned off."},
        {ResultDialog::VerifyMismatch, "Dialog",
         "The selected file does not match the contents of the radio's Flash Memory system."},
        {ResultDialog::UpdateFailed, "Dialog",
         "Unable to update the radio's Flash Memory with the selected file. Confirm that the radio is connected "
         "and powered and that the update file is a valid Rom Update File (RUF) for this radio."},
    };
    for (const auto& t : kTexts) {
        SCOPED_TRACE(t.text);
        EXPECT_STREQ(ResultDialogText(t.dialog), t.text);
        EXPECT_STREQ(ResultDialogCaption(t.dialog), t.caption);
    }
}

}  // namespace
