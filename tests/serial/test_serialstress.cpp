// Many open/close cycles while the peer streams numbered, CR-terminated lines.
#include "serialtesthelpers.h"
#include "serialwnd.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using serialtest::Received;
using serialtest::RecordingWindow;
using serialtest::TestWnd;
using serialtest::SettledThreadCount;
using serialtest::ThreadCount;
using testsupport::OpenFdCount;
using testsupport::PtyPair;
using testsupport::PumpFor;
using testsupport::PumpUntil;

namespace {

constexpr int kCycles = 500;
constexpr int kLinesPerCycle = 2;      // complete lines each open period must deliver
constexpr auto kPeerPause = 500us;     // between two lines of the peer
// A full input queue drops bytes (flagged, but possibly after they were read); the queue holds
// seconds of the stream, so only a stalled test machine could fill it.
constexpr DWORD kInputQueue = 64 * 1024;

// The peer: writes "#<n>\r" for n = 0, 1, 2, ... until stopped, never blocking for long, so it
// can be stopped while nobody reads.
class StreamingPeer {
public:
    explicit StreamingPeer(int master) : m_master(master), m_thread([this] { Run(); }) {}
    ~StreamingPeer() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void Run() {
        unsigned long n = 0;
        std::string line;
        size_t done = 0;
        while (!m_stop) {
            if (done == line.size()) {
                char text[32];
                std::snprintf(text, sizeof text, "#%lu\r", n++);
                line = text;
                done = 0;
                std::this_thread::sleep_for(kPeerPause);
            }
            pollfd p{m_master, POLLOUT, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            ssize_t w = write(m_master, line.data() + done, line.size() - done);
            if (w > 0) done += static_cast<size_t>(w);
            else if (w < 0 && errno != EINTR && errno != EAGAIN) break;
        }
    }

    int m_master;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Reads on every notification as a run does and checks the lines: in order and complete within
// an open period (unless the period reported a dropped byte), increasing across periods.
class LineChecker {
public:
    explicit LineChecker(CSerialPort& port) : m_port(port) {}

    void BeginPeriod() {
        m_partial.clear();
        m_firstPiece = true;
        m_periodLines = 0;
        m_overflowSeen = false;
        m_prevInPeriod = -1;
    }

    void OnMessage(const Received& m) {
        ++messages;
        if (LOWORD(m.wParam) == 0) ++badMessages;
        if (HIWORD(m.wParam) & CE_RXOVER) {
            m_overflowSeen = true;
            ++overflows;
        }
        // Like a run: only the event character means a reply to read. (Between Open and the
        // run's own mask the default mask reports plain received bytes.)
        if (!(LOWORD(m.wParam) & EV_RXFLAG)) return;
        if (!m_port.IsOpen()) return;   // a batch posted while Close ran; nothing to read
        char buf[128];
        for (;;) {
            DWORD n = 0;
            if (m_port.Read(buf, sizeof buf, &n, nullptr, INFINITE) != 0 || n == 0) break;
            Take(std::string(buf, n));
        }
    }

    int PeriodLines() const { return m_periodLines; }

    int messages = 0;
    int badMessages = 0;
    int disorder = 0;
    int silentGaps = 0;
    int overflows = 0;
    long long lastLine = -1;

private:
    void Take(const std::string& bytes) {
        m_partial += bytes;
        size_t cr;
        while ((cr = m_partial.find('\r')) != std::string::npos) {
            std::string piece = m_partial.substr(0, cr);
            m_partial.erase(0, cr + 1);
            const bool first = m_firstPiece;
            m_firstPiece = false;
            if (piece.empty() || piece[0] != '#') {
                // Only the tail of a line whose head was discarded with the last Close.
                if (!first) ++disorder;
                continue;
            }
            long long n = std::atoll(piece.c_str() + 1);
            if (n <= lastLine) ++disorder;
            if (m_prevInPeriod >= 0 && n != m_prevInPeriod + 1 && !m_overflowSeen) ++silentGaps;
            m_prevInPeriod = n;
            lastLine = n;
            ++m_periodLines;
        }
    }

    CSerialPort& m_port;
    std::string m_partial;
    bool m_firstPiece = true;
    int m_periodLines = 0;
    bool m_overflowSeen = false;
    long long m_prevInPeriod = -1;
};

}  // namespace

TEST(SerialWndStress, OpenCloseCyclesWhileThePeerStreams) {
    PtyPair pty;
    RecordingWindow window;
    TestWnd port;
    LineChecker checker(port);
    window.onMessage = [&](const Received& m) { checker.OnMessage(m); };

    const int fdsBefore = OpenFdCount();
    const int threadsBefore = ThreadCount();
    StreamingPeer peer(pty.master());

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        port.closedMark = false;
        checker.BeginPeriod();
        ASSERT_EQ(port.Open(pty.slavePath().c_str(), &window, 0, 0, kInputQueue, 2048), 0);
        ASSERT_EQ(port.SetEventCharacter(13, false), 0);
        ASSERT_EQ(port.SetEventMask(EV_ERR | EV_RXFLAG), 0);
        ASSERT_TRUE(PumpUntil([&] { return checker.PeriodLines() >= kLinesPerCycle; }, 10s));
        ASSERT_EQ(port.Close(), 0);
        port.closedMark = true;
    }

    // Whatever was posted while the last Close ran is delivered now; after that, nothing.
    PumpFor(50ms);
    const int delivered = static_cast<int>(window.received.size());
    PumpFor(100ms);
    peer.Stop();

    EXPECT_EQ(static_cast<int>(window.received.size()), delivered) << "a message arrived after Close";
    EXPECT_EQ(port.eventsAfterClose, 0);
    EXPECT_EQ(checker.badMessages, 0);
    EXPECT_EQ(checker.disorder, 0) << checker.overflows << " batches reported a full input queue";
    EXPECT_EQ(checker.silentGaps, 0);
    EXPECT_GE(checker.lastLine, kCycles * kLinesPerCycle - 1);
    EXPECT_EQ(OpenFdCount(), fdsBefore);
    EXPECT_EQ(SettledThreadCount(threadsBefore), threadsBefore);
}
