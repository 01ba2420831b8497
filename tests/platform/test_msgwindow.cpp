/*
 * Tests a message-window layer that copies the Windows messaging calls: registered message
 * numbers, posts queued until the event loop runs, sends that run synchronously on the window's
 * thread, per-window timers that deliver WM_TIMER, and a replaceable beep handler. RecordingWindow
 * logs every message it is given in order and returns a settable result, so each test checks
 * exactly what arrived. Messages are delivered only while PumpFor or PumpUntil drives the loop. A
 * destroyed window's handle stays invalid: posts, timers and kills aimed at it fail or are
 * dropped, and no new window reuses it.
 */
#include "msgwindow.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::PumpFor;
using testsupport::PumpUntil;

namespace {

// One message as WindowProc received it, kept so tests can check order and parameters.
struct Received {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

class RecordingWindow : public CMsgWindow {
public:
    std::vector<Received> received;
    LRESULT result = 0;

protected:
    // Every message delivered to the window arrives here. It is recorded before the preset result
    // is returned, so sends can check both the delivery and the return value.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        received.push_back({message, wParam, lParam});
        return result;
    }
};

}  // namespace

TEST(RegisterWindowMessage, SameNameSameNumberOtherNameOtherNumber) {
    UINT a = RegisterWindowMessage("CSerialWnd_DefaultComMsg");
    UINT b = RegisterWindowMessage("CSerialWnd_DefaultComMsg");
    UINT c = RegisterWindowMessage("SomethingElse");
    EXPECT_NE(a, 0u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Registered numbers come from Qt's user range, above the private WM_USER messages.
    EXPECT_GE(a, 1000u);
    EXPECT_NE(a, WM_USER + 3);
    EXPECT_NE(a, WM_USER + 4);
    // A null name gets 0, the same value that marks a failed registration.
    EXPECT_EQ(RegisterWindowMessage(nullptr), 0u);
}

TEST(PostMessage, DeliveredLaterInOrderWithParameters) {
    RecordingWindow w;
    // Fifty posts carry wParam i and lParam -i, so order, the unsigned wParam and the signed
    // lParam are all checked at once.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(PostMessage(w.GetSafeHwnd(), 2000, i, -i));
    EXPECT_TRUE(w.received.empty()) << "a post must not be delivered before the event loop runs";
    ASSERT_TRUE(PumpUntil([&] { return w.received.size() == 50; }));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(w.received[i].message, 2000u);
        EXPECT_EQ(w.received[i].wParam, static_cast<WPARAM>(i));
        EXPECT_EQ(w.received[i].lParam, -i);
    }
}

TEST(PostMessage, NullOrDestroyedHandleIsDropped) {
    EXPECT_FALSE(PostMessage(nullptr, 2000, 0, 0));
    HWND stale;
    {
        RecordingWindow w;
        stale = w.GetSafeHwnd();
        EXPECT_TRUE(IsWindow(stale));
        // This post is still queued when the window is destroyed. The later window's empty log
        // below shows the post was not delivered to anyone.
        PostMessage(stale, 2000, 1, 0);   // queued, then dropped with the window
    }
    EXPECT_FALSE(IsWindow(stale));
    EXPECT_FALSE(PostMessage(stale, 2000, 0, 0));
    RecordingWindow later;   // a new window never takes over an old handle
    EXPECT_NE(later.GetSafeHwnd(), stale);
    PumpFor(20ms);
    EXPECT_TRUE(later.received.empty());
}

TEST(PostMessage, FromAnotherThreadWhileTheWindowIsDestroyed) {
    // The listener thread posts while the GUI thread destroys windows; nothing may crash and
    // nothing may reach a destroyed window.
    std::atomic<HWND> target{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread poster([&] {
        while (!stop) {
            // target is null before the first window and stale after each reset, so accepted
            // counts only posts that hit a live window.
            if (PostMessage(target.load(), 2001, 7, 0)) ++accepted;
        }
    });
    for (int round = 0; round < 200; ++round) {
        auto w = std::make_unique<RecordingWindow>();
        target = w->GetSafeHwnd();
        PumpFor(1ms);
        // The poster only ever sends wParam 7, so any other value would mean a foreign or
        // corrupted message reached this window.
        for (const auto& r : w->received) EXPECT_EQ(r.wParam, 7u);
        w.reset();
    }
    stop = true;
    poster.join();
    EXPECT_GT(accepted.load(), 0);
    // Pumps once more so posts queued for the last destroyed window are dispatched, and dropped,
    // before the test ends.
    PumpFor(10ms);
}

TEST(SendMessage, SynchronousWithResult) {
    RecordingWindow w;
    w.result = 42;
    EXPECT_EQ(SendMessage(w.GetSafeHwnd(), WM_USER + 3, 0, 0), 42);
    ASSERT_EQ(w.received.size(), 1u);
    EXPECT_EQ(w.received[0].message, WM_USER + 3);
    EXPECT_EQ(SendMessage(nullptr, WM_USER + 3, 0, 0), 0);
}

TEST(SendMessage, FromAnotherThreadRunsOnTheWindowThread) {
    RecordingWindow w;
    w.result = 9;
    std::atomic<LRESULT> got{0};
    std::atomic<bool> done{false};
    std::thread t([&] {
        // This send blocks the worker thread until the GUI thread runs WindowProc. PumpUntil on
        // the main thread is what lets it complete and return the window's result of 9.
        got = SendMessage(w.GetSafeHwnd(), 2002, 1, 2);
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    t.join();
    EXPECT_EQ(got.load(), 9);
    ASSERT_EQ(w.received.size(), 1u);
}

TEST(WindowTimers, ExpireWithIdRestartOnRearmAndStopOnKill) {
    RecordingWindow w;
    HWND h = w.GetSafeHwnd();
    EXPECT_FALSE(KillTimer(h, 103)) << "killing a timer that is not armed is a no-op";
    // On success SetTimer returns the id it was given.
    EXPECT_EQ(SetTimer(h, 103, 30), 103u);
    ASSERT_TRUE(PumpUntil([&] { return !w.received.empty(); }, 2s));
    EXPECT_EQ(w.received[0].message, WM_TIMER);
    EXPECT_EQ(w.received[0].wParam, 103u);
    EXPECT_TRUE(KillTimer(h, 103));
    w.received.clear();
    PumpFor(80ms);
    EXPECT_TRUE(w.received.empty());

    // Re-arming restarts: a timer re-armed every 20 ms with a 200 ms period never expires, over
    // two periods and more. The period leaves each round a margin of ten for a loaded machine.
    SetTimer(h, 125, 200);
    for (int i = 0; i < 25; ++i) {
        PumpFor(20ms);
        SetTimer(h, 125, 200);
    }
    EXPECT_TRUE(w.received.empty());
    KillTimer(h, 125);
    // A null window gets 0, the failure value.
    EXPECT_EQ(SetTimer(nullptr, 1, 10), 0u);
}

TEST(WindowTimers, DestroyedWindowStopsItsTimers) {
    HWND stale;
    {
        RecordingWindow w;
        stale = w.GetSafeHwnd();
        SetTimer(stale, 5, 10);
    }
    PumpFor(40ms);   // would crash if the expiry reached the destroyed window
    // The timer went away with its window, so killing it reports that nothing was armed.
    EXPECT_FALSE(KillTimer(stale, 5));
}

TEST(MessageBeep, CallsTheInstalledHandler) {
    UINT got = 0;
    SetMessageBeepHandler([&](UINT type) { got = type; });
    EXPECT_TRUE(MessageBeep(MB_ICONWARNING));
    EXPECT_EQ(got, MB_ICONWARNING);
    // Removes the handler, because the lambda holds a reference to a local that ends with this
    // test.
    SetMessageBeepHandler(nullptr);
}
