// `flash-update-cli station` against several radio-sim programs at once: each radio's outcome,
// its flash, its directory and report, the service log, the summary and the exit code; a run
// that crashes; watching a directory for radios that come and go; Ctrl+C.
#include "clifixture.h"
#include "firmware.h"
#include "radiosim.h"
#include "radioholds.h"
#include "station.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <cctype>
#include <sys/ioctl.h>

#include <csignal>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using namespace clitest;

constexpr int kStationTimeoutMs = kRunTimeoutMs;

std::vector<QJsonObject> LogLines(const std::string& path) {
    std::vector<QJsonObject> lines;
    std::istringstream in(ReadAll(path));
    std::string line;
    while (std::getline(in, line)) {
        QJsonParseError error{};
        QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << "not a whole JSON line: " << line;
        lines.push_back(doc.object());
    }
    return lines;
}

// One simulated radio in a radio-sim process, its flash kept in an image file in the test's
// directory.
struct Radio : SimRadio {
    void Start(const std::string& dir, const std::string& name, QStringList args) {
        SimRadio::Start(args, dir + "/" + name + ".img");
    }
};

class Station : public TempDirTest {
protected:
    Station() : TempDirTest("flash-station") {}
    void SetUp() override {
        TempDirTest::SetUp();
        m_stationDir = m_dir + "/station";
        sim::FirmwareSpec recipe;
        recipe.seed = 12;
        recipe.size = 4 * 1024;
        m_firmware = sim::GenerateFirmware(recipe);
        m_file = m_dir + "/731_fleet.ruf";
        ASSERT_TRUE(sim::WriteTextFile(m_file, m_firmware.text, nullptr));
    }
    void TearDown() override {
        if (m_station.state() != QProcess::NotRunning) {
            m_station.kill();
            m_station.waitForFinished(5000);
        }
        m_radios.clear();
        TempDirTest::TearDown();
    }

    Radio& AddRadio(const std::string& name, QStringList args) {
        m_radios[name] = std::make_unique<Radio>();
        m_radios[name]->Start(m_dir, name, args);
        return *m_radios[name];
    }

    void StartStation(QStringList args) {
        m_station.setWorkingDirectory(Q(m_dir));
        m_station.start(CLI_PATH,
                        QStringList{"station", "update", Q(m_file), "--dir", Q(m_stationDir)} + args);
        ASSERT_TRUE(m_station.waitForStarted(5000));
    }
    // Waits until the station's output holds text count times; false after the time-out.
    bool WaitForOutput(const std::string& text, int count = 1, int timeoutMs = kStationTimeoutMs) {
        QElapsedTimer t;
        t.start();
        for (;;) {
            m_out += m_station.readAllStandardOutput().toStdString();
            if (Count(text) >= count) return true;
            if (t.elapsed() > timeoutMs || m_station.state() == QProcess::NotRunning) return false;
            m_station.waitForReadyRead(100);
        }
    }
    int Count(const std::string& text) const {
        int n = 0;
        for (auto at = m_out.find(text); at != std::string::npos; at = m_out.find(text, at + 1))
            ++n;
        return n;
    }
    int FinishStation() {
        EXPECT_TRUE(m_station.waitForFinished(kStationTimeoutMs)) << "the station did not end";
        m_out += m_station.readAllStandardOutput().toStdString();
        m_err += m_station.readAllStandardError().toStdString();
        return m_station.exitStatus() == QProcess::NormalExit ? m_station.exitCode() : -1;
    }
    QJsonObject Report(const std::string& label) {
        return QJsonDocument::fromJson(
                   QByteArray::fromStdString(ReadAll(m_stationDir + "/" + label + "/report.json")))
            .object();
    }
    // The summary's row of a radio: its words after the name.
    std::string SummaryRow(const std::string& label) const {
        auto at = m_out.find("Summary (");
        if (at == std::string::npos) return "";
        at = m_out.find("\n" + label + " ", at);
        if (at == std::string::npos) return "";
        return m_out.substr(at + 1, m_out.find('\n', at + 1) - at - 1);
    }

    std::string m_stationDir;
    std::string m_file;
    sim::Firmware m_firmware;
    std::map<std::string, std::unique_ptr<Radio>> m_radios;
    QProcess m_station;
    std::string m_out;
    std::string m_err;
};

// One radio per kind of ending, all at once: each run's outcome, what its radio holds and why,
// in its report, its log line and the summary; and what each radio's flash holds is what its
// line says.
TEST_F(Station, EachRadioGetsItsOwnOutcomeAndItsFlashIsWhatTheLogSays) {
    struct Case {
        const char* name;
        QStringList sim;
        const char* outcome;
        int exitCode;
        const char* radio;   // the state its log line gives
        const char* cause;   // in its summary row
    };
    const Case cases[] = {
        {"good1", {"--model", "heron"}, "update done", 0, "written", ""},
        {"good2", {"--model", "heron", "--bad-echo-every", "9"}, "update done", 0, "written", ""},
        {"other", {"--model", "qs742"}, "model refused", 4, "untouched", "radio is a QS-742 (742)"},
        {"unknown", {"--model", "heron", "--report-code", "999"}, "model refused", 4, "untouched",
         "unknown model 999"},
        {"silent", {"--model", "heron", "--silent"}, "communication failure", 3, "untouched", "never identified"},
        {"hangup", {"--model", "heron", "--hangup-after", "30"}, "communication failure", 3, "partly written",
         "link lost at line "},
        {"restart", {"--model", "heron", "--restart-at", "25"}, "communication failure", 3, "partly written",
         "radio restarted at line "},
    };
    QStringList args;
    std::map<std::string, const Case*> byLabel;
    for (const auto& c : cases) {
        Radio& radio = AddRadio(c.name, c.sim);
        args << "--port" << Q(radio.pty);
        byLabel[SafePortName(radio.pty)] = &c;
    }
    // The silent radio's run fails after a tenth of the time-out; the one that waits it whole is
    // the single run's test.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FLASH_UPDATE_TEST_TIMER_PERCENT", "10");
    m_station.setProcessEnvironment(env);
    StartStation(args);
    EXPECT_EQ(FinishStation(), 6) << m_out << m_err;

    const std::vector<QJsonObject> log = LogLines(m_stationDir + "/station.jsonl");
    ASSERT_EQ(log.size(), std::size(cases)) << m_out;
    const std::vector<std::uint8_t> erased(sim::kFlashBytes, sim::kErasedByte);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Radio& radio = *m_radios[c.name];
        const std::string label = SafePortName(radio.pty);
        EXPECT_EQ(Report(label)["outcome"].toString().toStdString(), c.outcome);
        EXPECT_TRUE(fs::exists(m_stationDir + "/" + label + "/comms.txt"))
            << "each radio's trace in its own directory";
        const std::string row = SummaryRow(label);
        EXPECT_NE(row.find(c.outcome), std::string::npos) << row;
        EXPECT_NE(row.find(" " + std::to_string(c.exitCode) + " "), std::string::npos) << row;
        EXPECT_NE(row.find(c.cause), std::string::npos) << row;

        int found = 0;
        QJsonObject held;
        for (const auto& entry : log) {
            if (entry["port"].toString().toStdString() != radio.pty) continue;
            ++found;
            held = entry["radio"].toObject();
            EXPECT_EQ(entry["outcome"].toString().toStdString(), c.outcome);
            EXPECT_EQ(entry["exitCode"].toInt(-1), c.exitCode);
            EXPECT_EQ(entry["cause"].toString().toStdString().rfind(c.cause, 0), 0u)
                << entry["cause"].toString().toStdString();
            EXPECT_FALSE(entry["device"].toString().isEmpty());
            EXPECT_FALSE(entry["runDir"].toString().isEmpty());
            EXPECT_FALSE(entry["start"].toString().isEmpty());
            EXPECT_FALSE(entry["end"].toString().isEmpty());
            EXPECT_EQ(entry["file"].toObject()["modelCode"].toInt(), 731) << "the run's report is in the line";
        }
        EXPECT_EQ(found, 1);
        EXPECT_EQ(held["state"].toString().toStdString(), c.radio);
        EXPECT_NE(row.find(held["brief"].toString().toStdString()), std::string::npos) << row;

        const std::vector<std::uint8_t> flash = radio.Stop();
        EXPECT_EQ(testsupport::FlashDisagrees(held["state"].toString().toStdString(),
                                              held["confirmedThroughLine"].toInt(), m_file, erased,
                                              flash.empty() ? erased : flash, sim::ExpectedFlash(m_firmware)),
                  "");
    }
    EXPECT_NE(m_out.find("7 run(s) on 7 port(s): 2 update done, 2 model refused, 3 communication failure."),
              std::string::npos)
        << m_out;
    EXPECT_NE(m_out.find("5 of 7 run(s) not confirmed"), std::string::npos);
    EXPECT_EQ(m_out.find("NOT RECORDED"), std::string::npos);
    EXPECT_EQ(byLabel.size(), std::size(cases)) << "each port its own directory";
}

TEST_F(Station, AllGoodIsExitZeroAndTwoNamesOfOneDeviceRunOnce) {
    QStringList args;
    for (const char* name : {"a", "b", "c", "d"})
        args << "--port" << Q(AddRadio(name, {"--model", "heron"}).pty);
    // A link to the first radio: the same device under another name.
    const std::string link = m_dir + "/link-to-a";
    fs::create_symlink(m_radios["a"]->pty, link);
    args << "--port" << Q(link);
    StartStation(args);
    EXPECT_EQ(FinishStation(), 0) << m_out << m_err;
    EXPECT_EQ(LogLines(m_stationDir + "/station.jsonl").size(), 4u);
    EXPECT_NE(m_out.find("4 run(s) on 4 port(s): 4 update done."), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("the same device as a port already taken"), std::string::npos) << m_out;

    // The same radios verified by a second station, with its log elsewhere.
    m_out.clear();
    const std::string log = m_dir + "/verify.jsonl";
    m_station.start(
        CLI_PATH,
        QStringList{"station", "verify", Q(m_file), "--dir", Q(m_dir + "/verify"), "--log", Q(log)} + args);
    ASSERT_TRUE(m_station.waitForStarted(5000));
    EXPECT_EQ(FinishStation(), 0) << m_out << m_err;
    EXPECT_NE(m_out.find("4 run(s) on 4 port(s): 4 verify done."), std::string::npos) << m_out;
    EXPECT_EQ(LogLines(log).size(), 4u);
    EXPECT_FALSE(fs::exists(m_dir + "/verify/station.jsonl"));

    for (auto& [name, radio] : m_radios)
        EXPECT_TRUE(radio->Stop() == sim::ExpectedFlash(m_firmware)) << name;
}

// station update --verify reads every radio back after its update: the radio that stored a frame
// wrong is the one not confirmed, and its row and log line say so.
TEST_F(Station, VerifyAfterUpdateFindsTheRadioThatStoredAFrameWrong) {
    Radio& sound = AddRadio("sound", {"--model", "heron"});
    Radio& weak = AddRadio("weak", {"--model", "heron", "--corrupt-at", "3"});
    StartStation({"--verify", "--port", Q(sound.pty), "--port", Q(weak.pty)});
    EXPECT_EQ(FinishStation(), 6) << m_out << m_err;
    EXPECT_NE(m_out.find("update and verify of"), std::string::npos) << m_out;
    const std::string weakRow = SummaryRow(SafePortName(weak.pty));
    EXPECT_NE(weakRow.find("verify mismatch"), std::string::npos) << m_out;
    EXPECT_NE(weakRow.find("written, verify mismatch"), std::string::npos) << m_out;
    EXPECT_NE(SummaryRow(SafePortName(sound.pty)).find("written, verified"), std::string::npos) << m_out;
    int verified = 0;
    for (const QJsonObject& line : LogLines(m_stationDir + "/station.jsonl")) {
        EXPECT_TRUE(line.contains("verify")) << "the log line holds both runs";
        verified += line["verified"].toBool() ? 1 : 0;
    }
    EXPECT_EQ(verified, 1);
    EXPECT_TRUE(sound.Stop() == sim::ExpectedFlash(m_firmware));
    EXPECT_FALSE(weak.Stop() == sim::ExpectedFlash(m_firmware));
}

// Killing one radio's run mid-flash leaves the others to finish confirmed.
TEST_F(Station, ACrashedRunLeavesTheOthersConfirmed) {
    sim::FirmwareSpec recipe;
    recipe.seed = 13;
    recipe.size = 6 * 1024;
    m_firmware = sim::GenerateFirmware(recipe);
    ASSERT_TRUE(sim::WriteTextFile(m_file, m_firmware.text, nullptr));
    QStringList args;
    for (const char* name : {"a", "b", "c"}) {
        args << "--port"
             << Q(AddRadio(name, {"--model", "heron", "--baud", "57600", "--reply-delay-ms", "3"}).pty);
    }
    StartStation(args);
    const std::string victim = SafePortName(m_radios["b"]->pty);
    ASSERT_TRUE(WaitForOutput(victim + ": started")) << m_out;
    const auto at = m_out.find(victim + ": started");
    const auto pidAt = m_out.find("pid ", at);
    ASSERT_NE(pidAt, std::string::npos);
    const pid_t pid = static_cast<pid_t>(std::stol(m_out.substr(pidAt + 4)));
    // Well into the flash: the trace shows frames going out.
    QElapsedTimer t;
    t.start();
    while (ReadAll(m_stationDir + "/" + victim + "/comms.txt").size() < 2000 &&
           t.elapsed() < kStationTimeoutMs) {
        QThread::msleep(20);
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);

    EXPECT_EQ(FinishStation(), 6) << m_out << m_err;
    EXPECT_NE(SummaryRow(victim).find("crashed (SIGKILL)"), std::string::npos) << m_out;
    for (const char* name : {"a", "c"}) {
        EXPECT_EQ(Report(SafePortName(m_radios[name]->pty))["outcome"].toString().toStdString(),
                  "update done");
        EXPECT_TRUE(m_radios[name]->Stop() == sim::ExpectedFlash(m_firmware)) << name;
    }
    const std::vector<QJsonObject> log = LogLines(m_stationDir + "/station.jsonl");
    ASSERT_EQ(log.size(), 3u);
    int crashed = 0;
    for (const auto& entry : log) {
        if (entry["killedBy"].toString() == "SIGKILL") {
            ++crashed;
            EXPECT_TRUE(entry["exitCode"].isNull());
        }
    }
    EXPECT_EQ(crashed, 1);
}

// Radios linked into the watched directory one after another are each updated once; one left
// linked is not updated again; unlinked and linked again, it is; Ctrl+C waits for the run in
// progress.
TEST_F(Station, WatchUpdatesEachRadioOncePerPlugAndCtrlCWaitsForTheRunInProgress) {
    const std::string watch = m_dir + "/by-id";
    fs::create_directories(watch);
    Radio& a = AddRadio("a", {"--model", "heron"});
    Radio& b = AddRadio("b", {"--model", "heron"});
    Radio& c = AddRadio("c", {"--model", "heron"});
    Radio& other = AddRadio("other", {"--model", "heron"});
    // Relative to the station's working directory, as a technician types it.
    StartStation({"--watch", "--watch-dir", "by-id", "--match", "usb-radio*"});
    ASSERT_TRUE(WaitForOutput("Watching ")) << m_out << m_station.readAllStandardError().toStdString();

    fs::create_symlink(a.pty, watch + "/usb-radio-a");
    ASSERT_TRUE(WaitForOutput("usb-radio-a: finished: update done")) << m_out;
    fs::create_symlink(other.pty, watch + "/not-a-radio"); // does not match: never taken
    fs::create_symlink(b.pty, watch + "/usb-radio-b");
    ASSERT_TRUE(WaitForOutput("usb-radio-b: finished: update done")) << m_out;
    // Unplugged; then another radio plugged in: the look at the directory that takes it is a
    // later one than the unplugging, and than both runs' ends.
    fs::remove(watch + "/usb-radio-a");
    fs::create_symlink(c.pty, watch + "/usb-radio-c");
    ASSERT_TRUE(WaitForOutput("usb-radio-c: finished: update done")) << m_out;
    EXPECT_EQ(Count(": started"), 3) << "the radio left plugged in was run again: " << m_out;

    // Plugged in again, on a slow line: updated again, in a directory of its own.
    Radio& slow = AddRadio("slow", {"--model", "heron", "--baud", "57600", "--reply-delay-ms", "5"});
    fs::create_symlink(slow.pty, watch + "/usb-radio-a");
    ASSERT_TRUE(WaitForOutput("usb-radio-a-2: identified Heron")) << m_out;
    ASSERT_EQ(::kill(static_cast<pid_t>(m_station.processId()), SIGINT), 0);
    ASSERT_TRUE(WaitForOutput("waiting for 1 run(s) in progress")) << m_out;

    EXPECT_EQ(FinishStation(), 0) << m_out << m_err;
    EXPECT_NE(m_out.find("usb-radio-a-2: finished: update done"), std::string::npos) << m_out;
    EXPECT_EQ(Count(": started"), 4) << m_out;
    EXPECT_EQ(m_out.find("not-a-radio"), std::string::npos);
    EXPECT_EQ(LogLines(m_stationDir + "/station.jsonl").size(), 4u);
    // The summary counts runs, and shows a port's runs together, in order.
    EXPECT_NE(m_out.find("4 run(s) on 3 port(s): 4 update done."), std::string::npos) << m_out;
    const std::size_t first = m_out.find("\nusb-radio-a "), again = m_out.find("\nusb-radio-a-2 "),
                      otherPort = m_out.find("\nusb-radio-b ");
    ASSERT_NE(again, std::string::npos) << m_out;
    EXPECT_LT(first, again);
    EXPECT_LT(again, otherPort) << m_out;
    EXPECT_TRUE(slow.Stop() == sim::ExpectedFlash(m_firmware))
        << "the run in progress was not left to finish";
    EXPECT_TRUE(other.Stop() == std::vector<std::uint8_t>(sim::kFlashBytes, sim::kErasedByte));
}

// A station whose directory is on a full disk: the radios' runs go on, and the station names the
// runs that have no record and exits 7; never "confirmed" with exit 0 and an empty log. The disk
// is a small filesystem filled up (as root), else every file write is limited to no bytes.
TEST_F(Station, AFullDiskIsExitSevenAndNamesTheRunsWithoutARecord) {
    Radio& good = AddRadio("good", {"--model", "heron"});
    Radio& other = AddRadio("other", {"--model", "qs742"});
    const std::string full = m_dir + "/full";
    fs::create_directories(full);
    struct Unmount {
        std::string path;
        ~Unmount() {
            if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount;
    QStringList args{"station", "update", Q(m_file), "--port", Q(good.pty), "--port", Q(other.pty), "--dir",
                     Q(full + "/station")};
    m_station.setWorkingDirectory(Q(m_dir));
    if (::geteuid() == 0 && ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") == 0) {
        unmount.path = full;
        std::ofstream filler(full + "/filler", std::ios::binary);
        const std::string block(4096, '\0');
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
        m_station.start(CLI_PATH, args);
    } else {
        // Writes beyond the limit fail with EFBIG; the signal that would end the process is ignored.
        // No lock files: a lock that cannot be written would keep the port from opening.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("FLASH_UPDATE_LOCK_DIR", Q(m_dir + "/no-lock-directory"));
        m_station.setProcessEnvironment(env);
        m_station.start("/bin/sh", QStringList{"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", CLI_PATH} + args);
    }
    ASSERT_TRUE(m_station.waitForStarted(5000));
    EXPECT_EQ(FinishStation(), 7) << m_out << m_err;
    EXPECT_NE(m_out.find("NOT RECORDED"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find(SafePortName(good.pty) + " (confirmed)"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find(", " + SafePortName(other.pty)), std::string::npos) << m_out;
    EXPECT_EQ(m_out.find("Every radio's run was confirmed.\n"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("Exit 7."), std::string::npos) << m_out;
    // The radios are as their runs left them.
    EXPECT_TRUE(good.Stop() == sim::ExpectedFlash(m_firmware));
}

// A station killed outright: its runs go on to their ends in their own processes, and each
// leaves its own line in the service log.
TEST_F(Station, AStationKilledMidRunLeavesEveryRunLogged) {
    QStringList args;
    for (const char* name : {"a", "b"}) {
        args << "--port" << Q(AddRadio(name, {"--model", "heron", "--baud", "57600", "--reply-delay-ms", "3"}).pty);
    }
    args << "--port" << Q(AddRadio("other", {"--model", "tern"}).pty);
    // The runs, orphaned, become this process's children: it can wait for their ends.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct NoSubreaper {
        ~NoSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } noSubreaper;
    StartStation(args);
    std::vector<pid_t> runs;
    for (const char* name : {"a", "b", "other"}) {
        const std::string started = SafePortName(m_radios[name]->pty) + ": started";
        ASSERT_TRUE(WaitForOutput(started)) << m_out;
        const auto at = m_out.find("pid ", m_out.find(started));
        runs.push_back(static_cast<pid_t>(std::stol(m_out.substr(at + 4))));
    }
    ASSERT_TRUE(WaitForOutput(SafePortName(m_radios["a"]->pty) + ": identified")) << m_out;
    ASSERT_EQ(::kill(static_cast<pid_t>(m_station.processId()), SIGKILL), 0);
    m_station.waitForFinished(5000);
    for (pid_t pid : runs) {
        QElapsedTimer t;
        t.start();
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0 && t.elapsed() < kStationTimeoutMs) QThread::msleep(20);
    }

    const std::vector<QJsonObject> log = LogLines(m_stationDir + "/station.jsonl");
    ASSERT_EQ(log.size(), 3u);
    std::map<std::string, std::string> outcomes;
    for (const auto& entry : log) outcomes[entry["port"].toString().toStdString()] = entry["outcome"].toString().toStdString();
    EXPECT_EQ(outcomes[m_radios["a"]->pty], "update done");
    EXPECT_EQ(outcomes[m_radios["b"]->pty], "update done");
    EXPECT_EQ(outcomes[m_radios["other"]->pty], "model refused");
    const std::string transcript = ReadAll(m_stationDir + "/" + SafePortName(m_radios["a"]->pty) + "/output.txt");
    EXPECT_NE(transcript.find(" Result: Update done"), std::string::npos) << "the transcript stops mid-run";
    for (const char* name : {"a", "b"}) EXPECT_TRUE(m_radios[name]->Stop() == sim::ExpectedFlash(m_firmware)) << name;
}

// A second Ctrl+C abandons the runs in progress: each ends as cancelled with its report, and the
// station warns that those radios may be left unusable.
TEST_F(Station, SecondCtrlCAbandonsTheRunsInProgressWithAWarning) {
    Radio& radio = AddRadio("slow", {"--model", "heron", "--baud", "57600", "--reply-delay-ms", "5"});
    StartStation({"--port", Q(radio.pty)});
    const std::string label = SafePortName(radio.pty);
    ASSERT_TRUE(WaitForOutput(label + ": identified Heron")) << m_out;
    const pid_t station = static_cast<pid_t>(m_station.processId());
    ASSERT_EQ(::kill(station, SIGINT), 0);
    ASSERT_TRUE(WaitForOutput("waiting for 1 run(s) in progress")) << m_out;
    ASSERT_EQ(::kill(station, SIGINT), 0);

    EXPECT_EQ(FinishStation(), 6) << m_out << m_err;
    EXPECT_NE(m_out.find("abandoning 1 run(s) in progress. WARNING: those radios may be left unusable"),
              std::string::npos)
        << m_out;
    EXPECT_EQ(Report(label)["outcome"].toString().toStdString(), "cancelled");
    const std::vector<QJsonObject> log = LogLines(m_stationDir + "/station.jsonl");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["exitCode"].toInt(), 128 + SIGTERM);
    EXPECT_EQ(log[0]["outcome"].toString().toStdString(), "cancelled");
}

// On a terminal: a table repainted in place, no event lines; the summary at the end.
TEST_F(Station, OnATerminalTheTableIsRepaintedInPlace) {
    Radio& fast = AddRadio("fast", {"--model", "heron"});
    Radio& slow = AddRadio("slow", {"--model", "heron", "--baud", "57600", "--reply-delay-ms", "3"});
    testsupport::PtyPair terminal;
    m_station.setStandardOutputFile(Q(terminal.slavePath()));
    StartStation({"--port", Q(fast.pty), "--port", Q(slow.pty)});
    std::string screen;
    QElapsedTimer t;
    t.start();
    while (!m_station.waitForFinished(50) && t.elapsed() < kStationTimeoutMs) {
        screen += terminal.Receive(1, std::chrono::milliseconds(50));
    }
    screen += terminal.Receive(1, std::chrono::milliseconds(200));
    EXPECT_EQ(m_station.exitCode(), 0);

    EXPECT_NE(screen.find("PROGRESS"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\x1b[3A\x1b[J"), std::string::npos) << "header and two rows repainted in place";
    EXPECT_NE(screen.find("Heron"), std::string::npos);
    EXPECT_NE(screen.find("update done"), std::string::npos);
    EXPECT_EQ(screen.find(": started on"), std::string::npos)
        << "event lines are for output that is not a terminal";
    EXPECT_NE(screen.find("2 run(s) on 2 port(s): 2 update done."), std::string::npos) << screen;
}

// On a narrow terminal every row's state stays whole, and no line wraps.
class StationNarrowTerminal : public Station, public ::testing::WithParamInterface<int> {};

TEST_P(StationNarrowTerminal, EveryStateWhole) {
    const int columns = GetParam();
    Radio& heron = AddRadio("ok", {"--model", "heron"});
    Radio& other = AddRadio("other", {"--model", "qs742"});
    testsupport::PtyPair terminal;
    struct winsize size {};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    ASSERT_EQ(::ioctl(terminal.master(), TIOCSWINSZ, &size), 0);
    m_station.setStandardOutputFile(Q(terminal.slavePath()));
    StartStation({"--port", Q(heron.pty), "--port", Q(other.pty)});
    std::string screen;
    QElapsedTimer t;
    t.start();
    while (!m_station.waitForFinished(50) && t.elapsed() < kStationTimeoutMs) {
        screen += terminal.Receive(1, std::chrono::milliseconds(50));
    }
    screen += terminal.Receive(1, std::chrono::milliseconds(200));

    // The screen as lines, without the cursor movements of the repaint.
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == '\x1b') {
            while (i < screen.size() && !std::isalpha(static_cast<unsigned char>(screen[i]))) ++i;   // ESC [ 3 A
        } else if (screen[i] == '\n') {
            lines.emplace_back();
        } else if (screen[i] != '\r') {
            lines.back() += screen[i];
        }
    }
    bool refusedRow = false, doneRow = false;
    for (const std::string& line : lines) {
        if (line.find('%') == std::string::npos || line.find('[') == std::string::npos) continue;   // table rows only
        EXPECT_LT(static_cast<int>(line.size()), columns) << line;
        const auto ends = [&](const std::string& state) {
            return line.size() >= state.size() && line.compare(line.size() - state.size(), state.size(), state) == 0;
        };
        refusedRow = refusedRow || ends("model refused");
        doneRow = doneRow || ends("update done");
    }
    EXPECT_TRUE(refusedRow) << screen;
    EXPECT_TRUE(doneRow) << screen;
}

INSTANTIATE_TEST_SUITE_P(Columns, StationNarrowTerminal, ::testing::Values(80, 60),
                         [](const auto& info) { return std::to_string(info.param); });

struct UsageCase {
    const char* name;
    QStringList args; // @FILE@ the update file, @DIR@ the test's directory
    int exitCode;
    const char* says;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class StationUsage : public Station, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(StationUsage, RefusesOrEndsWithTheRightCode) {
    QStringList args = GetParam().args;
    for (auto& a : args)
        a.replace("@FILE@", Q(m_file)).replace("@DIR@", Q(m_dir));
    std::ofstream(m_dir + "/plain-file") << "x";
    m_station.setWorkingDirectory(Q(m_dir));
    m_station.start(CLI_PATH, args);
    ASSERT_TRUE(m_station.waitForStarted(5000));
    EXPECT_EQ(FinishStation(), GetParam().exitCode) << m_out << m_err;
    EXPECT_NE((m_out + m_err).find(GetParam().says), std::string::npos) << m_out << m_err;
    if (GetParam().exitCode == 2) {
        EXPECT_FALSE(fs::exists(m_dir + "/s")) << "a refused command made its directory";
    }
}

const UsageCase kUsage[] = {
    {"UnknownOperation", {"station", "flash", "@FILE@", "--port", "/dev/null"}, 2, "flash not in"},
    {"UnopenableFile", {"station", "update", "@DIR@/731_none.ruf", "--port", "/dev/null"}, 2, "cannot be used"},
    // A file every run would refuse starts no run.
    {"RefusedFile", {"station", "update", "@DIR@/plain-file", "--port", "/dev/null", "--dir", "@DIR@/s"}, 2,
     "the update file cannot be used, so no radio was started"},
    {"DirIsAFile",
     {"station", "update", "@FILE@", "--port", "/dev/null", "--dir", "@DIR@/plain-file"},
     2,
     "cannot make the station's directory"},
    {"LogUnwritable",
     {"station", "update", "@FILE@", "--port", "/dev/null", "--dir", "@DIR@/s", "--log", "@DIR@/no/log"},
     2,
     "cannot open the service log"},
    // A verify after a verify means nothing.
    {"VerifyAfterVerify",
     {"station", "verify", "@FILE@", "--port", "/dev/null", "--verify", "--dir", "@DIR@/s"},
     2,
     "--verify follows an update with a verify"},
    // The ports given are taken as given: a glob that would choose among them is refused.
    {"MatchWithPorts",
     {"station", "update", "@FILE@", "--port", "/dev/null", "--match", "usb-*", "--dir", "@DIR@/s"},
     2,
     "--match chooses among the adapters found or watched"},
    {"WatchDirMissing",
     {"station", "update", "@FILE@", "--watch", "--watch-dir", "@DIR@/none", "--dir", "@DIR@/s"},
     2,
     "cannot watch"},
    // The file after --port stays the file; a port that cannot be opened is that radio's failure.
    {"PortBeforeFile",
     {"station", "update", "--port", "@DIR@/no-such-port", "@FILE@", "--dir", "@DIR@/s"},
     6,
     "port not opened"},
};

INSTANTIATE_TEST_SUITE_P(Cases, StationUsage, ::testing::ValuesIn(kUsage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StationNames, PortsBecomeSafeDirectoryNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/ttyUSB0", "ttyUSB0"},
        {"/dev/pts/7", "pts_7"},
        {"/dev/serial/by-id/usb-Maker_Adapter_A9XK27QZ-if00-port0", "usb-Maker_Adapter_A9XK27QZ-if00-port0"},
        {"COM3", "COM3"},
        {"/tmp/watch/radio one", "radio_one"},
        {"/dev/..", "port"},
    };
    for (const auto& [port, name] : cases)
        EXPECT_EQ(SafePortName(port), name) << port;
}

TEST(StationNames, WithoutPortsTheAdaptersPresentAreTakenByTheirByIdNames) {
    std::vector<SerialDeviceInfo> devices(4);
    devices[0].device = "/dev/ttyS0";
    devices[0].comName = "COM1";
    devices[1].device = "/dev/ttyUSB0";
    devices[1].byId = "/dev/serial/by-id/usb-Maker_A-if00-port0";
    devices[2].device = "/dev/ttyACM0";
    devices[3].device = "/dev/ttyUSB1";
    devices[3].byId = "/dev/serial/by-id/usb-Other_B-if00-port0";
    EXPECT_EQ(AdapterPorts(devices, ""),
              (std::vector<std::string>{"/dev/serial/by-id/usb-Maker_A-if00-port0", "/dev/ttyACM0",
                                        "/dev/serial/by-id/usb-Other_B-if00-port0"}));
    EXPECT_EQ(AdapterPorts(devices, "usb-Maker*"),
              (std::vector<std::string>{"/dev/serial/by-id/usb-Maker_A-if00-port0"}));
}

} // namespace
