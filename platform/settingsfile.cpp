/*
 * Finds the settings file in the working directory, reads its port key, and writes the port and
 * stop keys back. ReadPortSetting checks the file's existence, kind and readability before the
 * profile read, so each fallback to the default port gets its own reason. PortFallbackNote turns
 * that reason into a line for the user.
 */
#include "settingsfile.h"

#include "errortext.h"
#include "profile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// No value can hold a line end: this default tells a missing key from any value.
constexpr const char* kNoValue = "\n";

// Directory of path for messages: "." for a bare name, "/" for "/update.ini", "/home/tech" for
// "/home/tech/update.ini".
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string SettingsPathIn(const std::string& directory) {
    // A trailing slash is not doubled: "/" gives "/update.ini", "/tmp" gives "/tmp/update.ini".
    if (!directory.empty() && directory.back() == '/') return directory + SETTINGS_FILE_NAME;
    return directory + "/" + SETTINGS_FILE_NAME;
}

std::string SettingsPath() {
    // getcwd allocates a buffer of the size needed: no directory name is too long for it.
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (!cwd) return SETTINGS_FILE_NAME;
    return SettingsPathIn(cwd.get());
}

PortSetting ReadPortSetting(const std::string& path) {
    PortSetting result;
    result.port = SETTINGS_DEFAULT_PORT;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) result.fallbackReason = "no " + std::string(SETTINGS_FILE_NAME) + " in " + DirectoryOf(path);
        else result.fallbackReason = "cannot read " + path + ": " + ErrorText(errno);
        return result;
    }
    if (S_ISDIR(info.st_mode)) {
        result.fallbackReason = path + " is a directory";
        return result;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        result.fallbackReason = "cannot read " + path + ": " + ErrorText(errno);
        return result;
    }
    std::vector<char> buffer(SETTINGS_PORT_BUFFER);
    GetPrivateProfileString(SETTINGS_SECTION, SETTINGS_KEY_PORT, kNoValue, buffer.data(),
                            static_cast<DWORD>(buffer.size()), path.c_str());
    // The default comes back only for a missing key, as no value holds a line end; an empty value
    // is kept as the port.
    if (std::strcmp(buffer.data(), kNoValue) == 0) {
        result.fallbackReason = "no " + std::string(SETTINGS_KEY_PORT) + " in section [" + SETTINGS_SECTION +
                                "] of " + path;
        return result;
    }
    result.port = buffer.data();
    return result;
}

std::string PortFallbackNote(const PortSetting& setting, const std::string& device) {
    if (setting.fallbackReason.empty()) return {};
    std::string note = "Using " + setting.port;
    // The device is shown only when it differs from the port name, as in "Using COM1 (/dev/ttyS0):
    // ...".
    if (device != setting.port) note += " (" + device + ")";
    return note + ": " + setting.fallbackReason;
}

bool WriteSettingsFile(const std::string& path, const std::string& port, int ignoreReplies) {
    char stop[16];
    std::snprintf(stop, sizeof stop, "%d", ignoreReplies);
    bool ok = WritePrivateProfileString(SETTINGS_SECTION, SETTINGS_KEY_PORT, port.c_str(), path.c_str());
    // This write runs even when the first one failed; ok keeps a failure from either.
    ok = WritePrivateProfileString(SETTINGS_SECTION, SETTINGS_KEY_STOP, stop, path.c_str()) && ok;
    return ok;
}
