/*
 * Finds the radios the station serves. Port names are resolved to their device nodes, and names
 * are matched against a file-name glob. The watched directory is polled, and a run starts for each
 * matching entry that newly appears and whose device has no run going. Outside the namespace,
 * ports are turned into directory-safe names, and the USB serial adapters are listed from the
 * device list.
 */
#include "stationparts.h"

#include "serialport.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fnmatch.h>

namespace fs = std::filesystem;

namespace station {

// The device node a port name opens, links followed; the name itself when it cannot be resolved.
std::string DeviceOf(const std::string& port) {
    std::string path = CSerialPort::DeviceForName(port.c_str());
    std::error_code ec;
    // Following the links lets a by-id name and a ttyUSB name of one adapter compare equal.
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical.string();
}

std::string FileName(const std::string& path) {
    return fs::path(path).filename().string();
}

bool Matches(const std::string& glob, const std::string& path) {
    // Only the last path component is matched, so a glob such as ttyUSB* needs no directory part.
    return glob.empty() || fnmatch(glob.c_str(), FileName(path).c_str(), 0) == 0;
}

void Station::ScanWatchDir() {
    std::set<std::string> present;
    std::error_code ec;
    for (fs::directory_iterator it(m_options.watchDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        if (!Matches(m_options.match, path)) continue;
        present.insert(path);
        // An entry that stays present starts its run once; it is started again only after it has
        // vanished from a scan and come back.
        if (m_seen.count(path)) continue;
        // A device that vanished without a trace (a dangling link) is not there.
        std::error_code ec2;
        if (!fs::exists(it->path(), ec2)) {
            present.erase(path);
            continue;
        }
        // It is marked as seen even when it is skipped as busy below, so it does not start once
        // that other run ends unless it disappears and reappears.
        m_seen.insert(path);
        const std::string device = DeviceOf(path);
        bool busy = std::any_of(m_runs.begin(), m_runs.end(),
                                [&](const auto& r) { return r->running && r->device == device; });
        if (busy) continue; // another name of a device whose run goes on
        // The device list is refreshed before the run starts, so that the new adapter's by-id name
        // and serial number can be found in it.
        m_devices = ListSerialDevices();
        StartRun(path);
    }
    // Gone away: when it comes back, it is a radio to update again.
    for (auto it = m_seen.begin(); it != m_seen.end();) {
        it = present.count(*it) ? std::next(it) : m_seen.erase(it);
    }
}

}  // namespace station

// Turns a port into a name safe for a directory. The first matching prefix is stripped, what is
// still absolute is cut to its file name, and every other character becomes '_'. For example,
// "/dev/ttyUSB0" becomes "ttyUSB0", and "/tmp/my port" becomes "my_port".
std::string SafePortName(const std::string& port) {
    std::string name = port;
    for (const char* prefix : {"/dev/serial/by-id/", "/dev/serial/by-path/", "/dev/"}) {
        if (name.rfind(prefix, 0) == 0) {
            name = name.substr(std::strlen(prefix));
            break;
        }
    }
    if (!name.empty() && name[0] == '/') name = station::FileName(name);
    for (char& c : name) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '_' || c == '-';
        if (!safe) c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "port";
    return name;
}


std::vector<std::string> AdapterPorts(const std::vector<SerialDeviceInfo>& devices,
                                      const std::string& match) {
    std::vector<std::string> ports;
    for (const auto& d : devices) {
        const std::string node = station::FileName(d.device);
        // Counted as an adapter by its node name, or by having a by-id link at all.
        const bool adapter = node.rfind("ttyUSB", 0) == 0 || node.rfind("ttyACM", 0) == 0 || !d.byId.empty();
        if (!adapter) continue;
        // The by-id link is preferred because it names the same adapter whichever node it gets.
        const std::string port = d.byId.empty() ? d.device : d.byId;
        if (!station::Matches(match, port)) continue;
        ports.push_back(port);
    }
    return ports;
}

