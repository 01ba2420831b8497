// The simulator on a real pseudo-terminal, in-process: the test plays the host on the slave side
// with plain termios, as the serial port would.
#include "firmware.h"
#include "hostframes.h"
#include "radiosim.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using simtest::Bytes;

namespace {

// Generous bounds for a loaded machine; a healthy exchange takes microseconds.
constexpr auto kReplyWait = 5s;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

const std::string kData = Bytes({0x42, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0x99, 0x0D});

class SimOnPty : public ::testing::Test {
protected:
    void TearDown() override {
        CloseHost();
        if (radio) radio->Stop();
        if (!m_dir.empty()) {
            std::string cmd = "rm -rf '" + m_dir + "'";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
        }
    }

    const std::string& Dir() {
        if (m_dir.empty()) {
            char templ[] = "/tmp/sim_test_XXXXXX";
            EXPECT_NE(mkdtemp(templ), nullptr);
            m_dir = templ;
        }
        return m_dir;
    }

    void StartSim() {
        radio = std::make_unique<sim::RadioSim>(options);
        std::string error;
        ASSERT_TRUE(radio->Start(&error)) << error;
        OpenHost();
    }

    // Opens the slave side as a serial port would: raw, 8N1.
    void OpenHost() {
        host = ::open(radio->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(host, 0) << radio->SlavePath();
        termios tio{};
        ASSERT_EQ(tcgetattr(host, &tio), 0);
        cfmakeraw(&tio);
        cfsetspeed(&tio, B57600);
        ASSERT_EQ(tcsetattr(host, TCSANOW, &tio), 0);
    }
    void CloseHost() {
        if (host >= 0) ::close(host);
        host = -1;
    }

    void Write(const std::string& bytes) {
        ASSERT_EQ(::write(host, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads until a CR arrives (or the line ends, or the wait runs out).
    std::string ReadReply(std::chrono::milliseconds wait = kReplyWait) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (got.empty() || got.back() != '\r') {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{host, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[128];
            ssize_t n = ::read(host, buf, sizeof buf);
            if (n <= 0) {
                hungUp = true;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    std::string Exchange(const std::string& frame) {
        Write(frame);
        return ReadReply();
    }

    sim::SimOptions options;
    std::unique_ptr<sim::RadioSim> radio;
    int host = -1;
    bool hungUp = false;

private:
    std::string m_dir;
};

TEST_F(SimOnPty, UpdateRunOverTheLineLeavesTheFilesImageInFlash) {
    options.eraseMs = 1;
    StartSim();
    sim::FirmwareSpec recipe;
    recipe.size = 600;
    recipe.baseAddress = 0xFF00;   // two segments
    recipe.recordLength = 32;
    sim::Firmware fw = sim::GenerateFirmware(recipe);

    EXPECT_EQ(Exchange("?V\r"), "VER 1234 731\r");
    EXPECT_EQ(Exchange("ZZ\r"), "READY\r");
    // A raw command (text, line end, then a lone CR) gets no reply and does not disturb what follows.
    // One write: two writes with a pause longer than the idle flush between them would be taken
    // as a frame given up, which a loaded machine can cause.
    Write("AB\r\n\r");
    unsigned sent = 2;
    for (const std::string& frame : simtest::HostFrames(fw.text, 'B')) {
        std::string reply = Exchange(frame);
        ++sent;
        ASSERT_FALSE(reply.empty()) << "no reply to frame " << sent;
        if (frame[0] == 'B') {
            char echo[8];
            std::snprintf(echo, sizeof echo, ":%02X\r", static_cast<std::uint8_t>(frame[frame.size() - 2]));
            ASSERT_EQ(reply, echo);
        }
    }
    EXPECT_TRUE(radio->Flash() == sim::ExpectedFlash(fw));
    EXPECT_EQ(radio->FramesReceived(), sent);
    // The count moves once the reply is written, which may be after the test has read it.
    EXPECT_TRUE(WaitFor([&] { return radio->RepliesSent() == sent; }, kReplyWait)) << radio->RepliesSent();
    EXPECT_TRUE(WaitFor([&] { return radio->RawCommands() == 2; }, kReplyWait));
}

TEST_F(SimOnPty, HostMayCloseAndReopenThePortBetweenRuns) {
    StartSim();
    EXPECT_EQ(Exchange("?V\r"), "VER 1234 731\r");
    CloseHost();
    OpenHost();
    EXPECT_EQ(Exchange("?V\r"), "VER 1234 731\r");
}

// The exclusive use a host takes (TIOCEXCL) must end with the host, however it ends: the
// simulator's own descriptor would otherwise keep it, and every later host be refused.
TEST_F(SimOnPty, AHostKilledWithSigkillLeavesTheLineFreeForTheNext) {
    StartSim();
    CloseHost();
    const std::string path = radio->SlavePath();
    auto exclusive = [&] {
        int probe = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);   // root is not refused
        int flag = -1;
        if (probe >= 0) ::ioctl(probe, TIOCGEXCL, &flag);
        if (probe >= 0) ::close(probe);
        return flag;
    };
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to look at a terminal held exclusively";

    int ready[2], ask[2], answer[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(ask), 0);
    ASSERT_EQ(::pipe(answer), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        termios tio{};
        // Held as the serial port holds it: a flock and TIOCEXCL.
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0 || tcgetattr(fd, &tio) != 0)
            ::_exit(1);
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        while (::read(ask[0], &byte, 1) == 1) {
            // One exchange on request, the reply's first byte back to the test.
            if (::write(fd, "?V\r", 3) != 3) ::_exit(1);
            char reply = 0, c = 0;
            if (::read(fd, &reply, 1) != 1) ::_exit(1);
            while (c != '\r') {
                if (::read(fd, &c, 1) != 1) ::_exit(1);
            }
            if (::write(answer[1], &reply, 1) != 1) ::_exit(1);
        }
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    // While it lives, another descriptor coming and going leaves its exclusive use alone; the
    // exchange after it shows that the simulator has seen that close.
    EXPECT_EQ(exclusive(), 1);
    ASSERT_EQ(::write(ask[1], "x", 1), 1);
    ASSERT_EQ(::read(answer[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'V');
    EXPECT_EQ(exclusive(), 1);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], ask[0], ask[1], answer[0], answer[1]}) ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return exclusive() == 0; }, kReplyWait)) << "the killed host's exclusive use stayed";
    OpenHost();
    EXPECT_EQ(Exchange("?V\r"), "VER 1234 731\r");
}

TEST_F(SimOnPty, RawCommandThatLooksLikeALongFrameIsGivenUpWhenTheLineGoesQuiet) {
    StartSim();
    Write("S1\r\n");   // 'S' with count 0x31: would need 52 bytes
    Write("\r");
    EXPECT_EQ(Exchange(kData), ":99\r");
    EXPECT_EQ(radio->RawCommands(), 2u);
}

TEST_F(SimOnPty, SplitAndPacedRepliesArriveWhole) {
    options.splitReplies = true;
    options.baud = 57600;
    StartSim();
    EXPECT_EQ(Exchange("?V\r"), "VER 1234 731\r");
    EXPECT_EQ(Exchange(kData), ":99\r");
}

TEST_F(SimOnPty, HangupAfterNFramesClosesTheLine) {
    options.hangupAfter = 2;
    StartSim();
    EXPECT_EQ(Exchange("?V\r"), "VER 1234 731\r");
    EXPECT_EQ(Exchange("ZZ\r"), "READY\r");   // the Nth frame still gets its reply
    ReadReply();
    EXPECT_TRUE(hungUp) << "the host did not see the line close";
    EXPECT_TRUE(WaitFor([&] { return radio->Ended(); }, kReplyWait));
    EXPECT_TRUE(radio->HungUp());
}

TEST_F(SimOnPty, StopIsPromptDuringALongEraseAndLeaksNoDescriptor) {
    int before = testsupport::OpenFdCount();
    options.eraseMs = 600000;   // ten minutes: Stop must not wait for it
    StartSim();
    Write(Bytes({0x45, 0x01, 0x02, 0x03, 0xFA, 0x0D}));
    ASSERT_TRUE(WaitFor([&] { return radio->FramesReceived() == 1; }, kReplyWait));
    CloseHost();
    EXPECT_TRUE(radio->Stop());
    EXPECT_EQ(testsupport::OpenFdCount(), before);
}

TEST_F(SimOnPty, ImageIsLoadedAtStartAndWrittenBackAtStop) {
    options.imagePath = Dir() + "/flash.bin";
    std::vector<std::uint8_t> pattern(sim::kFlashBytes);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(sim::RadioSim::SaveImage(options.imagePath, pattern, nullptr));

    StartSim();
    EXPECT_TRUE(radio->Flash() == pattern);
    EXPECT_EQ(Exchange(kData), ":99\r");
    CloseHost();
    ASSERT_TRUE(radio->Stop());

    std::vector<std::uint8_t> saved;
    ASSERT_TRUE(sim::RadioSim::LoadImage(options.imagePath, saved, nullptr));
    pattern[0] = 0xAA;
    pattern[1] = 0xBB;
    EXPECT_TRUE(saved == pattern);
}

TEST_F(SimOnPty, MissingImageStartsErasedAndIsCreated) {
    options.imagePath = Dir() + "/new.bin";
    StartSim();
    EXPECT_TRUE(radio->Flash() == std::vector<std::uint8_t>(sim::kFlashBytes, 0xFF));
    CloseHost();
    ASSERT_TRUE(radio->Stop());
    struct stat st {};
    ASSERT_EQ(stat(options.imagePath.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), sim::kFlashBytes);
}

TEST_F(SimOnPty, ImageOfWrongSizeIsRefusedAndLeftAlone) {
    options.imagePath = Dir() + "/small.bin";
    {
        std::ofstream f(options.imagePath, std::ios::binary);
        f << "not a flash image";
    }
    sim::RadioSim radioSim(options);
    std::string error;
    EXPECT_FALSE(radioSim.Start(&error));
    EXPECT_NE(error.find("exactly 1048576 bytes"), std::string::npos) << error;
    std::ifstream f(options.imagePath, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_EQ(s.str(), "not a flash image");
}

TEST_F(SimOnPty, LinkPointsToTheLineWhileServing) {
    options.linkPath = Dir() + "/radio";
    StartSim();
    char target[256] = {};
    ASSERT_GT(readlink(options.linkPath.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), radio->SlavePath());
    CloseHost();
    radio->Stop();
    struct stat st {};
    EXPECT_NE(lstat(options.linkPath.c_str(), &st), 0) << "the link outlived the simulator";
}

TEST_F(SimOnPty, LinkOverAPlainFileIsRefused) {
    options.linkPath = Dir() + "/taken";
    { std::ofstream f(options.linkPath); }
    sim::RadioSim radioSim(options);
    std::string error;
    EXPECT_FALSE(radioSim.Start(&error));
    EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
}

// ---- the pacing, without a clock ------------------------------------------------------------

TEST(Pacing, WireTimeIsTenBitsAByte) {
    EXPECT_EQ(sim::WireTime(9, 57600).count(), 1562);   // 90 bits
    EXPECT_EQ(sim::WireTime(1, 9600).count(), 1041);
    EXPECT_EQ(sim::WireTime(100, 0).count(), 0);
}

TEST(Pacing, ReplySchedules) {
    auto plain = sim::ReplySchedule(":99\r", 0, false);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].bytes, ":99\r");
    EXPECT_EQ(plain[0].at.count(), 0);

    auto split = sim::ReplySchedule("VER 1234 731\r", 0, true);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].bytes + split[1].bytes, "VER 1234 731\r");
    EXPECT_FALSE(split[0].bytes.empty());
    EXPECT_EQ(split[0].at.count(), 0);
    EXPECT_EQ(split[1].at, std::chrono::microseconds(std::chrono::milliseconds(sim::kSplitReplyGapMs)));

    auto paced = sim::ReplySchedule(":99\r", 9600, false);
    ASSERT_EQ(paced.size(), 4u);
    for (std::size_t i = 0; i < paced.size(); ++i) {
        EXPECT_EQ(paced[i].bytes.size(), 1u);
        EXPECT_EQ(paced[i].at, sim::WireTime(i + 1, 9600)) << "byte " << i;
    }

    auto pacedSplit = sim::ReplySchedule(":99\r", 9600, true);
    ASSERT_EQ(pacedSplit.size(), 4u);
    EXPECT_EQ(pacedSplit[1].at, sim::WireTime(2, 9600));
    EXPECT_EQ(pacedSplit[2].at, sim::WireTime(3, 9600) + std::chrono::milliseconds(sim::kSplitReplyGapMs));
}

}  // namespace
