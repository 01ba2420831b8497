// CSerialListener: a thread that waits for line events on the open port and hands each batch,
// with the line errors found with it, to OnPortEvent.
//
// The thread never outlives the object: Close and the destructor return only after it ended.
// A class that overrides OnPortEvent closes in its own destructor, so that the thread never
// calls into a half-destroyed object.
#pragma once

#include "serialport.h"

#include <memory>
#include <thread>
#include <vector>

class CSerialListener : public CSerialPort {
public:
    CSerialListener();
    ~CSerialListener() override;

    LONG Open(const char* portName, DWORD inQueueSize = 0, DWORD outQueueSize = 0) override;
    LONG Close() override;

    // 6 when the port is closed; 0 when a listener runs already.
    virtual LONG StartListening();
    // A listener that does not end within the time-out is no longer held, but it is still
    // waited for by Close; StartListening waits for it before it starts another.
    virtual LONG StopListening(DWORD timeoutMs = INFINITE);

protected:
    // Called on the listener thread for every non-empty batch of events.
    virtual void OnPortEvent(DWORD events, DWORD errors) = 0;
    // Called on the listener thread when it ends by itself, not stopped: the line was hung up
    // or a wait failed (code: the errno, EIO for a hang-up). Nothing will be heard after it.
    virtual void OnListenerEnded(DWORD code) { (void)code; }

    static DWORD ListenerThreadProc(CSerialListener* self);
    DWORD ListenLoop();

    // True while a held listener thread has not ended.
    bool IsListenerRunning() const;
    // Exit code of the last listener thread that ended by itself or was stopped.
    DWORD ListenerExitCode() const { return m_listenerExitCode.load(); }

private:
    struct ListenerRun;   // one thread, with its end signal

    void JoinStrayListeners();

    std::unique_ptr<ListenerRun> m_hListenerThread;
    // Listeners that StopListening let go after its time-out ran out.
    std::vector<std::unique_ptr<ListenerRun>> m_strayListeners;
    int m_hStopEvent = -1;          // manual-reset stop signal (eventfd)
    int m_hListenerIoEvent = -1;    // the listener's own completion signal (eventfd)
    std::atomic<DWORD> m_listenerExitCode{0};
    std::atomic<unsigned> m_closeCount{0};   // a listener ends once its object was closed
};
