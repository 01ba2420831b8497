/*
 * Serves a RadioCore on the master side of a pseudo-terminal whose slave side the host opens as
 * its serial port. Start loads the image, sets up the terminal, the stop pipe and the link, then
 * runs Serve on its own thread. Serve reads bytes into a FrameReader and hands each frame to
 * Process, which gets the reply from the core under the mutex and puts it on the line through
 * WaitUntil, SendReply and WriteBytes. m_rxFreeAt and m_txFreeAt carry the simulated wire time
 * from frame to frame. Stop wakes every wait through the stop pipe, joins the thread and saves the
 * image.
 */
#include "radiosim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr int kBitsPerByte = 10;   // start, 8 data, stop

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Leaves fd at -1, so a second call does nothing; Start's failure path and CloseLine rely on this
// to close whatever happens to be open.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Owns a descriptor for the functions that open files.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { CloseFd(m_fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Gives up the descriptor before closing it, so the destructor does not close it a second
    // time, and reports close's result, which SaveImage counts as part of the write.
    bool Close() {
        int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

// Renders a reply for the log: CR as \r, printable ASCII as it is, and any other byte as \xNN, so
// "Z\r" logs as Z\r.
std::string Printable(const std::string& text) {
    std::string s;
    for (unsigned char c : text) {
        char buf[8];
        if (c == '\r') s += "\\r";
        else if (c >= 0x20 && c < 0x7F) s += static_cast<char>(c);
        else {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            s += buf;
        }
    }
    return s;
}

}  // namespace

std::chrono::microseconds WireTime(std::size_t size, unsigned baud) {
    if (baud == 0) return std::chrono::microseconds(0);
    // Example: 13 bytes at 9600 baud give 13 * 10 * 1000000 / 9600 = 13541 us, rounded down by the
    // integer division.
    return std::chrono::microseconds(static_cast<long long>(size) * kBitsPerByte * 1000000LL / baud);
}

// Example: "OK\r" split at 9600 baud has half = 1, so O goes at 1041 us, K at 2083 + 2000 = 4083
// us and CR at 3125 + 2000 = 5125 us.
std::vector<WriteStep> ReplySchedule(const std::string& text, unsigned baud, bool split) {
    std::vector<WriteStep> steps;
    // A reply of one byte cannot be split.
    const std::size_t half = split && text.size() > 1 ? text.size() / 2 : text.size();
    const std::chrono::microseconds gap = std::chrono::milliseconds(kSplitReplyGapMs);
    // Without pacing there is no per-byte timing: the whole text at 0, or two halves with the gap
    // between them.
    if (baud == 0) {
        steps.push_back({std::chrono::microseconds(0), text.substr(0, half)});
        if (half < text.size()) steps.push_back({gap, text.substr(half)});
        return steps;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::chrono::microseconds at = WireTime(i + 1, baud);
        if (i >= half && half > 0) at += gap;
        steps.push_back({at, text.substr(i, 1)});
    }
    return steps;
}

// m_core is built from m_options only after the move because m_options is declared before m_core
// in the class.
RadioSim::RadioSim(SimOptions options) : m_options(std::move(options)), m_core(m_options) {}

// Stopping here joins the serving thread before the members it uses go, and writes the image back.
RadioSim::~RadioSim() { Stop(); }

std::vector<std::uint8_t> RadioSim::Flash() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy taken under the lock, since the serving thread writes the flash through m_core.
    return m_core.flash();
}

void RadioSim::SetFlash(const std::vector<std::uint8_t>& image) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::uint8_t>& flash = m_core.flash();
    // Erasing first pads a shorter image with kErasedByte; copy_n then cuts a longer one at the
    // flash size.
    std::fill(flash.begin(), flash.end(), kErasedByte);
    std::copy_n(image.begin(), std::min(image.size(), flash.size()), flash.begin());
}

std::uint16_t RadioSim::Segment() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_core.segment();
}

std::string RadioSim::Error() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

void RadioSim::SetError(const std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error = error;
}

// The output vector is only replaced once every byte has been read, so on failure the caller's
// image is left as it was.
bool RadioSim::LoadImage(const std::string& path, std::vector<std::uint8_t>& image, std::string* error) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (error) *error = Errno("cannot open image " + path);
        return false;
    }
    struct stat st {};
    // The size is checked before reading, so a file of the wrong size, a directory or a device is
    // refused without reading a byte.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != kFlashBytes) {
        if (error)
            *error = "image " + path + " is not a flash image: it must be a file of exactly " +
                     std::to_string(kFlashBytes) + " bytes";
        return false;
    }
    std::vector<std::uint8_t> data(kFlashBytes);
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A read returning 0 means the file ended before kFlashBytes, which counts as a failure
        // like an error.
        if (n <= 0) {
            if (error) *error = Errno("cannot read image " + path);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    image = std::move(data);
    return true;
}

// mkstemp replaces the XXXXXX to make a new file beside the target, so the final rename replaces
// the old image in one step within one directory.
bool RadioSim::SaveImage(const std::string& path, const std::vector<std::uint8_t>& image, std::string* error) {
    std::string tmp = path + ".XXXXXX";
    Fd fd(::mkstemp(tmp.data()));
    if (fd.get() < 0) {
        if (error) *error = Errno("cannot write image " + path);
        return false;
    }
    // mkstemp creates the file readable by its owner only; the image gets ordinary file
    // permissions.
    bool ok = ::fchmod(fd.get(), 0644) == 0;
    std::size_t done = 0;
    while (ok && done < image.size()) {
        ssize_t n = ::write(fd.get(), image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // The data is flushed to disk before rename makes the path name the new file.
    ok = ok && ::fsync(fd.get()) == 0;
    // Close comes first so that it runs even when an earlier step has already failed.
    ok = fd.Close() && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    if (error) *error = Errno("cannot write image " + path);
    ::unlink(tmp.c_str());
    return false;
}

bool RadioSim::Start(std::string* error) {
    // Undoes whatever has been opened so far; each descriptor is -1 until opened, so the lambda
    // fits every failure point below.
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        CloseLine();
        CloseFd(m_stopPipe[0]);
        CloseFd(m_stopPipe[1]);
        return false;
    };
    if (m_started) return fail("the simulator is already running");

    // A named image that does not exist yet is not an error: it is created by Stop; one that
    // exists but cannot be read fails the start.
    if (!m_options.imagePath.empty() && ::access(m_options.imagePath.c_str(), F_OK) == 0) {
        std::vector<std::uint8_t> image;
        std::string why;
        if (!LoadImage(m_options.imagePath, image, &why)) return fail(why);
        SetFlash(image);
    }

    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0) return fail(Errno("posix_openpt"));
    if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) return fail(Errno("grantpt/unlockpt"));
    char name[128] = {};
    if (::ptsname_r(m_master, name, sizeof name) != 0) return fail(Errno("ptsname"));
    m_slavePath = name;
    // The kept slave descriptor is the one that receives the raw-mode settings, so the line
    // discipline neither echoes bytes nor translates CR.
    m_slaveKeep = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slaveKeep < 0) return fail(Errno("cannot open " + m_slavePath));
    termios tio{};
    if (::tcgetattr(m_slaveKeep, &tio) != 0) return fail(Errno("tcgetattr"));
    ::cfmakeraw(&tio);
    if (::tcsetattr(m_slaveKeep, TCSANOW, &tio) != 0) return fail(Errno("tcsetattr"));
    // Optional: when inotify cannot be set up, m_hostWatch is -1, Serve polls only two descriptors
    // and the host's exclusive use is never lifted.
    m_hostWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_hostWatch >= 0 &&
        ::inotify_add_watch(m_hostWatch, m_slavePath.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
        CloseFd(m_hostWatch);
    // Replies are written without blocking, so a host that stops reading cannot stall the loader.
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);

    // Nothing ever reads the stop pipe, so the byte Stop writes keeps it readable and every later
    // poll on it returns at once.
    if (::pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Errno("pipe"));

    if (!m_options.linkPath.empty()) {
        struct stat st {};
        // A symbolic link left at that path is replaced; any other file there is refused.
        if (::lstat(m_options.linkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) return fail(m_options.linkPath + " exists and is not a symbolic link");
            ::unlink(m_options.linkPath.c_str());
        }
        if (::symlink(m_slavePath.c_str(), m_options.linkPath.c_str()) != 0)
            return fail(Errno("cannot make link " + m_options.linkPath));
        m_linkMade = true;
    }

    m_started = true;
    m_ended = false;
    m_thread = std::thread([this] { Serve(); });
    return true;
}

bool RadioSim::Stop(std::string* error) {
    // m_started is cleared at once, so a second call returns true without touching the closed
    // descriptors again.
    if (!m_started) return true;
    m_started = false;
    if (m_stopPipe[1] >= 0) {
        char c = 1;
        while (::write(m_stopPipe[1], &c, 1) < 0 && errno == EINTR) {
        }
    }
    // The thread is joined before the line is closed, so Serve never polls or writes a descriptor
    // that is being closed.
    if (m_thread.joinable()) m_thread.join();
    CloseLine();
    CloseFd(m_stopPipe[0]);
    CloseFd(m_stopPipe[1]);
    if (m_linkMade) {
        char target[256] = {};
        // readlink does not end the text with a NUL; n is used as its length.
        ssize_t n = ::readlink(m_options.linkPath.c_str(), target, sizeof target - 1);
        // Only our own link: another simulator may have taken the name meanwhile.
        if (n > 0 && m_slavePath == std::string(target, static_cast<std::size_t>(n))) ::unlink(m_options.linkPath.c_str());
        m_linkMade = false;
    }
    // Flash takes the lock; after the join no other thread holds it. The image is written back
    // whether or not the thread had ended by itself.
    if (!m_options.imagePath.empty()) return SaveImage(m_options.imagePath, Flash(), error);
    return true;
}

// Called from the failed Start, from Stop and, on a hang-up, from the serving thread; repeated
// calls only find -1 descriptors.
void RadioSim::CloseLine() {
    CloseFd(m_hostWatch);
    CloseFd(m_master);
    CloseFd(m_slaveKeep);
}

namespace {

// Whether some process holds a flock on the file at path, as a serial port that a host has open
// does (/proc/locks lists them all, whoever's they are).
bool FlockHeld(const std::string& path) {
    // /proc/locks names a file by device major:minor in hex and inode in decimal; that identifier
    // is looked for in every field of each FLOCK line. If stat fails, no lock is reported.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, type, field;
        fields >> number >> type;
        if (type != "FLOCK") continue;   // also "->": a waiter, not a holder
        while (fields >> field) {
            if (field == id) return true;
        }
    }
    return false;
}

}  // namespace

void RadioSim::TakeHostCloses() {
    alignas(inotify_event) char buf[4096];
    bool closed = false;
    // Reads every queued event until the non-blocking descriptor runs dry; only whether any close
    // came matters.
    for (ssize_t n; (n = ::read(m_hostWatch, buf, sizeof buf)) > 0;) closed = true;
    // A host's port holds a flock with its exclusive use; once none is held, the host that took
    // it has gone, however it ended (even SIGKILL), and the next one must find the line free.
    // (Closes are only counted as events: inotify merges two alike that follow each other.)
    if (closed && !FlockHeld(m_slavePath)) ::ioctl(m_slaveKeep, TIOCNXCL);
}

void RadioSim::Log(const char* direction, const std::string& what) const {
    if (m_options.verbose) std::fprintf(stderr, "radio-sim: %s %s\n", direction, what.c_str());
}

// Waits for the stop pipe in whole milliseconds, then sleeps the rest. Example: a deadline 3.4 ms
// away polls 3 ms, then polls once with no wait (0 ms left), then sleeps the remaining 0.4 ms.
bool RadioSim::WaitUntil(Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{m_stopPipe[0], POLLIN, 0};
        // Even when the deadline has passed, one poll with no wait still reports a stop that is
        // pending.
        if (::poll(&p, 1, left.count() > 1 ? static_cast<int>(left.count()) : 0) > 0) return false;
        if (left.count() <= 1) break;
    }
    std::this_thread::sleep_until(deadline);   // the sub-millisecond rest of the wire time
    return true;
}

// The master is non-blocking: partial writes continue from where they stopped, and EAGAIN waits
// for room or a stop. kWriteStall runs from the first attempt, not from each wait.
bool RadioSim::WriteBytes(const char* data, std::size_t size) {
    std::size_t done = 0;
    auto deadline = Clock::now() + kWriteStall;
    while (done < size) {
        ssize_t n = ::write(m_master, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p[2] = {{m_master, POLLOUT, 0}, {m_stopPipe[0], POLLIN, 0}};
        // A stop during the wait abandons the rest of the reply.
        if (::poll(p, 2, static_cast<int>(left.count())) > 0 && (p[1].revents & POLLIN)) return false;
    }
    return true;
}

bool RadioSim::SendReply(const std::string& text, Clock::time_point earliest) {
    // Timed from when the reply is due, not from when this thread woke up, so that the wake-up
    // latency of each wait does not add up on the line.
    const auto start = std::max(earliest, m_txFreeAt);
    std::vector<WriteStep> steps = ReplySchedule(text, m_options.baud, m_options.splitReplies);
    if (!m_options.splitReplies && steps.size() > 1) {
        // The host acts on the closing CR only: the whole reply written when its last byte is
        // due looks the same to it and costs one wait instead of one per byte.
        std::string whole;
        for (const WriteStep& step : steps) whole += step.bytes;
        // Example: "OK\r" at 9600 baud is written once, at 3125 us after start, the time of its
        // CR.
        steps = {WriteStep{steps.back().at, whole}};
    }
    std::chrono::microseconds end{0};
    for (const WriteStep& step : steps) {
        if (!WaitUntil(start + step.at)) return false;
        if (!WriteBytes(step.bytes.data(), step.bytes.size())) return false;
        end = step.at;
    }
    // Advances only when the whole reply went out; a failed send leaves the previous line time.
    m_txFreeAt = start + end;
    return true;
}

bool RadioSim::Process(const Frame& frame, Clock::time_point received) {
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Under the lock because Flash, SetFlash and Segment reach the core from other threads.
        reply = m_core.Handle(frame);
    }
    if (frame.kind == FrameKind::Raw) ++m_rawCommands;
    else ++m_framesReceived;
    Log("<-", std::string(FrameKindName(frame.kind)) + ": " + HexBytes(frame.bytes) + "  (" + reply.note + ")");

    // The frame has fully arrived only after its own wire time.
    auto start = std::max(received, m_rxFreeAt);
    m_rxFreeAt = start + WireTime(frame.bytes.size(), m_options.baud);
    if (!reply.text.empty()) {
        auto due = m_rxFreeAt + std::chrono::milliseconds(reply.delayMs);
        // A stop during the loader's delay ends serving without the reply.
        if (!WaitUntil(due)) return false;
        if (SendReply(reply.text, due)) {
            ++m_repliesSent;
            Log("->", Printable(reply.text));
        } else {
            // Serving goes on after a failed send; when a stop caused it, Serve's next poll sees
            // the stop.
            Log("--", "reply not taken by the line: " + Printable(reply.text));
        }
    }
    if (reply.hangup) {
        // The reply reaches the slave's input queue a moment after the write; wait until it
        // has been seen there and taken by the host.
        const auto drainStart = Clock::now();
        bool seen = false;
        int queued = 0;
        // Checks the slave's input queue every millisecond: once the reply has appeared and then
        // emptied, the host has read it; if it never appears within kHangupSettle, or stays past
        // kHangupDrain, the line is closed anyway. With no reply text there is no wait.
        while (!reply.text.empty() && Clock::now() < drainStart + kHangupDrain &&
               ::ioctl(m_slaveKeep, FIONREAD, &queued) == 0) {
            if (queued > 0) seen = true;
            else if (seen || Clock::now() >= drainStart + kHangupSettle) break;
            if (!WaitUntil(Clock::now() + std::chrono::milliseconds(1))) break;
        }
        Log("--", "hanging up");
        CloseLine();
        m_hungUp = true;
        // Returning false ends Serve; the master is closed, so the loop must not poll again.
        return false;
    }
    return true;
}

void RadioSim::Serve() {
    // The pacing sleeps are short; the default timer slack (50 us) would add to every one.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    FrameReader reader;
    std::vector<Frame> frames;
    Clock::time_point pendingSince{};   // arrival of the first byte still held by the reader
    Clock::time_point lastBytes{};
    std::vector<std::uint8_t> buf(4096);
    bool serving = true;

    while (serving) {
        // With no partial frame held the poll blocks; otherwise it waits until kIdleFlush after
        // the last bytes. Example: bytes at t and now t + 100 ms give a timeout of 150 ms.
        int timeout = -1;
        if (reader.Pending()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastBytes + kIdleFlush - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        pollfd p[3] = {{m_master, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}, {m_hostWatch, POLLIN, 0}};
        int r = ::poll(p, m_hostWatch >= 0 ? 3 : 2, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            SetError(Errno("poll"));
            break;
        }
        // A stop is checked before data, so it wins when both are ready.
        if (p[1].revents & POLLIN) break;
        if (m_hostWatch >= 0 && (p[2].revents & POLLIN)) {
            TakeHostCloses();
            // When the inotify watch was the only ready descriptor, there is nothing to read from
            // the line.
            if (r == 1 && !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        }

        frames.clear();
        Clock::time_point now = Clock::now();
        // A timeout can only occur while bytes are held, since otherwise the poll has no timeout;
        // Flush hands out the partial frame.
        if (r == 0) {
            reader.Flush(frames);
        } else if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(m_master, buf.data(), buf.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Records the error and waits 10 ms before polling again, so a line that keeps failing
            // does not spin the thread.
            if (n <= 0) {
                // Cannot happen while the kept slave descriptor holds the line up; do not spin.
                SetError(n < 0 ? Errno("read") : std::string("line closed"));
                if (!WaitUntil(now + std::chrono::milliseconds(10))) break;
                continue;
            }
            // Only the first byte of a frame in progress sets the time; later reads that continue
            // the same frame keep it.
            if (!reader.Pending()) pendingSince = now;
            lastBytes = now;
            reader.Feed(buf.data(), static_cast<std::size_t>(n), frames);
        }
        for (std::size_t i = 0; i < frames.size() && serving; ++i) {
            // The first frame may have started in an earlier read, so it is dated by its first
            // byte; the others completed in this read are dated now. Once Process returns false,
            // the remaining frames are dropped.
            serving = Process(frames[i], i == 0 ? pendingSince : now);
        }
        if (!frames.empty()) pendingSince = now;
    }
    // Set however the loop ended, including after a stop.
    m_ended = true;
}

}  // namespace sim
