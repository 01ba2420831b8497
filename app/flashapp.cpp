#include "flashapp.h"

#include "dialog.h"
#include "resources.h"

#include <QApplication>
#include <QFileInfo>

namespace {

const QColor kDialogBackground(192, 192, 192);
const QColor kDialogText(0, 0, 0);

}  // namespace

CFlashApp::CFlashApp(int argc, char** argv) : m_commandLineText(HasCommandLineText(argc, argv)) {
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

    if (m_commandLineText) m_pMainWnd->State().ignoreReplies = 1;
    return TRUE;
}

int CFlashApp::Run() {
    int result = QApplication::exec();
    // Destroying the window writes the settings and closes the port.
    m_pMainWnd.reset();
    return result;
}
