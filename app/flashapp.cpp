#include "flashapp.h"

#include "dialog.h"
#include "resources.h"

#include <QApplication>
#include <QFileInfo>

#include <cstdio>

namespace {

const QColor kDialogBackground(192, 192, 192);
const QColor kDialogText(0, 0, 0);
const char* const kIgnoreRepliesOption = "--ignore-replies";
const char* const kUsageLine =
    "usage: flash-update [--ignore-replies] [toolkit options such as -platform offscreen]";
const char* const kHelpText =
    "usage: flash-update [--ignore-replies] [toolkit options such as -platform offscreen]\n"
    "       flash-update --version | --help\n"
    "\n"
    "Updates or verifies a radio's flash memory from a Rom Update File (.ruf), in a window.\n"
    "\n"
    "Options:\n"
    "  --ignore-replies   Send the whole file without checking the radio's replies\n"
    "  --version          Print the version and exit\n"
    "  -h, --help         Print this help and exit\n"
    "  -platform NAME     The toolkit's display platform (xcb, wayland, offscreen); the toolkit's\n"
    "                     other options (-display, -style, ...) are taken as well\n"
    "\n"
    "Exit codes: 0 the window was closed (also by SIGINT, SIGTERM or SIGHUP); 1 the main window cannot be\n"
    "created (for example with no display).\n";

}  // namespace

CFlashApp::CommandLine CFlashApp::ParseCommandLine(int argc, char** argv) {
    CommandLine parsed;
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        const std::string arg = argv[i];
        if (arg == kIgnoreRepliesOption) parsed.ignoreReplies = true;
        else parsed.unknown.push_back(arg);
    }
    return parsed;
}

const char* CFlashApp::HelpText() { return kHelpText; }

CFlashApp::CFlashApp(int argc, char** argv) : m_commandLine(ParseCommandLine(argc, argv)) {
    // A file name from a file manager or a habit must not turn the radio's checks off unnoticed.
    for (const std::string& arg : m_commandLine.unknown) {
        std::fprintf(stderr, "flash-update: ignoring unknown argument '%s'\n", arg.c_str());
    }
    if (!m_commandLine.unknown.empty()) std::fprintf(stderr, "%s\n", kUsageLine);
    // Message boxes without a caption of their own show the program file's base name.
    if (argc > 0 && argv && argv[0]) SetAppName(QFileInfo(QString::fromLocal8Bit(argv[0])).completeBaseName());
}

CFlashApp::~CFlashApp() { m_pMainWnd.reset(); }

BOOL CFlashApp::InitInstance() {
    SetDialogBkColor(kDialogBackground, kDialogText);
    SetMessageBeepHandler([](UINT) { QApplication::beep(); });
    // The wrench for every window of the program, and the desktop entry it belongs to.
    QApplication::setWindowIcon(LoadIconResource(IDI_MAINFRAME));
    QGuiApplication::setDesktopFileName(QStringLiteral("flash-update"));

    auto frame = std::make_unique<CFlashFrame>(m_serialPort);
    if (!frame->Create()) return FALSE;
    m_pMainWnd = std::move(frame);

    m_pMainWnd->show();
    m_pMainWnd->repaint();

    if (m_commandLine.ignoreReplies) m_pMainWnd->State().ignoreReplies = 1;
    return TRUE;
}

int CFlashApp::Run() {
    int result = QApplication::exec();
    // Destroying the window writes the settings and closes the port.
    m_pMainWnd.reset();
    return result;
}
