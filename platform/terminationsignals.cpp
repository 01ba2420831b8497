/*
 * Turns SIGINT, SIGTERM and SIGHUP into bytes on a non-blocking self-pipe; the event loop watches
 * ReadFd and drains it with TakePending. Catch must run first; a second call changes nothing.
 */
#include "terminationsignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};

void OnTerminationSignal(int sig) {
    // Only async-signal-safe calls run here. errno is restored so the interrupted code sees its
    // own, and a full pipe drops the byte instead of blocking.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

namespace terminationsignals {

bool Catch() {
    if (g_pipe[0] >= 0) return true;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
    return true;
}

int ReadFd() { return g_pipe[0]; }

int TakePending() {
    if (g_pipe[0] < 0) return 0;
    unsigned char byte = 0;
    int first = 0;
    // Drains every byte but returns only the first, so SIGTERM then SIGINT gives SIGTERM.
    while (::read(g_pipe[0], &byte, 1) == 1) {
        if (!first) first = byte;
    }
    return first;
}

}  // namespace terminationsignals

const char* SignalName(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGKILL: return "SIGKILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return nullptr;
    }
}

std::string SignalLabel(int sig) {
    const char* name = SignalName(sig);
    return name ? name : "signal " + std::to_string(sig);
}
