// The Setup Communications dialog: the serial port and whether runs stop on errors.
#pragma once

#include "dialog.h"

#include <string>

class QCheckBox;
class QComboBox;

// Entries of the port list: COM1 to COM15.
constexpr int SETUP_PORT_COUNT = 15;

class CSetupDlg : public CDialog {
public:
    explicit CSetupDlg(QWidget* parent);

    // The port name the dialog opens with; after OK, the chosen one.
    void SetPort(std::string port) { selectedPort = std::move(port); }

    std::string selectedPort;
    QComboBox* portCombo = nullptr;
    BOOL stopOnErrors = FALSE;

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;

private:
    QCheckBox* m_stopOnErrorsBox = nullptr;
};
