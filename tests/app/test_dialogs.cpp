// The dialogs: templates, their look and texts, how they end, the About box and Setup.
#include "dialog.h"
#include "dialogs.h"
#include "dlgtemplates.h"
#include "modal.h"
#include "resources.h"
#include "setupdlg.h"
#include "testsupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTemporaryDir>
#include <QUrl>
#include <QDir>
#include <QFile>

#include <fstream>

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using testsupport::PumpUntil;

namespace {

// Writes text to the file at path, replacing any content; builds the descriptor files of the
// device tree below.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The first push button marked as default, or null when there is none.
QPushButton* DefaultButton(QWidget* dialog) {
    for (auto* b : dialog->findChildren<QPushButton*>()) {
        if (b->isDefault()) return b;
    }
    return nullptr;
}

// ---- The six result and failure dialogs ----

struct ResultCase {
    const char* name;
    // The enum value doubles as the dialog's template id.
    ResultDialog which;
    const char* caption;
    const char* text;   // as shown: the template's CR LF is a line break
    // Whether the title bar carries a system menu and close box.
    bool closeBox;
};

// One row per result or failure dialog; the texts are compared exactly against the labels the
// templates produce.
const ResultCase kResultCases[] = {
    {"CommFailure", ResultDialog::CommFailure, "Error Encountered",
     "Communication with the radio has failed. Since a programming operation was interrupted the radio may "
     "not function properly. Check for proper power and interface connections. Cycle the power on the radio "
     "and retry the programming operation.",
     true},
    {"UpdateDone", ResultDialog::UpdateDone, "Flash Update", "Flash Update Successfuly Completed !", false},
    {"VerifyDone", ResultDialog::VerifyDone, "Flash Verification", "File and Firmware Sucessfully Verified", false},
    {"UncheckedDone", ResultDialog::UncheckedDone, "Flash Loader",
     "File Processing Complete! \n\nThere is no way to determine if Flash Updating was successful because "
     "error checking was turned off.",
     false},
    {"VerifyMismatch", ResultDialog::VerifyMismatch, "Dialog",
     "The selected file does not match the contents of the radio's Flash Memory system.", false},
    {"UpdateFailed", ResultDialog::UpdateFailed, "Dialog",
     "Unable to update the radio's Flash Memory with the selected file. Confirm that the radio is connected "
     "and powered and that the update file is a valid Rom Update File (RUF) for this radio.",
     true},
};

// Gives test output the case's name instead of the struct's bytes.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class ResultDialogTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ResultDialogTest, CaptionTextButtonAndFrame) {
    const ResultCase& c = GetParam();
    const int id = static_cast<int>(c.which);
    ASSERT_NE(FindDialogTemplate(id), nullptr);
    CDialog dialog(id, nullptr);
    EXPECT_EQ(dialog.windowTitle().toStdString(), c.caption);
    // Each of these templates yields exactly one non-empty direct-child label: the message.
    EXPECT_EQ(LabelTexts(&dialog), std::vector<std::string>{c.text});
    QPushButton* ok = DefaultButton(&dialog);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "OK");
    // A system menu (and its close box) only where the template has one.
    EXPECT_EQ(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint), c.closeBox);
    EXPECT_EQ(dialog.windowFlags().testFlag(Qt::WindowSystemMenuHint), c.closeBox);
    // The client area is the template's size, from the dialog font's units.
    const DialogTemplate* t = FindDialogTemplate(id);
    DialogUnits units(dialog.font());
    // Size and OK position both come from template coordinates converted by the dialog font's
    // units; controls[0] is the OK button's entry.
    EXPECT_EQ(dialog.size(), units.Size(t->cx, t->cy));
    EXPECT_EQ(ok->geometry().topLeft(), units.Point(t->controls[0].x, t->controls[0].y));
}

TEST_P(ResultDialogTest, ShownModallyOverTheParentAndEndedByEnter) {
    const ResultCase& c = GetParam();
    // A shown parent, so the dialog can be checked to be modal over it.
    QWidget parent;
    parent.resize(500, 400);
    parent.show();
    ModalScript script;
    bool wasModal = false;
    script.Then([&](QWidget* w) {
        wasModal = w->isModal() && w->parentWidget() == &parent;
        EXPECT_EQ(w->windowTitle().toStdString(), c.caption);
        // The text where it is shown: two dialogs of one caption cannot be swapped unseen.
        EXPECT_EQ(LabelTexts(w), std::vector<std::string>{c.text});
        QTest::keyClick(w, Qt::Key_Return);
    });
    DoResultDialog(c.which, &parent);   // returns only when the dialog is dismissed
    // Done proves the step ran, so the expectations inside it were actually checked.
    EXPECT_TRUE(script.Done());
    EXPECT_TRUE(wasModal);
}

// Each instance is named after its case, for example
// Templates/ResultDialogTest.CaptionTextButtonAndFrame/CommFailure.
INSTANTIATE_TEST_SUITE_P(Templates, ResultDialogTest, ::testing::ValuesIn(kResultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResultDialog, EnterGivesOkEscapeAndCloseBoxGiveCancel) {
    struct Way {
        const char* name;
        std::function<void(QWidget*)> end;
        int expected;
    };
    // Each way of ending the dialog with the code DoModal must return: Enter and clicking OK give
    // IDOK, Escape and closing the window give IDCANCEL.
    const Way ways[] = {
        {"Enter", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Return); }, IDOK},
        {"Escape", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }, IDCANCEL},
        {"CloseBox", [](QWidget* w) { w->close(); }, IDCANCEL},
        {"Click", [](QWidget* w) { ClickButton(w, "OK"); }, IDOK},
    };
    for (const auto& way : ways) {
        // A fresh dialog and script for each way, so no ended dialog is reused.
        CDialog dialog(IDD_UPDATE_FAILED, nullptr);
        ModalScript script;
        script.Then(way.end);
        EXPECT_EQ(dialog.DoModal(), way.expected) << way.name;
        EXPECT_TRUE(script.Done()) << way.name;
    }
}

TEST(ResultDialog, UncheckedTextShowsHeadlineThenEmptyLineThenExplanation) {
    CDialog dialog(IDD_UNCHECKED_DONE, nullptr);
    auto texts = LabelTexts(&dialog);
    ASSERT_EQ(texts.size(), 1u);
    // The text holds " \n\n" between headline and explanation, so it splits into three pieces with
    // an empty middle one.
    QStringList lines = QString::fromStdString(texts[0]).split('\n');
    ASSERT_EQ(lines.size(), 3);
    // Trimmed, because the headline keeps the space before its line breaks.
    EXPECT_EQ(lines[0].trimmed(), "File Processing Complete!");
    EXPECT_TRUE(lines[1].isEmpty());
    EXPECT_TRUE(lines[2].startsWith("There is no way"));
}

TEST(ResultDialog, CommFailureShowsTheWrenchIcon) {
    CDialog dialog(IDD_COMM_FAILURE, nullptr);
    int icons = 0;
    // Counts labels tagged with the wrench icon id; exactly one must exist, and its picture must
    // have loaded.
    for (auto* label : dialog.findChildren<QLabel*>()) {
        if (label->property("iconId").toInt() == IDI_WRENCH) {
            ++icons;
            EXPECT_FALSE(label->pixmap().isNull());
        }
    }
    EXPECT_EQ(icons, 1);
}

// ---- Dialog units and colours ----

TEST(DialogUnits, ConvertFromTheFontsAverageWidthAndHeight) {
    // Base units 6 by 13: x scales by 6/4 and y by 13/8, so X(50) is 75 and Size(187, 95) is 280.5
    // rounded to 281 by 154.375 rounded to 154.
    DialogUnits units(6, 13);
    EXPECT_EQ(units.X(4), 6);
    EXPECT_EQ(units.Y(8), 13);
    EXPECT_EQ(units.X(50), 75);
    EXPECT_EQ(units.Y(14), 23);   // 22.75, rounded
    EXPECT_EQ(units.Size(187, 95), QSize(281, 154));

    // Units taken from a real font grow with it.
    QFont small = DialogFont();
    QFont big = small;
    big.setPointSize(16);
    DialogUnits a(small), b(big);
    EXPECT_GT(a.BaseX(), 0);
    EXPECT_GT(a.BaseY(), 0);
    EXPECT_GT(b.BaseX(), a.BaseX());
    EXPECT_GT(b.BaseY(), a.BaseY());
    // The dialog font itself is 8 point.
    EXPECT_EQ(small.pointSize(), 8);
}

TEST(DialogColours, GreyBackgroundBlackTextForDialogsAndMessageBoxes) {
    // Sets the process-wide colours before the dialogs below are built.
    SetDialogBkColor(QColor(192, 192, 192), QColor(0, 0, 0));
    const QColor grey(192, 192, 192);
    CDialog dialog(IDD_UPDATE_DONE, nullptr);
    EXPECT_EQ(dialog.palette().color(QPalette::Window), grey);
    for (auto* label : dialog.findChildren<QLabel*>()) {
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0, 0, 0));
        EXPECT_EQ(label->palette().color(QPalette::Window), grey);
    }
    // A dialog the program does not build itself, and a message box, take the colours too.
    QFileDialog files;
    EXPECT_EQ(files.palette().color(QPalette::Window), grey);

    ModalScript script;
    QColor boxColour;
    script.Then([&](QWidget* w) {
        boxColour = w->palette().color(QPalette::Window);
        QTest::keyClick(w, Qt::Key_Return);
    });
    // The step samples the box's colour while its own loop runs, then ends it with Enter.
    EXPECT_EQ(AppMessageBox(nullptr, "x"), IDOK);
    EXPECT_EQ(boxColour, grey);
}

TEST(MessageBox, CaptionIsTheProgramNameAndYesNoAnswers) {
    // Sets the caption the message boxes use.
    SetAppName("flash-update");
    struct Case {
        UINT type;
        QMessageBox::StandardButton press;
        int expected;
    };
    // Each row: the type flags, the button the step presses, and the code AppMessageBox must
    // return.
    const Case cases[] = {
        {MB_OK, QMessageBox::Ok, IDOK},
        {MB_YESNO, QMessageBox::Yes, IDYES},
        {MB_YESNO, QMessageBox::No, IDNO},
        {MB_YESNO | MB_DEFBUTTON2, QMessageBox::NoButton, IDNO},   // Enter takes the default, No
    };
    for (const auto& c : cases) {
        ModalScript script;
        std::string caption, text;
        script.Then([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            caption = box->windowTitle().toStdString();
            text = box->text().toStdString();
            // NoButton stands for pressing Enter, which takes whichever button the type flags made
            // the default.
            if (c.press == QMessageBox::NoButton) QTest::keyClick(box, Qt::Key_Return);
            else box->button(c.press)->click();
        });
        EXPECT_EQ(AppMessageBox(nullptr, "Unable to open file", c.type), c.expected);
        EXPECT_EQ(caption, "flash-update");
        EXPECT_EQ(text, "Unable to open file");
    }
    // Restores the empty name for the tests that follow.
    SetAppName(QString());
}

// ---- About ----

TEST(About, BuildStampFormat) {
    // Joins the date and time with a comma and a space.
    EXPECT_EQ(FormatBuildStamp("Feb 21 2006", "13:07:17"), "Feb 21 2006, 13:07:17");
    // Three-letter month, a day whose first digit may be a space, a four-digit year, then
    // hh:mm:ss.
    EXPECT_TRUE(QRegularExpression(R"(^[A-Z][a-z]{2} [ 0-9]\d \d{4}, \d\d:\d\d:\d\d$)")
                    .match(QString::fromStdString(BuildStamp()))
                    .hasMatch())
        << BuildStamp();
    // The stamp's buffer is never overrun by a long text.
    std::string longText(500, 'x');
    // However long the date, the result stops at 63 characters.
    EXPECT_EQ(FormatBuildStamp(longText.c_str(), "t").size(), 63u);
}

// Receives the URLs that would otherwise go to the desktop, so a click opens nothing and its URL
// can be checked.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public Q_SLOTS:
    // A slot, because setUrlHandler invokes the receiver's method by name.
    void open(const QUrl& url) { urls.push_back(url); }
};

TEST(About, TextsStampAndLinksThatLeaveTheBoxOpen) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("mailto", &catcher, "open");
    QDesktopServices::setUrlHandler("https", &catcher, "open");

    QWidget parent;
    parent.setGeometry(100, 100, 600, 400);
    parent.show();
    CAboutDlg about(&parent);
    // A fixed stamp, so the label text can be compared exactly.
    about.SetBuildStamp("Feb 21 2006, 13:07:17");
    about.show();
    EXPECT_EQ(about.windowTitle(), "Flash Loader");
    EXPECT_FALSE(about.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_EQ(LabelTexts(&about),
              (std::vector<std::string>{"Quenford", "Ostrel ROM Loader", "Version 3.06", "Feb 21 2006, 13:07:17"}));
    // The template's position is kept, relative to the parent's client area.
    DialogUnits units(about.font());
    // Template position 34, 22 in dialog units, offset from the parent's client origin in global
    // coordinates.
    EXPECT_EQ(about.pos(), parent.mapToGlobal(QPoint(0, 0)) + units.Point(34, 22));

    auto* email = qobject_cast<QPushButton*>(about.GetDlgItem(IDC_EMAIL));
    auto* web = qobject_cast<QPushButton*>(about.GetDlgItem(IDC_WEB));
    ASSERT_TRUE(email && web);
    EXPECT_TRUE(email->text().startsWith("email: "));
    EXPECT_TRUE(web->text().startsWith("Updates: "));
    email->click();
    web->click();
    // Following a link leaves the box open.
    EXPECT_TRUE(about.isVisible());
    ASSERT_EQ(catcher.urls.size(), 2u);
    EXPECT_EQ(catcher.urls[0].scheme(), "mailto");
    EXPECT_TRUE(catcher.urls[0].toString().endsWith("?subject=Flash Update Support")) << catcher.urls[0].toString().toStdString();
    EXPECT_EQ(catcher.urls[0].toString(), QString::fromStdString(SupportMailUrl()));
    EXPECT_EQ(catcher.urls[1].toString(), QString::fromStdString(UpdateSiteUrl()));
    // The web button's text ends with the host of the URL it opens.
    EXPECT_TRUE(web->text().endsWith(catcher.urls[1].host()));
    // Enter does not follow a link: it closes the box.
    email->setFocus();
    QTest::keyClick(&about, Qt::Key_Return);
    EXPECT_FALSE(about.isVisible());
    EXPECT_EQ(about.result(), IDOK);
    // Still two URLs: Enter ended the box instead of clicking the focused link button.
    EXPECT_EQ(catcher.urls.size(), 2u);

    // The handlers are process-wide, so they are removed for the tests that follow.
    QDesktopServices::unsetUrlHandler("mailto");
    QDesktopServices::unsetUrlHandler("https");
}

TEST(About, CloseAndEscapeEndIt) {
    // Key_Space marks the case that clicks Close instead of pressing a key: Close gives IDOK,
    // Escape IDCANCEL.
    for (auto key : {Qt::Key_Escape, Qt::Key_Space}) {
        CAboutDlg about(nullptr);
        ModalScript script;
        script.Then([key](QWidget* w) {
            if (key == Qt::Key_Space) ClickButton(w, "Close");
            else QTest::keyClick(w, key);
        });
        EXPECT_EQ(about.DoModal(), key == Qt::Key_Escape ? IDCANCEL : IDOK);
    }
}

// ---- Setup ----

class SetupTest : public ::testing::Test {
protected:
    // Opens the dialog on port, without a nested loop: the test plays the user afterwards.
    std::unique_ptr<CSetupDlg> Open(const std::string& port) {
        auto dialog = std::make_unique<CSetupDlg>(nullptr);
        dialog->SetPort(port);
        dialog->show();
        return dialog;
    }
    // The Stop On Errors item, or null if that item is not a check box.
    QCheckBox* Box(CSetupDlg& d) { return qobject_cast<QCheckBox*>(d.GetDlgItem(IDC_STOP_ON_ERRORS)); }
};

TEST_F(SetupTest, OpensWithFifteenPortsTheCurrentOneSelectedAndTheBoxChecked) {
    auto d = Open("COM3");
    EXPECT_EQ(d->windowTitle(), "Setup Communications");
    EXPECT_FALSE(d->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    ASSERT_NE(d->portCombo, nullptr);
    // Fifteen fixed entries, COM1 to COM15, each carrying its number as item data; COM3 is index
    // 2.
    ASSERT_EQ(d->portCombo->count(), 15);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(d->portCombo->itemText(i), QString("COM%1").arg(i + 1));
        EXPECT_EQ(d->portCombo->itemData(i).toInt(), i + 1);
    }
    EXPECT_EQ(d->portCombo->currentIndex(), 2);
    // Editable, so that any device path can be typed.
    EXPECT_TRUE(d->portCombo->isEditable());
    ASSERT_NE(Box(*d), nullptr);
    EXPECT_TRUE(Box(*d)->isChecked());
    EXPECT_EQ(Box(*d)->text(), "Stop On Errors");
    // stopOnErrors is a BOOL and is compared with TRUE and FALSE.
    EXPECT_EQ(d->stopOnErrors, TRUE);
    // OK without changes.
    ClickButton(d.get(), "OK");
    EXPECT_EQ(d->result(), IDOK);
    EXPECT_EQ(d->selectedPort, "COM3");
    EXPECT_EQ(d->stopOnErrors, TRUE);
}

TEST_F(SetupTest, SelectionFindsTheFirstEntryBeginningWithTheNameIgnoringCase) {
    struct Case {
        const char* port;
        int index;
        const char* afterOk;
    };
    // The first entry starting with the name, case ignored: COM1 picks index 0 before COM10; com12
    // picks index 11, and OK stores the entry's text COM12; an empty name matches the first entry.
    const Case cases[] = {
        {"COM1", 0, "COM1"},      // not COM10
        {"com12", 11, "COM12"},
        {"", 0, "COM1"},
        {"COM15", 14, "COM15"},
    };
    for (const auto& c : cases) {
        auto d = Open(c.port);
        EXPECT_EQ(d->portCombo->currentIndex(), c.index) << c.port;
        ClickButton(d.get(), "OK");
        EXPECT_EQ(d->selectedPort, c.afterOk) << c.port;
    }
}

TEST_F(SetupTest, ANameNoEntryBeginsWithIsKeptByOk) {
    // No entry begins with either name, so the edit text keeps the name itself and OK returns it
    // unchanged.
    for (const char* port : {"/dev/ttyUSB0", "COM20"}) {
        auto d = Open(port);
        EXPECT_EQ(d->portCombo->currentText().toStdString(), port);
        ClickButton(d.get(), "OK");
        EXPECT_EQ(d->selectedPort, port);
    }
}

TEST_F(SetupTest, ClearedBoxAndOk) {
    auto d = Open("COM2");
    // The click turns the box from its initial checked state to cleared.
    Box(*d)->click();
    ClickButton(d.get(), "OK");
    EXPECT_EQ(d->result(), IDOK);
    EXPECT_EQ(d->stopOnErrors, FALSE);
    EXPECT_EQ(d->selectedPort, "COM2");
}

TEST_F(SetupTest, TheBoxShowsTheSettingItOpensWithAndOkStoresWhatItShows) {
    // The field is set before show, so the box takes its state from the field when the dialog
    // opens.
    for (BOOL given : {FALSE, TRUE}) {
        auto d = std::make_unique<CSetupDlg>(nullptr);
        d->stopOnErrors = given;
        d->SetPort("COM4");
        d->show();
        EXPECT_EQ(Box(*d)->isChecked(), given == TRUE);
        ClickButton(d.get(), "OK");
        EXPECT_EQ(d->stopOnErrors, given);
    }
}

// Enter presses the focused button; with the focus elsewhere, the default one.
TEST_F(SetupTest, EnterPressesTheFocusedButton) {
    struct Case {
        const char* name;
        const char* focusButton;   // null: the focus stays on the port list
        int result;
    };
    const Case cases[] = {
        {"OnOk", "OK", IDOK},
        {"OnCancel", "Cancel", IDCANCEL},
        {"OnTheList", nullptr, IDOK},
    };
    for (const auto& c : cases) {
        auto d = std::make_unique<CSetupDlg>(nullptr);
        d->SetPort("COM3");
        ModalScript script;
        // The target is the combo's line edit unless a button is named; focus given with a tab
        // reason, as keyboard navigation gives it.
        script.Then([&c](QWidget* w) {
            QWidget* target = w->findChild<QComboBox*>()->lineEdit();
            if (c.focusButton) {
                for (auto* b : w->findChildren<QPushButton*>()) {
                    if (b->text() == QString::fromLatin1(c.focusButton)) target = b;
                }
            }
            target->setFocus(Qt::TabFocusReason);
            QTest::keyClick(target, Qt::Key_Return);
        });
        // DoModal runs the nested loop in which the step presses Enter.
        EXPECT_EQ(d->DoModal(), c.result) << c.name;
    }
}

TEST_F(SetupTest, ListsTheDevicesPresentAfterTheComEntries) {
    // A device tree of the test's own: an adapter with a by-id name and its sysfs descriptors, a
    // modem port without one, and a mainboard port that COM1 already opens.
    QTemporaryDir root;
    // sys plays the tty class directory and byId the by-id link directory; ListSerialDevices reads
    // both.
    const std::string sys = root.path().toStdString() + "/sys";
    const std::string byId = root.path().toStdString() + "/by-id";
    const std::string usbDev = root.path().toStdString() + "/devices/usb1/1-1";
    QDir().mkpath(QString::fromStdString(usbDev + "/1-1:1.0/ttyUSB0"));
    const std::string acmDev = root.path().toStdString() + "/devices/pci0/acm/1-2:1.0";
    QDir().mkpath(QString::fromStdString(acmDev));
    WriteText(usbDev + "/product", "Programming Cable\n");
    WriteText(usbDev + "/manufacturer", "Quenford\n");
    WriteText(usbDev + "/serial", "A9K3X2\n");
    // ttyS0 gets a plain device directory below, ttyUSB0 and ttyACM0 links into the device tree,
    // and tty1 nothing.
    for (const char* tty : {"ttyUSB0", "ttyACM0", "ttyS0", "tty1"}) QDir().mkpath(QString::fromStdString(sys + "/" + tty));
    QFile::link(QString::fromStdString(usbDev + "/1-1:1.0/ttyUSB0"), QString::fromStdString(sys + "/ttyUSB0/device"));
    QFile::link(QString::fromStdString(acmDev), QString::fromStdString(sys + "/ttyACM0/device"));
    QDir().mkpath(QString::fromStdString(sys + "/ttyS0/device"));
    QDir().mkpath(QString::fromStdString(byId));
    QDir().mkpath(root.path() + "/dev");
    // The file the by-id link points at, under the test's own dev directory.
    WriteText(root.path().toStdString() + "/dev/ttyUSB0", "");
    const std::string link = byId + "/usb-Quenford_Programming_Cable_A9K3X2-if00-port0";
    QFile::link(root.path() + "/dev/ttyUSB0", QString::fromStdString(link));

    // The guard below restores the empty lister when the test ends, also when an ASSERT returns
    // early.
    CSetupDlg::SetDeviceLister([&] { return ListSerialDevices(sys, byId); });
    struct ListNoneAgain {
        ~ListNoneAgain() { CSetupDlg::SetDeviceLister([] { return std::vector<SerialDeviceInfo>{}; }); }
    } listNoneAgain;
    auto d = Open(link);
    // 15 COM entries plus the adapter and the modem port; ttyS0 shows on COM1's entry instead of
    // one of its own.
    ASSERT_EQ(d->portCombo->count(), 17);
    // COM1's device is present: its entry says so, the others do not.
    EXPECT_EQ(d->portCombo->itemText(0), "COM1 - /dev/ttyS0");
    EXPECT_EQ(d->portCombo->itemText(1), "COM2");
    EXPECT_EQ(d->portCombo->itemText(15).toStdString(),
              link + "  (Quenford Programming Cable, /dev/ttyUSB0)");
    EXPECT_EQ(d->portCombo->itemText(16).toStdString(), "/dev/ttyACM0");
    // The stored by-id name selects its entry; OK stores the name, not the description.
    EXPECT_EQ(d->portCombo->currentIndex(), 15);
    ClickButton(d.get(), "OK");
    EXPECT_EQ(d->selectedPort, link);
    // A name that only begins a device's name does not choose that device.
    auto prefix = Open(link.substr(0, link.size() - 3));
    EXPECT_EQ(prefix->portCombo->currentText().toStdString(), link.substr(0, link.size() - 3));
    auto again = Open("COM1");
    // Index 16, the modem port's entry, stores its device path.
    again->portCombo->setCurrentIndex(16);
    ClickButton(again.get(), "OK");
    EXPECT_EQ(again->selectedPort, "/dev/ttyACM0");
    // A present COM entry chosen stores the COM name, as the others do.
    auto present = Open("COM2");
    present->portCombo->setCurrentIndex(0);
    ClickButton(present.get(), "OK");
    EXPECT_EQ(present->selectedPort, "COM1");
}

TEST_F(SetupTest, FocusStartsOnThePortAndTabGoesPortBoxOkCancel) {
    auto d = Open("COM1");
    d->activateWindow();
    // Focus moves by keyboard only once the window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(d.get()));
    auto focused = [] {
        QWidget* w = QApplication::focusWidget();
        // The combo box's text field stands for the box.
        if (w && qobject_cast<QComboBox*>(w->parentWidget())) w = w->parentWidget();
        return w;
    };
    QWidget* ok = d->GetDlgItem(IDOK);
    QWidget* cancel = d->GetDlgItem(IDCANCEL);
    // The port list appears twice: Tab wraps from Cancel back to it.
    const std::vector<QWidget*> order = {d->portCombo, Box(*d), ok, cancel, d->portCombo};
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_EQ(focused(), order[i]) << "step " << i << ": "
                                       << (focused() ? focused()->objectName().toStdString() : "none");
        // Tab goes to whichever widget holds the focus, as a real key press does.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    // The port field holds a by-id path whole, inside the dialog.
    const QString byId = "/dev/serial/by-id/usb-Quenford_Programming_Cable_A9K3X2-if00-port0";
    QLineEdit* field = d->portCombo->lineEdit();
    // The field's width is at least the text's advance in the field's own font.
    EXPECT_GE(field->width(), QFontMetrics(field->font()).horizontalAdvance(byId));
    EXPECT_TRUE(d->rect().contains(d->portCombo->geometry()));
    for (QWidget* button : {ok, cancel}) EXPECT_TRUE(d->rect().contains(button->geometry()));
}

TEST_F(SetupTest, CancelLeavesThePortAsGiven) {
    auto d = Open("COM5");
    // Index 8 (COM9) and a toggled box, then Cancel: selectedPort keeps the name given to SetPort.
    d->portCombo->setCurrentIndex(8);
    Box(*d)->click();
    ClickButton(d.get(), "Cancel");
    EXPECT_EQ(d->result(), IDCANCEL);
    EXPECT_EQ(d->selectedPort, "COM5");
}

TEST_F(SetupTest, ChoosingAnotherEntryOrTypingAPath) {
    {
        auto d = Open("COM1");
        // Index 6 is COM7.
        d->portCombo->setCurrentIndex(6);
        ClickButton(d.get(), "OK");
        EXPECT_EQ(d->selectedPort, "COM7");
    }
    {
        auto d = Open("COM1");
        QLineEdit* edit = d->portCombo->lineEdit();
        ASSERT_NE(edit, nullptr);
        edit->selectAll();
        QTest::keyClicks(edit, "/dev/ttyUSB0");
        ClickButton(d.get(), "OK");
        EXPECT_EQ(d->selectedPort, "/dev/ttyUSB0");
    }
    {
        // Text that is the selected entry's own counts as the entry.
        auto d = Open("COM1");
        d->portCombo->setCurrentIndex(3);
        // The spaces around the text are ignored when it is matched against the selected entry.
        d->portCombo->setEditText("  COM4 ");
        ClickButton(d.get(), "OK");
        EXPECT_EQ(d->selectedPort, "COM4");
    }
}

TEST_F(SetupTest, EnterInTheTypedTextIsOkWithThatText) {
    auto d = std::make_unique<CSetupDlg>(nullptr);
    d->SetPort("COM3");
    ModalScript script;
    script.Then([](QWidget* w) {
        auto* combo = w->findChild<QComboBox*>();
        combo->lineEdit()->selectAll();
        QTest::keyClicks(combo->lineEdit(), "/dev/ttyACM1");
        // Enter in the line edit ends the dialog with OK and the typed text.
        QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
    });
    EXPECT_EQ(d->DoModal(), IDOK);
    EXPECT_EQ(d->selectedPort, "/dev/ttyACM1");
    EXPECT_EQ(d->portCombo->count(), 15);   // typing adds no entry
}

}  // namespace

#include "test_dialogs.moc"
