#include "portdiscovery.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Levels above a tty's device directory searched for the USB device that carries it: the
// interface (ttyACM), the interface's port (ttyUSB), then the device with its descriptors.
constexpr int kUsbDeviceSearchDepth = 4;

std::string ReadSysText(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!in || !std::getline(in, text)) return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The adapter's product, maker and serial number, from the nearest directory above the tty's
// device that has them (the USB device); nothing for ports on the mainboard.
void ReadAdapterInfo(const fs::path& deviceLink, SerialDeviceInfo& info) {
    std::error_code ec;
    fs::path dir = fs::canonical(deviceLink, ec);
    if (ec) return;
    for (int level = 0; level < kUsbDeviceSearchDepth && !dir.empty(); ++level, dir = dir.parent_path()) {
        if (fs::exists(dir / "product", ec) || fs::exists(dir / "serial", ec)) {
            info.product = ReadSysText(dir / "product");
            info.manufacturer = ReadSysText(dir / "manufacturer");
            info.serialNumber = ReadSysText(dir / "serial");
            return;
        }
        if (dir == dir.root_path()) return;
    }
}

}  // namespace

std::vector<SerialDeviceInfo> ListSerialDevices(const std::string& sysRoot, const std::string& byIdDir) {
    std::vector<SerialDeviceInfo> found;
    std::error_code ec;
    for (fs::directory_iterator it(sysRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        // Only entries with a device behind them are real ports; the rest are virtual terminals.
        if (!fs::exists(entry / "device", ec)) continue;
        SerialDeviceInfo info;
        const std::string name = entry.filename().string();
        info.device = "/dev/" + name;
        if (name.rfind("ttyS", 0) == 0 && name.size() > 4 &&
            std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            info.comName = "COM" + std::to_string(std::stoi(name.substr(4)) + 1);
        }
        fs::path driver = fs::read_symlink(entry / "device" / "driver", ec);
        if (!ec) info.driver = driver.filename().string();
        ec.clear();
        ReadAdapterInfo(entry / "device", info);
        found.push_back(info);
    }
    ec.clear();
    for (fs::directory_iterator it(byIdDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        fs::path target = fs::canonical(it->path(), ec2);
        if (ec2) continue;
        // by-id links point at the device node; match on its name.
        for (auto& info : found) {
            if (fs::path(info.device).filename() == target.filename()) info.byId = it->path().string();
        }
    }
    std::sort(found.begin(), found.end(), [](const SerialDeviceInfo& a, const SerialDeviceInfo& b) {
        if (a.comName.empty() != b.comName.empty()) return !a.comName.empty();
        if (a.device.size() != b.device.size()) return a.device.size() < b.device.size();
        return a.device < b.device;
    });
    return found;
}
