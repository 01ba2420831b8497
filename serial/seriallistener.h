// CSerialListener: a thread that waits for line events on the open port and hands each batch,
// with the line errors found with it, to OnPortEvent.
#pragma once

#include "serialport.h"

#include <thread>

class CSerialListener : public CSerialPort {
public:
    CSerialListener();
    ~CSerialListener() override;

    LONG Open(const char* portName, DWORD inQueueSize = 0, DWORD outQueueSize = 0) override;
    LONG Close() override;

    virtual LONG StartListening();
    virtual LONG StopListening(DWORD timeoutMs = INFINITE);

protected:
    // Called on the listener thread for every non-empty batch of events.
    virtual void OnPortEvent(DWORD events, DWORD errors) = 0;

    static DWORD ListenerThreadProc(CSerialListener* self);
    DWORD ListenLoop();

    // Implementation details (thread, stop and completion signals) follow here.
};
