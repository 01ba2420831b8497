// The About box and the six dialogs that end a run.
#pragma once

#include "dialog.h"
#include "flashstate.h"

#include <string>

class CAboutDlg : public CDialog {
public:
    explicit CAboutDlg(QWidget* parent);

    // The text shown under the version line in place of "built on".
    void SetBuildStamp(std::string stamp) { buildStamp = std::move(stamp); }

protected:
    BOOL OnInitDialog() override;
    void OnCommand(int id) override;

private:
    std::string buildStamp;
    std::string builtOnText;
};

// The program's build date and time, "%s, %s": for example "Feb 21 2006, 13:07:17".
std::string BuildStamp();
// The stamp for a given date and time text, cut to the stamp's buffer.
std::string FormatBuildStamp(const char* date, const char* time);

// The addresses the About box hands to the desktop.
std::string SupportMailUrl();
std::string UpdateSiteUrl();

class CCommFailureDlg : public CDialog {
public:
    explicit CCommFailureDlg(QWidget* parent) : CDialog(IDD_COMM_FAILURE, parent) {}
};

class CUpdateDoneDlg : public CDialog {
public:
    explicit CUpdateDoneDlg(QWidget* parent) : CDialog(IDD_UPDATE_DONE, parent) {}
};

class CVerifyDoneDlg : public CDialog {
public:
    explicit CVerifyDoneDlg(QWidget* parent) : CDialog(IDD_VERIFY_DONE, parent) {}
};

class CUncheckedDoneDlg : public CDialog {
public:
    explicit CUncheckedDoneDlg(QWidget* parent) : CDialog(IDD_UNCHECKED_DONE, parent) {}
};

class CVerifyMismatchDlg : public CDialog {
public:
    explicit CVerifyMismatchDlg(QWidget* parent) : CDialog(IDD_VERIFY_MISMATCH, parent) {}
};

class CUpdateFailedDlg : public CDialog {
public:
    explicit CUpdateFailedDlg(QWidget* parent) : CDialog(IDD_UPDATE_FAILED, parent) {}
};

// Shows the result or failure dialog modally over parent; returns when it is dismissed.
void DoResultDialog(ResultDialog which, QWidget* parent);
