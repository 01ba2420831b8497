// CSerialPort: one serial port on termios, with the result codes and time-outs of the Win32
// communications API that the rest of the program was written against.
#pragma once

#include "wintypes.h"

#include <atomic>
#include <string>

// Result codes. Any other failure returns the errno of the failing call.
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_ALREADY_INITIALIZED = 1247;
constexpr LONG ERROR_TIMEOUT = 1460;
constexpr LONG E_INVALIDARG = static_cast<LONG>(0x80070057u);

// Event bits.
constexpr DWORD EV_RXCHAR = 0x0001;
constexpr DWORD EV_RXFLAG = 0x0002;
constexpr DWORD EV_BREAK = 0x0040;
constexpr DWORD EV_ERR = 0x0080;

// Line error flags.
constexpr DWORD CE_RXOVER = 0x0001;
constexpr DWORD CE_OVERRUN = 0x0002;
constexpr DWORD CE_RXPARITY = 0x0004;
constexpr DWORD CE_FRAME = 0x0008;
constexpr DWORD CE_BREAK = 0x0010;

constexpr BYTE NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2;

constexpr DWORD DTR_CONTROL_DISABLE = 0, DTR_CONTROL_ENABLE = 1, DTR_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_DISABLE = 0, RTS_CONTROL_ENABLE = 1, RTS_CONTROL_HANDSHAKE = 2,
                RTS_CONTROL_TOGGLE = 3;

// The device control block: what termios and the modem lines hold, plus the fields termios
// cannot (the event character and the DTR/RTS control modes), which the port object keeps.
struct DCB {
    DWORD BaudRate = 0;
    BYTE ByteSize = 8;
    BYTE Parity = NOPARITY;
    BYTE StopBits = ONESTOPBIT;
    bool fParity = false;
    bool fOutxCtsFlow = false;
    bool fOutxDsrFlow = false;
    DWORD fDtrControl = DTR_CONTROL_DISABLE;
    DWORD fRtsControl = RTS_CONTROL_DISABLE;
    bool fOutX = false;
    bool fInX = false;
    char EvtChar = 0;
};

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout = 0;
    DWORD ReadTotalTimeoutMultiplier = 0;
    DWORD ReadTotalTimeoutConstant = 0;
    DWORD WriteTotalTimeoutMultiplier = 0;
    DWORD WriteTotalTimeoutConstant = 0;
};

// A completion record: a manual-reset signal and the outcome of one asynchronous operation.
// The signal is an eventfd that reads as readable while raised.
struct OVERLAPPED {
    int hEvent = -1;
    DWORD Internal = 0;       // outcome code
    DWORD InternalHigh = 0;   // byte count
};

class CSerialPort {
public:
    enum EFlowControl { FlowNone = 0, FlowHardware = 1, FlowSoftware = 2 };
    enum EReadMode { ReadNonBlocking = 0, ReadBlocking = 1 };

    CSerialPort();
    virtual ~CSerialPort();

    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // "COMn" (any case, n >= 1) is /dev/ttyS{n-1}; a name starting with '/' is a device path;
    // any other name is taken under /dev/.
    virtual LONG Open(const char* portName, DWORD inQueueSize = 0, DWORD outQueueSize = 0);
    virtual LONG Close();
    virtual LONG SetLineFormat(DWORD baudRate, BYTE dataBits, BYTE parity, BYTE stopBits);
    virtual LONG SetEventCharacter(BYTE character, bool addToMask = true);
    virtual LONG SetEventMask(DWORD eventMask);
    virtual LONG WaitForEvent(OVERLAPPED* overlapped = nullptr, DWORD timeoutMs = INFINITE);
    virtual LONG SetFlowControl(int flowControl);
    virtual LONG SetReadMode(int readMode);
    virtual DWORD GetBaudRate();
    virtual int GetDataBits();
    virtual int GetParity();
    virtual int GetStopBits();
    virtual int GetFlowControl();
    virtual DWORD GetEventMask();
    virtual BYTE GetEventCharacter();
    virtual LONG Write(const char* text, DWORD* written = nullptr, OVERLAPPED* overlapped = nullptr,
                       DWORD timeoutMs = INFINITE);
    virtual LONG Write(const void* data, DWORD length, DWORD* written = nullptr,
                       OVERLAPPED* overlapped = nullptr, DWORD timeoutMs = INFINITE);
    virtual LONG Read(void* buffer, DWORD length, DWORD* read = nullptr, OVERLAPPED* overlapped = nullptr,
                      DWORD timeoutMs = INFINITE);

    bool IsOpen() const;
    BOOL SetWriteTimeouts(DWORD perByteMs, DWORD constantMs);
    LONG Purge();
    DWORD TakeEvents();

    // Device path that a port name opens.
    static std::string DeviceForName(const char* portName);

    LONG GetLastError() const { return m_nLastError.load(); }

protected:
    std::atomic<LONG> m_nLastError{0};
    int m_hPort = -1;                      // the open device; -1 when closed
    std::atomic<DWORD> m_dwRaisedEvents{0};
    std::atomic<DWORD> m_dwEventMask{0};
    int m_hIoEvent = -1;                   // internal completion signal (eventfd)
    // Implementation details (receive buffer, kept DCB fields, time-outs, ...) follow here.
};
