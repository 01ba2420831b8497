// Dialog templates as data: each dialog is a table of controls placed in dialog units, and one
// routine turns a table into widgets, converting the units from the dialog font's metrics.
#pragma once

#include <QFont>
#include <QPoint>
#include <QSize>

#include <span>

class QWidget;

enum class ControlKind {
    DefPushButton,   // the button that Enter chooses
    PushButton,
    LeftText,        // static text, left-aligned, wrapped at words
    CenteredText,    // static text, centred, wrapped at words
    DropDownCombo,   // combo box with an editable text field and an unsorted list
    AutoCheckBox,
    Icon,            // an icon resource shown at its own size
};

struct ControlTemplate {
    ControlKind kind;
    int id;            // IDC_STATIC for controls nobody addresses
    const char* text;  // "\r\n" breaks a line; null for none
    int x, y, cx, cy;  // dialog units
    int iconId = 0;    // the icon resource of an Icon control
};

struct DialogTemplate {
    int id;
    const char* caption;
    int x, y, cx, cy;   // dialog units; a position of 0,0 means centred over the parent
    bool systemMenu;    // a close box in the caption
    std::span<const ControlTemplate> controls;
};

// The template with the given number, or null.
const DialogTemplate* FindDialogTemplate(int id);

// Dialog units to pixels for one font: a horizontal unit is a quarter of the font's average
// character width, a vertical unit an eighth of its height.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    DialogUnits(int baseX, int baseY) : m_baseX(baseX), m_baseY(baseY) {}
    int X(int units) const;
    int Y(int units) const;
    QPoint Point(int x, int y) const { return {X(x), Y(y)}; }
    QSize Size(int cx, int cy) const { return {X(cx), Y(cy)}; }
    int BaseX() const { return m_baseX; }
    int BaseY() const { return m_baseY; }

private:
    int m_baseX;
    int m_baseY;
};

// The font of every dialog: 8-point sans-serif.
QFont DialogFont();

// Creates the template's controls as children of dialog (each named "ctl<id>" when it has an id,
// and carrying its id in the property "controlId"), sets the caption, the window decorations and
// the fixed client size. Returns the units used.
DialogUnits LayOutDialog(QWidget* dialog, const DialogTemplate& dialogTemplate);

// The name under which LayOutDialog registers a control id.
QString ControlObjectName(int id);

// Where the About box's two buttons lead.
#define FLASH_SUPPORT_EMAIL "support@quenford.example"
#define FLASH_UPDATE_HOST "updates.quenford.example"
#define FLASH_UPDATE_URL "https://" FLASH_UPDATE_HOST "/flash/"
