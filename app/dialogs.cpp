#include "dialogs.h"

#include "dlgtemplates.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPointer>
#include <QUrl>

#include <cstdio>

namespace {

// The stamp is formatted into a buffer of this size.
constexpr int BUILD_STAMP_SIZE = 64;

void OpenWithDesktop(const std::string& address) {
    // Whether a mail program or a browser answers is not reported: the box stays open either way.
    QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
}

}  // namespace

std::string FormatBuildStamp(const char* date, const char* time) {
    char buffer[BUILD_STAMP_SIZE];
    std::snprintf(buffer, sizeof buffer, "%s, %s", date ? date : "", time ? time : "");
    return buffer;
}

std::string BuildStamp() { return FormatBuildStamp(__DATE__, __TIME__); }

std::string SupportMailUrl() { return "mailto:" FLASH_SUPPORT_EMAIL "?subject=Flash Update Support"; }

std::string UpdateSiteUrl() { return FLASH_UPDATE_URL; }

CAboutDlg::CAboutDlg(QWidget* parent) : CDialog(IDD_ABOUT, parent) {}

BOOL CAboutDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // The exchanged text replaces the template's "built on" even while it is still empty.
    auto* builtOn = qobject_cast<QLabel*>(GetDlgItem(IDC_BUILT_ON));
    if (builtOn) builtOn->setText(QString::fromStdString(builtOnText));
    if (!buildStamp.empty()) {
        builtOnText = buildStamp;
        if (builtOn) builtOn->setText(QString::fromStdString(builtOnText));
    }
    return TRUE;
}

void CAboutDlg::OnCommand(int id) {
    if (id == IDC_EMAIL) OpenWithDesktop(SupportMailUrl());
    else if (id == IDC_WEB) OpenWithDesktop(UpdateSiteUrl());
}

namespace {

template <class Dialog>
void RunModal(QWidget* parent) {
    // On the heap and guarded: should the parent go while the dialog's loop runs, the dialog
    // goes with it and is not deleted twice.
    QPointer<CDialog> dialog = new Dialog(parent);
    dialog->DoModal();
    delete dialog.data();
}

}  // namespace

void DoResultDialog(ResultDialog which, QWidget* parent) {
    switch (which) {
    case ResultDialog::CommFailure: RunModal<CCommFailureDlg>(parent); break;
    case ResultDialog::UpdateDone: RunModal<CUpdateDoneDlg>(parent); break;
    case ResultDialog::VerifyDone: RunModal<CVerifyDoneDlg>(parent); break;
    case ResultDialog::UncheckedDone: RunModal<CUncheckedDoneDlg>(parent); break;
    case ResultDialog::VerifyMismatch: RunModal<CVerifyMismatchDlg>(parent); break;
    case ResultDialog::UpdateFailed: RunModal<CUpdateFailedDlg>(parent); break;
    }
}
