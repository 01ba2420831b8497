#include "dialog.h"

#include "dlgtemplates.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

namespace {

bool g_haveDialogColors = false;
QPalette g_dialogPalette;
QString g_appName;

void ApplyDialogColors(QWidget* w) {
    if (g_haveDialogColors) w->setPalette(g_dialogPalette);
}

// The top-left corner of the parent window's client area (below its menu bar), on the screen.
QPoint ClientOrigin(QWidget* parent) {
    QWidget* top = parent->window();
    QPoint origin = top->mapToGlobal(QPoint(0, 0));
    if (auto* frame = qobject_cast<QMainWindow*>(top); frame && frame->menuWidget() &&
                                                       frame->menuWidget()->isVisible()) {
        origin.ry() += frame->menuWidget()->height();
    }
    return origin;
}

}  // namespace

CDialog::CDialog(int templateId, QWidget* parent)
    : QDialog(parent), m_templateId(templateId), m_template(FindDialogTemplate(templateId)) {
    setModal(true);
    ApplyDialogColors(this);
    if (!m_template) {
        setWindowTitle(QStringLiteral("Dialog"));
        return;
    }
    LayOutDialog(this, *m_template);
    for (auto* button : findChildren<QAbstractButton*>()) {
        auto* push = qobject_cast<QPushButton*>(button);
        if (!push) continue;
        // Enter presses the button that has the focus (a user who tabbed to Cancel means
        // Cancel), and the default button when the focus is elsewhere. The About box's link
        // buttons do not take Enter over: there it always closes the box.
        if (templateId != IDD_ABOUT) push->setAutoDefault(true);
        int id = button->property("controlId").toInt();
        connect(button, &QAbstractButton::clicked, this, [this, id] {
            if (id == IDOK) OnOK();
            else if (id == IDCANCEL) OnCancel();
            else OnCommand(id);
        });
    }
}

QWidget* CDialog::GetDlgItem(int id) const {
    return findChild<QWidget*>(ControlObjectName(id), Qt::FindDirectChildrenOnly);
}

void CDialog::InitOnce() {
    if (m_initialised) return;
    m_initialised = true;
    // A template with a position keeps it relative to the parent's client area; the others are
    // centred over the parent when they show.
    if (m_template && (m_template->x != 0 || m_template->y != 0) && parentWidget()) {
        DialogUnits units(font());
        move(ClientOrigin(parentWidget()) + units.Point(m_template->x, m_template->y));
    }
    OnInitDialog();
}

void CDialog::showEvent(QShowEvent* event) {
    InitOnce();
    QDialog::showEvent(event);
}

int CDialog::DoModal() {
    InitOnce();
    return exec();
}

void SetDialogBkColor(const QColor& background, const QColor& text) {
    QPalette p = QApplication::palette();
    for (auto role : {QPalette::Window, QPalette::Button}) p.setColor(role, background);
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::ButtonText, text);
    }
    g_dialogPalette = p;
    g_haveDialogColors = true;
    // Dialogs that the program does not build itself (the file dialog) take the colours too.
    QApplication::setPalette(p, "QDialog");
}

QString AppName() {
    if (!g_appName.isEmpty()) return g_appName;
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void SetAppName(const QString& name) { g_appName = name; }

int AppMessageBox(QWidget* parent, const QString& text, UINT type) {
    QMessageBox box(parent);
    ApplyDialogColors(&box);
    box.setWindowTitle(AppName());
    box.setText(text);
    box.setTextFormat(Qt::PlainText);
    if ((type & 0xF0) == MB_ICONWARNING) box.setIcon(QMessageBox::Warning);
    else if ((type & 0xF0) == MB_ICONQUESTION) box.setIcon(QMessageBox::Question);
    const bool yesNo = (type & 0x0F) == MB_YESNO;
    if (yesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton((type & MB_DEFBUTTON2) ? QMessageBox::No : QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    int result = box.exec();
    if (!yesNo) return IDOK;
    return result == QMessageBox::Yes ? IDYES : IDNO;
}
