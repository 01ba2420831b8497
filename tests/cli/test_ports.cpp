// `ports`: the devices with hardware behind them, their COM names and by-id links.
#include "portdiscovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(Ports, ListsDevicesWithHardwareMapsComNamesAndFindsByIdLinks) {
    char tmpl[] = "/tmp/ports.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path root = tmpl;
    fs::path sys = root / "sys";
    fs::path byId = root / "by-id";
    fs::create_directories(sys / "ttyS0" / "device");
    fs::create_directories(sys / "ttyS1");              // no device: a placeholder, not listed
    fs::create_directories(sys / "ttyUSB0" / "device");
    fs::create_directories(sys / "tty1");                // a virtual terminal, not listed
    fs::create_directories(byId);
    // by-id links point at device nodes; a stand-in file with the device's name serves here.
    fs::create_directories(root / "dev");
    std::ofstream(root / "dev" / "ttyUSB0").put('x');
    fs::create_symlink(root / "dev" / "ttyUSB0", byId / "usb-Maker_Adapter-if00-port0");

    auto devices = ListSerialDevices(sys.string(), byId.string());
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].device, "/dev/ttyS0");
    EXPECT_EQ(devices[0].comName, "COM1");
    EXPECT_EQ(devices[1].device, "/dev/ttyUSB0");
    EXPECT_EQ(devices[1].comName, "");
    EXPECT_EQ(devices[1].byId, (byId / "usb-Maker_Adapter-if00-port0").string());
    EXPECT_EQ(devices[0].byId, "");
    fs::remove_all(root);
}

// The station logs which adapter a radio hung on: its serial number, as sysfs gives it on the
// USB device a few levels above the tty; a built-in port has none.
TEST(Ports, FindsTheUsbAdaptersSerialNumberAboveItsTty) {
    char tmpl[] = "/tmp/ports.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path root = tmpl;
    fs::path sys = root / "class";
    fs::path usbDevice = root / "devices" / "usb1" / "1-2";
    fs::path port = usbDevice / "1-2:1.0" / "ttyUSB0";
    fs::create_directories(port);
    std::ofstream(usbDevice / "idVendor") << "0403\n";
    std::ofstream(usbDevice / "serial") << "A9XK27QZ\n";
    std::ofstream(usbDevice / "product") << "USB Serial Adapter\n";
    std::ofstream(usbDevice / "manufacturer") << "Maker\n";
    fs::path platform = root / "devices" / "platform" / "serial8250";
    fs::create_directories(platform);
    fs::create_directories(sys / "ttyUSB0");
    fs::create_directories(sys / "ttyS0");
    fs::create_directory_symlink(port, sys / "ttyUSB0" / "device");
    fs::create_directory_symlink(platform, sys / "ttyS0" / "device");

    auto devices = ListSerialDevices(sys.string(), (root / "no-by-id").string());
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].device, "/dev/ttyS0");
    EXPECT_EQ(devices[0].serialNumber, "");
    EXPECT_EQ(devices[1].device, "/dev/ttyUSB0");
    EXPECT_EQ(devices[1].serialNumber, "A9XK27QZ");
    EXPECT_EQ(devices[1].product, "USB Serial Adapter");
    EXPECT_EQ(devices[1].manufacturer, "Maker");
    fs::remove_all(root);
}
