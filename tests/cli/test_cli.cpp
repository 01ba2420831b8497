// The flash-update-cli program against the radio-sim program: exit codes, output and report.
#include "clifixture.h"
#include "firmware.h"
#include "radiosim.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <fstream>
#include <sstream>

namespace {

using namespace clitest;
using Result = CliResult;

// Each test gets its own directory, which is also the working directory of every Cli run, so
// comms.txt and update.ini land there; one simulated radio is held per test.
class CliProgram : public TempDirTest {
protected:
    CliProgram() : TempDirTest("flash-cli") {}
    void TearDown() override {
        // The simulator stops before the directory is removed, so radio-sim does not outlive the
        // files it uses.
        m_sim.Stop();
        TempDirTest::TearDown();
    }

    // Starts radio-sim with the given options; returns its pseudo-terminal.
    std::string StartSim(QStringList args) {
        m_sim.Start(args);
        return m_sim.pty;
    }

    Result Cli(QStringList args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        return RunCli(args, m_dir, env);
    }

    std::string Sample() {
        std::string path = m_dir + "/731_sample.ruf";
        // Runs read a private copy under a 731 name, so the shared sample is never written.
        std::ofstream(path, std::ios::binary) << ReadAll(SAMPLE_PATH);
        return path;
    }

    SimRadio m_sim;
};

TEST_F(CliProgram, UpdateThenVerifyExitZeroWithTranscriptTraceAndReport) {
    std::string pty = StartSim({"--model", "heron"});
    ASSERT_FALSE(pty.empty());
    std::string sample = Sample();
    std::string report = m_dir + "/run.json";

    Result update = Cli({"update", QString::fromStdString(sample), "--port", QString::fromStdString(pty), "--report",
                         QString::fromStdString(report)});
    EXPECT_EQ(update.exitCode, 0) << update.out << update.err;
    EXPECT_NE(update.out.find("Radio: Heron 731"), std::string::npos);
    EXPECT_NE(update.out.find("Status: DSP VERSION 1.234"), std::string::npos);
    // The transcript line ending in CR LF must come out with a plain newline, and no carriage
    // return may remain anywhere in stdout.
    EXPECT_NE(update.out.find(" Close File\n"), std::string::npos) << "CR LF shown as line ends";
    EXPECT_EQ(update.out.find('\r'), std::string::npos);
    EXPECT_NE(update.out.find("Flash Update Successfuly Completed !"), std::string::npos);
    // comms.txt is made in the working directory and keeps CR LF; rfind at position 0 checks that
    // it starts with the header.
    EXPECT_EQ(ReadAll(m_dir + "/comms.txt").rfind("Log File Begin\r\n", 0), 0u);

    QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(ReadAll(report))).object();
    EXPECT_EQ(json["outcome"].toString(), "update done");
    EXPECT_EQ(json["mode"].toString(), "update");
    EXPECT_EQ(json["port"].toString().toStdString(), pty);
    EXPECT_EQ(json["radio"].toObject()["modelName"].toString(), "Heron");
    EXPECT_EQ(json["radio"].toObject()["modelCode"].toInt(), 731);
    EXPECT_EQ(json["file"].toObject()["modelCode"].toInt(), 731);
    // A SHA-256 digest written in hex is 64 characters.
    EXPECT_EQ(json["file"].toObject()["sha256"].toString().size(), 64);
    // Every line counted as processed and no frame left unconfirmed show the whole file went
    // through.
    EXPECT_EQ(json["totalLines"].toInt(), json["linesProcessed"].toInt());
    EXPECT_EQ(json["unconfirmedFrames"].toInt(), 0);

    Result verify = Cli({"verify", QString::fromStdString(sample), "--port", QString::fromStdString(pty)});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("File and Firmware Sucessfully Verified"), std::string::npos);
}

TEST_F(CliProgram, EndsUnderTheNonGlibEventDispatcherToo) {
    // That dispatcher does not return from a wait by itself after the event that ended the run.
    std::string pty = StartSim({"--model", "heron"});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // QT_NO_GLIB makes Qt in the child use its own event dispatcher instead of the GLib one.
    env.insert("QT_NO_GLIB", "1");
    Result r = Cli({"update", QString::fromStdString(Sample()), "--port", QString::fromStdString(pty)}, env);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(CliProgram, VerifyOfAChangedRadioIsExitOne) {
    // The radio holds the sample with one byte changed.
    sim::FirmwareSpec recipe;
    recipe.seed = 5;
    recipe.size = 512;
    sim::Firmware firmware = sim::GenerateFirmware(recipe);
    std::string file = m_dir + "/731_small.ruf";
    ASSERT_TRUE(sim::WriteTextFile(file, firmware.text, nullptr));
    std::vector<std::uint8_t> flash = sim::ExpectedFlash(firmware);
    // XOR with 0xFF changes the byte whatever value it held, 100 bytes past the start address of
    // the image's first entry.
    flash[firmware.image.begin()->first + 100] ^= 0xFF;
    std::string image = m_dir + "/radio.img";
    // The image is saved before the simulator starts, since it is handed over through --image.
    ASSERT_TRUE(sim::RadioSim::SaveImage(image, flash, nullptr));

    // --image goes among the arguments rather than as Start's imagePath, so m_sim.image stays
    // empty and Stop reads nothing back.
    std::string pty = StartSim({"--model", "heron", "--image", QString::fromStdString(image)});
    Result verify = Cli({"verify", QString::fromStdString(file), "--port", QString::fromStdString(pty)});
    EXPECT_EQ(verify.exitCode, 1) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("does not match the contents"), std::string::npos);
}

// update --verify reads back what the update wrote: a radio that stores a frame wrong while it
// echoes it right passes the update alone, and fails the pair with the line and address.
TEST_F(CliProgram, UpdateWithVerifyIsDoneOnlyWhenTheReadBackMatches) {
    sim::FirmwareSpec recipe;
    recipe.seed = 9;
    recipe.size = 1024;
    const sim::Firmware firmware = sim::GenerateFirmware(recipe);
    const std::string file = m_dir + "/731_readback.ruf";
    ASSERT_TRUE(sim::WriteTextFile(file, firmware.text, nullptr));
    struct Case {
        const char* name;
        QStringList sim;
        bool alone;   // update without --verify
        int exitCode;
        const char* outcome;
        const char* brief;
    };
    // A radio that stores frame 5 wrong passes the update alone with brief "written", and only
    // with --verify ends in exit 1 and "verify mismatch"; the sound radio passes either way.
    for (const Case& c : {Case{"sound", {}, false, 0, "update done", "written, verified"},
                          Case{"sound alone", {}, true, 0, "update done", "written"},
                          Case{"stores frame 5 wrong, alone", {"--corrupt-at", "5"}, true, 0, "update done", "written"},
                          Case{"stores frame 5 wrong", {"--corrupt-at", "5"}, false, 1, "verify mismatch",
                               "written, verify mismatch"}}) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh radio so the previous case's writes and options do not carry
        // over; Stop on a radio that is not running returns at once.
        m_sim.Stop();
        const std::string pty = StartSim(QStringList{"--model", "heron"} + c.sim);
        const std::string report = m_dir + "/report.json";
        QStringList args{"update", Q(file), "--port", Q(pty), "--report", Q(report)};
        if (!c.alone) args << "--verify";
        const Result r = Cli(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(ReadAll(report))).object();
        EXPECT_EQ(json["outcome"].toString().toStdString(), c.outcome);
        EXPECT_EQ(json["radio"].toObject()["brief"].toString().toStdString(), c.brief);
        // The report has a verify section exactly when --verify was given.
        EXPECT_EQ(json.contains("verify"), !c.alone);
        // Runs without --verify have no read-back text or verified flag to check.
        if (c.alone) continue;
        EXPECT_NE(r.out.find("verifying what the radio now holds"), std::string::npos) << r.out;
        EXPECT_EQ(json["verified"].toBool(), c.exitCode == 0);
        if (c.exitCode == 0) {
            EXPECT_NE(r.out.find("File and Firmware Sucessfully Verified"), std::string::npos) << r.out;
            continue;
        }
        // The first mismatching line and its address, in the summary on stderr and in the report.
        const QJsonObject failure = json["firstFailure"].toObject();
        // A positive line number shows the failing line was located.
        EXPECT_GT(failure["line"].toInt(), 0);
        EXPECT_TRUE(failure.contains("address"));
        // The stderr summary must name the same line as the report.
        EXPECT_NE(r.err.find("First failing line: " + std::to_string(failure["line"].toInt())), std::string::npos)
            << r.err;
        EXPECT_EQ(json["verify"].toObject()["outcome"].toString(), "verify mismatch");
    }
}

TEST_F(CliProgram, FileForAnotherModelIsExitFourWithTheRefusal) {
    std::string pty = StartSim({"--model", "heron"});
    std::string other = m_dir + "/742_sample.ruf";
    // A file for another model that says so throughout: the radio's answer refuses it.
    std::string text = ReadAll(SAMPLE_PATH);
    // The file is named 742 and its first #M line is changed, so name and content both give
    // another model; the same-length replacement leaves every other byte as it was.
    const std::size_t model = text.find("#M731");
    ASSERT_NE(model, std::string::npos);
    text.replace(model, 5, "#M742");
    std::ofstream(other, std::ios::binary) << text;
    Result r = Cli({"update", QString::fromStdString(other), "--port", QString::fromStdString(pty)});
    // Exit 4 marks a model refusal, and the message names the radio's model.
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.err.find("The selected RUF file is not compatible with the Heron"), std::string::npos);
}

TEST_F(CliProgram, RepliesIgnoredIsExitFiveAndPortComesFromUpdateIni) {
    std::string pty = StartSim({"--model", "heron"});
    // With no --port, the port comes from COMPORT in the [INTERFACE] section of update.ini in the
    // working directory, written here with CR LF line ends.
    std::ofstream(m_dir + "/update.ini", std::ios::binary) << "[INTERFACE]\r\nCOMPORT=" << pty << "\r\n";
    Result r = Cli({"update", QString::fromStdString(Sample()), "--ignore-replies"});
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_NE(r.out.find("There is no way to determine"), std::string::npos);
}

TEST_F(CliProgram, ALongByIdPortInUpdateIniIsOpenedWhole) {
    std::string pty = StartSim({"--model", "heron"});
    // A stable adapter name as the system gives it: a link of 70 characters to the device.
    const std::string byId = m_dir + "/by-id/usb-Quenford_Gantry_Programming_Cable-if00";
    // "/tmp/flash-cli.XXXXXX" is 21 characters, "/by-id/" 7 and the link name 42, which makes 70;
    // this holds because mkdtemp keeps the pattern's length.
    ASSERT_EQ(byId.size(), 70u);
    // The shell makes the by-id directory and a symbolic link to the simulator's terminal; a
    // non-zero status fails the test.
    ASSERT_EQ(std::system(("mkdir -p " + m_dir + "/by-id && ln -s " + pty + " " + byId).c_str()), 0);
    std::ofstream(m_dir + "/update.ini", std::ios::binary) << "[INTERFACE]\r\nCOMPORT=" << byId << "\r\n";
    Result r = Cli({"update", QString::fromStdString(Sample())});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The transcript must show the whole link path as the port, and no use of COM1 may be
    // reported.
    EXPECT_NE(r.out.find(" Port " + byId), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Using COM1"), std::string::npos) << r.err;
}

TEST_F(CliProgram, ThePortsLockFileIsHeldDuringARunAndGoneAfterSigterm) {
    std::string pty = StartSim({"--model", "heron", "--silent"});
    const std::string lockDir = m_dir + "/lock";
    ASSERT_EQ(std::system(("mkdir -p " + lockDir).c_str()), 0);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // FLASH_UPDATE_LOCK_DIR points the lock file into the test directory.
    env.insert("FLASH_UPDATE_LOCK_DIR", QString::fromStdString(lockDir));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(QString::fromStdString(m_dir));
    p.start(CLI_PATH, {"update", QString::fromStdString(Sample()), "--port", QString::fromStdString(pty)});
    ASSERT_TRUE(p.waitForStarted(5000));
    // The lock appears once the port is open (the silent radio keeps the run waiting).
    auto lockFiles = [&] {
        QStringList names = QDir(QString::fromStdString(lockDir)).entryList({"LCK..*"}, QDir::Files);
        return names;
    };
    // Polls up to 500 times, each a 10 ms wait on the process, about 5 s in all, and stops early
    // once a lock file appears.
    for (int i = 0; i < 500 && lockFiles().isEmpty(); ++i) p.waitForFinished(10);
    ASSERT_EQ(lockFiles().size(), 1) << p.readAllStandardError().toStdString();
    const std::string content = ReadAll(lockDir + "/" + lockFiles().first().toStdString());
    // The content must parse as the run's process id and be exactly 11 bytes whatever the id's
    // digit count; atoll skips leading spaces, so padding before the number passes.
    EXPECT_EQ(std::atoll(content.c_str()), p.processId());
    EXPECT_EQ(content.size(), 11u);
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(kRunTimeoutMs));
    // 128 + SIGTERM, which is 143 where SIGTERM is 15, is the exit expected for a run ended by
    // that signal, with its lock already removed.
    EXPECT_EQ(p.exitCode(), 128 + SIGTERM);
    EXPECT_TRUE(lockFiles().isEmpty());
}

TEST_F(CliProgram, SilentRadioIsExitThree) {
    // The one test that waits for a real 10 s time-out.
    std::string pty = StartSim({"--model", "heron", "--silent"});
    Result r = Cli({"update", QString::fromStdString(Sample()), "--port", QString::fromStdString(pty)});
    // Exit 3 is the communication failure after the radio never identified itself.
    EXPECT_EQ(r.exitCode, 3);
    // Nothing reached the radio's flash: the message says so, not that a programming operation
    // was interrupted.
    EXPECT_NE(r.err.find("Communication with the radio has failed before anything was written to it"),
              std::string::npos)
        << r.err;
    // The text about an interrupted programming operation must not appear on stdout.
    EXPECT_EQ(r.out.find("Since a programming operation was interrupted"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("flash-update-cli: Communication failure: the radio did not identify itself"), std::string::npos)
        << r.err;
}

// says holds text expected somewhere in stdout or stderr.
struct UsageCase {
    const char* name;
    QStringList args;
    int exitCode;
    const char* says = "";   // in what the program printed
};

// Gives gtest the case name in failure messages instead of a byte dump of the struct.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class CliUsage : public CliProgram, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(CliUsage, ExitCode) {
    QStringList args = GetParam().args;
    // @SAMPLE@ in any argument becomes SAMPLE_PATH, so these cases read the shared sample in
    // place.
    for (auto& a : args) a.replace("@SAMPLE@", QString::fromStdString(SAMPLE_PATH));
    Result r = Cli(args);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.out << r.err;
    // stdout and stderr are joined, so the text may appear on either.
    EXPECT_NE((r.out + r.err).find(GetParam().says), std::string::npos) << r.out << r.err;
}

// Exit 2 for every usage error, including a file that cannot be opened; 0 for help, version and a
// check of the sound sample.
const UsageCase kUsage[] = {
    {"NoCommand", {}, 2},
    {"UnknownCommand", {"flash"}, 2, "unknown subcommand 'flash'"},
    {"UnknownCommandAfterAnOption", {"--unknown-first", "frobnicate"}, 2, "unknown subcommand 'frobnicate'"},
    {"UpdateWithoutFile", {"update"}, 2},
    {"UnknownOption", {"update", "@SAMPLE@", "--speed", "9"}, 2},
    {"UnopenableFile", {"update", "/nonexistent/731.ruf", "--port", "/dev/null"}, 2},
    {"Help", {"--help"}, 0},
    {"Version", {"--version"}, 0},
    {"CheckSoundSample", {"check", "@SAMPLE@"}, 0},
};

// Each case's name becomes its test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, CliUsage, ::testing::ValuesIn(kUsage),
                         [](const auto& info) { return std::string(info.param.name); });

// What is not a regular file (a FIFO nobody writes to, an endless device) is refused at once, by
// check and by a run alike, before any port is opened.
TEST_F(CliProgram, FileThatIsNotARegularFileIsExitTwoAtOnce) {
    const std::string fifo = m_dir + "/731_fifo.ruf";
    // Nobody opens the FIFO for writing, so reading it would block, and a run that did so would
    // not end within the second allowed.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A comms.txt from an earlier run must survive, since the refusal comes before any trace is
    // begun.
    std::ofstream(m_dir + "/comms.txt", std::ios::binary) << "earlier trace";
    for (const std::string& file : {fifo, std::string("/dev/zero")}) {
        for (const char* command : {"check", "update"}) {
            SCOPED_TRACE(file + " " + command);
            const auto start = std::chrono::steady_clock::now();
            QStringList args{command, QString::fromStdString(file)};
            // update gets a port that does not exist, so the file must be refused before the port
            // is tried.
            if (std::string(command) == "update") args << "--port" << "/nonexistent/ttyUSB9";
            Result r = Cli(args);
            // Each run must end within 1 s, far short of what reading the FIFO or /dev/zero would
            // take.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
            EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
            EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(ReadAll(m_dir + "/comms.txt"), "earlier trace");
}

// A file a run refuses: the problems with their lines on stderr, exit 2, nothing sent.
TEST_F(CliProgram, RefusedFileIsExitTwoWithTheProblemsAndNothingSent) {
    std::string pty = StartSim({"--model", "heron"});
    const std::string bad = m_dir + "/731_bad.ruf";
    std::ofstream(bad, std::ios::binary) << "#E010203\r\n:02000000AABB99\r\n:02000000AABB98\r\n;\x1b]0;pwned\x07\r\n";
    Result r = Cli({"update", QString::fromStdString(bad), "--port", QString::fromStdString(pty)});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("Line 3: checksum is 99, the record says 98"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Result: Refused: the update file cannot be used"), std::string::npos) << r.out;
    std::ifstream trace(m_dir + "/comms.txt");
    EXPECT_FALSE(trace.good()) << "no trace: nothing was sent";
    Result c = Cli({"check", QString::fromStdString(bad)});
    // check reports the same file as exit 1, while a run refuses it with exit 2.
    EXPECT_EQ(c.exitCode, 1);
}

// Text taken from the file never drives the terminal: comments and #M/#V lines come out with
// their control characters made visible.
TEST_F(CliProgram, TextOfTheFileIsShownWithControlCharactersVisible) {
    std::string pty = StartSim({"--model", "heron"});
    const std::string file = m_dir + "/731_esc.ruf";
    // Escape and BEL bytes in a comment, the #M line and the #V line, then a valid one-byte
    // record: 0x01+0x11 = 0x12, so its checksum is 0xEE.
    std::ofstream(file, std::ios::binary) << ";\x1b[2J\x1b]0;title\x07\r\n#M731\x1b[31m\r\n#V000\x1b[5m1.0\r\n"
                                           << "#E010203\r\n:0100000011EE\r\n";
    // Only the output is checked here, not the exit code: no raw ESC byte, and the escaped form
    // present.
    Result r = Cli({"test", QString::fromStdString(file), "--port", QString::fromStdString(pty)});
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    // Control bytes are shown as \x and two hex digits, printable bytes as themselves.
    EXPECT_NE(r.out.find("\\x1b[2J\\x1b]0;title\\x07"), std::string::npos) << r.out;
}

TEST_F(CliProgram, CheckOfABrokenFileIsExitOneWithTheLine) {
    std::string bad = m_dir + "/731_bad.ruf";
    std::ofstream(bad, std::ios::binary) << ":02000000AABB99\r\n:02000000AABB98\r\n";
    Result r = Cli({"check", QString::fromStdString(bad)});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("line 2: checksum is 99, the record says 98"), std::string::npos) << r.out;
}

}  // namespace
