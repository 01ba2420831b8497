// CSerialPort: one serial port on termios, with the result codes and time-outs of the Win32
// communications API that the rest of the program was written against.
//
// Linux has no driver-side event character, event mask or overlapped event wait, so the object
// carries that part of the driver itself: a receive buffer (the input queue) into which received
// bytes are moved, the event mask, the events raised since the last wait, and at most one pending
// event wait. Bytes are moved while a thread waits through WaitForSignals (the listener) and by
// Read; either one completes a pending event wait whose events have occurred.
#pragma once

#include "wintypes.h"

#include "lockfile.h"

#include <atomic>
#include <thread>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

// The device control block: what termios holds, plus the fields it cannot hold (the event
// character, the DTR and RTS control modes and DSR output flow), which the port object keeps.
// A pseudo-terminal has no line: its driver forces 8 bits without parity, so there the object
// keeps the character size and parity it applied as well.
struct DCB {
    DWORD BaudRate = 0;
    BYTE ByteSize = 8;
    BYTE Parity = NOPARITY;
    BYTE StopBits = ONESTOPBIT;
    bool fParity = false;        // parity checking (INPCK)
    bool fOutxCtsFlow = false;   // output waits for CTS (CRTSCTS)
    bool fOutxDsrFlow = false;   // kept only: Linux has no DSR output flow control
    DWORD fDtrControl = DTR_CONTROL_DISABLE;
    DWORD fRtsControl = RTS_CONTROL_DISABLE;
    bool fOutX = false;          // IXON
    bool fInX = false;           // IXOFF
    char XonChar = 0x11;         // VSTART
    char XoffChar = 0x13;        // VSTOP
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
    // any other name is taken under /dev/. Only an existing terminal device is opened, and only
    // when no other program holds it (EBUSY).
    virtual LONG Open(const char* portName, DWORD inQueueSize = 0, DWORD outQueueSize = 0);
    virtual LONG Close();
    virtual LONG SetLineFormat(DWORD baudRate, BYTE dataBits, BYTE parity, BYTE stopBits);
    virtual LONG SetEventCharacter(BYTE character, bool addToMask = true);
    virtual LONG SetEventMask(DWORD eventMask);
    // With a caller's record the wait stays pending and returns 0 at once; the record's signal
    // is raised when it completes (see WaitForSignals).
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
    // Read and Write complete before they return, within timeoutMs also when a caller's record
    // is given; the record then receives the outcome and its signal is raised.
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

    // The last failure of the calling thread's own calls on this object: the listener thread's
    // calls (its event waits, the mask, the line errors) never change what another thread reads.
    LONG GetLastError() const;
    // What the last failed Open knows beyond its code (e.g. which process holds the port);
    // empty when there is nothing more to say. Cleared by every Open.
    const std::string& LastOpenDetail() const { return m_openDetail; }
    // What the last successful Open has to tell the user although it succeeded (a stale lock
    // file it could not remove); empty when nothing. Cleared by every Open.
    const std::string& LastOpenNote() const { return m_openNote; }

    // Where Open takes the port's UUCP lock file; CUucpLock::DefaultDirectory() unless set
    // (tests give a directory of their own). No lock is taken where the directory is not
    // writable.
    void SetLockDirectory(std::string directory) { m_lockDirectory = std::move(directory); }
    // The lock file held while the port is open; empty when none is held.
    const std::string& LockFilePath() const { return m_lock.Path(); }

protected:
    // The driver's line error counters (TIOCGICOUNT).
    struct LineCounters {
        std::uint32_t frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
    };

    // The device control block: termios and the fields the object keeps. 0 or the errno.
    LONG GetCommState(DCB& dcb);
    // Applies a device control block; a rate, size, parity or stop setting that cannot be met
    // is refused with EINVAL before anything is changed.
    LONG SetCommState(const DCB& dcb);
    // Takes the line error flags (CE_ values) found since the last query. A flag whose event
    // (EV_ERR, EV_BREAK) still waits to complete an event wait stays for that wait's batch, so
    // an event and its flag are reported together. Fails with the hang-up's code once hung up.
    LONG ClearCommError(DWORD& errors);
    // Waits until one of the signals is raised; while an event wait is pending the device is
    // watched meanwhile and received bytes are moved into the input queue, which completes
    // the wait when an event in the mask occurs. The lowest raised index wins.
    // Returns WAIT_OBJECT_0 + index, WAIT_TIMEOUT, or WAIT_FAILED with the errno in error.
    DWORD WaitForSignals(const int* waitSignals, int count, DWORD timeoutMs, LONG* error = nullptr);
    // Reads the driver's counters: 0 or the errno (ENOTTY or EINVAL when the driver has none).
    // Called on the thread that moves received bytes, with the queue's lock held.
    virtual LONG QueryLineCounters(LineCounters& counters);

    LONG Record(LONG code) {
        SetLastErrorCode(code);
        return code;
    }
    // Records a failure and returns the operation's failure value.
    template <typename T>
    T FailWith(LONG code, T failureValue) {
        SetLastErrorCode(code);
        return failureValue;
    }
    // The calling thread's last error.
    void SetLastErrorCode(LONG code);
    // The thread whose calls keep a last error of their own: the listener's, set as it starts.
    void SetListenerThread(std::thread::id id) { m_listenerThread = id; }

    std::atomic<LONG> m_nLastError{0};          // every thread's but the listener's
    std::atomic<LONG> m_nListenerLastError{0};  // the listener thread's
    std::atomic<std::thread::id> m_listenerThread{};
    std::string m_openDetail;              // GUI thread only: Open and its callers
    std::string m_openNote;                // likewise
    std::optional<std::string> m_lockDirectory;
    CUucpLock m_lock;                      // held from Open to Close
    // The open device; -1 when closed. Open and Close change it under the driver lock; it is
    // atomic so that IsOpen, which any thread may ask, reads a whole value.
    std::atomic<int> m_hPort{-1};
    std::atomic<DWORD> m_dwRaisedEvents{0};
    std::atomic<DWORD> m_dwEventMask{0};
    int m_hIoEvent = -1;                   // internal completion signal (eventfd)

private:
    // Blocking Read: the caller's buffer, filled by whoever moves received bytes.
    struct PendingRead {
        BYTE* buffer = nullptr;
        DWORD length = 0;
        DWORD got = 0;
    };

    void ResetDriverLocked();
    void PumpLocked();
    void StoreReceivedLocked(const BYTE* bytes, size_t count);
    void RecordReceivedEventsLocked(const BYTE* bytes, size_t count);
    void RefreshLineErrorsLocked();
    void HangUpLocked(LONG code);
    void CompletePendingWaitLocked(bool force);
    size_t TakeQueuedLocked(BYTE* out, size_t max);
    void ReturnToQueueLocked(const BYTE* bytes, size_t count);
    LONG ReadTransfer(BYTE* buffer, DWORD length, DWORD& count, DWORD timeoutMs);
    LONG WriteTransfer(const BYTE* data, DWORD length, DWORD& count, DWORD timeoutMs);
    LONG ApplyModemLines(const DCB& dcb);

    // The port's queue and event state, shared by the thread that reads and the listener.
    std::mutex m_driverLock;
    std::vector<BYTE> m_rxQueue;      // ring buffer; its size is the input queue's capacity
    size_t m_rxHead = 0;
    size_t m_rxCount = 0;
    DWORD m_outQueueSize = 0;         // recorded only: Linux has no output queue size
    DWORD m_history = 0;              // events in the mask raised since the last completed wait
    DWORD m_pendingErrors = 0;        // CE_ flags found since the last completed event wait
    DWORD m_batchErrors = 0;          // CE_ flags that came with completed waits, not yet queried
    int m_pendingWaitSignal = -1;     // signal of the pending event wait, -1 when none
    LONG m_hangupError = 0;           // nonzero once the device was hung up
    bool m_haveCounters = false;
    LineCounters m_lastCounters;
    PendingRead* m_pendingRead = nullptr;
    int m_rxArrived = -1;             // raised when a pending Read receives bytes or the line hangs up
    BYTE m_evtChar = 0;
    // Device control block fields that termios cannot hold.
    bool m_pseudoTerminal = false;
    BYTE m_ptyByteSize = 8;
    BYTE m_ptyParity = NOPARITY;
    bool m_outxDsrFlow = false;
    DWORD m_dtrControl = DTR_CONTROL_ENABLE;
    DWORD m_rtsControl = RTS_CONTROL_ENABLE;
    // Only the thread that configures the port (the GUI thread) touches these.
    COMMTIMEOUTS m_timeouts;
};
