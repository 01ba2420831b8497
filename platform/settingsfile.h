// update.ini in the working directory: where it is, its keys, and the port read from it. Both
// programs read and write it through these functions only.
#pragma once

#include <climits>
#include <string>

constexpr const char* SETTINGS_FILE_NAME = "update.ini";
constexpr const char* SETTINGS_SECTION = "INTERFACE";
constexpr const char* SETTINGS_KEY_PORT = "COMPORT";
constexpr const char* SETTINGS_KEY_STOP = "STOP ON ERRORS";
constexpr const char* SETTINGS_DEFAULT_PORT = "COM1";
// The longest port name read back: any path the system can open (a by-id name is often 50 to 70
// characters), with room for its terminating NUL.
constexpr unsigned SETTINGS_PORT_BUFFER = PATH_MAX + 1;

// The settings file in directory: one separator between them, none added after a root.
std::string SettingsPathIn(const std::string& directory);

// The settings file in the working directory of the moment; just the file name when the
// working directory cannot be determined (it was removed).
std::string SettingsPath();

struct PortSetting {
    std::string port;
    // Why the default port is used (no file, no key, an unreadable file); empty when the file
    // named the port.
    std::string fallbackReason;
};

// COMPORT of the settings file at path, whole; the default port, with the reason, when the file
// does not name one.
PortSetting ReadPortSetting(const std::string& path);

// "Using COM1 (/dev/ttyS0): no update.ini in /home/tech" - what a fallback means for the user.
std::string PortFallbackNote(const PortSetting& setting, const std::string& device);

// Writes COMPORT and STOP ON ERRORS, keeping every other line. False when either write failed.
bool WriteSettingsFile(const std::string& path, const std::string& port, int ignoreReplies);
