#include "setupdlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include <cstdio>

namespace {

// "COM%d" of an entry's number.
constexpr int PORT_NAME_SIZE = 12;

std::string EntryPortName(int number) {
    char name[PORT_NAME_SIZE];
    std::snprintf(name, sizeof name, "COM%d", number);
    return name;
}

// The first entry whose text begins with text, ignoring case; -1 for none.
int FindString(const QComboBox* combo, const QString& text) {
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemText(i).startsWith(text, Qt::CaseInsensitive)) return i;
    }
    return -1;
}

}  // namespace

CSetupDlg::CSetupDlg(QWidget* parent) : CDialog(IDD_SETUP, parent) {
    portCombo = qobject_cast<QComboBox*>(GetDlgItem(IDC_PORT_COMBO));
    m_stopOnErrorsBox = qobject_cast<QCheckBox*>(GetDlgItem(IDC_STOP_ON_ERRORS));
}

BOOL CSetupDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (portCombo) {
        portCombo->clear();
        for (int n = 1; n <= SETUP_PORT_COUNT; ++n) portCombo->addItem(QString::fromStdString(EntryPortName(n)), n);
        const QString current = QString::fromStdString(selectedPort);
        int index = current.isEmpty() ? 0 : FindString(portCombo, current);
        portCombo->setCurrentIndex(index < 0 ? 0 : index);
        // A name no entry begins with (a device path typed earlier) stays in the text field, so
        // that OK keeps it rather than silently switching to the first entry.
        if (index < 0) portCombo->setEditText(current);
    }
    // The box always opens checked, whatever the current setting.
    stopOnErrors = TRUE;
    if (m_stopOnErrorsBox) m_stopOnErrorsBox->setChecked(true);
    return TRUE;
}

void CSetupDlg::OnOK() {
    if (m_stopOnErrorsBox) stopOnErrors = m_stopOnErrorsBox->isChecked() ? TRUE : FALSE;
    if (portCombo) {
        const QString typed = portCombo->currentText().trimmed();
        const int selected = portCombo->currentIndex();
        if (selected >= 0 && (typed.isEmpty() || typed == portCombo->itemText(selected))) {
            selectedPort = EntryPortName(portCombo->itemData(selected).toInt());
        } else if (!typed.isEmpty()) {
            // Typed text that is not the selected entry names the port, e.g. /dev/ttyUSB0.
            selectedPort = typed.toStdString();
        }
        // Neither a selection nor any text: the port stays as it was.
    }
    CDialog::OnOK();
}
