// A main window in a working directory of its own, with helpers to start a run from the menu.
#pragma once

#include "flashframe.h"
#include "modal.h"
#include "serialwnd.h"
#include "testsupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

// Changes the working directory for the life of the object (update.ini and comms.txt go there).
class TempCwd {
public:
    TempCwd();
    ~TempCwd();
    TempCwd(const TempCwd&) = delete;
    TempCwd& operator=(const TempCwd&) = delete;
    std::string Path() const { return m_dir.path().toStdString(); }
    std::string File(const std::string& name) const { return Path() + "/" + name; }

private:
    QTemporaryDir m_dir;
    std::string m_previous;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// The main window with its protected hooks opened up for the tests.
class TestFrame : public CFlashFrame {
public:
    using CFlashFrame::CFlashFrame;
    using CFlashFrame::ChooseUpdateFile;
    using CFlashFrame::ResetTranscriptView;

    // When set, the run's clock reads this instead of the system's.
    std::optional<std::time_t> fakeNow;

protected:
    std::time_t CurrentTime() const override { return fakeNow ? *fakeNow : CFlashFrame::CurrentTime(); }
};

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Chooses the command's menu item with the file dialog answered: the path, or cancelled when
    // empty. Returns when the run has started (or the dialog was cancelled).
    void RunCommandWithFile(UINT command, const std::string& path);
    // A small update file for model 731 in the working directory; its path.
    std::string MakeUpdateFile(const std::string& name = "731test.ruf");
    // Starts an update run against the test's pseudo-terminal, which stays silent.
    void StartSilentRun();

    TempCwd cwd;
    CSerialWndEx port;
    std::unique_ptr<TestFrame> frame;
    std::unique_ptr<testsupport::PtyPair> pty;
};
