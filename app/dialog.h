// CDialog: a modal dialog built from a dialog template, with the classic life cycle
// (OnInitDialog before it shows, OnOK and OnCancel to end it), and the program's message boxes.
#pragma once

#include "resources.h"
#include "wintypes.h"

#include <QColor>
#include <QDialog>
#include <QString>

#include <string>

struct DialogTemplate;

// Message box styles and results.
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

class CDialog : public QDialog {
public:
    // An unknown template number gives an empty dialog titled "Dialog".
    CDialog(int templateId, QWidget* parent);

    // Shows the dialog modally (the event loop keeps running) and returns IDOK or IDCANCEL.
    int DoModal();

    int TemplateId() const { return m_templateId; }
    // The control with the given id, or null.
    QWidget* GetDlgItem(int id) const;

    // Enter, the default button and OK end in OnOK; Esc, the close box and Cancel in OnCancel.
    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }

protected:
    // Called once, before the dialog is first shown. The result is kept for compatibility.
    virtual BOOL OnInitDialog() { return TRUE; }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // A push button other than OK and Cancel.
    virtual void OnCommand(int id) { (void)id; }

    void EndDialog(int result) { QDialog::done(result); }

    void showEvent(QShowEvent* event) override;

private:
    void InitOnce();

    int m_templateId;
    const DialogTemplate* m_template = nullptr;
    bool m_initialised = false;
};

// Background and text colour of every dialog and message box of the program.
void SetDialogBkColor(const QColor& background, const QColor& text);

// The name of the program, the caption of message boxes that have none of their own: the
// program file's base name, unless set.
QString AppName();
void SetAppName(const QString& name);

// A modal message box owned by parent, captioned with AppName(). type: MB_OK or MB_YESNO,
// optionally with MB_ICONWARNING or MB_ICONQUESTION, and MB_DEFBUTTON2 to make No the default.
// Returns IDOK, IDYES or IDNO (also for Esc or the close box of a Yes/No box).
int AppMessageBox(QWidget* parent, const QString& text, UINT type = MB_OK);
