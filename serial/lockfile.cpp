#include "lockfile.h"

#include "errortext.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A lock file is a few bytes: the PID in ten characters and a newline (older programs wrote it
// as a binary int).
constexpr std::size_t kLockFileMaxBytes = 64;
constexpr int kPidWidth = 10;

// The PID a lock file names, 0 when it names none.
pid_t ReadLockPid(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    char buf[kLockFileMaxBytes + 1] = {};
    ssize_t n = ::read(fd, buf, kLockFileMaxBytes);
    ::close(fd);
    if (n <= 0) return 0;
    if (n == static_cast<ssize_t>(sizeof(int))) {
        int binary = 0;
        std::memcpy(&binary, buf, sizeof binary);
        if (binary > 0) return binary;
    }
    char* end = nullptr;
    long pid = std::strtol(buf, &end, 10);
    return end != buf && pid > 0 && pid < (1L << 30) ? static_cast<pid_t>(pid) : 0;
}

bool ProcessAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

// The process's name whole: the kernel's name is cut at 15 characters, so the program's own
// argv[0] is taken where it starts with that name (a process that rewrote its argv[0] keeps the
// kernel's).
std::string ProcessName(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string comm = FirstLine(proc + "/comm");
    std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
    std::string argv0;
    if (cmdline) std::getline(cmdline, argv0, '\0');
    const std::string base = argv0.substr(argv0.find_last_of('/') == std::string::npos ? 0 : argv0.find_last_of('/') + 1);
    if (!comm.empty() && base.size() > comm.size() && base.compare(0, comm.size(), comm) == 0) return base;
    return comm;
}

// The user name owning path ("uid 1234" where the name is unknown).
std::string OwnerName(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "an unknown user";
    if (const passwd* pw = ::getpwuid(info.st_uid)) return pw->pw_name;
    return "uid " + std::to_string(info.st_uid);
}

// A lock whose process has ended and which this user may not remove: in a sticky directory
// such as /run/lock only its owner or root may. Said once per open; the port is still used.
std::string StaleLockNote(const std::string& lockPath, pid_t owner) {
    return "A stale lock file " + lockPath + " of " + OwnerName(lockPath) +
           (owner > 0 ? " (PID " + std::to_string(owner) + " has ended)" : std::string()) +
           " cannot be removed by this user; the port is used without a lock file. Remove it with: sudo rm " +
           lockPath;
}

bool WritableDirectory(const std::string& dir) {
    struct stat info {};
    return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(dir.c_str(), W_OK) == 0;
}

}  // namespace

std::string CUucpLock::DefaultDirectory() {
    if (const char* env = std::getenv("FLASH_UPDATE_LOCK_DIR"); env && *env) return env;
    for (const char* dir : {"/run/lock", "/var/lock"}) {
        struct stat info {};
        if (::stat(dir, &info) == 0 && S_ISDIR(info.st_mode)) return dir;
    }
    return {};
}

std::string CUucpLock::LockName(const std::string& devicePath) {
    std::error_code ec;
    std::string path = fs::canonical(devicePath, ec).string();
    if (ec || path.empty()) path = devicePath;
    const std::string dev = "/dev/";
    std::string rest = path.compare(0, dev.size(), dev) == 0 ? path.substr(dev.size()) : path;
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    for (char& c : rest) {
        if (c == '/') c = '_';
    }
    return "LCK.." + rest;
}

std::string CUucpLock::LiveHolder(const std::string& lockPath) {
    const pid_t owner = ReadLockPid(lockPath);
    if (!ProcessAlive(owner)) return {};
    const std::string name = ProcessName(owner);
    return "PID " + std::to_string(owner) + (name.empty() ? "" : " (" + name + ")");
}

CUucpLock::Result CUucpLock::Acquire(const std::string& devicePath, const std::string& directory,
                                     std::string& detail) {
    Release();
    detail.clear();
    m_note.clear();
    m_error = 0;
    if (directory.empty()) return Result::NotLocked;
    const std::string lockPath = directory + "/" + LockName(devicePath);
    if (!WritableDirectory(directory)) {
        // Nobody without root locks here, but root's programs may have: their lock still counts.
        if (const std::string holder = LiveHolder(lockPath); !holder.empty()) {
            detail = "in use by " + holder + ", lock file " + lockPath;
            return Result::Busy;
        }
        return Result::NotLocked;
    }

    // Written whole under a name of its own, then linked into place: nobody ever reads half a
    // lock, and of two programs linking at once exactly one wins.
    const pid_t self = ::getpid();
    const std::string temp = directory + "/LTMP." + std::to_string(self);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        m_error = errno;
        detail = "cannot create a lock file in " + directory + ": " + ErrorText(errno);
        return Result::Failed;
    }
    char text[kPidWidth + 2];
    std::snprintf(text, sizeof text, "%*d\n", kPidWidth, static_cast<int>(self));
    const bool written = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    ::close(fd);
    if (!written) {
        m_error = errno ? errno : EIO;
        ::unlink(temp.c_str());
        detail = "cannot write a lock file in " + directory;
        return Result::Failed;
    }

    Result result = Result::Failed;
    // Twice at most: once more after a stale lock was removed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::link(temp.c_str(), lockPath.c_str()) == 0) {
            m_path = lockPath;
            result = Result::Locked;
            break;
        }
        if (errno != EEXIST) {
            m_error = errno;
            detail = "cannot create the lock file " + lockPath + ": " + ErrorText(errno);
            break;
        }
        const pid_t owner = ReadLockPid(lockPath);
        if (ProcessAlive(owner)) {
            const std::string name = ProcessName(owner);
            detail = "in use by PID " + std::to_string(owner) + (name.empty() ? "" : " (" + name + ")") +
                     ", lock file " + lockPath;
            result = Result::Busy;
            break;
        }
        // Its owner is gone: the lock is stale.
        if (::unlink(lockPath.c_str()) != 0 && errno != ENOENT) {
            if (errno == EPERM || errno == EACCES) {
                // Another user's leftover must not lock the bench out: the port's own exclusive
                // use (flock, TIOCEXCL) still keeps two programs apart.
                m_note = StaleLockNote(lockPath, owner);
                result = Result::NotLocked;
                break;
            }
            m_error = errno;
            detail = "cannot remove the stale lock file " + lockPath + ": " + ErrorText(errno);
            break;
        }
    }
    if (result == Result::Failed && m_error == 0) m_error = ENOLCK;
    ::unlink(temp.c_str());
    return result;
}

void CUucpLock::Release() {
    if (m_path.empty()) return;
    if (ReadLockPid(m_path) == ::getpid()) ::unlink(m_path.c_str());
    m_path.clear();
}
