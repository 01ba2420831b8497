// The main window: menu and keys, status panes, splash and transcript view, closing.
#include "dialogs.h"
#include "framefixture.h"
#include "resources.h"

#include <QAbstractButton>
#include <QAction>
#include <QPushButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::PumpFor;
using testsupport::PumpUntil;

namespace {

// ---- Menu and keys ----

struct MenuCase {
    // The popup's text as shown.
    const char* popup;
    // The items in order: text and command id.
    std::vector<std::pair<const char*, UINT>> items;   // null text: a separator
};

TEST_F(FrameTest, TitleMenuTextsAndCommands) {
    EXPECT_EQ(frame->windowTitle().toStdString(), "Quenford Gantry Flash Update Utility");
    EXPECT_FALSE(frame->windowIcon().isNull());
    QMenuBar* bar = frame->menuBar();
    EXPECT_EQ(bar->objectName(), "MainMenu");
    const MenuCase expected[] = {
        {"&Process",
         {{"&Update Radio\tF2", ID_PROCESS_UPDATE},
          {"&Verify Program\tF3", ID_PROCESS_VERIFY},
          {nullptr, 0},
          {"&Quit\tAlt-X", ID_PROCESS_QUIT},
          // Our own command, after the menu's own.
          {nullptr, 0},
          {"Update &and Verify", ID_PROCESS_UPDATE_VERIFY}}},
        {"&Settings", {{"Setup...", ID_SETTINGS_SETUP}}},
        {"&Help", {{"&About Update\tF1", ID_HELP_ABOUT}}},
    };
    // Exactly three popups, in the order Process, Settings, Help.
    QList<QAction*> popups = bar->actions();
    ASSERT_EQ(popups.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(popups[i]->text().toStdString(), expected[i].popup);
        QMenu* menu = popups[i]->menu();
        ASSERT_NE(menu, nullptr);
        QList<QAction*> items = menu->actions();
        ASSERT_EQ(items.size(), static_cast<qsizetype>(expected[i].items.size())) << expected[i].popup;
        for (size_t j = 0; j < expected[i].items.size(); ++j) {
            const auto& [text, id] = expected[i].items[j];
            if (!text) {
                EXPECT_TRUE(items[j]->isSeparator());
                continue;
            }
            EXPECT_EQ(items[j]->text().toStdString(), text);
            // Each item is the action the frame returns for its command id.
            EXPECT_EQ(frame->CommandAction(id), items[j]);
            // The key names in the texts are shown, not bound.
            EXPECT_TRUE(items[j]->shortcut().isEmpty()) << text;
            // No status tip either, so hovering an item puts no prompt in the bar.
            EXPECT_TRUE(items[j]->statusTip().isEmpty()) << text;
        }
    }
}

// Opens the menu holding the command, as the user would, and reads the item's state.
bool ShownEnabled(CFlashFrame& frame, UINT id) {
    // The action's parent is its popup; the state is read with the popup open, as a user would see
    // it.
    QAction* action = frame.CommandAction(id);
    auto* menu = qobject_cast<QMenu*>(action->parent());
    menu->popup(frame.mapToGlobal(QPoint(10, 10)));
    bool enabled = action->isEnabled();
    menu->hide();
    return enabled;
}

TEST_F(FrameTest, VerifyIsDisabledWhileRepliesAreIgnored) {
    EXPECT_TRUE(ShownEnabled(*frame, ID_PROCESS_VERIFY));
    // A nonzero ignoreReplies disables Verify only; Update stays enabled.
    frame->State().ignoreReplies = 1;
    EXPECT_FALSE(ShownEnabled(*frame, ID_PROCESS_VERIFY));
    EXPECT_TRUE(ShownEnabled(*frame, ID_PROCESS_UPDATE));
    // OnCommand refuses a disabled command, so the state is checked at dispatch and not only in
    // the menu.
    EXPECT_FALSE(frame->OnCommand(ID_PROCESS_VERIFY)) << "a disabled command must not run";
    frame->State().ignoreReplies = 0;
    EXPECT_TRUE(ShownEnabled(*frame, ID_PROCESS_VERIFY));
}

TEST_F(FrameTest, RunCommandsAreDisabledDuringARunTheOthersNot) {
    StartSilentRun();
    EXPECT_FALSE(ShownEnabled(*frame, ID_PROCESS_UPDATE));
    EXPECT_FALSE(ShownEnabled(*frame, ID_PROCESS_VERIFY));
    EXPECT_TRUE(ShownEnabled(*frame, ID_PROCESS_QUIT));
    EXPECT_TRUE(ShownEnabled(*frame, ID_SETTINGS_SETUP));
    EXPECT_TRUE(ShownEnabled(*frame, ID_HELP_ABOUT));
    // Closes and records any dialog that might open, so a stray file dialog cannot block the test.
    ModalRecorder none;
    EXPECT_FALSE(frame->OnCommand(ID_PROCESS_UPDATE));
    // Gives the recorder's 5 ms timer a few ticks.
    PumpFor(20ms);
    EXPECT_TRUE(none.Seen().empty()) << "no file dialog during a run";
}

TEST_F(FrameTest, F1OpensAboutWithTheBuildStamp) {
    frame->activateWindow();
    // Key events reach the frame only once its window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame.get()));
    ModalScript script;
    std::string stamp, title;
    script.Then([&](QWidget* w) {
        // dynamic_cast checks the concrete About dialog class.
        auto* about = dynamic_cast<CAboutDlg*>(w);
        ASSERT_NE(about, nullptr);
        title = w->windowTitle().toStdString();
        if (auto* label = qobject_cast<QLabel*>(about->GetDlgItem(IDC_BUILT_ON))) stamp = label->text().toStdString();
        ClickButton(w, "Close");
    });
    QTest::keyClick(frame.get(), Qt::Key_F1);
    // Waits up to 5 s for the step, in case the box opens after the key press has returned.
    EXPECT_TRUE(PumpUntil([&] { return script.Done(); }, 5s));
    EXPECT_EQ(title, "Flash Loader");
    EXPECT_EQ(stamp, BuildStamp());
}

// The menu texts name F2, F3 and Alt-X, but the keys do nothing: no dialog, no menu, no close, no
// run, and the splash stays.
TEST_F(FrameTest, F2F3AndAltXDoNothing) {
    frame->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame.get()));
    ModalRecorder recorder;
    QTest::keyClick(frame.get(), Qt::Key_F2);
    QTest::keyClick(frame.get(), Qt::Key_F3);
    QTest::keyClick(frame.get(), Qt::Key_X, Qt::AltModifier);
    PumpFor(100ms);
    EXPECT_TRUE(recorder.Seen().empty());
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "Alt+X opened a menu";
    EXPECT_TRUE(frame->isVisible()) << "Alt+X closed the window";
    EXPECT_FALSE(frame->RunInProgress());
    EXPECT_TRUE(frame->ShowSplash());
}

TEST_F(FrameTest, CommandsWithoutAMenuItemStillWork) {
    // ID_PROCESS_TEST has no menu item, yet it is dispatched.
    EXPECT_EQ(frame->CommandAction(ID_PROCESS_TEST), nullptr);
    // ID_TOGGLE_IGNORE flips ignoreReplies between 0 and 1.
    EXPECT_TRUE(frame->OnCommand(ID_TOGGLE_IGNORE));
    EXPECT_EQ(frame->State().ignoreReplies, 1);
    EXPECT_TRUE(frame->OnCommand(ID_TOGGLE_IGNORE));
    EXPECT_EQ(frame->State().ignoreReplies, 0);
    EXPECT_TRUE(frame->OnCommand(ID_MODE_QUERY));
    EXPECT_EQ(frame->State().mode, MODE_QUERY);
    // Even with an empty file name, the mode becomes MODE_TEST.
    RunCommandWithFile(ID_PROCESS_TEST, "");
    EXPECT_EQ(frame->State().mode, MODE_TEST);
    // An unknown id is not handled: false.
    EXPECT_FALSE(frame->OnCommand(12345));
}

// ---- The update file dialog ----

TEST_F(FrameTest, TheUpdateFileDialogOffersRufFilesAndAddsTheExtension) {
    ModalScript script;
    // The dialog opens where the last one in this process was left, which is not this test's
    // directory when other tests ran before: a bare name is taken in the directory it shows.
    std::string shown;
    script.Then([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Select Firmware Update File");
        EXPECT_EQ(dialog->nameFilters(), (QStringList{"Firmware Files(*.ruf)", "All Files(*.*)"}));
        EXPECT_EQ(dialog->selectedNameFilter(), "Firmware Files(*.ruf)");
        EXPECT_EQ(dialog->defaultSuffix(), "ruf");
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        // The name box opens holding the default pattern.
        EXPECT_EQ(name->text(), "*.ruf");
        shown = dialog->directory().absolutePath().toStdString();
        // A name typed without extension, of a file that does not exist yet.
        AnswerFileDialog(dialog, "720radio");
    });
    std::optional<std::string> chosen = frame->ChooseUpdateFile();
    EXPECT_TRUE(script.Done());
    ASSERT_TRUE(chosen.has_value());
    ASSERT_FALSE(shown.empty());
    // The default suffix is added: 720radio becomes 720radio.ruf in the shown directory.
    EXPECT_EQ(*chosen, shown + "/720radio.ruf");
}

TEST_F(FrameTest, AWildcardInTheNameBoxFiltersItDoesNotChoose) {
    ModalScript script;
    bool stillOpen = false;
    script.Then([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        // A wildcard typed and Enter pressed becomes the filter.
        name->setText("*.hex");
        QTest::keyClick(name, Qt::Key_Return);
        static_cast<QDialog*>(dialog)->accept();
        // Records whether accept, with a pattern in the name box, left the dialog shown.
        stillOpen = dialog->isVisible();
        EXPECT_EQ(dialog->selectedNameFilter(), "*.hex");
        // The file type's own pattern selects that type.
        name->setText("*.ruf");
        QTest::keyClick(name, Qt::Key_Return);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->selectedNameFilter(), "Firmware Files(*.ruf)");
        // Reject ends the dialog, so ChooseUpdateFile returns no value.
        dialog->reject();
    });
    std::optional<std::string> chosen = frame->ChooseUpdateFile();
    EXPECT_TRUE(stillOpen);
    EXPECT_FALSE(chosen.has_value());
}

// ---- Status bar ----

TEST_F(FrameTest, ThreePanesWithTheirTextsWidthsAndBorders) {
    // Pane 0 starts as a single space, panes 1 and 2 empty.
    EXPECT_EQ(frame->StatusPaneText(0), " ");
    EXPECT_EQ(frame->StatusPaneText(1), "");
    EXPECT_EQ(frame->StatusPaneText(2), "");
    // Panes 1 and 2 are as wide as their longest texts need in the window's font, and never
    // narrower than STATUS_PANE_WIDTH.
    const int wide = frame->statusBar()->sizeHint().width() + 50;
    frame->resize(wide, frame->height());
    // The resize takes effect through the event loop: wait until the width is applied.
    PumpUntil([&] { return frame->width() == wide; }, 1s);
    for (int pane = 1; pane <= 2; ++pane) {
        EXPECT_EQ(frame->StatusPaneLabel(pane)->width(), frame->StatusPaneWidth(pane));
        EXPECT_GE(frame->StatusPaneLabel(pane)->width(), STATUS_PANE_WIDTH);
        EXPECT_EQ(frame->StatusPaneLabel(pane)->frameShape(), QFrame::Panel);
    }
    EXPECT_EQ(frame->StatusPaneLabel(0)->frameShape(), QFrame::NoFrame);
    // Pane 0 takes what the others leave, also after a resize.
    int before = frame->StatusPaneLabel(0)->width();
    frame->resize(frame->width() + 100, frame->height());
    PumpUntil([&] { return frame->StatusPaneLabel(0)->width() != before; }, 1s);
    EXPECT_EQ(frame->StatusPaneLabel(0)->width(), before + 100);
    // Left to right: panes 0, 1 and 2.
    EXPECT_LT(frame->StatusPaneLabel(0)->x(), frame->StatusPaneLabel(1)->x());
    EXPECT_LT(frame->StatusPaneLabel(1)->x(), frame->StatusPaneLabel(2)->x());
}

TEST_F(FrameTest, MenuPromptsNeverReachTheBar) {
    // A status tip, as a hovered menu item sends one: the frame drops it, and pane 0 stays shown
    // with its space.
    QStatusTipEvent tip("Start an update");
    QApplication::sendEvent(frame.get(), &tip);
    EXPECT_TRUE(frame->statusBar()->currentMessage().isEmpty());
    EXPECT_TRUE(frame->StatusPaneLabel(0)->isVisible());
    EXPECT_EQ(frame->StatusPaneText(0), " ");
}

TEST_F(FrameTest, SetStatusShowsTheTextInItsPane) {
    frame->SetStatus(1, "x");
    frame->SetStatus(2, "y");
    EXPECT_EQ(frame->StatusPaneText(1), "x");
    EXPECT_EQ(frame->StatusPaneText(2), "y");
    // The last call is remembered: pane 2 with text y.
    EXPECT_EQ(frame->StatusPane(), 2);
    EXPECT_EQ(frame->StatusText(), "y");
    frame->SetStatus(1, "");
    EXPECT_EQ(frame->StatusPaneText(1), "");
    // One line per pane, whatever the text holds.
    const int barHeight = frame->statusBar()->height();
    // A reply ending in CR LF stays on one line: no line break in the label, and the bar keeps its
    // height.
    frame->SetStatus(1, "VER 1234\r\n");
    EXPECT_EQ(frame->StatusPaneText(1).trimmed(), "VER 1234");
    EXPECT_FALSE(frame->StatusPaneText(1).contains('\n'));
    PumpFor(20ms);
    EXPECT_EQ(frame->statusBar()->height(), barHeight);
    frame->SetStatus(1, "");
    // A pane the bar does not have changes nothing.
    for (int pane : {3, -1, 200}) frame->SetStatus(pane, "z");
    EXPECT_EQ(frame->StatusPaneText(0), " ");
    EXPECT_EQ(frame->StatusPaneText(1), "");
    EXPECT_EQ(frame->StatusPaneText(2), "y");
}

// The panes and the port lie inside the bar, none over another.
void ExpectPanesApart(CFlashFrame& frame) {
    const std::vector<QWidget*> parts = {frame.StatusPaneLabel(0), frame.StatusPaneLabel(1), frame.StatusPaneLabel(2),
                                         frame.PortPaneLabel(), frame.ProgressBar()};
    const QRect bar = frame.statusBar()->rect();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Hidden parts take no space and are skipped.
        if (parts[i]->isHidden()) continue;
        // Each part's rectangle in the status bar's coordinates.
        const QRect a(parts[i]->mapTo(frame.statusBar(), QPoint(0, 0)), parts[i]->size());
        EXPECT_TRUE(bar.contains(a)) << parts[i]->objectName().toStdString();
        for (std::size_t j = i + 1; j < parts.size(); ++j) {
            if (parts[j]->isHidden()) continue;
            const QRect b(parts[j]->mapTo(frame.statusBar(), QPoint(0, 0)), parts[j]->size());
            EXPECT_FALSE(a.intersects(b)) << parts[i]->objectName().toStdString() << " and "
                                          << parts[j]->objectName().toStdString() << " " << a.x() << "," << a.y()
                                          << " " << a.width() << " / " << b.x() << "," << b.y() << " " << b.width();
        }
    }
}

// Scales the point size, for example 10 pt by 2.5 to 25 pt, then lets the layout settle.
void ScaleFont(CFlashFrame& frame, double factor) {
    QFont font = frame.font();
    font.setPointSizeF(font.pointSizeF() * factor);
    frame.setFont(font);
    PumpFor(20ms);
}

// The longest texts of each pane.
std::vector<std::pair<int, std::string>> LongestPaneTexts() {
    // Pane 0's progress at its widest count, pane 2's version and mode texts, and each model's
    // status text for pane 1.
    std::vector<std::pair<int, std::string>> texts = {
        {0, "99999 of 99999 Lines Processed"}, {2, "DSP VERSION 99.999"}, {2, "Program Flash"},
        {2, "Verify Flash"}, {2, "TESTING MODE"}};
    for (const RadioModel& row : kModelTable) texts.emplace_back(1, row.statusText);
    return texts;
}

// At the width the bar asks for, every pane holds its longest texts whole beside the progress
// bar, without overlapping another, at the default font and a large one.
class PaneFitTest : public FrameTest, public ::testing::WithParamInterface<double> {};

TEST_P(PaneFitTest, PanesHoldTheirLongestTextsWithoutOverlap) {
    ScaleFont(*frame, GetParam());
    frame->ProgressBar()->show();
    // Shrinking to 1 pixel first, then widening to the bar's hint, puts the window at the smallest
    // width the bar asks for.
    frame->resize(1, frame->height());
    PumpFor(20ms);
    const int width = frame->statusBar()->sizeHint().width();
    frame->resize(width, frame->height());
    PumpUntil([&] { return frame->width() == width; }, 1s);
    ASSERT_EQ(frame->width(), width);

    for (const auto& [pane, text] : LongestPaneTexts()) {
        frame->SetStatus(pane, text);
        CStatusPane* label = frame->StatusPaneLabel(pane);
        // The label's hint, its text whole, fits within its width.
        EXPECT_LE(label->sizeHint().width(), label->width()) << pane << " " << text << " area "
            << frame->findChild<QWidget*>("statusArea")->width() << " x " << label->x() << " y " << label->y();
        EXPECT_GE(label->height(), label->sizeHint().height()) << pane << " " << text;
        // ShownText is the text as drawn, so equality means nothing was cut.
        EXPECT_EQ(label->ShownText().toStdString(), text);
    }
    ExpectPanesApart(*frame);
}

// The default font, and the same at 2.5 times its size.
INSTANTIATE_TEST_SUITE_P(Fonts, PaneFitTest, ::testing::Values(1.0, 2.5));

// A window on a small or scaled screen (640 logical pixels wide: 1280 at scale 2), the progress
// bar shown: the window is not held wider than the screen; the panes shrink, apart, and cut their
// texts with an ellipsis, the whole text in the tooltip. Widened again, the texts are whole.
class NarrowWindowTest : public FrameTest, public ::testing::WithParamInterface<double> {};

TEST_P(NarrowWindowTest, PanesShrinkAndCutTheirTextsInsteadOfWideningTheWindow) {
    ScaleFont(*frame, GetParam());
    frame->ProgressBar()->show();
    // 90 percent of 640: 576 pixels.
    const int narrow = 640 * 9 / 10;
    frame->resize(narrow, frame->height());
    PumpUntil([&] { return frame->width() == narrow; }, 1s);
    ASSERT_EQ(frame->width(), narrow);

    std::vector<std::pair<int, std::string>> texts = LongestPaneTexts();
    // Keeps the first two, pane 0's progress and pane 2's DSP version, then adds the first model's
    // text for pane 1.
    texts.resize(2);   // the progress and the DSP version
    texts.emplace_back(1, kModelTable[0].statusText);
    for (const auto& [pane, text] : texts) frame->SetStatus(pane, text);
    PumpFor(20ms);
    ExpectPanesApart(*frame);
    std::vector<std::pair<CStatusPane*, std::string>> shown;
    for (const auto& [pane, text] : texts) shown.emplace_back(frame->StatusPaneLabel(pane), text);
    // The port pane is checked too, with its current text.
    shown.emplace_back(frame->PortPaneLabel(), frame->PortPaneLabel()->text().toStdString());
    int cut = 0;
    for (const auto& [label, text] : shown) {
        const QString drawn = label->ShownText();
        // The drawn text fits the contents rectangle, and a text that does not fit is cut with an
        // ellipsis, U+2026, never down to nothing.
        EXPECT_LE(label->fontMetrics().horizontalAdvance(drawn), label->contentsRect().width()) << text;
        // The tooltip holds the whole text.
        EXPECT_EQ(label->toolTip().toStdString(), text);
        if (drawn.toStdString() != text) {
            ++cut;
            EXPECT_TRUE(drawn.contains(QChar(0x2026))) << drawn.toStdString();
        }
        EXPECT_FALSE(drawn.isEmpty()) << text;
    }
    // At 576 pixels at least one text must be cut, or the check above proves nothing.
    EXPECT_GT(cut, 0);

    // Back at the bar's hint width, every text is whole again.
    const int wide = frame->statusBar()->sizeHint().width();
    frame->resize(wide, frame->height());
    PumpUntil([&] { return frame->width() == wide; }, 1s);
    for (const auto& [label, text] : shown) EXPECT_EQ(label->ShownText().toStdString(), text);
    ExpectPanesApart(*frame);
}

// Factor 2, as on a screen at scale 2.
INSTANTIATE_TEST_SUITE_P(Fonts, NarrowWindowTest, ::testing::Values(1.0, 2.0));

TEST_F(FrameTest, APaneTextLongerThanThePaneIsWholeInItsTooltip) {
    // 300 characters, wider than pane 0 can become.
    const std::string summary(300, 'r');
    frame->SetStatus(0, summary);
    EXPECT_LT(frame->StatusPaneLabel(0)->width(), frame->StatusPaneLabel(0)->sizeHint().width());
    EXPECT_EQ(frame->StatusPaneLabel(0)->toolTip().toStdString(), summary);
    // An emptied text empties the tooltip too.
    frame->SetStatus(0, "");
    EXPECT_EQ(frame->StatusPaneLabel(0)->toolTip(), "");
}

// ---- Splash and transcript view ----

// The window as drawn, children included.
QImage Picture(QWidget& w) { return w.grab().toImage(); }

TEST_F(FrameTest, SplashIsCentredOnTheClientAreaAndCutWhenSmaller) {
    ASSERT_TRUE(frame->ShowSplash());
    EXPECT_FALSE(frame->LogView()->isVisible());
    EXPECT_EQ(frame->SplashBitmap().size(), QSize(384, 288));
    frame->resize(700, 500);
    PumpFor(20ms);
    QRect client = frame->ClientRect();
    QRect splash = frame->SplashRect();
    // The client area starts just below the menu bar.
    EXPECT_EQ(client.top(), frame->menuBar()->geometry().bottom() + 1);
    // Centred: left is (700 - 384) / 2 = 158, and top is offset from the client top by (client
    // height - 288) / 2.
    EXPECT_EQ(splash.left(), (700 - 384) / 2);
    EXPECT_EQ(splash.top(), client.top() + (client.height() - 288) / 2);

    // The picture is on the screen where the rectangle says: compare the title band.
    QImage shown = Picture(*frame);
    QImage art = frame->SplashBitmap().toImage();
    int compared = 0;
    // Every 7th column and every 5th row from 10 to 55: 55 columns by 10 rows, 550 points.
    for (int x = 0; x < 384; x += 7) {
        for (int y = 10; y < 60; y += 5) {
            EXPECT_EQ(shown.pixelColor(splash.left() + x, splash.top() + y), art.pixelColor(x, y)) << x << "," << y;
            ++compared;
        }
    }
    EXPECT_GT(compared, 100);

    // Smaller than the picture: still centred, cut on all sides.
    frame->resize(300, 200);
    PumpUntil([&] { return frame->width() == 300; }, 1s);
    client = frame->ClientRect();
    splash = frame->SplashRect();
    EXPECT_EQ(splash.left(), (300 - 384) / 2);   // -42
    EXPECT_LT(splash.left(), 0);
    EXPECT_LT(splash.top(), client.top());
    EXPECT_GT(splash.right(), client.right());
    shown = Picture(*frame);
    // The client area's top-left pixel comes from inside the picture.
    EXPECT_EQ(shown.pixelColor(0, client.top() + 1),
              art.pixelColor(-splash.left(), client.top() + 1 - splash.top()));
}

TEST_F(FrameTest, CancelledRunReplacesTheSplashByTheEmptyTranscriptForGood) {
    // An empty file name: the run is cancelled, yet the transcript view replaces the splash and
    // pane 2 shows Program Flash.
    RunCommandWithFile(ID_PROCESS_UPDATE, "");
    EXPECT_FALSE(frame->ShowSplash());
    EXPECT_TRUE(frame->LogView()->isVisible());
    EXPECT_EQ(frame->LogView()->toPlainText(), "");
    EXPECT_EQ(frame->LogText(), "");
    EXPECT_EQ(frame->StatusPaneText(2), "Program Flash");
    EXPECT_FALSE(frame->RunInProgress());
    // The view covers the client area above the status bar.
    QRect view = frame->LogView()->geometry();
    EXPECT_EQ(view.top(), frame->ClientRect().top());
    EXPECT_EQ(view.width(), frame->width());
    EXPECT_EQ(view.bottom() + 1, frame->statusBar()->geometry().top());
    // Long lines wrap: the run's result is read without scrolling sideways.
    EXPECT_EQ(frame->LogView()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // Not read-only: the user can type into it, and the transcript tests show what happens to
    // typed text.
    EXPECT_FALSE(frame->LogView()->isReadOnly());
    EXPECT_EQ(frame->LogView()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(frame->LogView()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    // A verify command cancelled too: pane 2 is emptied; the splash stays gone.
    RunCommandWithFile(ID_PROCESS_VERIFY, "");
    EXPECT_FALSE(frame->ShowSplash());
    EXPECT_EQ(frame->StatusPaneText(2), "");
    // A resize does not bring the splash back.
    frame->resize(frame->width() - 50, frame->height() - 50);
    PumpFor(20ms);
    EXPECT_TRUE(frame->LogView()->isVisible());
}

class TranscriptTest : public FrameTest {
protected:
    // Each test starts from an emptied view, and every change to its document is recorded:
    // position, characters removed, characters added.
    void SetUp() override {
        FrameTest::SetUp();
        frame->ResetTranscriptView();
        QObject::connect(frame->LogView()->document(), &QTextDocument::contentsChange,
                         [this](int position, int removed, int added) { changes.push_back({position, removed, added}); });
    }
    struct Change {
        int position, removed, added;
    };
    std::vector<Change> changes;
};

TEST_F(TranscriptTest, AppendsWithoutLineBreaksOfItsOwn) {
    frame->AppendLog("a");
    frame->AppendLog("b");
    EXPECT_EQ(frame->LogText(), "ab");
    EXPECT_EQ(frame->LogView()->toPlainText(), "ab");
}

TEST_F(TranscriptTest, WhileTheViewHoldsTheTranscriptOnlyTheNewTextIsAdded) {
    frame->AppendLog("Program Mode \r\n");
    changes.clear();
    // characterCount includes the document's closing paragraph separator, hence minus one: the
    // position just after the text.
    const int before = frame->LogView()->document()->characterCount() - 1;
    frame->AppendLog("second line\r\n");
    // One change at the end that removes nothing: an append, not a rewrite.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].position, before);
    EXPECT_EQ(changes[0].removed, 0);
    // CR LF pairs show as single line breaks.
    EXPECT_EQ(frame->LogView()->toPlainText(), "Program Mode \nsecond line\n");
}

TEST_F(TranscriptTest, TypedTextIsReplacedByTheWholeTranscriptOnTheNextAppend) {
    frame->AppendLog("first\r\n");
    // Typing makes the view differ from the transcript.
    frame->LogView()->setFocus();
    QTest::keyClicks(frame->LogView(), "typed");
    EXPECT_TRUE(frame->LogView()->toPlainText().contains("typed"));
    changes.clear();
    frame->AppendLog("second\r\n");
    EXPECT_EQ(frame->LogView()->toPlainText(), "first\nsecond\n");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes[0].position, 0) << "the whole text is replaced";
    // After the replacement the view holds the transcript again: back to appending.
    changes.clear();
    frame->AppendLog("third");
    ASSERT_EQ(changes.size(), 1u);
    // Appending again: the change starts after the existing text.
    EXPECT_GT(changes[0].position, 0);
    EXPECT_EQ(frame->LogView()->toPlainText(), "first\nsecond\nthird");
}

TEST_F(TranscriptTest, LineEndsSplitOverAppendsShowAsIfAppendedAtOnce) {
    struct Case {
        std::vector<const char*> pieces;
        const char* shown;
    };
    // Each text is split over appends and must show as if whole: a CR ending one piece joins an LF
    // starting the next into one break, a lone CR is a break of its own, and a two-byte character
    // split over the pieces is decoded whole.
    const Case cases[] = {
        {{"a\r", "\nb"}, "a\nb"},
        {{"a\r\n", "b"}, "a\nb"},
        {{"a\r", "b"}, "a\nb"},
        {{"a\n", "\nb"}, "a\n\nb"},
        {{"\r\n\r\n", "x"}, "\n\nx"},
        {{"caf\xc3", "\xa9\r\n"}, "caf\xc3\xa9\n"},   // a character split over two appends
    };
    for (const auto& c : cases) {
        frame->ResetTranscriptView();
        std::string whole;
        for (const char* p : c.pieces) {
            frame->AppendLog(p);
            whole += p;
        }
        EXPECT_EQ(frame->LogText(), whole);
        EXPECT_EQ(frame->LogView()->toPlainText().toStdString(), c.shown) << whole;
    }
}

// At the end the view follows new lines; scrolled back, it stays where the user put it.
TEST_F(TranscriptTest, TheViewFollowsTheRunUnlessScrolledBack) {
    struct Case {
        const char* name;
        bool scrollToEnd;
        bool replaceWhole;   // the user edited the view: the next append replaces its text
        bool endsAtEnd;
    };
    const Case cases[] = {
        {"AtEndStaysAtEnd", true, false, true},
        {"ScrolledUpStays", false, false, false},
        {"AtEndAfterAnEditStaysAtEnd", true, true, true},
        {"ScrolledUpAfterAnEditStays", false, true, false},
    };
    for (const auto& c : cases) {
        frame->ResetTranscriptView();
        // 300 lines, enough for the view to scroll.
        for (int i = 0; i < 300; ++i) frame->AppendLog("line " + std::to_string(i) + " of a long transcript\r\n");
        QScrollBar* bar = frame->LogView()->verticalScrollBar();
        ASSERT_GT(bar->maximum(), 0);
        EXPECT_EQ(bar->value(), bar->maximum()) << c.name << ": a growing transcript shows its newest lines";
        // appendPlainText edits the view directly, so it no longer holds the transcript and the
        // next AppendLog replaces the whole text.
        if (c.replaceWhole) frame->LogView()->appendPlainText("typed");
        // Either the end or a third of the way down.
        const int place = c.scrollToEnd ? bar->maximum() : bar->maximum() / 3;
        bar->setValue(place);
        for (int i = 0; i < 20; ++i) frame->AppendLog("more\r\n");
        if (c.endsAtEnd) {
            EXPECT_EQ(bar->value(), bar->maximum()) << c.name;
        } else {
            EXPECT_EQ(bar->value(), place) << c.name;
            EXPECT_LT(bar->value(), bar->maximum()) << c.name;
        }
        // 321 blocks: 300 and 20 lines plus the empty block after the last break; the typed line
        // is gone after the replacement.
        EXPECT_EQ(frame->LogView()->document()->blockCount(), 321) << c.name;
    }
}

TEST_F(TranscriptTest, ANewRunEmptiesTheTranscript) {
    frame->AppendLog("old run\r\n");
    // A reset empties both the stored transcript and the view.
    frame->ResetTranscriptView();
    EXPECT_EQ(frame->LogText(), "");
    EXPECT_EQ(frame->LogView()->toPlainText(), "");
    frame->AppendLog("new");
    EXPECT_EQ(frame->LogView()->toPlainText(), "new");
}

// ---- Closing ----

TEST_F(FrameTest, CloseWithoutARunAsksNothing) {
    // Any dialog would be closed and recorded; none may appear.
    ModalRecorder recorder;
    EXPECT_TRUE(frame->close());
    EXPECT_FALSE(frame->isVisible());
    EXPECT_TRUE(recorder.Seen().empty());
}

TEST_F(FrameTest, CloseDuringARunAsksFirstAndNoKeepsTheRun) {
    StartSilentRun();
    struct Way {
        const char* name;
        std::function<bool()> close;
    };
    // The close box and the Quit command both ask the same question.
    const Way ways[] = {
        {"close box", [this] { return frame->close(); }},
        {"Quit", [this] { return frame->OnCommand(ID_PROCESS_QUIT) && !frame->isVisible(); }},
    };
    for (const auto& way : ways) {
        ModalScript script;
        std::string text;
        script.Then([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            text = box->text().toStdString();
            // No is the default, so Enter keeps the run.
            EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::No));
            box->button(QMessageBox::No)->click();
        });
        EXPECT_FALSE(way.close()) << way.name;
        EXPECT_TRUE(script.Done()) << way.name;
        EXPECT_EQ(text, "A flash operation is in progress. Quitting now may leave the radio unusable. Quit anyway?");
        EXPECT_TRUE(frame->isVisible()) << way.name;
        EXPECT_TRUE(frame->RunInProgress()) << way.name;
    }
}

TEST_F(FrameTest, CloseDuringARunWithYesEndsTheRunAndClosesTheTrace) {
    StartSilentRun();
    ModalScript script;
    // Yes ends the run and lets the close go ahead.
    script.Then([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
    EXPECT_TRUE(frame->close());
    EXPECT_FALSE(frame->isVisible());
    EXPECT_FALSE(frame->RunInProgress());
    // The trace was closed whole: its first line and the version query are in it.
    std::string trace = ReadFile(cwd.File("comms.txt"));
    // Found only if the trace holds these bytes, in the hex form the trace writes.
    EXPECT_NE(trace.find("3f 56 0d"), std::string::npos) << trace;
}

TEST_F(FrameTest, DestroyingTheWindowDuringARunClosesThePortFirst) {
    StartSilentRun();
    // Comparing open descriptors before and after shows that destroying the frame releases the
    // port.
    const int fdsDuringRun = testsupport::OpenFdCount();
    ASSERT_TRUE(port.IsOpen());
    frame.reset();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_LT(testsupport::OpenFdCount(), fdsDuringRun);
    // Bytes that arrive now find no listener and no window.
    pty->Send("VER 1234 731\r");
    // Pumps events, so that the bytes would be read now if anything still listened.
    PumpFor(50ms);
}

// ---- Setup from the menu ----

TEST_F(FrameTest, SetupReopenedAfterTheBoxWasClearedShowsItCleared) {
    {
        // The box opens checked; clearing it and pressing OK sets ignoreReplies to 1.
        ModalScript script;
        script.Then([](QWidget* w) {
            EXPECT_TRUE(w->findChild<QCheckBox*>()->isChecked());
            w->findChild<QCheckBox*>()->click();
            ClickButton(w, "OK");
        });
        frame->OnCommand(ID_SETTINGS_SETUP);
    }
    EXPECT_EQ(frame->State().ignoreReplies, 1);
    ModalScript script;
    bool shownChecked = true;
    // Reopened, Setup shows the setting in force: cleared.
    script.Then([&](QWidget* w) {
        shownChecked = w->findChild<QCheckBox*>()->isChecked();
        ClickButton(w, "Cancel");
    });
    frame->OnCommand(ID_SETTINGS_SETUP);
    EXPECT_TRUE(script.Done());
    EXPECT_FALSE(shownChecked);
    // Cancel keeps the setting.
    EXPECT_EQ(frame->State().ignoreReplies, 1);
}

TEST_F(FrameTest, SetupChangesThePortAndTheIgnoreSwitch) {
    struct Case {
        const char* name;
        int ignoreBefore;
        std::function<void(QWidget*)> act;
        const char* portAfter;
        int ignoreAfter;
    };
    // The box shows checked when ignoreReplies is 0 and cleared when it is 1; OK writes the
    // opposite of its state back.
    const Case cases[] = {
        // OK stores what the box shows, and it shows the setting in force.
        {"OkUnchangedRepliesOn", 0, [](QWidget* w) { ClickButton(w, "OK"); }, "COM3", 0},
        {"OkUnchangedRepliesOff", 1, [](QWidget* w) { ClickButton(w, "OK"); }, "COM3", 1},
        {"OkBoxTicked", 1,
         [](QWidget* w) {
             w->findChild<QCheckBox*>()->click();
             ClickButton(w, "OK");
         },
         "COM3", 0},
        {"OkBoxCleared", 0,
         [](QWidget* w) {
             w->findChild<QCheckBox*>()->click();
             ClickButton(w, "OK");
         },
         "COM3", 1},
        {"CancelChangesNothing", 1,
         [](QWidget* w) {
             // Index 9 (COM10), then Cancel: the port stays COM3.
             w->findChild<QComboBox*>()->setCurrentIndex(9);
             ClickButton(w, "Cancel");
         },
         "COM3", 1},
        {"TypedPath", 0,
         [](QWidget* w) {
             w->findChild<QComboBox*>()->setEditText("/dev/ttyUSB0");
             ClickButton(w, "OK");
         },
         "/dev/ttyUSB0", 0},
    };
    for (const auto& c : cases) {
        // Each case starts from COM3 and its own ignore setting.
        frame->State().portName = "COM3";
        frame->State().ignoreReplies = c.ignoreBefore;
        ModalScript script;
        int selected = -1;
        script.Then([&](QWidget* w) {
            selected = w->findChild<QComboBox*>()->currentIndex();
            c.act(w);
        });
        EXPECT_TRUE(frame->OnCommand(ID_SETTINGS_SETUP));
        EXPECT_TRUE(script.Done()) << c.name;
        // Setup opens with COM3, index 2, selected.
        EXPECT_EQ(selected, 2) << c.name;
        EXPECT_EQ(frame->State().portName, c.portAfter) << c.name;
        EXPECT_EQ(frame->State().ignoreReplies, c.ignoreAfter) << c.name;
    }
}

}  // namespace
