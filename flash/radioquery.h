// The radio's identity without a run: the version query sent on a port opened as a run opens it,
// its reply read as a run reads it. A firmware library asks it first, to know which file the run
// will take; the run then asks again and checks the model as always.
#pragma once

#include "flashstate.h"

#include <string>

// What a version reply says about the radio.
struct RadioIdentity {
    std::int32_t dspVersion = 0;
    std::string dspVersionText;       // "DSP VERSION 1.234"
    std::int32_t radioModelCode = 0;  // as reported; 0 for the legacy model
    const RadioModel* model = nullptr; // its row of the model table; null for a code in none
};

// A reply is the version reply when it holds "VER" (read up to its first NUL).
bool IsVersionReply(const char* reply);
// The version reply's text (up to its CR) read as every run reads it.
RadioIdentity ParseVersionReply(const char* text, int textLength);

// Why the port could not be opened or set up, in a sentence's words and in a table's few words.
std::string OpenFailureReason(LONG code, const std::string& detail);
std::string OpenFailureCause(LONG code, const std::string& detail);

// A radio that never answered the version query, as the end of a run says it.
inline constexpr char kNeverIdentifiedReason[] =
    "the radio did not identify itself (no version reply to the version query)";
inline constexpr char kNeverIdentifiedCause[] = "never identified";

struct RadioQueryResult {
    bool identified = false;
    RadioIdentity identity;
    // When not identified: how a run would have ended (PortNotOpened or CommunicationFailure),
    // and its words for the summary and the table.
    RunOutcome failure = RunOutcome::CommunicationFailure;
    std::string endReason;
    std::string endCause;
    std::string advice;   // what a technician can do about it (permissions), if anything
};

// Opens portName with the run's link settings, sends the version query, waits up to timeoutMs
// for the version reply, and closes the port. Nothing but the version query is sent.
RadioQueryResult QueryRadio(const std::string& portName, int timeoutMs);
