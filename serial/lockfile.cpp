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

std::string ProcessName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (comm) std::getline(comm, name);
    return name;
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

CUucpLock::Result CUucpLock::Acquire(const std::string& devicePath, const std::string& directory,
                                     std::string& detail) {
    Release();
    detail.clear();
    m_error = 0;
    if (directory.empty() || !WritableDirectory(directory)) return Result::NotLocked;
    const std::string lockPath = directory + "/" + LockName(devicePath);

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
