/*
 * Holds each dialog of the program as a constant table of controls placed in dialog units, and
 * turns a table into Qt widgets. FindDialogTemplate looks a template up by number; LayOutDialog
 * sets the dialog font, measures DialogUnits from that font, has CreateControl build, place and
 * name each control, then fixes the dialog's size. The font has to be set before the units are
 * measured, since unit sizes and the combo list's row count both come from it. Other code finds
 * controls again by the object name "ctl<id>" or the "controlId" property.
 */
#include "dlgtemplates.h"

#include "resources.h"
#include "resultdialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

using K = ControlKind;

// Icons are shown at their own size, whatever room the template gives them.
constexpr int ICON_PIXELS = 32;

// Controls are created in table order, which Qt also takes as the starting tab order. The combo's
// 42-unit height includes its dropped list.
const std::array kSetup{
    ControlTemplate{K::DefPushButton, IDOK, "OK", 129, 19, 50, 14},
    ControlTemplate{K::PushButton, IDCANCEL, "Cancel", 129, 36, 50, 14},
    ControlTemplate{K::LeftText, IDC_STATIC, "Select Port:", 8, 6, 38, 8},
    ControlTemplate{K::LeftText, IDC_STATIC,
                    "Select the serial communications port that you want to use.  The software will "
                    "configure it automatically for you.",
                    10, 17, 105, 35},
    ControlTemplate{K::DropDownCombo, IDC_PORT_COMBO, nullptr, 8, 58, 110, 42},
    ControlTemplate{K::AutoCheckBox, IDC_STOP_ON_ERRORS, "Stop On Errors", 8, 77, 62, 10},
};

// Both logo icons use IDC_STATIC, so neither gets an object name; only IDC_VERSION and
// IDC_BUILT_ON can be looked up by code.
const std::array kAbout{
    ControlTemplate{K::CenteredText, IDC_STATIC, "Quenford", 0, 7, 173, 8},
    ControlTemplate{K::CenteredText, IDC_STATIC, "Ostrel ROM Loader", 0, 24, 173, 8},
    ControlTemplate{K::CenteredText, IDC_VERSION, "Version 3.06", 0, 36, 173, 11},
    ControlTemplate{K::CenteredText, IDC_BUILT_ON, "built on", 0, 49, 173, 8},
    ControlTemplate{K::PushButton, IDC_EMAIL, "email: " FLASH_SUPPORT_EMAIL, 24, 92, 124, 13},
    ControlTemplate{K::PushButton, IDC_WEB, "Updates: " FLASH_UPDATE_HOST, 24, 114, 125, 12},
    ControlTemplate{K::DefPushButton, IDOK, "Close", 139, 134, 32, 14},
    ControlTemplate{K::Icon, IDC_STATIC, nullptr, 147, 5, 20, 20, IDI_LOGO},
    ControlTemplate{K::Icon, IDC_STATIC, nullptr, 5, 6, 20, 20, IDI_LOGO},
};

const std::array kCommFailure{
    ControlTemplate{K::DefPushButton, IDOK, "OK", 130, 75, 50, 14},
    ControlTemplate{K::Icon, IDC_STATIC, nullptr, 5, 5, 18, 20, IDI_WRENCH},
    ControlTemplate{K::LeftText, IDC_STATIC, resultdialog::kCommFailureText, 30, 10, 147, 60},
};

const std::array kUpdateDone{
    ControlTemplate{K::DefPushButton, IDOK, "OK", 129, 24, 50, 14},
    ControlTemplate{K::CenteredText, IDC_STATIC, resultdialog::kUpdateDoneText, 7, 10, 166, 8},
};

const std::array kVerifyDone{
    ControlTemplate{K::DefPushButton, IDOK, "OK", 133, 27, 50, 14},
    ControlTemplate{K::CenteredText, IDC_STATIC, resultdialog::kVerifyDoneText, 4, 7, 178, 13},
};

const std::array kUncheckedDone{
    ControlTemplate{K::DefPushButton, IDOK, "OK", 129, 62, 50, 14},
    ControlTemplate{K::LeftText, IDC_STATIC, resultdialog::kUncheckedDoneText, 8, 8, 168, 50},
};

const std::array kVerifyMismatch{
    ControlTemplate{K::DefPushButton, IDOK, "OK", 133, 58, 50, 14},
    ControlTemplate{K::LeftText, IDC_STATIC, resultdialog::kVerifyMismatchText, 8, 5, 173, 48},
};

const std::array kUpdateFailed{
    ControlTemplate{K::DefPushButton, IDOK, "OK", 133, 48, 50, 14},
    ControlTemplate{K::LeftText, IDC_STATIC, resultdialog::kUpdateFailedText, 7, 5, 176, 40},
};

// The first entry with a matching id wins, so each id should appear once. Only the About box has a
// position (34,22); the others are centred over their parent.
const std::array kTemplates{
    DialogTemplate{IDD_COMM_FAILURE, resultdialog::kCommFailureCaption, 0, 0, 187, 95, true, kCommFailure},
    DialogTemplate{IDD_UPDATE_DONE, resultdialog::kUpdateDoneCaption, 0, 0, 187, 47, false, kUpdateDone},
    DialogTemplate{IDD_VERIFY_DONE, resultdialog::kVerifyDoneCaption, 0, 0, 187, 47, false, kVerifyDone},
    DialogTemplate{IDD_UNCHECKED_DONE, resultdialog::kUncheckedDoneCaption, 0, 0, 187, 95, false, kUncheckedDone},
    DialogTemplate{IDD_VERIFY_MISMATCH, resultdialog::kVerifyMismatchCaption, 0, 0, 187, 79, false, kVerifyMismatch},
    DialogTemplate{IDD_UPDATE_FAILED, resultdialog::kUpdateFailedCaption, 0, 0, 187, 69, true, kUpdateFailed},
    DialogTemplate{IDD_SETUP, "Setup Communications", 0, 0, 186, 95, false, kSetup},
    DialogTemplate{IDD_ABOUT, "Flash Loader", 34, 22, 173, 153, false, kAbout},
};

// Null gives an empty string. Text is read as Latin-1, and each "\r\n" becomes one "\n" so a label
// breaks once per line.
QString ControlText(const char* text) {
    if (!text) return {};
    QString s = QString::fromLatin1(text);
    s.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return s;
}

QWidget* CreateControl(QWidget* dialog, const ControlTemplate& c, const DialogUnits& units) {
    // With base units 6 and 13, the OK button at 129,19 of size 50x14 lands at 194,31 (129*6/4 =
    // 193.5 rounds up, 19*13/8 = 30.875) with size 75x23.
    QRect box(units.Point(c.x, c.y), units.Size(c.cx, c.cy));
    QWidget* w = nullptr;
    switch (c.kind) {
    case K::DefPushButton:
    case K::PushButton: {
        auto* button = new QPushButton(ControlText(c.text), dialog);
        // Only the default button answers Enter; a focused link button does not take it over.
        button->setAutoDefault(c.kind == K::DefPushButton);
        button->setDefault(c.kind == K::DefPushButton);
        w = button;
        break;
    }
    case K::LeftText:
    case K::CenteredText: {
        auto* label = new QLabel(dialog);
        label->setTextFormat(Qt::PlainText);
        label->setText(ControlText(c.text));
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignTop |
                            (c.kind == K::CenteredText ? Qt::AlignHCenter : Qt::AlignLeft));
        w = label;
        break;
    }
    case K::DropDownCombo: {
        auto* combo = new QComboBox(dialog);
        combo->setEditable(true);
        combo->setInsertPolicy(QComboBox::NoInsert);
        // The template's height includes the dropped list; the closed box takes its own height.
        int fieldHeight = combo->sizeHint().height();
        int itemHeight = std::max(1, QFontMetrics(dialog->font()).height());
        combo->setMaxVisibleItems(std::max(3, (box.height() - fieldHeight) / itemHeight + 1));
        box.setHeight(fieldHeight);
        w = combo;
        break;
    }
    case K::AutoCheckBox:
        w = new QCheckBox(ControlText(c.text), dialog);
        // The box only grows to the check box's size hint and never shrinks, so the mark and text
        // are not clipped.
        box.setHeight(std::max(box.height(), w->sizeHint().height()));
        break;
    case K::Icon: {
        auto* label = new QLabel(dialog);
        label->setPixmap(LoadIconResource(c.iconId).pixmap(ICON_PIXELS, ICON_PIXELS));
        // An 18x20-unit icon box at base units 6 and 13 is 27x33 pixels, which grows to 32x33.
        box.setSize(box.size().expandedTo(QSize(ICON_PIXELS, ICON_PIXELS)));
        label->setProperty("iconId", c.iconId);
        w = label;
        break;
    }
    }
    w->setGeometry(box);
    w->setProperty("controlId", c.id);
    // Static controls get no object name, so GetDlgItem cannot find them; every control still
    // carries "controlId".
    if (c.id != IDC_STATIC) w->setObjectName(ControlObjectName(c.id));
    return w;
}

}  // namespace

// Linear search over the table; an unknown number gives null.
const DialogTemplate* FindDialogTemplate(int id) {
    for (const auto& t : kTemplates) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

DialogUnits::DialogUnits(const QFont& font) {
    QFontMetrics fm(font);
    // The average width of the Latin letters, rounded, as the classic dialog manager takes it.
    int letters = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // letters/26 is twice the average letter width, and adding 1 before halving rounds it to the
    // nearest pixel: 338 gives 13, then 7. The floor of 1 keeps the units from collapsing to zero.
    m_baseX = std::max(1, (letters / 26 + 1) / 2);
    m_baseY = std::max(1, fm.height());
}

// lround rounds halves away from zero: 50 units at base 6 give 75, and 14 units at base 13 give
// 22.75, which becomes 23.
int DialogUnits::X(int units) const { return static_cast<int>(std::lround(units * m_baseX / 4.0)); }
int DialogUnits::Y(int units) const { return static_cast<int>(std::lround(units * m_baseY / 8.0)); }

QFont DialogFont() {
    // The classic dialog font is not on this system; any sans-serif face of the same size stands in.
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    // Qt tries the families in order, so "Sans Serif" is used where the first is absent. The size
    // is in points, so the pixel metrics depend on the screen.
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Sans Serif")});
    font.setPointSize(8);
    return font;
}

QString ControlObjectName(int id) { return QStringLiteral("ctl%1").arg(id); }

DialogUnits LayOutDialog(QWidget* dialog, const DialogTemplate& t) {
    dialog->setFont(DialogFont());
    dialog->setWindowTitle(QString::fromLatin1(t.caption));
    // A customised frame with only the title hint has no close, minimise or maximise buttons;
    // systemMenu adds the close box.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (t.systemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    dialog->setWindowFlags(flags);

    DialogUnits units(dialog->font());
    for (const auto& c : t.controls) CreateControl(dialog, c, units);
    // The template size becomes a fixed size, so the user cannot resize the dialog.
    dialog->setFixedSize(units.Size(t.cx, t.cy));
    return units;
}
