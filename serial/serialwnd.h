// CSerialWnd posts each batch of line events to a window; CSerialWndEx takes the window object.
#pragma once

#include "msgwindow.h"
#include "seriallistener.h"

class CSerialWnd : public CSerialListener {
public:
    CSerialWnd();
    ~CSerialWnd() override;

    using CSerialListener::Open;
    // Message 0 means m_nDefaultComMsg. The listener is started; on failure the port is closed.
    virtual LONG Open(const char* portName, HWND hWnd, UINT message = 0, LPARAM lParam = 0,
                      DWORD inQueueSize = 0, DWORD outQueueSize = 0);
    LONG Close() override;

    // The registered message "CSerialWnd_DefaultComMsg".
    static const UINT m_nDefaultComMsg;
    // The registered message "CSerialWnd_LinkLostMsg", posted to the same window after the last
    // batch of events when the listener ends by itself: wParam is the code (EIO for a hang-up).
    static const UINT m_nLinkLostMsg;

protected:
    void OnPortEvent(DWORD events, DWORD errors) override;
    void OnListenerEnded(DWORD code) override;

    // Written before the listener starts and cleared before it is stopped.
    std::atomic<HWND> m_hNotifyWnd{nullptr};
    std::atomic<UINT> m_nNotifyMsg{0};
    LPARAM m_lNotifyParam = 0;
};

class CSerialWndEx : public CSerialWnd {
public:
    // Closes before the base destructors run, so the listener never sees the object change type.
    ~CSerialWndEx() override;

    using CSerialWnd::Open;
    // The window object's handle is used; a null object gives a null handle.
    virtual LONG Open(const char* portName, CMsgWindow* window, UINT message = 0, LPARAM lParam = 0,
                      DWORD inQueueSize = 0, DWORD outQueueSize = 0);
};
