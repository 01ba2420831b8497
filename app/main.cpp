// flash-update: the program's entry point.
#include "flashapp.h"
#include "terminationsignals.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <cstring>
#include <unistd.h>

#ifndef FLASH_UPDATE_VERSION
#define FLASH_UPDATE_VERSION "3.06"
#endif

namespace {

bool g_startingUp = true;
QtMessageHandler g_previousHandler = nullptr;

// While the window is being created, a fatal toolkit error (no display, no platform plugin)
// ends the program with a message and an exit code rather than an abort.
void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (g_startingUp && type == QtFatalMsg) {
        std::fprintf(stderr, "%s\nflash-update: cannot create the main window (is a display available?)\n",
                     message.toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    if (g_previousHandler) g_previousHandler(type, context, message);
    else std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before the toolkit starts, so that it works without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("flash-update %s\n", FLASH_UPDATE_VERSION);
            return EXIT_SUCCESS;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(CFlashApp::HelpText(), stdout);
            return EXIT_SUCCESS;
        }
    }

    // Ctrl+C in the terminal, a hang-up or a shutdown end the program as closing the window does.
    const bool catching = terminationsignals::Catch();
    g_previousHandler = qInstallMessageHandler(StartupMessageHandler);
    QApplication qtApp(argc, argv);
    // What is left after the toolkit has taken out its own options (-platform, -display, ...).
    CFlashApp app(argc, argv);
    if (!app.InitInstance()) {
        std::fprintf(stderr, "flash-update: cannot create the main window\n");
        return EXIT_FAILURE;
    }
    g_startingUp = false;
    qInstallMessageHandler(g_previousHandler);

    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (catching) {
        signalNotifier = std::make_unique<QSocketNotifier>(terminationsignals::ReadFd(), QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [&app] {
            terminationsignals::TakePending();
            // No question asked: whoever sent the signal is not looking at the window.
            if (CFlashFrame* frame = app.GetMainWnd()) frame->OnCloseRequest();
            QApplication::quit();
        });
    }
    return app.Run();
}
