// CSerialListener, CSerialWnd and CSerialWndEx over a pseudo-terminal: the notification
// messages, the listener thread's life, and the release of everything on every path.
#include "serialtesthelpers.h"
#include "serialwnd.h"
#include "testsupport.h"

#include "iosignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using serialtest::RecordingWindow;
using serialtest::TestWnd;
using serialtest::SettledThreadCount;
using serialtest::ThreadCount;
using testsupport::OpenFdCount;
using testsupport::PtyPair;
using testsupport::PumpFor;
using testsupport::PumpUntil;

namespace {

// How long a test waits to see that nothing more arrives.
constexpr auto kQuietPeriod = 100ms;

// Reads in pieces of up to 128 bytes and appends them; the loop ends on the first call that fails
// or yields no bytes, so a failing Read still returns what was collected before it.
std::string ReadAll(CSerialPort& port) {
    std::string out;
    char buf[128];
    for (;;) {
        DWORD n = 0;
        if (port.Read(buf, sizeof buf, &n, nullptr, INFINITE) != 0 || n == 0) break;
        out.append(buf, n);
    }
    return out;
}

// The calls with which a run opens and configures the port.
void OpenLikeARun(CSerialWndEx& port, CMsgWindow& window, const std::string& path) {
    // A second Open on an open object fails with ERROR_ALREADY_INITIALIZED (see
    // OpenOnAnOpenObjectLeavesTheListenerAndItsTarget), so an earlier open period is closed first.
    if (port.IsOpen()) port.Close();
    // Message number 0 and parameter 0 select the default message and a zero lParam, as
    // RunSettingsCarryAFrameAndItsReply checks.
    ASSERT_EQ(port.Open(path.c_str(), &window, 0, 0, 2048, 2048), 0);
    EXPECT_EQ(port.SetLineFormat(57600, 8, NOPARITY, ONESTOPBIT), 0);
    EXPECT_EQ(port.SetFlowControl(CSerialPort::FlowHardware), 0);
    EXPECT_TRUE(port.SetWriteTimeouts(10, 10));
    // Character 13 is the carriage return that ends each reply, so each reply raises EV_RXFLAG
    // once it is complete.
    EXPECT_EQ(port.SetEventCharacter(13, false), 0);
    // After this mask, received bytes alone raise no message; only the event character or a line
    // error does.
    EXPECT_EQ(port.SetEventMask(EV_ERR | EV_RXFLAG), 0);
    EXPECT_EQ(port.Purge(), 0);
}

// Each test gets its own pseudo-terminal, window and port; TearDown closes the port, which also
// ends its listener, and a Close on an already closed object returns 0.
class Listening : public ::testing::Test {
protected:
    void TearDown() override { port.Close(); }

    PtyPair pty;
    RecordingWindow window;
    TestWnd port;
};

}  // namespace

TEST_F(Listening, RunSettingsCarryAFrameAndItsReply) {
    OpenLikeARun(port, window, pty.slavePath());
    // The pseudo-terminal cannot carry hardware flow control, yet the setting must still read back
    // as set.
    EXPECT_EQ(port.GetFlowControl(), CSerialPort::FlowHardware) << "kept although a pseudo-terminal has no modem lines";
    EXPECT_EQ(port.GetBaudRate(), 57600u);

    // The frame holds a zero byte and 0x10, so the exact comparison below shows that binary bytes
    // pass through Write unchanged.
    const char frame[] = {'B', 0x10, 0x00, 0x00, 0x00, '\r'};
    DWORD n = 0;
    ASSERT_EQ(port.Write(frame, sizeof frame, &n, nullptr, INFINITE), 0);
    EXPECT_EQ(n, sizeof frame);
    EXPECT_EQ(pty.Receive(sizeof frame), std::string(frame, sizeof frame));

    pty.Send("OK\r");
    // After the first message, the quiet period makes sure that no second message follows for the
    // same three bytes.
    ASSERT_TRUE(PumpUntil([&] { return !window.received.empty(); }));
    PumpFor(kQuietPeriod);
    ASSERT_EQ(window.received.size(), 1u) << "one message for one batch";
    const auto& m = window.received[0];
    EXPECT_EQ(m.message, CSerialWnd::m_nDefaultComMsg);
    EXPECT_EQ(LOWORD(m.wParam), EV_RXFLAG);
    EXPECT_EQ(HIWORD(m.wParam), 0);
    EXPECT_EQ(m.lParam, 0);
    char reply[128];
    // The message only reports the event; the reply is still queued and is read here in full,
    // including its CR.
    ASSERT_EQ(port.Read(reply, sizeof reply, &n, nullptr, INFINITE), 0);
    EXPECT_EQ(std::string(reply, n), "OK\r") << "the bytes that raised the event are still there";
}

TEST_F(Listening, BytesWithoutTheEventCharacterRaiseNothingUnderTheRunMask) {
    OpenLikeARun(port, window, pty.slavePath());
    pty.Send("partial reply");
    PumpFor(kQuietPeriod);
    EXPECT_TRUE(window.received.empty());
    // Changing the mask ends the pending wait with an empty batch; portEvents staying 0 shows such
    // a batch reaches neither the window nor the port's handler.
    EXPECT_EQ(port.portEvents, 0) << "the mask change's empty batch is not passed on either";
    pty.Send("\r");
    ASSERT_TRUE(PumpUntil([&] { return !window.received.empty(); }));
    // The text sent before the CR was kept, so a single read yields the whole line.
    EXPECT_EQ(ReadAll(port), "partial reply\r");
}

TEST_F(Listening, TheDefaultMaskReportsReceivedBytes) {
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), &window, 0, 0, 2048, 2048), 0);
    // Without SetEventMask, the mask set by Open includes EV_RXCHAR, so one plain byte is enough
    // for a message.
    EXPECT_EQ(port.GetEventMask(), 0x00C1u);
    pty.Send("A");
    ASSERT_TRUE(PumpUntil([&] { return !window.received.empty(); }));
    EXPECT_EQ(LOWORD(window.received[0].wParam), EV_RXCHAR);
    EXPECT_EQ(ReadAll(port), "A");
}

TEST_F(Listening, AGivenMessageNumberAndParameterAreUsed) {
    constexpr UINT kMessage = WM_USER + 77;
    // Unlike the zero arguments elsewhere, these values must reach the window unchanged.
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), &window, kMessage, 1234, 2048, 2048), 0);
    pty.Send("x");
    ASSERT_TRUE(PumpUntil([&] { return !window.received.empty(); }));
    EXPECT_EQ(window.received[0].message, kMessage);
    EXPECT_EQ(window.received[0].lParam, 1234);
}

TEST_F(Listening, ALineErrorIsReportedWithItsFlag) {
    // countersEnabled and frameErrors belong to the test double; they let a test inject a framing
    // error on the next byte the pseudo-terminal delivers.
    port.countersEnabled = true;   // a driver with error counters
    OpenLikeARun(port, window, pty.slavePath());
    port.frameErrors += 1;         // the next byte arrives with a framing error
    pty.Send("?");
    ASSERT_TRUE(PumpUntil([&] { return !window.received.empty(); }));
    // '?' is not the event character, so the low word is EV_ERR alone and the error's kind travels
    // in the high word.
    EXPECT_EQ(LOWORD(window.received[0].wParam), EV_ERR);
    EXPECT_EQ(HIWORD(window.received[0].wParam), CE_FRAME);
}

TEST_F(Listening, ALineErrorFoundOnAnEmptyBatchStaysWithItsEvent) {
    // The listener's steps, one by one: the error query of the batch that a mask change ended
    // empty finds a framing error; its flag must come with the batch that carries EV_ERR.
    port.countersEnabled = true;
    // This overload opens without a window, so no listener runs and the test drives the wait, the
    // mask change and the error query itself.
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), 2048, 2048), 0);   // open, not listening
    LONG error = 0;
    serial_detail::UniqueFd signal = serial_detail::CreateSignal(error);
    ASSERT_TRUE(signal.valid());
    OVERLAPPED ov{};
    ov.hEvent = signal.get();
    // Arms a wait whose completion raises the signal; the error is injected only after the wait is
    // pending.
    ASSERT_EQ(port.WaitForEvent(&ov, INFINITE), 0);
    port.frameErrors += 1;
    // The mask change ends the pending wait early; the batch it yields is empty.
    ASSERT_EQ(port.SetEventMask(EV_ERR | EV_RXFLAG), 0);
    ASSERT_TRUE(serial_detail::IsRaised(signal.get()));
    EXPECT_EQ(port.TakeEvents(), 0u);
    DWORD errors = 0;
    // The framing error is already counted but stays unreported here, because the empty batch does
    // not carry EV_ERR.
    ASSERT_EQ(port.ClearCommError(errors), 0);
    EXPECT_EQ(errors, 0u) << "the flag waits for its event's batch";

    // The re-armed wait finds the waiting EV_ERR and completes without new input; only now does
    // the error query return CE_FRAME.
    ASSERT_EQ(port.WaitForEvent(&ov, INFINITE), 0);
    ASSERT_TRUE(serial_detail::IsRaised(signal.get())) << "the waiting EV_ERR completes the wait at once";
    EXPECT_EQ(port.TakeEvents(), EV_ERR);
    ASSERT_EQ(port.ClearCommError(errors), 0);
    EXPECT_EQ(errors, CE_FRAME);
}

TEST_F(Listening, AFullInputQueueIsReportedWithTheNextBatch) {
    // Input and output queues of 16 bytes each, so the 101-byte line below overflows the input
    // queue.
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), &window, 0, 0, 16, 16), 0);
    ASSERT_EQ(port.SetEventCharacter(13, false), 0);
    ASSERT_EQ(port.SetEventMask(EV_ERR | EV_RXFLAG), 0);
    // 100 'z' plus a CR is 101 bytes; only the first 16 fit, so the read returns 16 'z' and the CR
    // is among the dropped bytes. It still raises EV_RXFLAG, and the same batch carries CE_RXOVER.
    const std::string sent = std::string(100, 'z') + "\r";
    pty.Send(sent);
    ASSERT_TRUE(PumpUntil([&] { return !window.received.empty(); }));
    EXPECT_EQ(LOWORD(window.received[0].wParam), EV_RXFLAG);
    EXPECT_EQ(HIWORD(window.received[0].wParam), CE_RXOVER) << "dropped bytes are never silent";
    EXPECT_EQ(ReadAll(port), sent.substr(0, 16));
}

TEST_F(Listening, OpenOnAnOpenObjectLeavesTheListenerAndItsTarget) {
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), &window, 0, 0, 2048, 2048), 0);
    const int threads = ThreadCount();
    RecordingWindow other;
    // The failed second Open must not retarget the messages to other, nor change their number or
    // parameter.
    EXPECT_EQ(port.Open(pty.slavePath().c_str(), &other, WM_USER + 1, 5, 2048, 2048), ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(port.StartListening(), 0) << "a running listener is kept";
    EXPECT_EQ(SettledThreadCount(threads), threads) << "and no second one started";
    pty.Send("x");
    ASSERT_TRUE(PumpUntil([&] { return !window.received.empty(); }));
    EXPECT_EQ(window.received[0].message, CSerialWnd::m_nDefaultComMsg);
    EXPECT_TRUE(other.received.empty());
}

TEST_F(Listening, NothingIsPostedAfterClose) {
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), &window, 0, 0, 2048, 2048), 0);
    const int threads = ThreadCount();
    ASSERT_EQ(port.Close(), 0);
    // Set after Close returns; eventsAfterClose, counted by the test double, must stay 0 from here
    // on.
    port.closedMark = true;
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(port.IsListenerRunning()) << "Close returns after the listener ended";
    // One thread fewer than while open, because Close waits for the listener's thread to end.
    EXPECT_EQ(SettledThreadCount(threads - 1), threads - 1) << "and its thread is gone";
    pty.Send("late\r");
    PumpFor(kQuietPeriod);
    EXPECT_TRUE(window.received.empty());
    EXPECT_EQ(port.eventsAfterClose, 0);
}

TEST_F(Listening, APostToADestroyedWindowIsDroppedAndTheListenerGoesOn) {
    auto doomed = std::make_unique<RecordingWindow>();
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), doomed.get(), 0, 0, 2048, 2048), 0);
    // The window object is destroyed while the listener still posts to it.
    doomed.reset();
    // Two batches prove that the listener goes on after a dropped post; draining the queue lets
    // the next "x" form a new batch.
    for (int batch = 1; batch <= 2; ++batch) {
        pty.Send("x");
        ASSERT_TRUE(PumpUntil([&] { return port.portEvents == batch; }));
        EXPECT_EQ(ReadAll(port), "x");
    }
    EXPECT_TRUE(port.IsListenerRunning());
}

TEST_F(Listening, ANullWindowObjectPostsNothing) {
    // A null window still starts the listener; portEvents counts its batches although nothing is
    // posted.
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), static_cast<CMsgWindow*>(nullptr), 0, 0, 2048, 2048), 0);
    pty.Send("x");
    ASSERT_TRUE(PumpUntil([&] { return port.portEvents == 1; }));
    EXPECT_TRUE(port.IsListenerRunning());
}

TEST_F(Listening, APeerHangUpEndsTheListenerWithItsCode) {
    const int threads = ThreadCount();
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), &window, 0, 0, 2048, 2048), 0);
    ASSERT_TRUE(port.IsListenerRunning());
    // Closing the master end hangs up the line under the listener.
    pty.CloseMaster();
    // A listener that spun on the dead line would never end.
    ASSERT_TRUE(PumpUntil([&] { return !port.IsListenerRunning(); }));
    // The listener's exit code is the errno of its failing wait, here EIO.
    EXPECT_EQ(port.ListenerExitCode(), static_cast<DWORD>(EIO));
    EXPECT_TRUE(port.IsOpen()) << "the object stays open until Close";
    EXPECT_EQ(port.GetLastError(), 0) << "the listener's failing wait is its own, not this thread's";
    // No line event for the hang-up: only the one message that the link is lost, with its code.
    ASSERT_TRUE(PumpUntil([&] { return !window.received.empty(); }));
    PumpFor(kQuietPeriod);
    ASSERT_EQ(window.received.size(), 1u);
    EXPECT_EQ(window.received[0].message, CSerialWnd::m_nLinkLostMsg);
    // The link-lost message carries the same code in wParam.
    EXPECT_EQ(window.received[0].wParam, static_cast<WPARAM>(EIO));
    EXPECT_EQ(port.Close(), 0);
    EXPECT_EQ(SettledThreadCount(threads), threads);
}

TEST_F(Listening, CloseWhileBytesStreamInEndsTheListener) {
    const int threads = ThreadCount();
    const int fds = OpenFdCount();
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), &window, 0, 0, 2048, 2048), 0);
    std::atomic<bool> stop{false};
    // The peer sends an 11-byte line every 200 microseconds, so bytes keep arriving while Close
    // runs.
    std::thread peer([&] {
        while (!stop) {
            pty.Send("0123456789\r");
            std::this_thread::sleep_for(200us);
        }
    });
    ASSERT_TRUE(PumpUntil([&] { return port.portEvents > 3; }));
    EXPECT_EQ(port.Close(), 0);
    port.closedMark = true;
    EXPECT_FALSE(port.IsOpen());
    // The baseline plus one, because the peer thread is still running at this point.
    EXPECT_EQ(SettledThreadCount(threads + 1), threads + 1) << "only the peer thread is left";
    PumpFor(kQuietPeriod);
    stop = true;
    peer.join();
    EXPECT_EQ(port.eventsAfterClose, 0);
    EXPECT_EQ(OpenFdCount(), fds);
}

TEST(SerialWndLifetime, DestroyingAnOpenObjectStopsTheListenerAndReleasesThePort) {
    PtyPair pty;
    RecordingWindow window;
    const int threads = ThreadCount();
    const int fds = OpenFdCount();
    auto port = std::make_unique<CSerialWndEx>();
    ASSERT_EQ(port->Open(pty.slavePath().c_str(), &window, 0, 0, 2048, 2048), 0);
    pty.Send("abc");
    ASSERT_TRUE(PumpUntil([&] { return !window.received.empty(); }));
    // Sent just before destruction, so the destructor runs while unread bytes may still be
    // arriving.
    pty.Send("def");
    port.reset();
    EXPECT_EQ(SettledThreadCount(threads), threads);
    EXPECT_EQ(OpenFdCount(), fds);
    CSerialPort again;
    // A fresh object opening the same path shows the destroyed one released the device.
    EXPECT_EQ(again.Open(pty.slavePath().c_str()), 0) << "the port is free again";
}

TEST_F(Listening, AListenerLetGoByATimedOutStopIsStillWaitedForByClose) {
    const int threads = ThreadCount();
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), &window, 0, 0, 2048, 2048), 0);
    // HoldEvents makes the test double's event handler block until ReleaseEvents, and insideEvent
    // shows that the listener is inside it.
    port.HoldEvents();
    pty.Send("x");
    ASSERT_TRUE(PumpUntil([&] { return port.insideEvent.load(); }));
    // The 10 ms stop times out while the handler is held, yet returns 0 and lets go of the
    // listener.
    EXPECT_EQ(port.StopListening(10), 0);
    EXPECT_FALSE(port.IsListenerRunning()) << "the object no longer holds it";
    EXPECT_FALSE(port.leftHeldEvent);
    // Releases the handler 20 ms later, so the Close below must wait about that long.
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        port.ReleaseEvents();
    });
    EXPECT_EQ(port.Close(), 0);
    // leftHeldEvent is set once the held handler returns; being true when Close returns shows
    // Close waited for the let-go listener.
    EXPECT_TRUE(port.leftHeldEvent) << "Close returned before the let-go listener ended";
    releaser.join();
    EXPECT_EQ(SettledThreadCount(threads), threads);
}

TEST_F(Listening, TheHandlerMayCloseItsOwnObject) {
    const int threads = ThreadCount();
    const int fds = OpenFdCount();
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), &window, 0, 0, 2048, 2048), 0);
    // The test double's handler closes the very object whose listener called it.
    port.closeInEvent = true;
    pty.Send("x");
    ASSERT_TRUE(PumpUntil([&] { return port.closedInEvent.load(); }));
    EXPECT_FALSE(port.IsOpen());
    // The device is released at once, although the old listener may still be finishing.
    EXPECT_EQ(OpenFdCount(), fds);
    // Reopening at once works; the old listener ends by itself and is waited for by Close.
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), &window, 0, 0, 2048, 2048), 0);
    pty.Send("y");
    // portEvents is not reset by Open, so 2 means one batch from each open period.
    ASSERT_TRUE(PumpUntil([&] { return port.portEvents == 2; }));
    EXPECT_EQ(port.Close(), 0);
    EXPECT_EQ(SettledThreadCount(threads), threads);
    EXPECT_EQ(OpenFdCount(), fds);
}

TEST_F(Listening, ListeningAgainAfterAStopWorks) {
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), &window, 0, 0, 2048, 2048), 0);
    ASSERT_EQ(port.StopListening(INFINITE), 0);
    EXPECT_FALSE(port.IsListenerRunning());
    // Sent while no listener runs; the byte stays queued and nothing is posted.
    pty.Send("a");
    PumpFor(kQuietPeriod);
    EXPECT_TRUE(window.received.empty());
    ASSERT_EQ(port.StartListening(), 0);
    // Nothing new is sent; the restarted listener reports the byte that was queued during the
    // pause.
    ASSERT_TRUE(PumpUntil([&] { return !window.received.empty(); })) << "the restarted listener reports";
    EXPECT_TRUE(port.IsListenerRunning());
}

TEST(SerialListenerClosed, StartListeningNeedsAnOpenPort) {
    TestWnd port;
    // On a never-opened object only StartListening fails; stopping and closing return 0.
    EXPECT_EQ(port.StartListening(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(port.IsListenerRunning());
    EXPECT_EQ(port.StopListening(INFINITE), 0);
    EXPECT_EQ(port.Close(), 0);
}

// Opening with only a few descriptors left: every step that cannot get its descriptor fails
// with the code, leaves the object closed and releases what it had made.
TEST(SerialWndOpenFailure, RunningOutOfDescriptorsLeavesNothingBehind) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own and reports false errors without them.
    GTEST_SKIP() << "not under AddressSanitizer";
#endif
    PtyPair pty;
    RecordingWindow window;
    TestWnd port;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Fill the gaps below the highest descriptor, so the limit counts exactly the spare ones.
    int highest = 0;
    // Finds the highest descriptor in use among the first 4096.
    for (int fd = 0; fd < 4096; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    std::vector<int> fillers;
    // Opens /dev/null until a descriptor above the highest appears; that one is closed, so all
    // descriptors from 0 to highest are in use.
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (fd > highest) {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    // The baseline counts the fillers, so every later comparison checks only what Open made.
    const int fds = OpenFdCount();
    bool opened = false;
    int failures = 0;
    for (rlim_t spare = 0; spare <= 8 && !opened; ++spare) {
        SCOPED_TRACE(spare);
        rlimit tight = saved;
        // Allows exactly spare new descriptors: with highest 9 and spare 2 the limit is 12,
        // leaving descriptors 10 and 11.
        tight.rlim_cur = static_cast<rlim_t>(highest) + 1 + spare;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        const LONG rc = port.Open(pty.slavePath().c_str(), &window, 0, 0, 2048, 2048);
        // Restored at once, so the checks below and the test framework have descriptors again.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        if (rc == 0) {
            opened = true;
            EXPECT_TRUE(port.IsListenerRunning());
        } else {
            ++failures;
            EXPECT_EQ(rc, EMFILE);
            EXPECT_FALSE(port.IsOpen());
            EXPECT_FALSE(port.IsListenerRunning());
            EXPECT_EQ(OpenFdCount(), fds);
        }
    }
    EXPECT_TRUE(opened);
    // Spare counts 0 to 4 fail and 5 succeeds, so Open needs five descriptors, one per step that
    // can fail.
    EXPECT_EQ(failures, 5) << "the device and the four signals each failed once";
    port.Close();
    EXPECT_EQ(OpenFdCount(), fds);
    // The fillers are closed only after Close, so the descriptor count checked above is not
    // disturbed.
    for (int fd : fillers) close(fd);
}
