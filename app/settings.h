// Where the settings file lives: update.ini in the working directory.
#pragma once

#include <string>

constexpr const char* SETTINGS_FILE_NAME = "update.ini";
constexpr const char* SETTINGS_SECTION = "INTERFACE";
constexpr const char* SETTINGS_KEY_PORT = "COMPORT";
constexpr const char* SETTINGS_KEY_STOP = "STOP ON ERRORS";
constexpr const char* SETTINGS_DEFAULT_PORT = "COM1";
// The port name is read into a buffer of this size: at most 39 characters are taken.
constexpr unsigned SETTINGS_PORT_BUFFER = 40;

// The settings file in directory: one separator between them, none added after a root.
std::string SettingsPathIn(const std::string& directory);

// The settings file in the working directory of the moment; just the file name when the
// working directory cannot be determined (it was removed).
std::string SettingsPath();
