#include "portdiscovery.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A USB adapter's device directory is a few levels above its tty's device: the port, then the
// interface, then the device, which alone carries idVendor.
constexpr int kUsbDeviceSearchDepth = 4;

std::string ReadAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

void FillAdapterDetails(const fs::path& deviceLink, SerialDeviceInfo& info) {
    std::error_code ec;
    fs::path dir = fs::canonical(deviceLink, ec);
    if (ec) return;
    for (int level = 0; level < kUsbDeviceSearchDepth && dir.has_relative_path(); ++level, dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", ec)) continue;
        info.serialNumber = ReadAttribute(dir / "serial");
        info.product = ReadAttribute(dir / "product");
        info.manufacturer = ReadAttribute(dir / "manufacturer");
        return;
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
        FillAdapterDetails(entry / "device", info);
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
