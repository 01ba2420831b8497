// Start-up: the command-line switch, dialog colours, the window shown, a clean failure.
#include "dialog.h"
#include "flashapp.h"
#include "framefixture.h"

#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <signal.h>

#include <gtest/gtest.h>

namespace {

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;   // after the program name
    int ignoreReplies;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class StartupTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(StartupTest, OnlyTheIgnoreRepliesOptionSwitchesRepliesOff) {
    TempCwd cwd;
    std::vector<std::string> storage{"/usr/local/bin/flash-update"};
    for (const auto& a : GetParam().args) storage.push_back(a);
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    {
        CFlashApp app(static_cast<int>(storage.size()), argv.data());
        ASSERT_TRUE(app.InitInstance());
        CFlashFrame* frame = app.GetMainWnd();
        ASSERT_NE(frame, nullptr);
        EXPECT_TRUE(frame->isVisible());
        EXPECT_EQ(frame->State().ignoreReplies, GetParam().ignoreReplies);
        EXPECT_EQ(frame->IsVerifyEnabled(), GetParam().ignoreReplies == 0);
        EXPECT_EQ(frame->State().traceEnabled, 1);
        EXPECT_EQ(AppName(), "flash-update");
        // Dialog colours are set for the whole program.
        CDialog dialog(117, frame);
        EXPECT_EQ(dialog.palette().color(QPalette::Window), QColor(192, 192, 192));
    }
    // The window went with the application object, and wrote the settings.
    EXPECT_EQ(ReadFile(cwd.File("update.ini")),
              "[INTERFACE]\r\nCOMPORT=COM1\r\nSTOP ON ERRORS=" + std::to_string(GetParam().ignoreReplies) + "\r\n");
    SetAppName(QString());
}

// What is left of the command line after the toolkit has taken out its own options.
const CommandLineCase kCommandLines[] = {
    {"NoArgument", {}, 0},
    {"IgnoreReplies", {"--ignore-replies"}, 1},
    {"UpdateFileName", {"764_x.ruf"}, 0},
    {"UnknownWord", {"x"}, 0},
    {"Help", {"--help"}, 0},
    {"EmptyArgument", {""}, 0},
    {"IgnoreRepliesAmongOthers", {"764_x.ruf", "--ignore-replies"}, 1},
};

INSTANTIATE_TEST_SUITE_P(CommandLine, StartupTest, ::testing::ValuesIn(kCommandLines),
                         [](const auto& info) { return std::string(info.param.name); });

// A display number no X server serves on this machine now: no socket (filed or abstract), no lock.
QString UnusedDisplay() {
    QFile unixSockets("/proc/net/unix");
    QByteArray sockets;
    if (unixSockets.open(QIODevice::ReadOnly)) sockets = unixSockets.readAll();
    for (int n = 97; n < 1000; ++n) {
        const QString socket = QString("/tmp/.X11-unix/X%1").arg(n);
        if (QFile::exists(socket) || QFile::exists(QString("/tmp/.X%1-lock").arg(n))) continue;
        if (sockets.contains((socket + "\n").toLatin1())) continue;
        return QString(":%1").arg(n);
    }
    return QStringLiteral(":999");
}

TEST(Startup, WithoutADisplayTheProgramEndsWithAMessageAndAnExitCode) {
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", UnusedDisplay());
    env.remove("WAYLAND_DISPLAY");
    program.setProcessEnvironment(env);
    TempCwd cwd;
    program.setWorkingDirectory(QString::fromStdString(cwd.Path()));
    program.start(FLASH_UPDATE_EXE, {});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "it crashed or aborted";
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_TRUE(program.readAllStandardError().contains("cannot create the main window"));
    // Nothing was started, so nothing was written.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(cwd.File("update.ini"))));
}

// True once the process has its own handler for sig (as /proc shows it).
bool Catches(qint64 pid, int sig) {
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
}

// The real program, where the toolkit takes its options out of the command line first.
TEST(Startup, TheRealProgramSwitchesOnlyOnIgnoreRepliesAndEndsCleanlyOnATerminationSignal) {
    struct Case {
        const char* name;
        QStringList args;
        const char* stop;
        bool usage;
        int sig;
    };
    const Case cases[] = {
        {"None", {}, "0", false, SIGTERM},
        {"IgnoreReplies", {"--ignore-replies"}, "1", false, SIGINT},
        {"UpdateFileName", {"764_x.ruf"}, "0", true, SIGTERM},
        {"ToolkitOption", {"-platform", "offscreen"}, "0", false, SIGTERM},
        {"ToolkitOptionAndIgnoreReplies", {"-platform", "offscreen", "--ignore-replies"}, "1", false, SIGTERM},
        {"UnknownWord", {"anything"}, "0", true, SIGINT},
    };
    for (const auto& c : cases) {
        TempCwd cwd;
        WriteFile(cwd.File("update.ini"), "; kept\r\n[INTERFACE]\r\nCOMPORT=/dev/ttyUSB3\r\n");
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(QString::fromStdString(cwd.Path()));
        program.start(FLASH_UPDATE_EXE, c.args);
        ASSERT_TRUE(program.waitForStarted(30000)) << c.name;
        ASSERT_TRUE(testsupport::PumpUntil([&] { return Catches(program.processId(), c.sig); }, std::chrono::seconds(30)));
        ::kill(static_cast<pid_t>(program.processId()), c.sig);
        ASSERT_TRUE(program.waitForFinished(30000)) << c.name;
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << c.name;
        EXPECT_EQ(program.exitCode(), 0) << c.name;
        const QByteArray err = program.readAllStandardError();
        EXPECT_EQ(err.contains("usage: flash-update [--ignore-replies]"), c.usage) << c.name << ": " << err.toStdString();
        // The window was destroyed the usual way: the settings were written, the rest kept.
        EXPECT_EQ(ReadFile(cwd.File("update.ini")),
                  std::string("; kept\r\n[INTERFACE]\r\nCOMPORT=/dev/ttyUSB3\r\nSTOP ON ERRORS=") + c.stop + "\r\n")
            << c.name;
    }
}

}  // namespace
