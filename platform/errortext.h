// The system's text for an error code, in English whatever the process locale: the program's own
// texts (transcript, trace, reports) read the same on every desktop.
#pragma once

const char* ErrorText(int code);
