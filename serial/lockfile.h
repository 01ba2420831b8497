// UUCP lock files: the convention by which terminal programs on Linux serial ports tell each
// other that a port is in use (LCK..ttyUSB0 in /run/lock, holding the owner's PID).
#pragma once

#include <string>

class CUucpLock {
public:
    enum class Result { Locked, NotLocked, Busy, Failed };

    CUucpLock() = default;
    ~CUucpLock() { Release(); }
    CUucpLock(const CUucpLock&) = delete;
    CUucpLock& operator=(const CUucpLock&) = delete;

    // The directory the locks go to: FLASH_UPDATE_LOCK_DIR when set, else the first of
    // /run/lock and /var/lock that exists; empty when there is none.
    static std::string DefaultDirectory();

    // The lock file's name for a device path: LCK.. and the path below /dev, with any further
    // slashes as underscores (/dev/ttyUSB0 -> LCK..ttyUSB0, /dev/pts/3 -> LCK..pts_3). Links
    // (/dev/serial/by-id/...) are followed first, so every name of a device shares one lock.
    static std::string LockName(const std::string& devicePath);

    // Takes the lock for devicePath in directory. Locked: held until Release. NotLocked: the
    // directory is missing or not writable, so nobody can lock there, or a stale lock stands
    // that this user may not remove; go on without (Note() says about the stale one). Busy: a
    // live process holds it, also one of another user; detail says which ("in use by PID 1234
    // (minicom)"). A lock whose process is gone is taken over. Failed: detail says why.
    Result Acquire(const std::string& devicePath, const std::string& directory, std::string& detail);

    // What the last Acquire has to tell although it did not fail (a stale lock left in place);
    // empty otherwise.
    const std::string& Note() const { return m_note; }

    // "PID n (name)" for a live process named in the lock file at lockPath; empty when the file
    // names none that is alive.
    static std::string LiveHolder(const std::string& lockPath);

    // Removes the lock file if this object holds it and it still names this process.
    void Release();

    // Takes over the lock other holds; other holds none afterwards.
    void Adopt(CUucpLock& other) {
        Release();
        m_path.swap(other.m_path);
    }

    // The system's error code of the last Failed acquisition.
    int LastError() const { return m_error; }

    bool Held() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::string m_note;
    int m_error = 0;
};
