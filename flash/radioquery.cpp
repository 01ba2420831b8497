#include "radioquery.h"

#include "errortext.h"
#include "portaccess.h"
#include "serialport.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

const std::uint8_t kVersionQuery[] = {0x3F, 0x56, 0x0D};

std::string PortText(const std::string& portName, const std::string& device) {
    return portName + (device == portName ? std::string() : " (" + device + ")");
}

}  // namespace

std::string OpenFailureReason(LONG code, const std::string& detail) {
    if (code == ERROR_ALREADY_INITIALIZED) return "the port is already open";
    if (code == EBUSY) return detail.empty() ? std::string("in use by another program") : detail;
    if (code == ENOTTY) return "not a serial port";
    std::string reason = ErrorText(static_cast<int>(code));
    if (!detail.empty()) reason += " (" + detail + ")";
    return reason;
}

std::string OpenFailureCause(LONG code, const std::string& detail) {
    switch (code) {
    case EBUSY: return detail.empty() ? std::string("port busy") : "port busy, " + detail.substr(0, detail.find(", lock file"));
    case ENOENT:
    case ENODEV:
    case ENXIO: return "no such port";
    case EACCES:
    case EPERM: return "port permission denied";
    case ENOTTY: return "not a serial port";
    default: return "port not opened: " + std::string(ErrorText(static_cast<int>(code)));
    }
}

RadioQueryResult QueryRadio(const std::string& portName, int timeoutMs) {
    RadioQueryResult result;
    const std::string device = CSerialPort::DeviceForName(portName.c_str());
    CSerialPort port;
    LONG rc = port.Open(portName.c_str(), LINK_QUEUE_SIZE, LINK_QUEUE_SIZE);
    std::string step = "open";
    if (rc == ERROR_SUCCESS) {
        rc = port.SetLineFormat(LINK_BAUD_RATE, 8, NOPARITY, ONESTOPBIT);
        step = "set up";
    }
    if (rc != ERROR_SUCCESS) {
        const std::string detail = port.LastOpenDetail();
        port.Close();
        result.failure = RunOutcome::PortNotOpened;
        result.endReason = "unable to " + step + " the port " + portName + " (" + device +
                           "): " + OpenFailureReason(rc, detail);
        result.endCause = OpenFailureCause(rc, detail);
        if (rc == EACCES || rc == EPERM) result.advice = DevicePermissionAdvice(device);
        return result;
    }
    port.SetFlowControl(CSerialPort::FlowHardware);
    port.SetWriteTimeouts(LINK_WRITE_MS_PER_BYTE, LINK_WRITE_MS_CONSTANT);
    port.Purge();

    auto lost = [&](LONG code) {
        port.Close();
        result.failure = RunOutcome::CommunicationFailure;
        result.endReason = "lost connection to the radio on " + PortText(portName, device) + ": " +
                           (code == EIO ? std::string("the line was hung up (cable or adapter unplugged?)")
                                        : std::string(ErrorText(static_cast<int>(code))));
        result.endCause = "link lost before the transfer";
        return result;
    };
    rc = port.Write(kVersionQuery, sizeof kVersionQuery, nullptr, nullptr, INFINITE);
    if (rc != ERROR_SUCCESS) return lost(rc);

    // Replies before the version reply are passed over, as a run passes them over; a reply is at
    // most REPLY_BUFFER_SIZE bytes, the rest of a longer run of bytes without CR is noise.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string reply;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        char c = 0;
        DWORD got = 0;
        rc = port.Read(&c, 1, &got, nullptr, static_cast<DWORD>(left.count()));
        if (rc == ERROR_TIMEOUT) break;
        if (rc != ERROR_SUCCESS) return lost(rc);
        if (got == 0) continue;
        reply += c;
        if (reply.size() > static_cast<std::size_t>(REPLY_BUFFER_SIZE)) reply.erase(0, 1);
        if (c != '\r') continue;
        const std::string text = reply.c_str();   // up to its first NUL, as a run reads it
        reply.clear();
        if (!IsVersionReply(text.c_str())) continue;
        port.Close();
        result.identified = true;
        result.identity = ParseVersionReply(text.c_str(), static_cast<int>(text.size()));
        return result;
    }
    port.Close();
    result.failure = RunOutcome::CommunicationFailure;
    result.endReason = kNeverIdentifiedReason;
    result.endCause = kNeverIdentifiedCause;
    return result;
}
