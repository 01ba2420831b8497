#include "tracefile.h"

#include "errortext.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
const char kTraceFileName[] = "comms.txt";
}

bool CTraceFile::Acquire() {
    Close();
    // Opened without cutting it: a run that cannot start leaves the earlier trace as it was.
    const int fd = ::open(kTraceFileName, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        Failed(errno);
        return true;   // the run goes on untraced
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return false;
        Failed(error);
        return true;
    }
    m_fd = fd;
    m_held = true;
    return true;
}

void CTraceFile::Begin() {
    if (!m_held && !Acquire()) {
        Failed(EWOULDBLOCK);
        return;
    }
    m_held = false;
    if (m_fd < 0) return;
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) < 0) {
        Failed(errno);
        return;
    }
    Write("Log File Begin\r\n");
}

void CTraceFile::Failed(int error) {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_held = false;
    char dir[512];
    const char* where = ::getcwd(dir, sizeof dir) ? dir : "the working directory";
    if (m_onProblem) {
        m_onProblem(std::string("Unable to write the trace file comms.txt in ") + where + ": " +
                    (error == EWOULDBLOCK ? "another run holds it" : ErrorText(error)) + "; this run is not traced.");
    }
}

// Each line reaches the file before the next frame goes out: a stalled or crashed run keeps its
// trace. Line ends are CR LF: the file is read on systems that expect them.
void CTraceFile::Write(const std::string& line) {
    if (m_fd < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            Failed(errno);
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void CTraceFile::Sent(const std::string& pairs) { Write("R< " + pairs + "\r\n"); }

void CTraceFile::Received(const std::string& pairs) { Write("R> " + pairs + "\r\n"); }

void CTraceFile::Close() {
    if (m_fd < 0) return;
    ::fsync(m_fd);
    ::close(m_fd);   // releases the working directory for the next run
    m_fd = -1;
    m_held = false;
}
