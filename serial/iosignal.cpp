/*
 * Wraps eventfd descriptors as manual-reset signals and turns millisecond time-outs into
 * steady-clock deadlines for poll. RaiseSignal adds to the counter, ResetSignal reads it back to
 * zero, and IsRaised polls without reading, so one raise stays visible to every waiter until
 * reset.
 */
#include "iosignal.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace serial_detail {

void UniqueFd::reset(int fd) {
    // Closes the old descriptor before taking fd; reset() with no argument just closes.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

UniqueFd CreateSignal(LONG& error) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    error = fd < 0 ? errno : 0;
    return UniqueFd(fd);
}

void RaiseSignal(int signal) {
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) is still raised; nothing else can fail on a valid eventfd.
    while (::write(signal, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void ResetSignal(int signal) {
    std::uint64_t value;
    // One read clears the whole counter. On a clear signal it fails at once with EAGAIN, since the
    // descriptor is non-blocking.
    while (::read(signal, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool IsRaised(int signal) {
    pollfd p{signal, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return r > 0 && (p.revents & POLLIN);
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

Deadline::Deadline(DWORD timeoutMs) : m_infinite(timeoutMs == INFINITE) {
    if (!m_infinite) m_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

Deadline Deadline::Sooner(const Deadline& a, const Deadline& b) {
    if (a.m_infinite) return b;
    if (b.m_infinite) return a;
    return a.m_end <= b.m_end ? a : b;
}

bool Deadline::Passed() const { return !m_infinite && std::chrono::steady_clock::now() >= m_end; }

int Deadline::PollTimeout() const {
    if (m_infinite) return -1;
    auto left = m_end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (std::chrono::milliseconds(ms) < left) ++ms;   // round up so a wait never ends early
    // More than INT_MAX milliseconds, about 24.8 days, is capped at INT_MAX for poll.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace serial_detail
