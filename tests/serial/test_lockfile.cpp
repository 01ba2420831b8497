// UUCP lock files: taken while the port is open, refused while a live process holds one, taken
// over when stale, and gone after close, after a failed open and after the holder's SIGTERM.
#include "lockfile.h"
#include "serialport.h"
#include "testsupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string PidText(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

class LockFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        port.SetLockDirectory(Dir());
    }
    std::string Dir() const { return dir.path().toStdString(); }
    std::string LockPath() const { return Dir() + "/" + CUucpLock::LockName(pty.slavePath()); }

    QTemporaryDir dir;
    testsupport::PtyPair pty;
    CSerialPort port;
};

TEST(LockName, FollowsLinksAndNamesTheDeviceBelowDev) {
    EXPECT_EQ(CUucpLock::LockName("/dev/ttyUSB0-absent-here"), "LCK..ttyUSB0-absent-here");
    EXPECT_EQ(CUucpLock::LockName("/dev/pts/3-absent-here"), "LCK..pts_3-absent-here");
}

TEST_F(LockFileTest, HeldWhileOpenWithThePidAndGoneAfterClose) {
    ASSERT_EQ(port.Open(pty.slavePath().c_str()), 0);
    EXPECT_EQ(port.LockFilePath(), LockPath());
    EXPECT_EQ(ReadText(LockPath()), PidText(::getpid()));
    port.Close();
    EXPECT_FALSE(Exists(LockPath()));
    // No temporary file is left behind either.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(LockFileTest, ALiveHolderRefusesThePortAndIsNamed) {
    // A child that is alive while the port is tried: its PID in the usual format.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    { std::ofstream(LockPath(), std::ios::binary) << PidText(child); }
    EXPECT_EQ(port.Open(pty.slavePath().c_str()), EBUSY);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_NE(port.LastOpenDetail().find("in use by PID " + std::to_string(child) + " ("), std::string::npos)
        << port.LastOpenDetail();
    // Someone else's lock is left as it is.
    EXPECT_EQ(ReadText(LockPath()), PidText(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(LockFileTest, AStaleLockIsTakenOver) {
    // A PID that has ended: a child reaped before the lock is looked at.
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    for (const std::string& content : {PidText(gone), std::string("garbage\n"), std::string()}) {
        { std::ofstream(LockPath(), std::ios::binary) << content; }
        ASSERT_EQ(port.Open(pty.slavePath().c_str()), 0) << port.LastOpenDetail();
        EXPECT_EQ(ReadText(LockPath()), PidText(::getpid()));
        port.Close();
        EXPECT_FALSE(Exists(LockPath()));
    }
}

TEST_F(LockFileTest, GoneAfterAFailedOpen) {
    // Another program holds the terminal exclusively without a lock file: the open fails after
    // the lock was taken.
    int other = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::ioctl(other, TIOCEXCL), 0);
    EXPECT_EQ(port.Open(pty.slavePath().c_str()), EBUSY);
    EXPECT_FALSE(Exists(LockPath()));
    ::ioctl(other, TIOCNXCL);
    ::close(other);
}

TEST_F(LockFileTest, WithoutAWritableDirectoryThePortOpensAsBefore) {
    port.SetLockDirectory(Dir() + "/missing");
    ASSERT_EQ(port.Open(pty.slavePath().c_str()), 0);
    EXPECT_EQ(port.LockFilePath(), "");
}

TEST_F(LockFileTest, GoneAfterSigtermOfTheHolder) {
    // The command-line program holds the port on a silent radio; SIGTERM ends it the usual way.
    // (Tested here with the port class in a child that handles SIGTERM as the programs do: the
    // signal ends the wait and the port is closed.)
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        int code = 1;
        {
            CSerialPort held;
            held.SetLockDirectory(Dir());
            if (held.Open(pty.slavePath().c_str()) == 0) {
                char byte = 1;
                if (::write(ready[1], &byte, 1) == 1) {
                    int sig = 0;
                    sigwait(&set, &sig);
                    code = 0;
                }
            }
        }
        ::_exit(code);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ReadText(LockPath()), PidText(child));
    // While it holds the port, this process is refused with the child's PID.
    EXPECT_EQ(port.Open(pty.slavePath().c_str()), EBUSY);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(Exists(LockPath()));
}

}  // namespace
