// The Setup Communications dialog: the serial port and whether runs stop on errors.
#pragma once

#include "dialog.h"
#include "portdiscovery.h"

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;

// Entries of the port list before the devices present: COM1 to COM15.
constexpr int SETUP_PORT_COUNT = 15;

class CSetupDlg : public CDialog {
public:
    explicit CSetupDlg(QWidget* parent);

    // The port name the dialog opens with; after OK, the chosen one.
    void SetPort(std::string port) { selectedPort = std::move(port); }

    std::string selectedPort;
    QComboBox* portCombo = nullptr;
    // Shown by the check box when the dialog opens; after OK, what the box showed.
    BOOL stopOnErrors = TRUE;

    // Where the devices present are found, each time the dialog opens (the real ones unless a
    // test gives its own).
    using DeviceLister = std::function<std::vector<SerialDeviceInfo>()>;
    static void SetDeviceLister(DeviceLister lister);

    // The text of a device's entry: the name that is stored when it is chosen, then what it is.
    static std::string DeviceEntryText(const SerialDeviceInfo& device);
    // The name stored for a device: its by-id path where there is one, so that the setting
    // survives re-plugging; otherwise its device path.
    static std::string DeviceStoredName(const SerialDeviceInfo& device);

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCheckBox* m_stopOnErrorsBox = nullptr;
};
