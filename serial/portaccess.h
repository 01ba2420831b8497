// Why this user may not open a serial device, in words that fit the device: the group to join
// where joining one would help, otherwise who owns the device and how it is protected.
#pragma once

#include <string>

// What the advice is built from; gathered from the device and the user by DevicePermissionAdvice.
struct DeviceAccessFacts {
    std::string device;          // the path as the user named it
    bool known = false;          // false: the device could not be looked at
    std::string owner;           // user name (or "uid n")
    std::string group;           // group name (or "gid n")
    unsigned mode = 0;           // st_mode
    bool inGroupNow = false;     // the running process has the device's group
    bool inGroupListed = false;  // the group database lists the user in it (maybe since this login)
};

// One or two sentences for the user; never empty.
std::string PermissionAdvice(const DeviceAccessFacts& facts);

// The same for devicePath as it stands, for the user running this process.
std::string DevicePermissionAdvice(const std::string& devicePath);
