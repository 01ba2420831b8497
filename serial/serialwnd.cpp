#include "serialwnd.h"

const UINT CSerialWnd::m_nDefaultComMsg = RegisterWindowMessage("CSerialWnd_DefaultComMsg");
const UINT CSerialWnd::m_nLinkLostMsg = RegisterWindowMessage("CSerialWnd_LinkLostMsg");

CSerialWnd::CSerialWnd() = default;

CSerialWnd::~CSerialWnd() { CSerialWnd::Close(); }

LONG CSerialWnd::Open(const char* portName, HWND hWnd, UINT message, LPARAM lParam, DWORD inQueueSize,
                      DWORD outQueueSize) {
    if (LONG rc = CSerialListener::Open(portName, inQueueSize, outQueueSize)) return rc;
    m_hNotifyWnd = hWnd;
    m_nNotifyMsg = message ? message : m_nDefaultComMsg;
    m_lNotifyParam = lParam;
    if (LONG rc = StartListening()) {
        Close();
        return Record(rc);
    }
    return Record(ERROR_SUCCESS);
}

LONG CSerialWnd::Close() {
    m_hNotifyWnd = nullptr;
    m_nNotifyMsg = 0;
    return CSerialListener::Close();
}

void CSerialWnd::OnPortEvent(DWORD events, DWORD errors) {
    // The message number first: Close clears the window before the number, so a number still
    // set never goes out as message 0 to a window that is being forgotten.
    const UINT message = m_nNotifyMsg.load();
    const HWND target = m_hNotifyWnd.load();
    if (!message || !target) return;
    const WPARAM wParam = (static_cast<WPARAM>(errors & 0xFFFF) << 16) | (events & 0xFFFF);
    PostMessage(target, message, wParam, m_lNotifyParam);
}

void CSerialWnd::OnListenerEnded(DWORD code) {
    // Posted like the events, so it arrives after the last batch that the line delivered.
    const HWND target = m_hNotifyWnd.load();
    if (!target || !m_nNotifyMsg.load()) return;
    PostMessage(target, m_nLinkLostMsg, static_cast<WPARAM>(code), m_lNotifyParam);
}

CSerialWndEx::~CSerialWndEx() { CSerialWnd::Close(); }

LONG CSerialWndEx::Open(const char* portName, CMsgWindow* window, UINT message, LPARAM lParam, DWORD inQueueSize,
                        DWORD outQueueSize) {
    return CSerialWnd::Open(portName, GetSafeHwnd(window), message, lParam, inQueueSize, outQueueSize);
}
