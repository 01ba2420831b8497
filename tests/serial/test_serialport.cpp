// CSerialPort over a pseudo-terminal: the test plays the peer on the master side.
#include "serialport.h"
#include "serialtesthelpers.h"
#include "testsupport.h"

#include "iosignal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using serialtest::TestPort;
using testsupport::OpenFdCount;
using testsupport::PtyPair;

namespace {

// The slave's settings as the peer sees them (termios requests on the master reach the slave).
termios PeerView(const PtyPair& pty) {
    // EXPECT rather than ASSERT: if the call fails, the failure is reported and the zeroed termios
    // goes back, so the flag checks after it fail instead of reading garbage.
    termios tio{};
    EXPECT_EQ(tcgetattr(pty.master(), &tio), 0);
    return tio;
}

// Waits until the device holds at least count received bytes that nobody has read yet.
bool WaitQueued(int fd, int count) {
    // FIONREAD counts only bytes still held by the terminal. Once a Read of the port has moved
    // bytes into its own input queue, they no longer count, so wait before the first read.
    return testsupport::PumpUntil([&] {
        int queued = 0;
        return ioctl(fd, FIONREAD, &queued) == 0 && queued >= count;
    });
}

// Reads until a call fails or yields nothing. This ends at once only in the default non-blocking
// read mode, where an empty device gives n == 0 without waiting.
std::string ReadAll(CSerialPort& port) {
    std::string out;
    char buf[256];
    for (;;) {
        DWORD n = 0;
        if (port.Read(buf, sizeof buf, &n, nullptr, INFINITE) != 0 || n == 0) break;
        out.append(buf, n);
    }
    return out;
}

// Each test gets a port opened on a fresh pseudo-terminal with 2048-byte queues. If the open
// fails, SetUp's ASSERT stops the test before its body runs.
class OpenPort : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(port.Open(pty.slavePath().c_str(), 2048, 2048), ERROR_SUCCESS); }

    PtyPair pty;
    TestPort port;
};

}  // namespace

// ---- Port names ----

struct NameCase {
    // May be null, to check that DeviceForName takes a null name.
    const char* name;
    const char* device;
};

// Streaming a null char pointer is undefined, so null is printed as a word.
void PrintTo(const NameCase& c, std::ostream* os) {
    if (c.name) *os << '"' << c.name << '"';
    else *os << "null";
}

class PortNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(PortNames, MapToDevices) {
    EXPECT_EQ(CSerialPort::DeviceForName(GetParam().name), GetParam().device);
}

// COMn maps to /dev/ttyS(n-1) whatever the case and with leading zeros allowed (COM01 gives ttyS0,
// Com10 gives ttyS9). COM0, no number, trailing letters or an overlong number fall back to /dev/
// plus the name. Absolute paths pass unchanged; empty and null give an empty string.
INSTANTIATE_TEST_SUITE_P(
    Table, PortNames,
    ::testing::Values(NameCase{"COM1", "/dev/ttyS0"}, NameCase{"com3", "/dev/ttyS2"}, NameCase{"Com10", "/dev/ttyS9"},
                      NameCase{"COM01", "/dev/ttyS0"}, NameCase{"COM0", "/dev/COM0"}, NameCase{"COM", "/dev/COM"},
                      NameCase{"COMx", "/dev/COMx"}, NameCase{"COM1x", "/dev/COM1x"},
                      NameCase{"COM12345678901", "/dev/COM12345678901"}, NameCase{"ttyUSB0", "/dev/ttyUSB0"},
                      NameCase{"/dev/pts/7", "/dev/pts/7"}, NameCase{"", ""}, NameCase{nullptr, ""}));

// ---- A closed object ----

TEST(ClosedPort, EveryOperationThatNeedsThePortFailsWithInvalidHandle) {
    // Each case pairs a call on a closed port with the value it must return. For the getters that
    // value is their own failure value, not an error code.
    struct Case {
        const char* what;
        std::function<long long(CSerialPort&)> call;
        long long failure;
        // Set for calls handed &count, which must come back holding 0.
        bool reportsCount = false;
    };
    char buf[8];
    DWORD count = 77;
    OVERLAPPED ov{};
    const std::vector<Case> cases = {
        {"SetLineFormat", [](CSerialPort& p) { return p.SetLineFormat(57600, 8, 0, 0); }, 6},
        {"SetEventCharacter", [](CSerialPort& p) { return p.SetEventCharacter(13, true); }, 6},
        {"SetEventMask", [](CSerialPort& p) { return p.SetEventMask(0x82); }, 6},
        {"WaitForEvent", [](CSerialPort& p) { return p.WaitForEvent(nullptr, 0); }, 6},
        {"WaitForEvent with a record", [&](CSerialPort& p) { return p.WaitForEvent(&ov, 0); }, 6},
        {"SetFlowControl", [](CSerialPort& p) { return p.SetFlowControl(1); }, 6},
        {"SetFlowControl with a bad mode", [](CSerialPort& p) { return p.SetFlowControl(3); }, 6},
        {"SetReadMode", [](CSerialPort& p) { return p.SetReadMode(0); }, 6},
        {"GetBaudRate", [](CSerialPort& p) { return p.GetBaudRate(); }, 0xFFFFFFFFLL},
        {"GetDataBits", [](CSerialPort& p) { return p.GetDataBits(); }, -1},
        {"GetParity", [](CSerialPort& p) { return p.GetParity(); }, -1},
        {"GetStopBits", [](CSerialPort& p) { return p.GetStopBits(); }, -1},
        {"GetFlowControl", [](CSerialPort& p) { return p.GetFlowControl(); }, -1},
        {"GetEventMask", [](CSerialPort& p) { return p.GetEventMask(); }, 0},
        {"GetEventCharacter", [](CSerialPort& p) { return p.GetEventCharacter(); }, 0},
        {"Write text", [&](CSerialPort& p) { return p.Write("AB", &count); }, 6, true},
        {"Write data", [&](CSerialPort& p) { return p.Write("AB", 2, &count); }, 6, true},
        {"Read", [&](CSerialPort& p) { return p.Read(buf, sizeof buf, &count); }, 6, true},
        {"Purge", [](CSerialPort& p) { return p.Purge(); }, 6},
    };
    // A fresh object for each case, so one call's failure cannot leave state behind for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CSerialPort port;
        // Reset to a value no call would report, so a call that never writes the count is caught.
        count = 77;
        EXPECT_EQ(c.call(port), c.failure);
        EXPECT_EQ(port.GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(port.IsOpen());
        if (c.reportsCount) {
            EXPECT_EQ(count, 0u) << "a failed read or write still reports its count as 0";
        }
    }
}

TEST(ClosedPort, CloseTakeEventsAndWriteTimeoutsNeedNoPort) {
    CSerialPort port;
    // A first failure to see that SetWriteTimeouts leaves the recorded code alone.
    EXPECT_EQ(port.Open("/nonexistent/tty"), ENOENT);
    // Returns false without a port, yet the check after it shows that the ENOENT from Open is
    // still the recorded error.
    EXPECT_FALSE(port.SetWriteTimeouts(10, 10));
    EXPECT_EQ(port.GetLastError(), ENOENT);
    EXPECT_EQ(port.TakeEvents(), 0u);
    // Close on a port that never opened succeeds and resets the recorded error to success.
    EXPECT_EQ(port.Close(), ERROR_SUCCESS);
    EXPECT_EQ(port.GetLastError(), ERROR_SUCCESS);
    EXPECT_FALSE(port.IsOpen());
}

// ---- Opening ----

TEST(OpenFailure, RefusedNamesLeaveTheObjectClosedAndNothingOpen) {
    // mkstemp fills in the X's and creates an ordinary file, which must be refused as not a
    // terminal.
    char regular[] = "/tmp/serialtestXXXXXX";
    int tmp = mkstemp(regular);
    ASSERT_GE(tmp, 0);
    close(tmp);
    // Missing paths, including a bare name and the empty string, give ENOENT; files that are not
    // terminals give ENOTTY; a directory gives EISDIR; a null name gives EINVAL.
    struct Case {
        const char* name;
        LONG code;
    } cases[] = {
        {"/nonexistent/tty", ENOENT}, {"no-such-device-here", ENOENT}, {"/dev/null", ENOTTY},
        {regular, ENOTTY},            {"/tmp", EISDIR},                {"", ENOENT},
        {nullptr, EINVAL},
    };
    // The descriptor count is compared after every case, so a descriptor leaked by a failed open
    // is caught.
    const int fdsBefore = OpenFdCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        CSerialPort port;
        EXPECT_EQ(port.Open(c.name, 2048, 2048), c.code);
        EXPECT_EQ(port.GetLastError(), c.code);
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(OpenFdCount(), fdsBefore);
    }
    // EXPECT failures do not end the test, so the temporary file is always removed.
    unlink(regular);
}

// The speed is set before the second Open, so reading back 57600 afterwards shows that the refused
// call left the first configuration alone.
TEST_F(OpenPort, SecondOpenIsRefusedAndTheFirstPortKeepsWorking) {
    EXPECT_EQ(port.SetLineFormat(57600, 8, 0, 0), 0);
    EXPECT_EQ(port.Open(pty.slavePath().c_str(), 2048, 2048), ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(port.GetLastError(), ERROR_ALREADY_INITIALIZED);
    ASSERT_TRUE(port.IsOpen());
    EXPECT_EQ(port.GetBaudRate(), 57600u);
    DWORD n = 0;
    EXPECT_EQ(port.Write("ping", &n), 0);
    EXPECT_EQ(pty.Receive(4), "ping");
    pty.Send("pong");
    // Without this wait, the non-blocking reads in ReadAll could find the device empty and return
    // before "pong" arrives.
    ASSERT_TRUE(WaitQueued(port.fd(), 4));
    EXPECT_EQ(ReadAll(port), "pong");
}

// The held port refuses a second object with EBUSY. The assertion after Close shows that the
// refusal came from the port being held, not from the device.
TEST_F(OpenPort, AnotherObjectCannotOpenAHeldPort) {
    CSerialPort other;
    EXPECT_EQ(other.Open(pty.slavePath().c_str()), EBUSY);
    EXPECT_FALSE(other.IsOpen());
    ASSERT_EQ(port.Close(), 0);
    EXPECT_EQ(other.Open(pty.slavePath().c_str()), 0) << "closing releases the port";
}

// Checks the descriptor flags directly, then the terminal settings as the master sees them: no
// line editing, echo, signals, input translation or output processing, and the receiver enabled
// with modem lines ignored.
TEST_F(OpenPort, OpensRawNonBlockingCloseOnExecWithTheDefaults) {
    const int flags = fcntl(port.fd(), F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(fcntl(port.fd(), F_GETFD) & FD_CLOEXEC);
    const termios tio = PeerView(pty);
    EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON));
    EXPECT_FALSE(tio.c_oflag & OPOST);
    EXPECT_TRUE(tio.c_cflag & CLOCAL);
    EXPECT_TRUE(tio.c_cflag & CREAD);

    // The event mask set at open, before any SetEventMask call.
    EXPECT_EQ(port.GetEventMask(), EV_RXCHAR | EV_BREAK | EV_ERR);
    char buf[16];
    DWORD n = 99;
    EXPECT_EQ(port.Read(buf, sizeof buf, &n, nullptr, INFINITE), 0) << "non-blocking read mode returns at once";
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port.GetFlowControl(), CSerialPort::FlowNone);
}

// Queues of 16 bytes. The 40 bytes sent are all waited for before the first Read, so that one Read
// finds them all at once.
TEST(OpenQueues, InputQueueHoldsItsSizeAndFlagsWhatItDrops) {
    PtyPair pty;
    TestPort port;
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), 16, 16), 0);
    std::string sent;
    for (int i = 0; i < 40; ++i) sent += static_cast<char>('a' + i % 26);
    pty.Send(sent);
    ASSERT_TRUE(WaitQueued(port.fd(), 40));

    char buf[64];
    DWORD n = 0;
    // The read takes its 4 bytes; the next 16 fill the queue and the rest does not fit.
    ASSERT_EQ(port.Read(buf, 4, &n), 0);
    EXPECT_EQ(std::string(buf, n), sent.substr(0, 4));
    DWORD errors = 0;
    // Trace: 40 bytes arrive. The read takes 4, bytes 4 to 19 fill the 16-byte queue, and the
    // other 20 are dropped, which sets CE_RXOVER.
    ASSERT_EQ(port.ClearCommError(errors), 0);
    EXPECT_EQ(errors, CE_RXOVER);
    ASSERT_EQ(port.ClearCommError(errors), 0);
    EXPECT_EQ(errors, 0u) << "the query clears the flags";
    // substr(4, 16) is "efghijklmnopqrst": only what fit in the queue comes out, and nothing after
    // it.
    EXPECT_EQ(ReadAll(port), sent.substr(4, 16));
}

// Sizes of 0 select the default queue. 3000 bytes must then fit without an overrun.
TEST(OpenQueues, WithoutSizesTheDefaultQueueTakesALongReply) {
    PtyPair pty;
    TestPort port;
    ASSERT_EQ(port.Open(pty.slavePath().c_str(), 0, 0), 0);
    std::string sent(3000, 'x');
    pty.Send(sent);
    ASSERT_TRUE(WaitQueued(port.fd(), 3000));
    char one;
    DWORD n = 0;
    ASSERT_EQ(port.Read(&one, 1, &n), 0);
    DWORD errors = 0;
    ASSERT_EQ(port.ClearCommError(errors), 0);
    EXPECT_EQ(errors, 0u);
    // Trace: n is 1 from the single-byte read, so ReadAll must return the other 2999 bytes.
    EXPECT_EQ(ReadAll(port).size() + n, sent.size());
}

// ---- Line format and flow control ----

struct FormatCase {
    // speed is the termios constant the device must show for baud.
    const char* label;
    DWORD baud;
    BYTE bits;
    BYTE parity;
    BYTE stop;
    speed_t speed;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.label; }

// Combines the opened-port fixture with a table parameter.
class LineFormat : public OpenPort, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(LineFormat, ReachesTheDeviceAndReadsBack) {
    const FormatCase& c = GetParam();
    ASSERT_EQ(port.SetLineFormat(c.baud, c.bits, c.parity, c.stop), 0);
    EXPECT_EQ(port.GetBaudRate(), c.baud);
    EXPECT_EQ(port.GetDataBits(), c.bits);
    EXPECT_EQ(port.GetParity(), c.parity);
    EXPECT_EQ(port.GetStopBits(), c.stop);
    // A pseudo-terminal forces 8 bits without parity; the rest reaches its settings.
    const termios tio = PeerView(pty);
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.parity != NOPARITY) << "parity checking exactly when there is parity";
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stop == TWOSTOPBITS);
}

// The rows cover every parity kind, 5 to 8 data bits, and one and two stop bits, at several
// speeds.
INSTANTIATE_TEST_SUITE_P(
    Table, LineFormat,
    ::testing::Values(FormatCase{"57600_8E1", 57600, 8, EVENPARITY, ONESTOPBIT, B57600},
                      FormatCase{"57600_8N1", 57600, 8, NOPARITY, ONESTOPBIT, B57600},
                      FormatCase{"9600_7O2", 9600, 7, ODDPARITY, TWOSTOPBITS, B9600},
                      FormatCase{"115200_8M1", 115200, 8, MARKPARITY, ONESTOPBIT, B115200},
                      FormatCase{"19200_6S1", 19200, 6, SPACEPARITY, ONESTOPBIT, B19200},
                      FormatCase{"1200_5N2", 1200, 5, NOPARITY, TWOSTOPBITS, B1200}),
    [](const auto& info) { return std::string(info.param.label); });

// Turning parity off must also clear INPCK on the device, not only change what GetParity reports.
TEST_F(OpenPort, ParityOffAfterParityOn) {
    ASSERT_EQ(port.SetLineFormat(57600, 8, EVENPARITY, ONESTOPBIT), 0);
    ASSERT_EQ(port.SetLineFormat(57600, 8, NOPARITY, ONESTOPBIT), 0);
    EXPECT_EQ(port.GetParity(), NOPARITY);
    EXPECT_FALSE(PeerView(pty).c_iflag & INPCK);
}

// Parity is reported only while fParity is set. With it cleared, a stored EVENPARITY still reads
// back as NOPARITY.
TEST_F(OpenPort, ParityIsReportedOnlyWhileItIsChecked) {
    DCB dcb;
    ASSERT_EQ(port.GetCommState(dcb), 0);
    dcb.Parity = EVENPARITY;
    dcb.fParity = false;
    ASSERT_EQ(port.SetCommState(dcb), 0);
    EXPECT_EQ(port.GetParity(), NOPARITY);
    dcb.fParity = true;
    ASSERT_EQ(port.SetCommState(dcb), 0);
    EXPECT_EQ(port.GetParity(), EVENPARITY);
}

// A valid format is set first as the baseline. Each row then has one bad field: an unsupported
// rate of 56000, a rate of 0, ONE5STOPBITS, stop value 3, 9 or 4 data bits, or parity value 5.
TEST_F(OpenPort, LineFormatsTheDeviceCannotTakeAreRefusedAndChangeNothing) {
    ASSERT_EQ(port.SetLineFormat(57600, 8, NOPARITY, ONESTOPBIT), 0);
    const termios before = PeerView(pty);
    struct Case {
        DWORD baud;
        BYTE bits, parity, stop;
    } cases[] = {
        {56000, 8, NOPARITY, ONESTOPBIT},   {0, 8, NOPARITY, ONESTOPBIT},   {57600, 8, NOPARITY, ONE5STOPBITS},
        {57600, 8, NOPARITY, 3},            {57600, 9, NOPARITY, ONESTOPBIT}, {57600, 4, NOPARITY, ONESTOPBIT},
        {57600, 8, 5, ONESTOPBIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << " " << int(c.bits) << " " << int(c.parity) << " " << int(c.stop));
        EXPECT_EQ(port.SetLineFormat(c.baud, c.bits, c.parity, c.stop), EINVAL);
        EXPECT_EQ(port.GetLastError(), EINVAL);
        const termios after = PeerView(pty);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        // The port's own record of the speed must also stay unchanged, not only the device
        // settings.
        EXPECT_EQ(port.GetBaudRate(), 57600u);
    }
}

struct FlowCase {
    const char* label;
    int mode;
    bool crtscts, ixon, ixoff;
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.label; }

class FlowControl : public OpenPort, public ::testing::WithParamInterface<FlowCase> {};

// Also checks that DSR flow stays off in every mode, and that a write completes even with hardware
// flow selected.
TEST_P(FlowControl, RoundTripsAndReachesTheDevice) {
    const FlowCase& c = GetParam();
    ASSERT_EQ(port.SetFlowControl(c.mode), 0);
    EXPECT_EQ(port.GetFlowControl(), c.mode);
    const termios tio = PeerView(pty);
    EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.crtscts);
    EXPECT_EQ((tio.c_iflag & IXON) != 0, c.ixon);
    EXPECT_EQ((tio.c_iflag & IXOFF) != 0, c.ixoff);
    DCB dcb;
    ASSERT_EQ(port.GetCommState(dcb), 0);
    EXPECT_FALSE(dcb.fOutxDsrFlow);
    // A pseudo-terminal has no CTS line: hardware flow control must not hold the output.
    DWORD n = 0;
    EXPECT_EQ(port.Write("frame\r", &n, nullptr, INFINITE), 0);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(pty.Receive(6), "frame\r");
}

INSTANTIATE_TEST_SUITE_P(Table, FlowControl,
                         ::testing::Values(FlowCase{"Hardware", CSerialPort::FlowHardware, true, false, false},
                                           FlowCase{"Software", CSerialPort::FlowSoftware, false, true, true},
                                           FlowCase{"None", CSerialPort::FlowNone, false, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// Bad modes give E_INVALIDARG, unlike SetLineFormat, which gives EINVAL. Both setters are tried
// with each value: 3 and -1 just outside the valid range, and 100 far outside it.
TEST_F(OpenPort, UnknownFlowControlOrReadModeIsRefusedAndChangesNothing) {
    ASSERT_EQ(port.SetFlowControl(CSerialPort::FlowHardware), 0);
    const termios before = PeerView(pty);
    for (int mode : {3, -1, 100}) {
        EXPECT_EQ(port.SetFlowControl(mode), E_INVALIDARG);
        EXPECT_EQ(port.GetLastError(), E_INVALIDARG);
        EXPECT_EQ(port.GetFlowControl(), CSerialPort::FlowHardware);
        EXPECT_EQ(PeerView(pty).c_cflag, before.c_cflag);
        EXPECT_EQ(PeerView(pty).c_iflag, before.c_iflag);
        EXPECT_EQ(port.SetReadMode(mode), E_INVALIDARG);
    }
    // The read mode is still the non-blocking one.
    char c;
    DWORD n = 9;
    // A read on the empty device returns at once with n == 0, so the refused SetReadMode calls
    // left the non-blocking mode in place.
    EXPECT_EQ(port.Read(&c, 1, &n, nullptr, INFINITE), 0);
    EXPECT_EQ(n, 0u);
}

// ---- Event character and mask ----

TEST_F(OpenPort, EventCharacterAddsToTheMaskOnlyWhenAsked) {
    // The mask is reset to 0x0080 on each pass, so bit 0x0002 is present only when
    // SetEventCharacter added it in that same pass.
    struct Case {
        bool addToMask;
        DWORD expectedMask;
    } cases[] = {{true, 0x0082}, {false, 0x0080}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addToMask);
        ASSERT_EQ(port.SetEventMask(0x0080), 0);
        EXPECT_EQ(port.SetEventCharacter(13, c.addToMask), 0);
        EXPECT_EQ(port.GetEventMask(), c.expectedMask);
        EXPECT_EQ(port.GetEventCharacter(), 13);
    }
}

// The refused mask must leave 0x0082 in place.
TEST_F(OpenPort, RefusedMaskKeepsTheOldOne) {
    ASSERT_EQ(port.SetEventMask(0x0082), 0);
    EXPECT_EQ(port.SetEventMask(0x8000), EINVAL);
    EXPECT_EQ(port.GetEventMask(), 0x0082u);
}

// Trace: raised 0x0003 ANDed with mask 0x0082 gives 0x0002. That read clears the raised bits, so
// the second call gives 0.
TEST_F(OpenPort, TakeEventsKeepsMaskedBitsAndClears) {
    ASSERT_EQ(port.SetEventMask(0x0082), 0);
    port.SetRaisedEvents(0x0003);
    EXPECT_EQ(port.TakeEvents(), 0x0002u);
    EXPECT_EQ(port.TakeEvents(), 0u);
}

// First a 20 ms wait with nothing sent must time out. Then "OK\r" must raise both the receive and
// the event-character events. The wait only reports events: the bytes stay for ReadAll.
TEST_F(OpenPort, EventWaitReportsTheEventCharacterAndLeavesTheBytes) {
    ASSERT_EQ(port.SetEventCharacter(13, true), 0);   // mask 0xC1 | EV_RXFLAG
    EXPECT_EQ(port.WaitForEvent(nullptr, 20), ERROR_TIMEOUT) << "nothing arrived";
    pty.Send("OK\r");
    ASSERT_EQ(port.WaitForEvent(nullptr, 5000), 0);
    EXPECT_EQ(port.TakeEvents(), EV_RXCHAR | EV_RXFLAG);
    EXPECT_EQ(ReadAll(port), "OK\r");
    // Bytes without the event character raise only EV_RXCHAR.
    pty.Send("abc");
    ASSERT_EQ(port.WaitForEvent(nullptr, 5000), 0);
    EXPECT_EQ(port.TakeEvents(), EV_RXCHAR);
    EXPECT_EQ(ReadAll(port), "abc");
}

// A wait given a caller's record returns 0 at once and stays pending, with its signal not yet
// raised. While it is pending, a second wait is refused. Changing the mask ends the pending wait,
// raises the signal and reports no events.
TEST_F(OpenPort, PendingWaitEndsEmptyWhenTheMaskChanges) {
    LONG error = 0;
    serial_detail::UniqueFd signal = serial_detail::CreateSignal(error);
    ASSERT_TRUE(signal.valid());
    OVERLAPPED ov{};
    ov.hEvent = signal.get();
    ASSERT_EQ(port.WaitForEvent(&ov, INFINITE), 0) << "a caller's record leaves the wait pending";
    EXPECT_FALSE(serial_detail::IsRaised(signal.get()));
    EXPECT_EQ(port.WaitForEvent(nullptr, 0), EBUSY) << "one event wait at a time";
    ASSERT_EQ(port.SetEventMask(0x0082), 0);
    EXPECT_TRUE(serial_detail::IsRaised(signal.get()));
    EXPECT_EQ(port.TakeEvents(), 0u);
}

// ---- Writing ----

TEST_F(OpenPort, WriteTextSendsItsCharactersWithoutTheNul) {
    DWORD n = 0;
    ASSERT_EQ(port.Write("AB", &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(pty.Receive(2), "AB");
    EXPECT_EQ(pty.Receive(1, 20ms), "") << "no terminating NUL";
    EXPECT_EQ(port.Write("xyz", 3), 0) << "no place for the count";
    EXPECT_EQ(pty.Receive(3), "xyz");
    // A null text is refused with EINVAL.
    EXPECT_EQ(port.Write(nullptr, &n), EINVAL);
}

// 1 MiB is more than the device takes while the peer reads nothing, so the write must stop at a
// time-out. One row lets the port's 50 ms constant write time-out end it under an infinite call
// time-out; the other turns the port time-outs off and lets the call's own 50 ms end it.
TEST_F(OpenPort, WriteThatCannotHandOverEverythingEndsAtItsTimeOutWithTheCountSent) {
    // The peer reads nothing, so the device stops taking bytes once its buffer is full.
    struct Case {
        const char* what;
        DWORD perByteMs, constantMs, callTimeoutMs;
    } cases[] = {{"write time-outs of the port", 0, 50, INFINITE}, {"time-out of the call", 0, 0, 50}};
    const std::string big(1 << 20, 'w');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(port.SetWriteTimeouts(c.perByteMs, c.constantMs));
        DWORD n = 0;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(port.Write(big.data(), static_cast<DWORD>(big.size()), &n, nullptr, c.callTimeoutMs), ERROR_TIMEOUT);
        // A generous bound, so a slow machine does not fail the test.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(port.GetLastError(), ERROR_TIMEOUT);
        // Some bytes were handed over and some were not: the count is partial and neither 0 nor
        // all of the data.
        EXPECT_GT(n, 0u);
        EXPECT_LT(n, big.size());
        // Exactly what was reported went out.
        EXPECT_EQ(pty.Receive(n, 30s).size(), n);
        EXPECT_EQ(pty.Receive(1, 20ms), "");
    }
    // The port is usable afterwards.
    ASSERT_TRUE(port.SetWriteTimeouts(10, 10));
    DWORD n = 0;
    EXPECT_EQ(port.Write("ok", &n), 0);
    EXPECT_EQ(pty.Receive(2), "ok");
}

// With a caller's record, a write that finishes at once still completes the record: status 0 in
// Internal, the 3 bytes in InternalHigh, and its signal raised.
TEST_F(OpenPort, WriteWithACallersRecordCompletesIt) {
    LONG error = 0;
    serial_detail::UniqueFd signal = serial_detail::CreateSignal(error);
    ASSERT_TRUE(signal.valid());
    OVERLAPPED ov{};
    ov.hEvent = signal.get();
    DWORD n = 0;
    ASSERT_EQ(port.Write("abc", 3, &n, &ov, INFINITE), 0);
    EXPECT_TRUE(serial_detail::IsRaised(signal.get()));
    EXPECT_EQ(ov.Internal, 0u);
    EXPECT_EQ(ov.InternalHigh, 3u);
    EXPECT_EQ(pty.Receive(3), "abc");
}

// ---- Reading ----

TEST_F(OpenPort, BlockingReadTimesOutWithoutLosingBytes) {
    ASSERT_EQ(port.SetReadMode(CSerialPort::ReadBlocking), 0);
    pty.Send("abc");
    char buf[16] = {};
    DWORD n = 99;
    EXPECT_EQ(port.Read(buf, 10, &n, nullptr, 50), ERROR_TIMEOUT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port.GetLastError(), ERROR_TIMEOUT);
    // The bytes the timed-out read had are still there, in order, before the later ones.
    pty.Send("defghij");
    ASSERT_EQ(port.Read(buf, 10, &n, nullptr, 5000), 0);
    EXPECT_EQ(std::string(buf, n), "abcdefghij");
}

TEST_F(OpenPort, BlockingReadWaitsForBytesThatArriveLater) {
    ASSERT_EQ(port.SetReadMode(CSerialPort::ReadBlocking), 0);
    // Sends 2, 3, 4 and 1 bytes 5 ms apart. The blocking read must gather all 10 across these
    // pauses, within its 10 s limit.
    std::thread peer([&] {
        for (const char* part : {"12", "345", "6789", "0"}) {
            std::this_thread::sleep_for(5ms);
            pty.Send(part);
        }
    });
    char buf[10];
    DWORD n = 0;
    EXPECT_EQ(port.Read(buf, 10, &n, nullptr, 10000), 0);
    peer.join();
    EXPECT_EQ(std::string(buf, n), "1234567890");
}

TEST_F(OpenPort, ReadWithoutACountPlaceStillReads) {
    ASSERT_EQ(port.SetReadMode(CSerialPort::ReadBlocking), 0);
    pty.Send("hello");
    char buf[8] = {};
    // Five bytes into a buffer of eight zeros, so the string ends at the first zero after "hello".
    EXPECT_EQ(port.Read(buf, 5, nullptr, nullptr, 5000), 0);
    EXPECT_EQ(std::string(buf), "hello");
}

TEST_F(OpenPort, PurgeDiscardsWhatWasReceived) {
    pty.Send("stale");
    ASSERT_TRUE(WaitQueued(port.fd(), 5));
    char c;
    DWORD n = 0;
    // The one-byte read moves the other four bytes into the port's queue, so Purge must clear that
    // queue, not only the device.
    ASSERT_EQ(port.Read(&c, 1, &n), 0);   // the rest now sits in the input queue
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(port.Purge(), 0);
    EXPECT_EQ(ReadAll(port), "");
    pty.Send("fresh");
    ASSERT_TRUE(WaitQueued(port.fd(), 5));
    EXPECT_EQ(ReadAll(port), "fresh");
}

TEST_F(OpenPort, HangUpFailsReadsAndWritesButCloseStillReleases) {
    const int fdsOpen = OpenFdCount();
    // The count is taken before the master closes, so the master is among the four descriptors
    // expected to be gone at the end.
    pty.CloseMaster();
    char buf[8];
    DWORD n = 5;
    EXPECT_EQ(port.Read(buf, sizeof buf, &n), EIO);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port.Write("x", &n), EIO);
    EXPECT_EQ(port.WaitForEvent(nullptr, 0), EIO);
    // After EIO the object still counts as open and keeps its descriptors until Close releases
    // them.
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.Close(), 0);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(OpenFdCount(), fdsOpen - 4) << "the device and its two signals are released (and the master was closed)";
}
