// The serial devices present, and the device each COM name opens: what both programs show and
// choose from, found in sysfs and /dev/serial/by-id.
#pragma once

#include <string>
#include <vector>

struct SerialDeviceInfo {
    std::string device;     // /dev/ttyUSB0
    std::string comName;    // "COM1" for /dev/ttyS0, empty when no COM name maps to it
    std::string byId;       // /dev/serial/by-id link naming it, if any
    std::string driver;     // kernel driver, if known
    std::string product;        // the adapter's product text from sysfs, if known
    std::string manufacturer;   // the adapter's maker from sysfs, if known
    std::string serialNumber;   // the adapter's serial number from sysfs, if known
};

// Lists /sys/class/tty entries that have a device behind them, with their by-id links.
// sysRoot and devRoot are for tests.
std::vector<SerialDeviceInfo> ListSerialDevices(const std::string& sysRoot = "/sys/class/tty",
                                                const std::string& byIdDir = "/dev/serial/by-id");
