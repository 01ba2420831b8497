// What a run's record says once it has ended: what the radio's flash now holds, the few words of
// why it ended, and the summary that ends the transcript. Pure functions of the record, so that
// every front (window, command line, report, station) tells the same.
#pragma once

#include "flashstate.h"

#include <string>

// What the radio's flash holds after a run, from what the run sent and the radio confirmed.
enum class RadioState {
    Untouched,           // nothing but the version query and the start command went out
    NotChanged,          // frames went out, none that writes the flash (a verify or test run)
    CommandsOnly,        // no data and no erase, but raw or go commands of the file went out
    Erased,              // an erase went out, no data frame
    PartlyWritten,       // data went out, the run ended before the end of the file
    WrittenUnconfirmed,  // every line of the file went out, not every frame was confirmed
    WrittenConfirmed,    // every line of the file went out and every frame was confirmed
};

RadioState RadioStateOf(const FlashState& s);
// "untouched", "partly written", ... for reports and logs.
const char* RadioStateName(RadioState state);
// One sentence for the summary: "Radio partly written: confirmed through line 103, not from line
// 104 (address 0x00670) on."
std::string RadioStateSentence(const FlashState& s);
// A few words for a table of runs: "partly (line 103)".
std::string RadioStateBrief(const FlashState& s);
// The first line the radio did not confirm (or whose record failed), and its flash address (-1
// when its record names none); 0 when there is none.
int FirstUnconfirmedLine(const FlashState& s);

// Why the run ended in a few words ("never identified", "link lost at line 104"); empty for a
// run that was done.
std::string EndCauseOf(RunOutcome outcome, const FlashState& s);

// The words that end the transcript and stay in status pane 0: how the run ended, what the radio
// holds, the counts and the time, and where it went wrong.
std::string BuildRunSummary(RunOutcome outcome, const FlashState& s);

// A flash address as the summaries show it: 0x00670.
std::string FlashAddressText(std::int64_t address);
