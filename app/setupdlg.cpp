#include "setupdlg.h"

#include <QCheckBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollBar>
#include <QLineEdit>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// A by-id name of a common length: the port field shows one whole.
const char* const kLongPortName = "/dev/serial/by-id/usb-Quenford_Programming_Cable_A9K3X2QZ-if00-port0";

// "COM%d" of an entry's number.
constexpr int PORT_NAME_SIZE = 12;

std::string EntryPortName(int number) {
    char name[PORT_NAME_SIZE];
    std::snprintf(name, sizeof name, "COM%d", number);
    return name;
}

// The entry for a port name: a device entry whose stored name is exactly it, else the first COM
// entry whose text begins with it, ignoring case; -1 for none. (A device path that merely begins
// another one, /dev/ttyUSB1 of /dev/ttyUSB10, must not pick that other device.)
int FindString(const QComboBox* combo, const QString& text) {
    for (int i = 0; i < combo->count(); ++i) {
        const QVariant data = combo->itemData(i);
        if (data.typeId() == QMetaType::QString && data.toString() == text) return i;
    }
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemData(i).typeId() == QMetaType::QString) continue;
        if (combo->itemText(i).startsWith(text, Qt::CaseInsensitive)) return i;
    }
    return -1;
}

CSetupDlg::DeviceLister& Lister() {
    static CSetupDlg::DeviceLister lister = [] { return ListSerialDevices(); };
    return lister;
}

// A ttyS port that one of the COM entries already opens.
bool ListedAsCom(const SerialDeviceInfo& device) {
    if (device.comName.size() < 4) return false;
    const int number = std::atoi(device.comName.c_str() + 3);
    return number >= 1 && number <= SETUP_PORT_COUNT;
}

}  // namespace

void CSetupDlg::SetDeviceLister(DeviceLister lister) {
    Lister() = lister ? std::move(lister) : DeviceLister([] { return ListSerialDevices(); });
}

std::string CSetupDlg::DeviceStoredName(const SerialDeviceInfo& device) {
    return device.byId.empty() ? device.device : device.byId;
}

std::string CSetupDlg::DeviceEntryText(const SerialDeviceInfo& device) {
    std::string what;
    auto add = [&what](const std::string& part) {
        if (part.empty()) return;
        if (!what.empty()) what += ", ";
        what += part;
    };
    add(device.manufacturer.empty() || device.product.rfind(device.manufacturer, 0) == 0
            ? device.product
            : device.manufacturer + " " + device.product);
    // The by-id name usually carries the serial number already.
    if (!device.serialNumber.empty() && device.byId.find(device.serialNumber) == std::string::npos) {
        add("serial " + device.serialNumber);
    }
    if (!device.byId.empty()) add(device.device);
    if (what.empty() && !device.driver.empty()) add("driver " + device.driver);
    const std::string name = DeviceStoredName(device);
    return what.empty() ? name : name + "  (" + what + ")";
}

CSetupDlg::CSetupDlg(QWidget* parent) : CDialog(IDD_SETUP, parent) {
    portCombo = qobject_cast<QComboBox*>(GetDlgItem(IDC_PORT_COMBO));
    m_stopOnErrorsBox = qobject_cast<QCheckBox*>(GetDlgItem(IDC_STOP_ON_ERRORS));
    // The port field keeps Enter to itself while it has the focus; there it means OK.
    if (portCombo && portCombo->lineEdit()) portCombo->lineEdit()->installEventFilter(this);
    QWidget* ok = GetDlgItem(IDOK);
    QWidget* cancel = GetDlgItem(IDCANCEL);
    if (portCombo && m_stopOnErrorsBox && ok && cancel) {
        // Tab goes the way the dialog is filled in: port, box, then the buttons.
        QWidget::setTabOrder(portCombo, m_stopOnErrorsBox);
        QWidget::setTabOrder(m_stopOnErrorsBox, ok);
        QWidget::setTabOrder(ok, cancel);
        // The port field holds a by-id path whole; the dialog and its buttons make room for it.
        // The field's frame and the drop-down button take about two lines' height besides the text.
        const QFontMetrics fm(portCombo->font());
        const int wanted = fm.horizontalAdvance(QString::fromLatin1(kLongPortName)) + 2 * fm.height() + 12;
        const int grow = std::max(0, wanted - portCombo->width());
        if (grow > 0) {
            portCombo->resize(portCombo->width() + grow, portCombo->height());
            ok->move(ok->x() + grow, ok->y());
            cancel->move(cancel->x() + grow, cancel->y());
            setFixedSize(width() + grow, height());
        }
    }
}

bool CSetupDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && portCombo && watched == portCombo->lineEdit() &&
        !portCombo->view()->isVisible()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            OnOK();
            return true;
        }
    }
    return CDialog::eventFilter(watched, event);
}

BOOL CSetupDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (portCombo) {
        portCombo->clear();
        for (int n = 1; n <= SETUP_PORT_COUNT; ++n) portCombo->addItem(QString::fromStdString(EntryPortName(n)), n);
        // Then what is plugged in now: adapters with a stable by-id name first, then the other
        // driver ports the COM entries do not already open.
        std::vector<SerialDeviceInfo> devices = Lister()();
        // The COM names whose device is on this machine say so; choosing one still stores the
        // COM name.
        for (const auto& device : devices) {
            if (!ListedAsCom(device)) continue;
            const int index = std::atoi(device.comName.c_str() + 3) - 1;
            portCombo->setItemText(index, QString::fromStdString(device.comName + " - " + device.device));
        }
        std::stable_partition(devices.begin(), devices.end(),
                              [](const SerialDeviceInfo& d) { return !d.byId.empty(); });
        for (const auto& device : devices) {
            if (device.byId.empty() && ListedAsCom(device)) continue;
            portCombo->addItem(QString::fromStdString(DeviceEntryText(device)),
                               QString::fromStdString(DeviceStoredName(device)));
        }
        // The dropped list is as wide as its longest entry needs (a by-id name and what the
        // device is), within the screen; the closed box keeps its size.
        QAbstractItemView* view = portCombo->view();
        int wanted = view->sizeHintForColumn(0) + view->verticalScrollBar()->sizeHint().width() + 8;
        if (QScreen* screen = portCombo->screen()) wanted = std::min(wanted, screen->availableGeometry().width() - 40);
        view->setMinimumWidth(std::max(wanted, portCombo->width()));
        const QString current = QString::fromStdString(selectedPort);
        int index = current.isEmpty() ? 0 : FindString(portCombo, current);
        portCombo->setCurrentIndex(index < 0 ? 0 : index);
        // A name no entry begins with (a device path typed earlier) stays in the text field, so
        // that OK keeps it rather than silently switching to the first entry.
        if (index < 0) portCombo->setEditText(current);
        // A long entry shows from its start: the name that is stored.
        if (QLineEdit* edit = portCombo->lineEdit()) {
            edit->setCursorPosition(0);
            QObject::connect(portCombo, &QComboBox::currentIndexChanged, edit, [edit] { edit->setCursorPosition(0); });
        }
    }
    // The box shows the setting in force: OK keeps what it shows.
    if (m_stopOnErrorsBox) m_stopOnErrorsBox->setChecked(stopOnErrors != FALSE);
    // The port is what the user comes here for.
    if (portCombo) portCombo->setFocus(Qt::OtherFocusReason);
    return TRUE;
}

void CSetupDlg::OnOK() {
    if (m_stopOnErrorsBox) stopOnErrors = m_stopOnErrorsBox->isChecked() ? TRUE : FALSE;
    if (portCombo) {
        const QString typed = portCombo->currentText().trimmed();
        const int selected = portCombo->currentIndex();
        if (selected >= 0 && (typed.isEmpty() || typed == portCombo->itemText(selected))) {
            const QVariant data = portCombo->itemData(selected);
            selectedPort = data.typeId() == QMetaType::QString ? data.toString().toStdString()
                                                               : EntryPortName(data.toInt());
        } else if (!typed.isEmpty()) {
            // Typed text that is not the selected entry names the port, e.g. /dev/ttyUSB0.
            selectedPort = typed.toStdString();
        }
        // Neither a selection nor any text: the port stays as it was.
    }
    CDialog::OnOK();
}
