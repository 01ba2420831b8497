#include "seriallistener.h"

#include "iosignal.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

using namespace serial_detail;

struct CSerialListener::ListenerRun {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;

    void Finish() {
        std::lock_guard lock(mutex);
        done = true;
        ended.notify_all();
    }
    bool WaitEnded(DWORD timeoutMs) {
        std::unique_lock lock(mutex);
        if (timeoutMs == INFINITE) {
            ended.wait(lock, [this] { return done; });
            return true;
        }
        return ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done; });
    }
    bool IsDone() {
        std::lock_guard lock(mutex);
        return done;
    }
};

CSerialListener::CSerialListener() = default;

CSerialListener::~CSerialListener() { CSerialListener::Close(); }

LONG CSerialListener::Open(const char* portName, DWORD inQueueSize, DWORD outQueueSize) {
    if (LONG rc = CSerialPort::Open(portName, inQueueSize, outQueueSize)) return rc;

    LONG error = 0;
    UniqueFd stop = CreateSignal(error);
    UniqueFd listenerIo;
    if (stop.valid()) listenerIo = CreateSignal(error);
    if (!stop.valid() || !listenerIo.valid()) {
        // Whatever was made is released by its owner; the port is closed again.
        CSerialPort::Close();
        return Record(error);
    }
    m_hStopEvent = stop.release();
    m_hListenerIoEvent = listenerIo.release();
    return Record(ERROR_SUCCESS);
}

LONG CSerialListener::Close() {
    ++m_closeCount;
    StopListening(INFINITE);
    JoinStrayListeners();
    CloseFd(m_hStopEvent);
    CloseFd(m_hListenerIoEvent);
    return CSerialPort::Close();
}

void CSerialListener::JoinStrayListeners() {
    // A listener that stops itself (Close from OnPortEvent) cannot wait for itself; it stays
    // held until a later Close or the destructor on another thread.
    std::vector<std::unique_ptr<ListenerRun>> self;
    for (auto& run : m_strayListeners) {
        if (run->thread.get_id() == std::this_thread::get_id()) {
            self.push_back(std::move(run));
        } else if (run->thread.joinable()) {
            run->thread.join();
        }
    }
    m_strayListeners = std::move(self);
}

LONG CSerialListener::StartListening() {
    SetLastErrorCode(0);
    if (!IsOpen() || m_hStopEvent < 0 || m_hListenerIoEvent < 0) return Record(ERROR_INVALID_HANDLE);
    if (m_hListenerThread) return Record(ERROR_SUCCESS);

    // A listener let go by a timed-out stop has been told to stop; it must be gone before the
    // stop signal is cleared, or it would listen on beside the new one. Clearing the signal
    // makes a restart within one open period listen instead of ending at once.
    JoinStrayListeners();
    ResetSignal(m_hStopEvent);

    auto run = std::make_unique<ListenerRun>();
    ListenerRun* r = run.get();
    try {
        run->thread = std::thread([this, r] {
            SetListenerThread(std::this_thread::get_id());
            m_listenerExitCode = ListenerThreadProc(this);
            r->Finish();
        });
    } catch (const std::system_error& e) {
        return Record(e.code().value() ? e.code().value() : EAGAIN);
    }
    m_hListenerThread = std::move(run);
    return Record(ERROR_SUCCESS);
}

LONG CSerialListener::StopListening(DWORD timeoutMs) {
    SetLastErrorCode(0);
    if (!m_hListenerThread) return Record(ERROR_SUCCESS);
    RaiseSignal(m_hStopEvent);
    if (m_hListenerThread->thread.get_id() == std::this_thread::get_id()) {
        m_strayListeners.push_back(std::move(m_hListenerThread));   // ends once OnPortEvent returns
    } else if (m_hListenerThread->WaitEnded(timeoutMs)) {
        m_hListenerThread->thread.join();
    } else {
        m_strayListeners.push_back(std::move(m_hListenerThread));
    }
    m_hListenerThread.reset();
    return Record(ERROR_SUCCESS);
}

bool CSerialListener::IsListenerRunning() const {
    return m_hListenerThread && !m_hListenerThread->IsDone();
}

DWORD CSerialListener::ListenerThreadProc(CSerialListener* self) { return self->ListenLoop(); }

DWORD CSerialListener::ListenLoop() {
    OVERLAPPED overlapped{};
    overlapped.hEvent = m_hListenerIoEvent;
    const int waitSignals[2] = {m_hStopEvent, m_hListenerIoEvent};
    const unsigned closeCount = m_closeCount;

    if (LONG rc = WaitForEvent(&overlapped, INFINITE)) {
        OnListenerEnded(static_cast<DWORD>(rc));
        return static_cast<DWORD>(rc);
    }
    for (;;) {
        // Stop wins over a completed wait: it is first in the list.
        DWORD w = WaitForSignals(waitSignals, 2, INFINITE);
        if (w != WAIT_OBJECT_0 + 1) {
            // Re-applying the mask ends the pending event wait.
            SetEventMask(GetEventMask());
            return 0;
        }
        DWORD events = TakeEvents();
        DWORD errors = 0;
        if (LONG rc = ClearCommError(errors)) {
            SetLastErrorCode(rc);
            errors = 0;
        }
        if (events) OnPortEvent(events, errors);
        // The handler may have closed the object (and another thread reopened it): this
        // listener's signals are gone, so it ends.
        if (m_closeCount != closeCount) return 0;
        // A wait that cannot start (the line was hung up) ends the thread with its code.
        if (LONG rc = WaitForEvent(&overlapped, INFINITE)) {
            OnListenerEnded(static_cast<DWORD>(rc));
            return static_cast<DWORD>(rc);
        }
    }
}
