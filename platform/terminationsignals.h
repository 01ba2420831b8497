// SIGINT, SIGTERM and SIGHUP caught for an event loop: the handler only writes the signal's
// number to a pipe, and the loop reads it when it is ready, so that a run or the window ends in
// order (the trace closed, the port closed, the record written) instead of on the spot.
#pragma once

#include <string>

namespace terminationsignals {

// Installs the handlers once; false when the pipe cannot be made (the signals then kill as usual).
bool Catch();
// The pipe's read end to watch (e.g. with a QSocketNotifier); -1 when not caught.
int ReadFd();
// Takes every signal that arrived; the first of them, 0 for none.
int TakePending();

}  // namespace terminationsignals

// The signal's name ("SIGINT"); null for one without a name here.
const char* SignalName(int sig);
// The name, or "signal N".
std::string SignalLabel(int sig);
