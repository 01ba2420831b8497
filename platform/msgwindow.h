// Window handles, posted and sent messages, window timers and the beep, on QtCore.
//
// A CMsgWindow is any object that wants messages: it gets a handle when it is constructed and
// loses it when it is destroyed. Messages addressed to a handle that is null or no longer
// registered are dropped, so a thread may post to a window that the GUI thread has just destroyed.
#pragma once

#include "wintypes.h"

#include <functional>

class QObject;
class QThread;

namespace platform_detail {
class MsgReceiver;
}

class CMsgWindow {
public:
    CMsgWindow();
    virtual ~CMsgWindow();

    CMsgWindow(const CMsgWindow&) = delete;
    CMsgWindow& operator=(const CMsgWindow&) = delete;

    // Null once the handle was destroyed.
    HWND GetSafeHwnd() const { return m_hWnd; }

protected:
    // Called on the thread that constructed the window, for posted and sent messages and for
    // WM_TIMER (wParam = timer id).
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) = 0;

    // Ends the registration early. A derived class whose destructor may still run an event loop
    // calls this first, so that no message reaches an object that is half destroyed.
    void DestroyWindowHandle();

private:
    friend class platform_detail::MsgReceiver;
    HWND m_hWnd = nullptr;
    platform_detail::MsgReceiver* m_receiver = nullptr;
};

// The handle of a window object, null for a null object.
inline HWND GetSafeHwnd(const CMsgWindow* window) { return window ? window->GetSafeHwnd() : nullptr; }

// True while the handle names a live window.
BOOL IsWindow(HWND hWnd);

// The same number for the same name for the whole process; taken from Qt's registered event
// types, so it cannot collide with the application's own message numbers. 0 for a null name.
UINT RegisterWindowMessage(const char* name);

// Asynchronous, from any thread; delivered on the window's thread in the order of posting.
// FALSE (and nothing happens) when the handle is null or no longer registered.
BOOL PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// Synchronous: the handler has run when it returns, and its result is returned. From another
// thread than the window's it blocks until the window's thread has run it. 0 for a dead handle.
LRESULT SendMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// Window timers, on the window's thread. Arming an armed timer restarts it; each expiry
// delivers WM_TIMER with the id until KillTimer. Return the id, or 0 for a dead handle.
UINT SetTimer(HWND hWnd, UINT id, UINT elapseMs);
BOOL KillTimer(HWND hWnd, UINT id);   // FALSE when it was not armed

// The warning sound. A GUI installs the toolkit's beep; the default rings the terminal bell
// when stderr is a terminal.
BOOL MessageBeep(UINT type);
void SetMessageBeepHandler(std::function<void(UINT)> handler);
