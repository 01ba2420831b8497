// Whole runs in the main window against the simulated radio, the dialogs answered by the test.
#include "firmware.h"
#include "framefixture.h"
#include "radiosim.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QMenu>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <atomic>

using namespace std::chrono_literals;
using testsupport::PumpUntil;

namespace {

// A whole run of a few hundred lines takes well under a second; this is for a loaded machine.
constexpr auto kRunWait = 60s;

class GuiRunTest : public FrameTest {
protected:
    void StartRadio(sim::SimOptions options = {}) {
        radio = std::make_unique<sim::RadioSim>(options);
        std::string error;
        ASSERT_TRUE(radio->Start(&error)) << error;
        frame->State().portName = radio->SlavePath();
    }
    void TearDown() override {
        FrameTest::TearDown();   // the window closes its port before the radio goes
        if (radio) radio->Stop();
    }
    std::string WriteFirmware(const sim::Firmware& firmware, const std::string& name) {
        std::string path = cwd.File(name);
        std::string error;
        EXPECT_TRUE(sim::WriteTextFile(path, firmware.text, &error)) << error;
        return path;
    }

    // An update of path that ends before anything is sent: one message box, whose text is
    // returned, then no other modal window, and the commands free again.
    std::string UpdateEndingInAMessageBox(const std::string& path) {
        ModalScript script;
        script.Then([&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            EXPECT_NE(dialog, nullptr);
            if (dialog) AnswerFileDialog(dialog, path);
        });
        std::string message;
        script.Then([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            EXPECT_NE(box, nullptr) << w->windowTitle().toStdString();
            if (box) message = box->text().toStdString();
            ClickButton(w, "OK");
        });
        EXPECT_TRUE(frame->OnCommand(ID_PROCESS_UPDATE));
        EXPECT_TRUE(PumpUntil([&] { return script.Done(); }, kRunWait));
        ModalRecorder rest;
        testsupport::PumpFor(std::chrono::milliseconds(300));
        EXPECT_TRUE(rest.Seen().empty()) << rest.Seen().front();
        EXPECT_FALSE(frame->RunInProgress());
        EXPECT_TRUE(frame->IsCommandEnabled(ID_PROCESS_UPDATE));
        return message;
    }

    // Chooses the command, answers the file dialog with path and waits for the result dialog;
    // returns its caption, with the transcript and panes as they were while it was open.
    std::string RunToResult(UINT command, const std::string& path) {
        ModalScript script;
        std::string caption;
        script.Then([&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(dialog, nullptr);
            AnswerFileDialog(dialog, path);
        });
        script.Then([&](QWidget* w) {
            caption = w->windowTitle().toStdString();
            transcriptAtResult = frame->LogText();
            viewAtResult = frame->LogView()->toPlainText().toStdString();
            pane1AtResult = frame->StatusPaneText(1).toStdString();
            ClickButton(w, "OK");
        });
        EXPECT_TRUE(frame->OnCommand(command));
        EXPECT_TRUE(PumpUntil([&] { return script.Done(); }, kRunWait)) << "seen: " << script.Seen().size();
        EXPECT_TRUE(PumpUntil([&] { return !frame->RunInProgress(); }, 5s));
        return caption;
    }

    std::unique_ptr<sim::RadioSim> radio;
    std::string transcriptAtResult, viewAtResult, pane1AtResult;
};

// Update and Verify: the update's result box, then the verify of the same file without a second
// file dialog, and its box. A radio that stores a frame wrong while it echoes it right passes the
// update and fails the read back, with the line and address in the summary.
TEST_F(GuiRunTest, UpdateAndVerifyReadsBackWhatTheUpdateWrote) {
    struct Case {
        const char* name;
        unsigned corruptAt;
        const char* verifyCaption;
        const char* summaryStart;
    };
    for (const Case& c : {Case{"sound", 0, "Flash Verification", "Verify done"},
                          Case{"stores frame 5 wrong", 5, "Dialog", "Verify failed"}}) {
        SCOPED_TRACE(c.name);
        if (radio) radio->Stop();
        sim::SimOptions options;
        options.corruptAt = c.corruptAt;
        StartRadio(options);
        sim::FirmwareSpec recipe;
        recipe.seed = 17;
        recipe.size = 1024;
        recipe.modelCode = 731;
        const std::string path = WriteFirmware(sim::GenerateFirmware(recipe), "731both.ruf");

        ModalScript script;
        std::vector<std::string> captions;
        script.Then([&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(dialog, nullptr);
            AnswerFileDialog(dialog, path);
        });
        for (int box = 0; box < 2; ++box) {
            script.Then([&](QWidget* w) {
                captions.push_back(w->windowTitle().toStdString());
                ClickButton(w, "OK");
            });
        }
        EXPECT_TRUE(frame->OnCommand(ID_PROCESS_UPDATE_VERIFY));
        ASSERT_TRUE(PumpUntil([&] { return script.Done() && !frame->RunInProgress(); }, kRunWait))
            << "seen: " << script.Seen().size();
        EXPECT_EQ(captions, (std::vector<std::string>{"Flash Update", c.verifyCaption}));
        EXPECT_EQ(frame->State().mode, MODE_VERIFY);
        const std::string summary = frame->StatusPaneText(0).toStdString();
        EXPECT_EQ(summary.rfind(c.summaryStart, 0), 0u) << summary;
        if (c.corruptAt) {
            EXPECT_NE(summary.find("First failing line"), std::string::npos) << summary;
        }
        ModalRecorder rest;
        testsupport::PumpFor(std::chrono::milliseconds(100));
        EXPECT_TRUE(rest.Seen().empty()) << "no third run";
    }
}

// Its mnemonic is none of the menu's own: Alt+P then U still starts Update Radio.
TEST_F(GuiRunTest, UpdateAndVerifyComesAfterTheMenusOwnItems) {
    QAction* own = frame->CommandAction(ID_PROCESS_UPDATE_VERIFY);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->text(), "Update &and Verify");
    auto* menu = qobject_cast<QMenu*>(frame->CommandAction(ID_PROCESS_UPDATE)->parent());
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> actions = menu->actions();
    EXPECT_EQ(actions.back(), own);
    for (QAction* action : actions) {
        if (action != own && !action->isSeparator()) {
            EXPECT_FALSE(action->text().contains("&a", Qt::CaseInsensitive)) << action->text().toStdString();
        }
    }
}

TEST_F(GuiRunTest, UpdateThenVerifyEndInTheirResultDialogs) {
    StartRadio();
    sim::FirmwareSpec recipe;
    recipe.seed = 7;
    recipe.size = 2048;
    recipe.modelCode = 731;
    sim::Firmware firmware = sim::GenerateFirmware(recipe);
    const std::string path = WriteFirmware(firmware, "731heron.ruf");

    EXPECT_EQ(RunToResult(ID_PROCESS_UPDATE, path), "Flash Update");
    const std::string header = "\r\n Flash Rom Update File - " + path +
                               "\r\n\r\n Please be patient while your radio is being updated.\r\n\r\n " +
                               std::to_string(firmware.countedLines) + " total data lines in file.\r\n";
    EXPECT_EQ(transcriptAtResult.substr(0, header.size()), header);
    EXPECT_TRUE(QRegularExpression(" Close Communications Port\r\n Close File\r\n" +
                                   QString::number(firmware.countedLines) + " Lines Processed in \\d+ Seconds$")
                    .match(QString::fromStdString(transcriptAtResult))
                    .hasMatch())
        << transcriptAtResult.substr(transcriptAtResult.size() > 300 ? transcriptAtResult.size() - 300 : 0);
    // The view showed the whole transcript, line ends and all.
    QString shown = QString::fromStdString(transcriptAtResult);
    shown.replace("\r\n", "\n");
    EXPECT_EQ(viewAtResult, shown.toStdString());
    EXPECT_EQ(pane1AtResult, "Heron 731");
    // After the dialog, pane 0 says how the run ended.
    EXPECT_TRUE(frame->StatusPaneText(0).startsWith("Update done: the radio confirmed every frame."))
        << frame->StatusPaneText(0).toStdString();
    EXPECT_EQ(radio->Flash(), sim::ExpectedFlash(firmware));

    EXPECT_EQ(RunToResult(ID_PROCESS_VERIFY, path), "Flash Verification");
    EXPECT_NE(transcriptAtResult.find("being verified."), std::string::npos);
}

// Nothing reached the radio's flash: a box that says so and what to check, not the dialog that
// warns of an interrupted programming operation.
TEST_F(GuiRunTest, ASilentRadioBeepsAndSaysNothingWasWritten) {
    sim::SimOptions options;
    options.silent = true;
    StartRadio(options);
    frame->SetRunTimerScale(1);   // 10 s time-outs become 100 ms
    std::atomic<int> warningBeeps{0};
    SetMessageBeepHandler([&](UINT type) {
        if (type == MB_ICONWARNING) ++warningBeeps;
    });
    sim::FirmwareSpec recipe;
    recipe.size = 64;
    const std::string path = WriteFirmware(sim::GenerateFirmware(recipe), "731silent.ruf");

    ModalScript script;
    script.Then([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        AnswerFileDialog(dialog, path);
    });
    std::string pane0;
    script.Then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr) << w->windowTitle().toStdString();
        EXPECT_TRUE(box->text().startsWith("Communication with the radio has failed before anything was written to "
                                           "it: the radio did not identify itself"))
            << box->text().toStdString();
        EXPECT_TRUE(box->text().contains("The radio's flash memory is as it was.")) << box->text().toStdString();
        pane0 = frame->StatusPaneText(0).toStdString();
        ClickButton(w, "OK");
    });
    EXPECT_TRUE(frame->OnCommand(ID_PROCESS_UPDATE));
    EXPECT_TRUE(PumpUntil([&] { return script.Done(); }, kRunWait));
    EXPECT_GE(warningBeeps.load(), 1);
    EXPECT_EQ(pane0, "");
    // Whatever else the silent radio brings, the run comes to an end.
    ModalRecorder rest;
    EXPECT_TRUE(PumpUntil([&] { return !frame->RunInProgress(); }, kRunWait));
    SetMessageBeepHandler(nullptr);
    EXPECT_TRUE(frame->StatusPaneText(0).contains("Radio untouched: nothing was written to it."))
        << frame->StatusPaneText(0).toStdString();
}

// The run's time is taken when it ends: a result box left open for a minute adds nothing.
TEST_F(GuiRunTest, TheTimeIsTheRunsOwnWhenItsResultBoxIsLeftOpen) {
    StartRadio();
    sim::FirmwareSpec recipe;
    recipe.size = 256;
    const std::string path = WriteFirmware(sim::GenerateFirmware(recipe), "731time.ruf");
    frame->fakeNow = 1000;
    ModalScript script;
    script.Then([&](QWidget* w) { AnswerFileDialog(qobject_cast<QFileDialog*>(w), path); });
    script.Then([&](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), "Flash Update");
        *frame->fakeNow += 60;   // the technician comes back a minute later
        ClickButton(w, "OK");
    });
    EXPECT_TRUE(frame->OnCommand(ID_PROCESS_UPDATE));
    ASSERT_TRUE(PumpUntil([&] { return script.Done() && !frame->RunInProgress(); }, kRunWait));
    EXPECT_NE(frame->LogText().find("Lines Processed in 0 Seconds"), std::string::npos);
    EXPECT_TRUE(frame->StatusPaneText(0).contains("unconfirmed; 0 s.")) << frame->StatusPaneText(0).toStdString();
}

// Pane 0 belongs to the run in progress: the result of the run before is gone as soon as the
// next one starts, a refusal's too.
TEST_F(GuiRunTest, PaneZeroIsEmptyWhenTheNextRunStarts) {
    sim::SimOptions tern;
    tern.modelCode = 764;
    StartRadio(tern);
    sim::FirmwareSpec recipe;
    recipe.size = 64;
    const std::string path = WriteFirmware(sim::GenerateFirmware(recipe), "731pane.ruf");
    ModalScript refused;
    refused.Then([&](QWidget* w) { AnswerFileDialog(qobject_cast<QFileDialog*>(w), path); });
    refused.Then([&](QWidget* w) { ClickButton(w, "OK"); });   // the refusal
    EXPECT_TRUE(frame->OnCommand(ID_PROCESS_UPDATE));
    ASSERT_TRUE(PumpUntil([&] { return refused.Done() && !frame->RunInProgress(); }, kRunWait));
    ASSERT_TRUE(frame->StatusPaneText(0).startsWith("Refused:")) << frame->StatusPaneText(0).toStdString();

    // The same port, now with a radio that does not answer: the wait shows nothing of the refusal.
    radio->Stop();
    sim::SimOptions silent;
    silent.silent = true;
    StartRadio(silent);
    QString pane0InFileDialog = "not seen";
    ModalScript script;
    script.Then([&](QWidget* w) {
        pane0InFileDialog = frame->StatusPaneText(0);
        AnswerFileDialog(qobject_cast<QFileDialog*>(w), path);
    });
    EXPECT_TRUE(frame->OnCommand(ID_PROCESS_UPDATE));
    ASSERT_TRUE(frame->RunInProgress());
    EXPECT_EQ(pane0InFileDialog.trimmed(), "");
    EXPECT_EQ(frame->StatusPaneText(0).trimmed(), "");
}

// Frames sent again are counted beside the progress bar while the run goes on; many of them
// make the summary point at the cable and the radio's power.
TEST_F(GuiRunTest, ResendsAreShownWhileTheRunGoes) {
    sim::SimOptions options;
    options.badEchoEvery = 3;
    StartRadio(options);
    sim::FirmwareSpec recipe;
    recipe.size = 2048;
    const std::string path = WriteFirmware(sim::GenerateFirmware(recipe), "731resend.ruf");
    QLabel* label = frame->ResendLabel();
    ASSERT_NE(label, nullptr);
    std::vector<QString> seen;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!label->isHidden() && (seen.empty() || seen.back() != label->text())) seen.push_back(label->text());
    });
    watch.start(1);
    EXPECT_EQ(RunToResult(ID_PROCESS_UPDATE, path), "Flash Update");
    watch.stop();
    ASSERT_FALSE(seen.empty()) << "no resend shown during the run";
    EXPECT_TRUE(QRegularExpression("^\\d+ resent$").match(seen.back()).hasMatch()) << seen.back().toStdString();
    EXPECT_TRUE(label->isHidden()) << "the count belongs to the run in progress";
    EXPECT_TRUE(frame->StatusPaneText(0).contains("check the cable and the radio's power"))
        << frame->StatusPaneText(0).toStdString();
}

// A port that cannot be opened: a message box naming the port, the device and the reason; no
// result dialog, no hello wait, and the run commands free again.
TEST_F(GuiRunTest, MissingPortShowsAMessageBoxAndNoResultDialog) {
    frame->State().portName = cwd.File("ttyUSB-gone");
    sim::FirmwareSpec recipe;
    recipe.size = 64;
    const std::string path = WriteFirmware(sim::GenerateFirmware(recipe), "731noport.ruf");
    const std::string message = UpdateEndingInAMessageBox(path);
    EXPECT_NE(message.find("ttyUSB-gone): No such file or directory"), std::string::npos) << message;
    EXPECT_NE(message.find("Nothing was sent to the radio."), std::string::npos) << message;
    EXPECT_TRUE(frame->StatusPaneText(0).startsWith("Not started:")) << frame->StatusPaneText(0).toStdString();
}

// A file a run refuses: one message box listing the problems with their lines, no result dialog,
// the commands enabled again, and the transcript showing the file's text made visible.
TEST_F(GuiRunTest, RefusedFileShowsItsProblemsAndNothingElse) {
    const std::string path = cwd.File("731refused.ruf");
    {
        std::ofstream out(path, std::ios::binary);
        out << "#E010203\r\n:0100000011EE\r\n:0100010022DD\r\n";
    }
    const std::string message = UpdateEndingInAMessageBox(path);
    EXPECT_NE(message.find("The update file cannot be used"), std::string::npos) << message;
    EXPECT_NE(message.find("Line 3: checksum is DC, the record says DD"), std::string::npos) << message;
    EXPECT_TRUE(frame->StatusPaneText(0).startsWith("Refused: the update file cannot be used"))
        << frame->StatusPaneText(0).toStdString();
}

// Replies ignored (Setup's box cleared), a silent radio, the hello failure dialog dismissed: the
// run still comes to an end by itself, with the communication failure, and never hangs.
TEST_F(GuiRunTest, SilentRadioWithRepliesIgnoredStillEnds) {
    sim::SimOptions options;
    options.silent = true;
    StartRadio(options);
    frame->SetRunTimerScale(1);   // 10 s time-outs become 100 ms
    ModalScript setup;
    setup.Then([&](QWidget* w) {
        auto* box = w->findChild<QCheckBox*>();
        ASSERT_NE(box, nullptr);
        box->setChecked(false);
        ClickButton(w, "OK");
    });
    frame->OnCommand(ID_SETTINGS_SETUP);
    ASSERT_TRUE(PumpUntil([&] { return setup.Done(); }, kRunWait));
    ASSERT_EQ(frame->State().ignoreReplies, 1);

    std::string content;
    for (int i = 0; i < 40; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, ":0100%02X00%02X%02X\r\n", i, i, (0x100 - (1 + i + i)) & 0xFF);
        content += line;
    }
    const std::string path = cwd.File("731ignored.ruf");
    ASSERT_TRUE(sim::WriteTextFile(path, content, nullptr));
    ModalScript script;
    script.Then([&](QWidget* w) { AnswerFileDialog(qobject_cast<QFileDialog*>(w), path); });
    script.Then([&](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), "Error Encountered");   // the hello time-out
        ClickButton(w, "OK");
    });
    script.Then([&](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), "Error Encountered");   // the radio sent nothing for frame after frame
        ClickButton(w, "OK");
    });
    EXPECT_TRUE(frame->OnCommand(ID_PROCESS_UPDATE));
    EXPECT_TRUE(PumpUntil([&] { return script.Done() && !frame->RunInProgress(); }, 10s))
        << "the run stalled at " << frame->StatusPaneText(0).toStdString();
    EXPECT_NE(frame->LogText().find("Result: Communication failure: the radio sent nothing"), std::string::npos);
    // The trace was on disk while the run went on.
    EXPECT_NE(ReadFile(cwd.File("comms.txt")).find("R< 3f 56 0d"), std::string::npos);
}

TEST_F(GuiRunTest, TheProgressBarCountsDataLinesDuringARunAndHidesAfterIt) {
    StartRadio();
    sim::FirmwareSpec recipe;
    recipe.seed = 3;
    recipe.size = 4096;
    recipe.modelCode = 731;
    sim::Firmware firmware = sim::GenerateFirmware(recipe);
    const std::string path = WriteFirmware(firmware, "731progress.ruf");
    QProgressBar* bar = frame->ProgressBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isHidden());
    // Watch the bar while the run goes: every value it shows, and the lines processed then.
    std::vector<int> values;
    bool behind = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (bar->isHidden()) return;
        values.push_back(bar->value());
        behind = behind || bar->value() != frame->State().linesProcessed;
    });
    watch.start(1);
    EXPECT_EQ(RunToResult(ID_PROCESS_UPDATE, path), "Flash Update");
    watch.stop();
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(bar->maximum(), firmware.countedLines);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_GT(values.back(), values.front());
    EXPECT_LE(values.back(), firmware.countedLines);
    EXPECT_FALSE(behind) << "the bar shows the lines processed";
    EXPECT_TRUE(bar->isHidden());
}

TEST_F(GuiRunTest, ASecondRunShowsNoRadioUntilItIdentifiesOne) {
    StartRadio();
    sim::FirmwareSpec recipe;
    recipe.size = 256;
    recipe.modelCode = 731;
    const std::string path = WriteFirmware(sim::GenerateFirmware(recipe), "731again.ruf");
    EXPECT_EQ(RunToResult(ID_PROCESS_UPDATE, path), "Flash Update");
    EXPECT_EQ(pane1AtResult, "Heron 731");

    // The same port, now with a radio that does not answer.
    radio->Stop();
    sim::SimOptions silent;
    silent.silent = true;
    StartRadio(silent);
    ModalScript script;
    script.Then([&](QWidget* w) { AnswerFileDialog(qobject_cast<QFileDialog*>(w), path); });
    EXPECT_TRUE(frame->OnCommand(ID_PROCESS_VERIFY));
    ASSERT_TRUE(frame->RunInProgress());
    EXPECT_EQ(frame->StatusPaneText(1), "");
    EXPECT_EQ(frame->StatusPaneText(2), "");
    testsupport::PumpFor(100ms);
    EXPECT_EQ(frame->StatusPaneText(1), "");
    EXPECT_EQ(frame->StatusPaneText(2), "");
}

}  // namespace
