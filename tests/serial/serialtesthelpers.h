// Test doubles for the serial tests: a recording window and port classes that open up the
// protected parts the tests look at.
#pragma once

#include "msgwindow.h"
#include "serialwnd.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

namespace serialtest {

struct Received {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Records every message; an optional handler runs on each, as a window's handler would.
class RecordingWindow : public CMsgWindow {
public:
    std::vector<Received> received;
    std::function<void(const Received&)> onMessage;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        received.push_back({message, wParam, lParam});
        if (onMessage) onMessage(received.back());
        return 0;
    }
};

class TestPort : public CSerialPort {
public:
    using CSerialPort::ClearCommError;
    using CSerialPort::GetCommState;
    using CSerialPort::SetCommState;
    int fd() const { return m_hPort; }
    void SetRaisedEvents(DWORD events) { m_dwRaisedEvents = events; }
};

// The production window port with its listener opened up, line error counters that a test can
// drive, and an optional gate that holds the listener inside OnPortEvent.
class TestWnd : public CSerialWndEx {
public:
    ~TestWnd() override { Close(); }

    using CSerialPort::ClearCommError;
    using CSerialListener::IsListenerRunning;
    using CSerialListener::ListenerExitCode;

    std::atomic<int> portEvents{0};
    std::atomic<bool> closedMark{false};      // set by a test once Close has returned
    std::atomic<int> eventsAfterClose{0};
    std::atomic<DWORD> lastErrors{0};

    // Line error counters: when enabled, the driver reports these.
    std::atomic<bool> countersEnabled{false};
    std::atomic<std::uint32_t> frameErrors{0};

    // Holding the listener in OnPortEvent.
    void HoldEvents() {
        std::lock_guard lock(m_gateMutex);
        m_hold = true;
    }
    void ReleaseEvents() {
        {
            std::lock_guard lock(m_gateMutex);
            m_hold = false;
        }
        m_gate.notify_all();
    }
    std::atomic<bool> insideEvent{false};
    std::atomic<bool> leftHeldEvent{false};

    // Closing the object from inside the handler, on the listener thread.
    std::atomic<bool> closeInEvent{false};
    std::atomic<bool> closedInEvent{false};

protected:
    void OnPortEvent(DWORD events, DWORD errors) override {
        if (closedMark) ++eventsAfterClose;
        lastErrors = errors;
        {
            std::unique_lock lock(m_gateMutex);
            if (m_hold) {
                insideEvent = true;
                m_gate.wait(lock, [this] { return !m_hold; });
                leftHeldEvent = true;
            }
        }
        ++portEvents;
        CSerialWnd::OnPortEvent(events, errors);
        if (closeInEvent.exchange(false)) {
            Close();
            closedInEvent = true;
        }
    }

    LONG QueryLineCounters(LineCounters& counters) override {
        if (!countersEnabled) return ENOTTY;
        counters = LineCounters{};
        counters.frame = frameErrors;
        return 0;
    }

private:
    std::mutex m_gateMutex;
    std::condition_variable m_gate;
    bool m_hold = false;
};

// Number of threads of this process. A sanitizer runtime starts a thread of its own along with
// the first thread; one thread is started and ended first so that it is counted from the start.
inline int ThreadCount() {
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    int count = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(d);
    return count;
}

// The thread count once it has come to expected, or what it is after a few seconds: a thread
// that was joined can stay listed for a moment while the kernel finishes its exit.
inline int SettledThreadCount(int expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int count = ThreadCount();
    while (count != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = ThreadCount();
    }
    return count;
}

}  // namespace serialtest
