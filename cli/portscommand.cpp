#include "portscommand.h"

#include "exitcodes.h"
#include "portdiscovery.h"

#include <cstdio>

int ListPorts() {
    auto devices = ListSerialDevices();
    if (devices.empty()) std::printf("No serial devices found.\n");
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

