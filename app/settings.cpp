#include "flashframe.h"
#include "serialport.h"
#include "settingsfile.h"

#include <cstdio>

void CFlashFrame::ReadSettings() {
    const PortSetting setting = ReadPortSetting(SettingsPath());
    State().portName = setting.port;
    // Every run's header says which port it falls back to and why, until the user chooses one.
    State().portNote = PortFallbackNote(setting, CSerialPort::DeviceForName(setting.port.c_str()));
    if (!State().portNote.empty()) State().portNote += ". Choose the port in Settings, Setup.";
}

bool CFlashFrame::WriteSettings() {
    const std::string path = SettingsPath();
    const bool ok = WriteSettingsFile(path, State().portName, static_cast<int>(State().ignoreReplies));
    // Nobody is left to show a dialog to at exit; say it where a technician running from a
    // terminal sees it.
    if (!ok) std::fprintf(stderr, "flash-update: could not write the settings to %s\n", path.c_str());
    return ok;
}
