#include "portscommand.h"

#include "exitcodes.h"
#include "portdiscovery.h"

#include <cstdio>

// The table for people, with a header; --plain gives scripts one device a line, its fields
// separated by tabs in a fixed order (COM name or "-", device, by-id link, driver, product,
// serial number; empty where unknown), and nothing else.
int ListPorts(bool plain) {
    auto devices = ListSerialDevices();
    if (plain) {
        for (const auto& d : devices) {
            std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", d.comName.empty() ? "-" : d.comName.c_str(), d.device.c_str(),
                        d.byId.c_str(), d.driver.c_str(), d.product.c_str(), d.serialNumber.c_str());
        }
        return EXIT_CONFIRMED;
    }
    if (devices.empty()) std::printf("No serial devices found.\n");
    else std::printf("%-8s %-16s  %s\n", "PORT", "DEVICE", "DETAILS");
    for (const auto& d : devices) {
        std::printf("%-8s %-16s", d.comName.empty() ? "-" : d.comName.c_str(), d.device.c_str());
        if (!d.driver.empty()) std::printf("  driver %s", d.driver.c_str());
        if (!d.byId.empty()) std::printf("  %s", d.byId.c_str());
        if (!d.product.empty()) std::printf("  \"%s\"", d.product.c_str());
        if (!d.serialNumber.empty()) std::printf("  serial %s", d.serialNumber.c_str());
        std::printf("\n");
    }
    std::printf("\nCOMn opens /dev/ttyS(n-1); a name starting with / is used as a path; any other name is "
                "taken under /dev/ (e.g. ttyUSB0).\n");
    return EXIT_CONFIRMED;
}

