// flash-update: the program's entry point.
#include "flashapp.h"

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

// Ctrl+C in the terminal, a hang-up or a shutdown end the program as closing the window does
// (the trace closed, the port closed, the settings written) instead of killing it on the spot.
// The handler only writes to a pipe; the event loop does the rest.
int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

bool CatchTerminationSignals() {
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    return true;
}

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

    const bool catching = CatchTerminationSignals();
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
        signalNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [&app] {
            char drain[16];
            while (read(g_signalPipe[0], drain, sizeof drain) > 0) {
            }
            // No question asked: whoever sent the signal is not looking at the window.
            if (CFlashFrame* frame = app.GetMainWnd()) frame->OnCloseRequest();
            QApplication::quit();
        });
    }
    return app.Run();
}
