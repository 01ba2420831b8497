#include "settings.h"

#include "flashframe.h"
#include "profile.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

std::string SettingsPathIn(const std::string& directory) {
    if (!directory.empty() && directory.back() == '/') return directory + SETTINGS_FILE_NAME;
    return directory + "/" + SETTINGS_FILE_NAME;
}

std::string SettingsPath() {
    // getcwd allocates a buffer of the size needed: no directory name is too long for it.
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (!cwd) return SETTINGS_FILE_NAME;
    return SettingsPathIn(cwd.get());
}

void CFlashFrame::ReadSettings() {
    const std::string path = SettingsPath();
    char port[SETTINGS_PORT_BUFFER] = {};
    GetPrivateProfileString(SETTINGS_SECTION, SETTINGS_KEY_PORT, SETTINGS_DEFAULT_PORT, port, sizeof port,
                            path.c_str());
    State().portName = port;
}

bool CFlashFrame::WriteSettings() {
    const std::string path = SettingsPath();
    char stop[16];
    std::snprintf(stop, sizeof stop, "%d", static_cast<int>(State().ignoreReplies));
    bool ok = WritePrivateProfileString(SETTINGS_SECTION, SETTINGS_KEY_PORT, State().portName.c_str(), path.c_str());
    ok = WritePrivateProfileString(SETTINGS_SECTION, SETTINGS_KEY_STOP, stop, path.c_str()) && ok;
    // Nobody is left to show a dialog to at exit; say it where a technician running from a
    // terminal sees it.
    if (!ok) std::fprintf(stderr, "flash-update: could not write the settings to %s\n", path.c_str());
    return ok;
}
