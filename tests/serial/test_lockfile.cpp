// UUCP lock files: taken while the port is open, refused while a live process holds one, taken
// over when stale, and gone after close, after a failed open and after the holder's SIGTERM; and
// as an ordinary user meets root's locks: a live holder named, a stale one not locking him out.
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
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// ---- root's locks as an ordinary user meets them

// What an Open done as another user saw.
struct OpenSeen {
    int code = -1;
    std::string detail, note, lockFile;
};

// Root prepares the bench; the port is then tried as the ordinary user "nobody" in a child.
class OtherUserLockTest : public LockFileTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test acts as root and as an ordinary user";
        const passwd* pw = ::getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user nobody to act as";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        LockFileTest::SetUp();
        // Sticky and open to all, as /run/lock is; the terminal the user's own, as his adapter is.
        ASSERT_EQ(::chmod(Dir().c_str(), 01777), 0);
        ASSERT_EQ(::chown(pty.slavePath().c_str(), uid, gid), 0);
    }
    void TearDown() override {
        for (pid_t p : holders) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    }

    OpenSeen OpenAsUser() {
        int out[2];
        if (::pipe(out) != 0) return {};
        pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
            CSerialPort user;
            user.SetLockDirectory(Dir());
            const int code = user.Open(pty.slavePath().c_str());
            const std::string text = std::to_string(code) + '\0' + user.LastOpenDetail() + '\0' +
                                     user.LastOpenNote() + '\0' + user.LockFilePath() + '\0';
            const bool sent = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::_exit(sent ? 0 : 3);
        }
        ::close(out[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        OpenSeen seen;
        std::istringstream fields(text);
        std::string code;
        std::getline(fields, code, '\0');
        std::getline(fields, seen.detail, '\0');
        std::getline(fields, seen.note, '\0');
        std::getline(fields, seen.lockFile, '\0');
        seen.code = code.empty() ? -1 : std::stoi(code);
        return seen;
    }

    // A root process whose name is longer than the kernel keeps (15 characters), alive until
    // the test ends.
    pid_t StartLongNamedHolder() {
        const std::string program = Dir() + "/" + kHolderName;
        EXPECT_EQ(::symlink("/bin/sleep", program.c_str()), 0);
        int execed[2];
        if (::pipe2(execed, O_CLOEXEC) != 0) return -1;
        pid_t child = ::fork();
        if (child == 0) {
            ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(execed[1]);
        char byte;
        while (::read(execed[0], &byte, 1) > 0) {
        }   // end of file once exec has closed the child's copy
        ::close(execed[0]);
        holders.push_back(child);
        return child;
    }

    static constexpr const char* kHolderName = "flash-update-cli-holder";
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<pid_t> holders;
};

TEST_F(OtherUserLockTest, RootsStaleLockDoesNotLockTheUserOutAndIsNamed) {
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    { std::ofstream(LockPath(), std::ios::binary) << PidText(gone); }   // root's, 0644

    const OpenSeen seen = OpenAsUser();
    EXPECT_EQ(seen.code, 0) << seen.detail;
    EXPECT_EQ(seen.lockFile, "") << "the run goes on without a lock of its own";
    for (const std::string& part : {LockPath() + " of root", "PID " + std::to_string(gone), "sudo rm " + LockPath()})
        EXPECT_NE(seen.note.find(part), std::string::npos) << part << " in: " << seen.note;
    EXPECT_EQ(ReadText(LockPath()), PidText(gone)) << "root's file is left as it was";
}

struct RootHolderCase {
    const char* name;
    bool terminalHeldExclusively;   // root's program has the terminal open with TIOCEXCL
    mode_t directoryMode;           // the lock directory as the system has it
};
void PrintTo(const RootHolderCase& c, std::ostream* os) { *os << c.name; }
class RootHolderTest : public OtherUserLockTest, public ::testing::WithParamInterface<RootHolderCase> {};

TEST_P(RootHolderTest, IsNamedWithItsPidAndWholeName) {
    const RootHolderCase& c = GetParam();
    const pid_t holder = StartLongNamedHolder();
    ASSERT_GT(holder, 0);
    { std::ofstream(LockPath(), std::ios::binary) << PidText(holder); }
    ASSERT_EQ(::chmod(Dir().c_str(), c.directoryMode), 0);
    int held = -1;
    if (c.terminalHeldExclusively) {
        held = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::ioctl(held, TIOCEXCL), 0);
    }

    const OpenSeen seen = OpenAsUser();
    EXPECT_EQ(seen.code, EBUSY);
    EXPECT_NE(seen.detail.find("in use by PID " + std::to_string(holder) + " (" + kHolderName + "), lock file " +
                               LockPath()),
              std::string::npos)
        << seen.detail;
    EXPECT_EQ(ReadText(LockPath()), PidText(holder));
    if (held >= 0) ::close(held);
}

INSTANTIATE_TEST_SUITE_P(Holders, RootHolderTest,
                         ::testing::Values(RootHolderCase{"LockOnly", false, 01777},
                                           RootHolderCase{"TerminalExclusive", true, 01777},
                                           RootHolderCase{"DirectoryNotWritable", false, 0755}),
                         [](const ::testing::TestParamInfo<RootHolderCase>& info) { return std::string(info.param.name); });

}  // namespace
