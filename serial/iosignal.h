// Descriptors and manual-reset signals for the serial classes.
//
// A signal is an eventfd: raised it reads as readable until it is reset, and waiting on it (with
// poll) never clears it, so several waiters can see one completion.
#pragma once

#include "wintypes.h"

#include <chrono>
#include <cstdint>

namespace serial_detail {

// Owns one descriptor; closes it when destroyed unless it was released.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// A new, clear signal, or an invalid descriptor with the errno in error.
UniqueFd CreateSignal(LONG& error);
void RaiseSignal(int signal);
void ResetSignal(int signal);
bool IsRaised(int signal);

// Closes a descriptor held in a plain int and sets it to -1.
void CloseFd(int& fd);

// Results of a wait for signals.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// A point in time that a wait may not pass; INFINITE never passes.
class Deadline {
public:
    explicit Deadline(DWORD timeoutMs);
    // Sooner of two limits.
    static Deadline Sooner(const Deadline& a, const Deadline& b);

    bool Infinite() const { return m_infinite; }
    bool Passed() const;
    // The poll() time-out up to the deadline: -1 for none, else milliseconds rounded up.
    int PollTimeout() const;

private:
    Deadline() = default;
    bool m_infinite = true;
    std::chrono::steady_clock::time_point m_end{};
};

}  // namespace serial_detail
