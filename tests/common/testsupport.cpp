/*
 * Test-side helpers: two loops that drive the Qt event loop by polling against a steady-clock
 * deadline, a raw pseudo-terminal whose master side the test writes in full and reads with
 * poll-guarded reads, and a count of this process's open descriptors read from /proc. Send,
 * Receive and CloseMaster all act on the one master descriptor, which CloseMaster sets to -1.
 */
#include "testsupport.h"

#include <QCoreApplication>
#include <QThread>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace testsupport {

bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // At the deadline pred() is asked once more, so a condition that came true during the last
        // pump still counts as met.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        // Each pass handles events for at most 5 ms, then sleeps 200 µs so the loop does not spin.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

void PumpFor(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
}

PtyPair::PtyPair() {
    int slave = -1;
    char name[256] = {};
    if (openpty(&m_master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios tio{};
    tcgetattr(slave, &tio);
    // Raw mode turns off echo, line buffering and character translation on the slave, so bytes
    // pass through unchanged.
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    // Close-on-exec keeps both ends out of any process the test starts.
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    m_slaveKeep = slave;
    m_slavePath = name;
}

PtyPair::~PtyPair() {
    if (m_master >= 0) close(m_master);
    if (m_slaveKeep >= 0) close(m_slaveKeep);
}

void PtyPair::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // An interrupted or would-block write retries from the same offset; a short write
            // advances done and the loop sends the rest.
            if (errno == EINTR || errno == EAGAIN) continue;
            throw std::runtime_error("write to pty master failed");
        }
        done += static_cast<size_t>(n);
    }
}

std::string PtyPair::Receive(size_t minBytes, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < minBytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{m_master, POLLIN, 0};
        // A timed-out or interrupted poll loops back, where the remaining time is recomputed; once
        // none is left the loop ends with what it has, which may be fewer than minBytes.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = read(m_master, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno != EINTR && errno != EAGAIN) break;
    }
    // Take whatever else is already there.
    for (;;) {
        pollfd p{m_master, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        char buf[4096];
        ssize_t n = read(m_master, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void PtyPair::CloseMaster() {
    if (m_master >= 0) close(m_master);
    m_master = -1;
}

int OpenFdCount() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(d);
    // Entries starting with '.' are skipped, and readdir also lists the descriptor opendir holds
    // for the stream, so one is taken off; -1 means /proc/self/fd could not be opened.
    return count - 1;   // the directory stream itself
}

}  // namespace testsupport
