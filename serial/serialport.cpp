#include "serialport.h"

#include "iosignal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <new>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace serial_detail;

namespace {

// Input queue when Open is given no size, and the largest one it accepts.
constexpr DWORD kDefaultQueueBytes = 4096;
constexpr DWORD kMaxQueueBytes = 1u << 20;
// Every event bit of the Win32 set (EV_RXCHAR .. EV_EVENT2); a mask with others is refused.
constexpr DWORD kKnownEventBits = 0x1FFF;
constexpr DWORD kDefaultEventMask = EV_RXCHAR | EV_BREAK | EV_ERR;
// Bytes read from the device per call, and the most one pass moves before it lets go of the lock.
constexpr size_t kReadChunkBytes = 512;
constexpr size_t kMaxPumpBytes = 64 * 1024;
// How often a write with a time-out looks whether the driver has sent its bytes.
constexpr auto kDrainPollInterval = std::chrono::milliseconds(1);
// The most signals WaitForSignals takes.
constexpr int kMaxWaitSignals = 4;

struct BaudEntry {
    DWORD rate;
    speed_t code;
};

constexpr BaudEntry kBaudRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool SpeedForRate(DWORD rate, speed_t& code) {
    for (const auto& e : kBaudRates) {
        if (e.rate == rate) {
            code = e.code;
            return true;
        }
    }
    return false;
}

DWORD RateForSpeed(speed_t code) {
    for (const auto& e : kBaudRates) {
        if (e.code == code) return e.rate;
    }
    return 0;
}

// A device that has no modem lines (a pseudo-terminal) answers these.
bool NoSuchControl(int error) { return error == ENOTTY || error == EINVAL; }

// The slave side of a pseudo-terminal: the Unix98 majors 136 to 143, or the legacy major 3.
bool IsPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned int m = major(st.st_rdev);
    return (m >= 136 && m <= 143) || m == 3;
}

constexpr tcflag_t kFormatFlags = CSIZE | PARENB | PARODD | CMSPAR;

// Drops the exclusive mode again unless the open succeeds.
class ExclusiveGuard {
public:
    explicit ExclusiveGuard(int fd) : m_fd(fd) {}
    ~ExclusiveGuard() {
        if (m_fd >= 0) ::ioctl(m_fd, TIOCNXCL);
    }
    void Keep() { m_fd = -1; }

private:
    int m_fd;
};

}  // namespace

CSerialPort::CSerialPort() = default;

CSerialPort::~CSerialPort() { CSerialPort::Close(); }

std::string CSerialPort::DeviceForName(const char* portName) {
    if (!portName || !*portName) return std::string();
    std::string name(portName);
    if (name.size() > 3 && strncasecmp(name.c_str(), "COM", 3) == 0) {
        const std::string digits = name.substr(3);
        // Up to nine digits: no overflow, and no real port has a larger number.
        if (digits.size() <= 9 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            unsigned long n = std::stoul(digits);
            if (n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
        }
    }
    if (name[0] == '/') return name;
    return "/dev/" + name;
}

bool CSerialPort::IsOpen() const { return m_hPort >= 0; }

LONG CSerialPort::GetLastError() const {
    return std::this_thread::get_id() == m_listenerThread.load() ? m_nListenerLastError.load() : m_nLastError.load();
}

void CSerialPort::SetLastErrorCode(LONG code) {
    (std::this_thread::get_id() == m_listenerThread.load() ? m_nListenerLastError : m_nLastError) = code;
}

LONG CSerialPort::Open(const char* portName, DWORD inQueueSize, DWORD outQueueSize) {
    SetLastErrorCode(0);
    m_openDetail.clear();
    m_openNote.clear();
    if (IsOpen()) return Record(ERROR_ALREADY_INITIALIZED);
    if (!portName) return Record(EINVAL);

    const std::string path = DeviceForName(portName);
    const std::string lockDirectory = m_lockDirectory ? *m_lockDirectory : CUucpLock::DefaultDirectory();
    UniqueFd device(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!device.valid()) {
        const int error = errno;
        // Held with TIOCEXCL by another user's program (root's, say): its lock file still names it.
        if (error == EBUSY && !lockDirectory.empty()) {
            const std::string lockPath = lockDirectory + "/" + CUucpLock::LockName(path);
            if (const std::string holder = CUucpLock::LiveHolder(lockPath); !holder.empty())
                m_openDetail = "in use by " + holder + ", lock file " + lockPath;
        }
        return Record(error);
    }

    termios tio{};
    if (::tcgetattr(device.get(), &tio) != 0) return Record(errno);   // not a terminal

    // Terminal programs announce a port they use with a UUCP lock file; a stale one is taken
    // over. Released by Close, and by every failed step below (it goes out of scope with them).
    CUucpLock lock;
    switch (lock.Acquire(path, lockDirectory, m_openDetail)) {
    case CUucpLock::Result::Busy: return Record(EBUSY);
    case CUucpLock::Result::Failed: return Record(lock.LastError());
    case CUucpLock::Result::Locked:
    case CUucpLock::Result::NotLocked: break;
    }
    // Exclusive: the lock keeps out other programs that lock (and us, even as root, who
    // TIOCEXCL does not stop); TIOCEXCL keeps out those that do not.
    if (::flock(device.get(), LOCK_EX | LOCK_NB) != 0) return Record(errno == EWOULDBLOCK ? EBUSY : errno);
    int heldExclusively = 0;
    if (::ioctl(device.get(), TIOCGEXCL, &heldExclusively) == 0 && heldExclusively) return Record(EBUSY);
    if (::ioctl(device.get(), TIOCEXCL) != 0) return Record(errno);
    ExclusiveGuard exclusive(device.get());

    // Raw bytes both ways: no echo, no line editing, no CR/NL translation, and the receiver on
    // whatever the carrier line says. VMIN 1 makes a read of 0 bytes mean a hang-up.
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~CRTSCTS;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(device.get(), TCSANOW, &tio) != 0) return Record(errno);

    // USB adapters hold received bytes for up to 16 ms unless told otherwise; each frame here
    // waits for a reply. Drivers without the setting are left as they are.
    serial_struct ss{};
    if (::ioctl(device.get(), TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
        ss.flags |= ASYNC_LOW_LATENCY;
        ::ioctl(device.get(), TIOCSSERIAL, &ss);
    }

    LONG error = 0;
    UniqueFd ioEvent = CreateSignal(error);
    if (!ioEvent.valid()) return Record(error);
    UniqueFd rxArrived = CreateSignal(error);
    if (!rxArrived.valid()) return Record(error);

    // The input queue size is the receive buffer's capacity (the default one when it is 0); the
    // output size is only recorded.
    const DWORD capacity = inQueueSize != 0 ? std::min(inQueueSize, kMaxQueueBytes) : kDefaultQueueBytes;
    std::vector<BYTE> queue;
    try {
        queue.resize(capacity);
    } catch (const std::bad_alloc&) {
        return Record(ENOMEM);
    }

    {
        std::lock_guard lock(m_driverLock);
        m_rxQueue.swap(queue);
        m_outQueueSize = outQueueSize;
        ResetDriverLocked();
        m_pseudoTerminal = IsPseudoTerminal(device.get());
        m_hPort = device.release();
        m_rxArrived = rxArrived.release();
        m_haveCounters = QueryLineCounters(m_lastCounters) == 0;
    }
    m_hIoEvent = ioEvent.release();
    exclusive.Keep();
    m_lock.Adopt(lock);
    m_openNote = lock.Note();
    m_timeouts = COMMTIMEOUTS{};

    // The defaults. Either failing leaves the object closed, so an Open that reports a failure
    // never leaves a port behind.
    LONG rc = SetEventMask(kDefaultEventMask);
    LONG modeRc = SetReadMode(ReadNonBlocking);
    if (rc == 0) rc = modeRc;
    if (rc != 0) {
        Close();
        return Record(rc);
    }
    return Record(ERROR_SUCCESS);
}

void CSerialPort::ResetDriverLocked() {
    m_rxHead = 0;
    m_rxCount = 0;
    m_history = 0;
    m_pendingErrors = 0;
    m_batchErrors = 0;
    m_pendingWaitSignal = -1;
    m_hangupError = 0;
    m_haveCounters = false;
    m_lastCounters = LineCounters{};
    m_pendingRead = nullptr;
    m_evtChar = 0;
    m_pseudoTerminal = false;
    m_ptyByteSize = 8;
    m_ptyParity = NOPARITY;
    m_outxDsrFlow = false;
    // Linux raises DTR and RTS when the port opens.
    m_dtrControl = DTR_CONTROL_ENABLE;
    m_rtsControl = RTS_CONTROL_ENABLE;
}

LONG CSerialPort::Close() {
    SetLastErrorCode(0);
    if (!IsOpen()) return ERROR_SUCCESS;
    CloseFd(m_hIoEvent);
    {
        std::lock_guard lock(m_driverLock);
        m_pendingWaitSignal = -1;
        m_pendingRead = nullptr;
        std::vector<BYTE>().swap(m_rxQueue);
        m_rxHead = m_rxCount = 0;
        CloseFd(m_rxArrived);
        // Release the exclusive mode: it belongs to the terminal and would outlive this descriptor
        // while anybody else holds the device open.
        int device = m_hPort.exchange(-1);
        ::ioctl(device, TIOCNXCL);
        CloseFd(device);
    }
    m_lock.Release();
    return ERROR_SUCCESS;
}

// ---- Device control block ----

LONG CSerialPort::GetCommState(DCB& dcb) {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    termios tio{};
    if (::tcgetattr(m_hPort, &tio) != 0) return errno;

    dcb = DCB{};
    dcb.BaudRate = RateForSpeed(::cfgetospeed(&tio));
    switch (tio.c_cflag & CSIZE) {
    case CS5: dcb.ByteSize = 5; break;
    case CS6: dcb.ByteSize = 6; break;
    case CS7: dcb.ByteSize = 7; break;
    default: dcb.ByteSize = 8; break;
    }
    if (!(tio.c_cflag & PARENB)) {
        dcb.Parity = NOPARITY;
    } else if (tio.c_cflag & CMSPAR) {
        dcb.Parity = (tio.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    } else {
        dcb.Parity = (tio.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    dcb.fParity = (tio.c_iflag & INPCK) != 0;
    dcb.StopBits = (tio.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fOutxCtsFlow = (tio.c_cflag & CRTSCTS) != 0;
    dcb.fOutX = (tio.c_iflag & IXON) != 0;
    dcb.fInX = (tio.c_iflag & IXOFF) != 0;
    dcb.XonChar = static_cast<char>(tio.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(tio.c_cc[VSTOP]);

    std::lock_guard lock(m_driverLock);
    if (m_pseudoTerminal) {
        dcb.ByteSize = m_ptyByteSize;
        dcb.Parity = m_ptyParity;
    }
    dcb.fOutxDsrFlow = m_outxDsrFlow;
    dcb.fDtrControl = m_dtrControl;
    dcb.fRtsControl = m_rtsControl;
    dcb.EvtChar = static_cast<char>(m_evtChar);
    return ERROR_SUCCESS;
}

LONG CSerialPort::SetCommState(const DCB& dcb) {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;

    // Everything is checked before anything changes.
    speed_t speed;
    if (!SpeedForRate(dcb.BaudRate, speed)) return EINVAL;
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8) return EINVAL;
    if (dcb.Parity > SPACEPARITY) return EINVAL;
    if (dcb.StopBits != ONESTOPBIT && dcb.StopBits != TWOSTOPBITS) return EINVAL;   // no 1.5 on Linux
    if (dcb.fDtrControl > DTR_CONTROL_HANDSHAKE || dcb.fRtsControl > RTS_CONTROL_TOGGLE) return EINVAL;

    termios old{};
    if (::tcgetattr(m_hPort, &old) != 0) return errno;
    termios tio = old;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag = (tio.c_cflag & ~CSIZE) | kSizes[dcb.ByteSize - 5];
    tio.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (dcb.Parity) {
    case ODDPARITY: tio.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: tio.c_cflag |= PARENB; break;
    case MARKPARITY: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: tio.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    tio.c_iflag = dcb.fParity ? (tio.c_iflag | INPCK) : (tio.c_iflag & ~INPCK);
    tio.c_cflag = dcb.StopBits == TWOSTOPBITS ? (tio.c_cflag | CSTOPB) : (tio.c_cflag & ~CSTOPB);
    // Linux ties RTS input flow to CTS output flow; CTS output flow is what decides it, so an
    // output is never held for a line that was not asked to hold it.
    tio.c_cflag = dcb.fOutxCtsFlow ? (tio.c_cflag | CRTSCTS) : (tio.c_cflag & ~CRTSCTS);
    tio.c_iflag = dcb.fOutX ? (tio.c_iflag | IXON) : (tio.c_iflag & ~IXON);
    tio.c_iflag = dcb.fInX ? (tio.c_iflag | IXOFF) : (tio.c_iflag & ~IXOFF);
    tio.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    tio.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
    // A pseudo-terminal has no line to frame characters on; it is left at what it holds.
    if (m_pseudoTerminal) tio.c_cflag = (tio.c_cflag & ~kFormatFlags) | (old.c_cflag & kFormatFlags);
    if (::tcsetattr(m_hPort, TCSANOW, &tio) != 0) {
        const int error = errno;
        ::tcsetattr(m_hPort, TCSANOW, &old);
        return error;
    }

    // tcsetattr succeeds when any part was taken; a driver that cannot do the rate, the size or
    // the parity must not leave the port half changed, nor report a format it does not send.
    termios now{};
    if (::tcgetattr(m_hPort, &now) != 0) return errno;
    if (::cfgetospeed(&now) != speed || (now.c_cflag & kFormatFlags) != (tio.c_cflag & kFormatFlags)) {
        ::tcsetattr(m_hPort, TCSANOW, &old);
        return EINVAL;
    }

    {
        std::lock_guard lock(m_driverLock);
        m_ptyByteSize = dcb.ByteSize;
        m_ptyParity = dcb.Parity;
        m_evtChar = static_cast<BYTE>(dcb.EvtChar);
        m_outxDsrFlow = dcb.fOutxDsrFlow;
        m_dtrControl = dcb.fDtrControl;
        m_rtsControl = dcb.fRtsControl;
    }
    return ApplyModemLines(dcb);
}

LONG CSerialPort::ApplyModemLines(const DCB& dcb) {
    // With CRTSCTS the driver moves RTS itself; otherwise the control modes hold the lines.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    if (::ioctl(m_hPort, dcb.fDtrControl == DTR_CONTROL_DISABLE ? TIOCMBIC : TIOCMBIS, &dtr) != 0 &&
        !NoSuchControl(errno)) {
        return errno;
    }
    if (::ioctl(m_hPort, dcb.fRtsControl == RTS_CONTROL_DISABLE ? TIOCMBIC : TIOCMBIS, &rts) != 0 &&
        !NoSuchControl(errno)) {
        return errno;
    }
    return ERROR_SUCCESS;
}

// ---- Settings ----

LONG CSerialPort::SetLineFormat(DWORD baudRate, BYTE dataBits, BYTE parity, BYTE stopBits) {
    SetLastErrorCode(0);
    if (!IsOpen()) return Record(ERROR_INVALID_HANDLE);
    DCB dcb;
    if (LONG rc = GetCommState(dcb)) return Record(rc);
    dcb.BaudRate = baudRate;
    dcb.ByteSize = dataBits;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    dcb.fParity = parity != NOPARITY;
    return Record(SetCommState(dcb));
}

LONG CSerialPort::SetEventCharacter(BYTE character, bool addToMask) {
    SetLastErrorCode(0);
    if (!IsOpen()) return Record(ERROR_INVALID_HANDLE);
    DCB dcb;
    if (LONG rc = GetCommState(dcb)) return Record(rc);
    dcb.EvtChar = static_cast<char>(character);
    LONG maskRc = 0;
    if (addToMask) maskRc = SetEventMask(GetEventMask() | EV_RXFLAG);
    if (LONG rc = SetCommState(dcb)) return Record(rc);
    return Record(maskRc);
}

LONG CSerialPort::SetEventMask(DWORD eventMask) {
    SetLastErrorCode(0);
    if (!IsOpen()) return Record(ERROR_INVALID_HANDLE);
    if (eventMask & ~kKnownEventBits) return Record(EINVAL);
    std::lock_guard lock(m_driverLock);
    m_dwEventMask = eventMask;
    // Events still of interest stay for the next wait; a pending wait ends with an empty word.
    m_history &= eventMask;
    CompletePendingWaitLocked(true);
    return Record(ERROR_SUCCESS);
}

LONG CSerialPort::SetFlowControl(int flowControl) {
    SetLastErrorCode(0);
    if (!IsOpen()) return Record(ERROR_INVALID_HANDLE);
    DCB dcb;
    if (LONG rc = GetCommState(dcb)) return Record(rc);
    switch (flowControl) {
    case FlowNone:
        dcb.fOutxCtsFlow = false;
        dcb.fOutxDsrFlow = false;
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        dcb.fOutX = false;
        dcb.fInX = false;
        break;
    case FlowHardware:
        dcb.fOutxCtsFlow = true;
        dcb.fOutxDsrFlow = false;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        dcb.fOutX = false;
        dcb.fInX = false;
        break;
    case FlowSoftware:
        dcb.fOutxCtsFlow = false;
        dcb.fOutxDsrFlow = false;
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        dcb.fOutX = true;
        dcb.fInX = true;
        break;
    default:
        return Record(E_INVALIDARG);
    }
    return Record(SetCommState(dcb));
}

LONG CSerialPort::SetReadMode(int readMode) {
    SetLastErrorCode(0);
    if (!IsOpen()) return Record(ERROR_INVALID_HANDLE);
    COMMTIMEOUTS timeouts = m_timeouts;
    switch (readMode) {
    case ReadNonBlocking: timeouts.ReadIntervalTimeout = MAXDWORD; break;
    case ReadBlocking: timeouts.ReadIntervalTimeout = 0; break;
    default: return Record(E_INVALIDARG);
    }
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    m_timeouts = timeouts;
    return Record(ERROR_SUCCESS);
}

BOOL CSerialPort::SetWriteTimeouts(DWORD perByteMs, DWORD constantMs) {
    if (!IsOpen()) return FALSE;
    m_timeouts.WriteTotalTimeoutMultiplier = perByteMs;
    m_timeouts.WriteTotalTimeoutConstant = constantMs;
    return TRUE;
}

// ---- Getters ----

DWORD CSerialPort::GetBaudRate() {
    SetLastErrorCode(0);
    if (!IsOpen()) return FailWith(ERROR_INVALID_HANDLE, 0xFFFFFFFFu);
    DCB dcb;
    if (LONG rc = GetCommState(dcb)) return FailWith(rc, 0xFFFFFFFFu);
    return dcb.BaudRate;
}

int CSerialPort::GetDataBits() {
    SetLastErrorCode(0);
    if (!IsOpen()) return FailWith(ERROR_INVALID_HANDLE, -1);
    DCB dcb;
    if (LONG rc = GetCommState(dcb)) return FailWith(rc, -1);
    return dcb.ByteSize;
}

int CSerialPort::GetParity() {
    SetLastErrorCode(0);
    if (!IsOpen()) return FailWith(ERROR_INVALID_HANDLE, -1);
    DCB dcb;
    if (LONG rc = GetCommState(dcb)) return FailWith(rc, -1);
    return dcb.fParity ? dcb.Parity : NOPARITY;
}

int CSerialPort::GetStopBits() {
    SetLastErrorCode(0);
    if (!IsOpen()) return FailWith(ERROR_INVALID_HANDLE, -1);
    DCB dcb;
    if (LONG rc = GetCommState(dcb)) return FailWith(rc, -1);
    return dcb.StopBits;
}

int CSerialPort::GetFlowControl() {
    SetLastErrorCode(0);
    if (!IsOpen()) return FailWith(ERROR_INVALID_HANDLE, -1);
    DCB dcb;
    if (LONG rc = GetCommState(dcb)) return FailWith(rc, -1);
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE && dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) return FlowHardware;
    if (dcb.fOutX && dcb.fInX) return FlowSoftware;
    return FlowNone;
}

DWORD CSerialPort::GetEventMask() {
    SetLastErrorCode(0);
    if (!IsOpen()) return FailWith(ERROR_INVALID_HANDLE, 0u);
    return m_dwEventMask;
}

BYTE CSerialPort::GetEventCharacter() {
    SetLastErrorCode(0);
    if (!IsOpen()) return FailWith(ERROR_INVALID_HANDLE, BYTE{0});
    DCB dcb;
    if (LONG rc = GetCommState(dcb)) return FailWith(rc, BYTE{0});
    return static_cast<BYTE>(dcb.EvtChar);
}

DWORD CSerialPort::TakeEvents() { return m_dwRaisedEvents.exchange(0) & m_dwEventMask.load(); }

LONG CSerialPort::Purge() {
    SetLastErrorCode(0);
    if (!IsOpen()) return Record(ERROR_INVALID_HANDLE);
    if (::tcflush(m_hPort, TCIOFLUSH) != 0) return Record(errno);
    std::lock_guard lock(m_driverLock);
    m_rxHead = 0;
    m_rxCount = 0;
    return Record(ERROR_SUCCESS);
}

// ---- The receive side of the driver ----

LONG CSerialPort::QueryLineCounters(LineCounters& counters) {
    serial_icounter_struct ic{};
    if (::ioctl(m_hPort, TIOCGICOUNT, &ic) != 0) return errno;
    counters.frame = static_cast<std::uint32_t>(ic.frame);
    counters.overrun = static_cast<std::uint32_t>(ic.overrun);
    counters.parity = static_cast<std::uint32_t>(ic.parity);
    counters.brk = static_cast<std::uint32_t>(ic.brk);
    counters.bufOverrun = static_cast<std::uint32_t>(ic.buf_overrun);
    return ERROR_SUCCESS;
}

void CSerialPort::PumpLocked() {
    if (m_hPort < 0 || m_hangupError) return;
    BYTE chunk[kReadChunkBytes];
    size_t moved = 0;
    while (moved < kMaxPumpBytes) {
        ssize_t n = ::read(m_hPort, chunk, sizeof chunk);
        if (n > 0) {
            StoreReceivedLocked(chunk, static_cast<size_t>(n));
            moved += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // With VMIN 1 a terminal reads 0 bytes only once it was hung up.
        HangUpLocked(n == 0 ? EIO : errno);
        break;
    }
    if (moved) RefreshLineErrorsLocked();
    CompletePendingWaitLocked(false);
}

void CSerialPort::StoreReceivedLocked(const BYTE* bytes, size_t count) {
    RecordReceivedEventsLocked(bytes, count);
    size_t used = 0;
    // A Read waiting for bytes takes them first.
    if (m_pendingRead) {
        PendingRead& r = *m_pendingRead;
        size_t n = std::min<size_t>(count, r.length - r.got);
        if (n) {
            std::memcpy(r.buffer + r.got, bytes, n);
            r.got += static_cast<DWORD>(n);
            used = n;
            RaiseSignal(m_rxArrived);
        }
    }
    const size_t capacity = m_rxQueue.size();
    while (used < count && m_rxCount < capacity) {
        size_t tail = (m_rxHead + m_rxCount) % capacity;
        size_t n = std::min({count - used, capacity - m_rxCount, capacity - tail});
        std::memcpy(m_rxQueue.data() + tail, bytes + used, n);
        m_rxCount += n;
        used += n;
    }
    // The input queue is full: like the driver, drop what does not fit and say so.
    if (used < count) m_pendingErrors |= CE_RXOVER;
}

void CSerialPort::RecordReceivedEventsLocked(const BYTE* bytes, size_t count) {
    DWORD events = EV_RXCHAR;
    if (std::memchr(bytes, m_evtChar, count)) events |= EV_RXFLAG;
    m_history |= events & m_dwEventMask.load();
}

void CSerialPort::RefreshLineErrorsLocked() {
    if (!m_haveCounters) return;
    LineCounters now;
    LONG rc = QueryLineCounters(now);
    if (rc != 0) {
        if (NoSuchControl(rc)) m_haveCounters = false;
        return;
    }
    DWORD errors = 0;
    if (now.frame != m_lastCounters.frame) errors |= CE_FRAME;
    if (now.overrun != m_lastCounters.overrun) errors |= CE_OVERRUN;
    if (now.parity != m_lastCounters.parity) errors |= CE_RXPARITY;
    if (now.brk != m_lastCounters.brk) errors |= CE_BREAK;
    if (now.bufOverrun != m_lastCounters.bufOverrun) errors |= CE_RXOVER;
    m_lastCounters = now;
    DWORD events = 0;
    if (errors & (CE_FRAME | CE_OVERRUN | CE_RXPARITY)) events |= EV_ERR;
    if (errors & CE_BREAK) events |= EV_BREAK;
    m_pendingErrors |= errors;
    m_history |= events & m_dwEventMask.load();
}

void CSerialPort::HangUpLocked(LONG code) {
    m_hangupError = code ? code : EIO;
    CompletePendingWaitLocked(true);
    if (m_rxArrived >= 0) RaiseSignal(m_rxArrived);
}

void CSerialPort::CompletePendingWaitLocked(bool force) {
    if (m_pendingWaitSignal < 0) return;
    DWORD events = m_history & m_dwEventMask.load();
    if (force) {
        // A mask change or a hang-up ends the wait with an empty word; the events stay.
        m_dwRaisedEvents = 0;
    } else {
        if (!events) return;
        m_dwRaisedEvents = events;
        m_history = 0;
        m_batchErrors |= m_pendingErrors;
        m_pendingErrors = 0;
    }
    RaiseSignal(m_pendingWaitSignal);
    m_pendingWaitSignal = -1;
}

size_t CSerialPort::TakeQueuedLocked(BYTE* out, size_t max) {
    const size_t capacity = m_rxQueue.size();
    size_t taken = 0;
    while (taken < max && m_rxCount > 0) {
        size_t n = std::min({max - taken, m_rxCount, capacity - m_rxHead});
        std::memcpy(out + taken, m_rxQueue.data() + m_rxHead, n);
        m_rxHead = (m_rxHead + n) % capacity;
        m_rxCount -= n;
        taken += n;
    }
    if (m_rxCount == 0) m_rxHead = 0;
    return taken;
}

void CSerialPort::ReturnToQueueLocked(const BYTE* bytes, size_t count) {
    // Bytes a timed-out Read had taken go back in front of the queue, so nothing is lost.
    const size_t capacity = m_rxQueue.size();
    size_t fit = std::min(count, capacity - m_rxCount);
    if (fit < count) m_pendingErrors |= CE_RXOVER;
    for (size_t i = fit; i-- > 0;) {
        m_rxHead = (m_rxHead + capacity - 1) % capacity;
        m_rxQueue[m_rxHead] = bytes[i];
        ++m_rxCount;
    }
}

LONG CSerialPort::ClearCommError(DWORD& errors) {
    errors = 0;
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    std::lock_guard lock(m_driverLock);
    if (m_hangupError) return m_hangupError;
    RefreshLineErrorsLocked();
    errors = m_batchErrors;
    m_batchErrors = 0;
    // A flag whose own event still waits to complete an event wait goes with that batch;
    // the others are the query's.
    const DWORD waiting = m_history & m_dwEventMask.load();
    DWORD held = 0;
    if (waiting & EV_ERR) held |= CE_FRAME | CE_OVERRUN | CE_RXPARITY;
    if (waiting & EV_BREAK) held |= CE_BREAK;
    errors |= m_pendingErrors & ~held;
    m_pendingErrors &= held;
    CompletePendingWaitLocked(false);
    return ERROR_SUCCESS;
}

DWORD CSerialPort::WaitForSignals(const int* waitSignals, int count, DWORD timeoutMs, LONG* error) {
    if (error) *error = 0;
    if (!waitSignals || count <= 0 || count > kMaxWaitSignals) {
        if (error) *error = EINVAL;
        return WAIT_FAILED;
    }
    Deadline deadline(timeoutMs);
    for (;;) {
        pollfd fds[kMaxWaitSignals + 1];
        for (int i = 0; i < count; ++i) fds[i] = pollfd{waitSignals[i], POLLIN, 0};
        int n = count;
        // The device as it stands under the lock. Close ends the listener, the one thread that
        // waits here, before the descriptor goes, so the number stays good through the poll.
        int device = -1;
        {
            std::lock_guard lock(m_driverLock);
            if (!m_hangupError && m_pendingWaitSignal >= 0) device = m_hPort;
        }
        const bool watchDevice = device >= 0;
        if (watchDevice) fds[n++] = pollfd{device, POLLIN, 0};

        int r = ::poll(fds, static_cast<nfds_t>(n), deadline.PollTimeout());
        if (r < 0) {
            if (errno == EINTR) continue;
            if (error) *error = errno;
            return WAIT_FAILED;
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents & POLLNVAL) {
                if (error) *error = EBADF;
                return WAIT_FAILED;
            }
            if (fds[i].revents) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
        if (watchDevice && fds[count].revents) {
            std::lock_guard lock(m_driverLock);
            PumpLocked();
            // A line that reports an error but gives no bytes would wake every poll: treat it
            // as hung up rather than spin.
            if (!m_hangupError && (fds[count].revents & (POLLHUP | POLLERR | POLLNVAL)) &&
                !(fds[count].revents & POLLIN)) {
                HangUpLocked(EIO);
            }
            continue;
        }
        if (r == 0 && deadline.Passed()) return WAIT_TIMEOUT;
    }
}

// ---- Asynchronous operations ----

LONG CSerialPort::WaitForEvent(OVERLAPPED* overlapped, DWORD timeoutMs) {
    SetLastErrorCode(0);
    if (!IsOpen()) return Record(ERROR_INVALID_HANDLE);
    if (overlapped && overlapped->hEvent < 0) return Record(EINVAL);
    const int signal = overlapped ? overlapped->hEvent : m_hIoEvent;
    {
        std::lock_guard lock(m_driverLock);
        if (m_hangupError) return Record(m_hangupError);
        // One event wait at a time, as on the platform this was written for.
        if (m_pendingWaitSignal >= 0) return Record(EBUSY);
        ResetSignal(signal);
        m_dwRaisedEvents = 0;
        m_pendingWaitSignal = signal;
        PumpLocked();   // completes the wait at once when its events have already occurred
        if (m_pendingWaitSignal < 0 && m_hangupError) return Record(m_hangupError);
        CompletePendingWaitLocked(false);
    }
    if (overlapped) return Record(ERROR_SUCCESS);   // pending, or completed with the signal raised

    LONG error = 0;
    DWORD w = WaitForSignals(&m_hIoEvent, 1, timeoutMs, &error);
    if (w == WAIT_OBJECT_0) return Record(ERROR_SUCCESS);
    {
        std::lock_guard lock(m_driverLock);
        if (m_pendingWaitSignal == signal) m_pendingWaitSignal = -1;   // cancel it
    }
    if (IsRaised(signal)) return Record(ERROR_SUCCESS);   // it completed as the time ran out
    return Record(w == WAIT_TIMEOUT ? ERROR_TIMEOUT : error);
}

LONG CSerialPort::Write(const char* text, DWORD* written, OVERLAPPED* overlapped, DWORD timeoutMs) {
    if (!text) {
        SetLastErrorCode(0);
        if (written) *written = 0;
        if (!IsOpen()) return Record(ERROR_INVALID_HANDLE);
        return Record(EINVAL);
    }
    return Write(text, static_cast<DWORD>(std::strlen(text)), written, overlapped, timeoutMs);
}

LONG CSerialPort::Write(const void* data, DWORD length, DWORD* written, OVERLAPPED* overlapped, DWORD timeoutMs) {
    SetLastErrorCode(0);
    DWORD own = 0;
    DWORD& count = written ? *written : own;
    count = 0;
    if (!IsOpen()) return Record(ERROR_INVALID_HANDLE);
    if ((!data && length) || (overlapped && overlapped->hEvent < 0)) return Record(EINVAL);
    if (overlapped) ResetSignal(overlapped->hEvent);
    LONG rc = WriteTransfer(static_cast<const BYTE*>(data), length, count, timeoutMs);
    if (overlapped) {
        overlapped->Internal = static_cast<DWORD>(rc);
        overlapped->InternalHigh = count;
        RaiseSignal(overlapped->hEvent);
    }
    return Record(rc);
}

LONG CSerialPort::WriteTransfer(const BYTE* data, DWORD length, DWORD& count, DWORD timeoutMs) {
    count = 0;
    if (length == 0) return ERROR_SUCCESS;
    const std::uint64_t perByte = m_timeouts.WriteTotalTimeoutMultiplier;
    const std::uint64_t constant = m_timeouts.WriteTotalTimeoutConstant;
    const bool portLimit = perByte != 0 || constant != 0;
    const std::uint64_t limitMs = std::min<std::uint64_t>(perByte * length + constant, MAXDWORD - 1);
    const Deadline deadline = Deadline::Sooner(Deadline(portLimit ? static_cast<DWORD>(limitMs) : INFINITE),
                                               Deadline(timeoutMs));
    size_t done = 0;
    bool lineTrouble = false;
    while (done < length) {
        ssize_t n = ::write(m_hPort, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            lineTrouble = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            count = static_cast<DWORD>(done);
            return errno;
        }
        if (lineTrouble) {   // poll reported an error or hang-up and the line still takes nothing
            count = static_cast<DWORD>(done);
            return EIO;
        }
        // The driver's buffer is full, or flow control holds the output: wait for room.
        if (deadline.Passed()) {
            count = static_cast<DWORD>(done);
            return ERROR_TIMEOUT;
        }
        pollfd p{m_hPort, POLLOUT, 0};
        int r = ::poll(&p, 1, deadline.PollTimeout());
        if (r < 0 && errno != EINTR) {
            count = static_cast<DWORD>(done);
            return errno;
        }
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) lineTrouble = true;
    }

    // Within a time limit the write ends when the bytes have left the driver, so the count says
    // what went out; what is still queued at the limit is discarded, never sent late into the
    // next frame. Without a limit, handing the bytes to the driver completes the write.
    if (!deadline.Infinite()) {
        for (;;) {
            int queued = 0;
            if (::ioctl(m_hPort, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
            if (deadline.Passed()) {
                ::tcflush(m_hPort, TCOFLUSH);
                count = static_cast<DWORD>(done - std::min<size_t>(done, static_cast<size_t>(queued)));
                return ERROR_TIMEOUT;
            }
            std::this_thread::sleep_for(kDrainPollInterval);
        }
    }
    count = static_cast<DWORD>(done);
    return ERROR_SUCCESS;
}

LONG CSerialPort::Read(void* buffer, DWORD length, DWORD* read, OVERLAPPED* overlapped, DWORD timeoutMs) {
    SetLastErrorCode(0);
    DWORD own = 0;
    DWORD& count = read ? *read : own;
    count = 0;
    if (!IsOpen()) return Record(ERROR_INVALID_HANDLE);
    if ((!buffer && length) || (overlapped && overlapped->hEvent < 0)) return Record(EINVAL);
    if (overlapped) ResetSignal(overlapped->hEvent);
    LONG rc = ReadTransfer(static_cast<BYTE*>(buffer), length, count, timeoutMs);
    if (overlapped) {
        overlapped->Internal = static_cast<DWORD>(rc);
        overlapped->InternalHigh = count;
        RaiseSignal(overlapped->hEvent);
    }
    return Record(rc);
}

LONG CSerialPort::ReadTransfer(BYTE* buffer, DWORD length, DWORD& count, DWORD timeoutMs) {
    count = 0;
    if (length == 0) return ERROR_SUCCESS;
    // The non-blocking read mode returns at once with what has arrived.
    const bool immediate = m_timeouts.ReadIntervalTimeout == MAXDWORD;
    const Deadline deadline(timeoutMs);
    PendingRead pending{buffer, length, 0};

    std::unique_lock lock(m_driverLock);
    pending.got = static_cast<DWORD>(TakeQueuedLocked(buffer, length));
    for (;;) {
        if (pending.got < length && !m_hangupError) {
            m_pendingRead = &pending;
            PumpLocked();
            m_pendingRead = nullptr;
        }
        if (pending.got == length) break;
        if (m_hangupError) {
            if (pending.got) break;
            return m_hangupError;
        }
        if (immediate) break;

        // Wait for the device, or for the listener to hand this read the bytes it moved.
        ResetSignal(m_rxArrived);
        m_pendingRead = &pending;
        lock.unlock();
        pollfd fds[2] = {{m_hPort, POLLIN, 0}, {m_rxArrived, POLLIN, 0}};
        int r = ::poll(fds, 2, deadline.PollTimeout());
        const int pollError = errno;
        lock.lock();
        m_pendingRead = nullptr;
        if (pending.got == length) break;
        if (r < 0 && pollError != EINTR) {
            ReturnToQueueLocked(buffer, pending.got);
            return pollError;
        }
        if (r == 0 && deadline.Passed()) {
            // Nothing taken is lost: the bytes go back to the queue and the count stays 0.
            ReturnToQueueLocked(buffer, pending.got);
            return ERROR_TIMEOUT;
        }
    }
    count = pending.got;
    return ERROR_SUCCESS;
}
