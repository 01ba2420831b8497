// Whole runs in the main window against the simulated radio, the dialogs answered by the test.
#include "firmware.h"
#include "framefixture.h"
#include "radiosim.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>

#include <gtest/gtest.h>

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

TEST_F(GuiRunTest, ASilentRadioBeepsAndShowsTheCommunicationFailure) {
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
        EXPECT_EQ(w->windowTitle(), "Error Encountered");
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
}

}  // namespace
