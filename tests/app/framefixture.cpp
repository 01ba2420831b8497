/*
 * Test scaffolding for the main window: each test runs in a fresh temporary working directory,
 * where SetUp writes update.ini naming a port and then creates and shows a TestFrame on the test's
 * port. RunCommandWithFile picks a menu command while a ModalScript answers or cancels its file
 * dialog; StartSilentRun combines it with a new pseudo-terminal and a small update file to start a
 * run that gets no answers.
 */
#include "framefixture.h"

#include <QFileDialog>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

using namespace std::chrono_literals;

TempCwd::TempCwd() {
    // getcwd with a null buffer allocates the path; unique_ptr frees it. If it fails, m_previous
    // stays empty and the destructor does not change back.
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (cwd) m_previous = cwd.get();
    // A failure is recorded but the test goes on, in whatever directory it was in.
    if (!m_dir.isValid() || chdir(m_dir.path().toLocal8Bit().constData()) != 0) {
        ADD_FAILURE() << "cannot enter a temporary directory";
    }
}

TempCwd::~TempCwd() {
    if (!m_previous.empty() && chdir(m_previous.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << m_previous;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void FrameTest::SetUp() {
    // The settings name the port, as on a bench that has been set up (nothing to explain at start).
    WriteFile(cwd.File("update.ini"), "[INTERFACE]\r\nCOMPORT=COM1\r\n");
    frame = std::make_unique<TestFrame>(port);
    ASSERT_TRUE(frame->Create());
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
}

void FrameTest::TearDown() {
    frame.reset();
    pty.reset();
}

void FrameTest::RunCommandWithFile(UINT command, const std::string& path) {
    ModalScript script;
    script.Then([path](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        // A widget other than a file dialog fails the test, naming its title.
        ASSERT_NE(dialog, nullptr) << w->windowTitle().toStdString();
        if (path.empty()) {
            dialog->reject();
        } else {
            AnswerFileDialog(dialog, path);
        }
    });
    EXPECT_TRUE(frame->OnCommand(command));
    EXPECT_TRUE(script.Done());
}

std::string FrameTest::MakeUpdateFile(const std::string& name) {
    std::string path = cwd.File(name);
    WriteFile(path,
              "; test file\r\n"
              "#M731\r\n"
              ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
              ":10001000101112131415161718191A1B1C1D1E1F68\r\n"
              ":00000001FF\r\n");
    return path;
}

void FrameTest::StartSilentRun() {
    pty = std::make_unique<testsupport::PtyPair>();
    // The frame's port is pointed at this test's slave before the run opens it.
    frame->State().portName = pty->slavePath();
    RunCommandWithFile(ID_PROCESS_UPDATE, MakeUpdateFile());
    ASSERT_TRUE(frame->RunInProgress());
    // The version query reached the line: the run really opened the port.
    EXPECT_EQ(pty->Receive(3, 2s), "?V\r");
}
