/*
 * Turns a finished run's FlashState and RunOutcome into text: a state of the radio's flash, a
 * sentence or brief label for it, a short end cause, and the full summary. RadioStateOf derives
 * the state from the run's frame counters. RadioStateSentence, RadioStateBrief and BuildRunSummary
 * all go through it, so they always name the same state. Nothing here changes the FlashState;
 * every function only reads it.
 */
#include "runsummary.h"

#include <cctype>
#include <cstdio>

namespace {

// More resends than this share of the frames sent points at the line rather than the file.
constexpr int MANY_RESENDS_PERCENT = 5;

// A run counts as unchecked when the radio's replies were ignored or it was a test run. Such a run
// can never reach WrittenConfirmed, whatever its counters say.
bool Unchecked(const FlashState& s) { return s.ignoreReplies != 0 || s.mode == MODE_TEST; }

// Only a count of exactly 1 takes the singular. For example, Plural(1, "frame", "frames") gives "1
// frame", and a count of 0 gives "0 frames".
std::string Plural(int count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string LineAndAddress(int line, std::int64_t address) {
    std::string text = "line " + std::to_string(line);
    if (address >= 0) text += " (address " + FlashAddressText(address) + ")";
    return text;
}

// A linear search of kModelTable that returns the first row whose reportedCode matches, or nullptr
// when no row does.
const RadioModel* ModelByReportedCode(int code) {
    for (const RadioModel& row : kModelTable) {
        if (row.reportedCode == code) return &row;
    }
    return nullptr;
}

// The radio a refusal names: "a Heron (model 731)", or the code it reported.
std::string RefusedRadio(const FlashState& s) {
    // There are three cases. A known code names its table row. A nonzero code that no row knows is
    // quoted as it stands. A zero code with no matching row falls back to the table's first row.
    const RadioModel* row = ModelByReportedCode(s.radioModelCode);
    if (!row && s.radioModelCode != 0) return "reports model " + std::to_string(s.radioModelCode) + ", which this program does not know";
    if (!row) row = &kModelTable[0];
    return "is a " + std::string(row->name) + " (model " + std::to_string(row->fileCode) + ")";
}

// These outcomes sent nothing to the radio. BuildRunSummary leaves the radio sentence out for
// them.
bool NotStarted(RunOutcome outcome) {
    return outcome == RunOutcome::FileNotOpened || outcome == RunOutcome::PortNotOpened ||
           outcome == RunOutcome::TraceBusy || outcome == RunOutcome::FileRefused;
}

}  // namespace

// Prints at least five uppercase hex digits, zero-padded, and clamps a negative address to 0. For
// example, 0x1A00 gives "0x01A00". The 24-byte buffer fits "0x" plus the 16 digits of any 64-bit
// value.
std::string FlashAddressText(std::int64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%05llX", static_cast<unsigned long long>(address < 0 ? 0 : address));
    return text;
}

// The value 0 means no line failed.
int FirstUnconfirmedLine(const FlashState& s) { return s.firstFailedLine; }

// The checks run in order. With no line frames the radio is untouched. With no write frames, an
// erase outranks commands, and commands count only outside verify and test runs. Once data was
// written, a file not sent whole is partly written. A whole file is confirmed only if replies were
// checked and no frame was unconfirmed, mismatched or failed its checksum.
RadioState RadioStateOf(const FlashState& s) {
    if (s.lineFrames == 0) return RadioState::Untouched;
    if (s.writeFrames == 0) {
        if (s.eraseFrames > 0) return RadioState::Erased;
        if (s.mode != MODE_VERIFY && s.mode != MODE_TEST && s.commandFrames > 0) return RadioState::CommandsOnly;
        return RadioState::NotChanged;
    }
    if (!s.fileSentWhole) return RadioState::PartlyWritten;
    const bool confirmed = !Unchecked(s) && s.unconfirmedFrames == 0 && s.mismatchedFrames == 0 &&
                           s.checksumError == 0 && s.firstFailedLine == 0;
    return confirmed ? RadioState::WrittenConfirmed : RadioState::WrittenUnconfirmed;
}

// "unknown" is returned only for a value outside the enum.
const char* RadioStateName(RadioState state) {
    switch (state) {
    case RadioState::Untouched: return "untouched";
    case RadioState::NotChanged: return "not changed";
    case RadioState::CommandsOnly: return "commands only";
    case RadioState::Erased: return "erased";
    case RadioState::PartlyWritten: return "partly written";
    case RadioState::WrittenUnconfirmed: return "written, unconfirmed";
    case RadioState::WrittenConfirmed: return "written";
    }
    return "unknown";
}

std::string RadioStateSentence(const FlashState& s) {
    // This tail is appended only to the NotChanged sentences, because in verify or test runs
    // commands can go out without changing the state. CommandsOnly words its own.
    const std::string commands =
        s.commandFrames > 0
            ? " " + Plural(s.commandFrames, "raw or go command", "raw or go commands") +
                  " of the file went out, though: the radio may have acted on them."
            : std::string();
    switch (RadioStateOf(s)) {
    case RadioState::Untouched: return "Radio untouched: nothing was written to it.";
    case RadioState::NotChanged:
        if (s.mode == MODE_VERIFY) return "Radio not changed: a verify run does not write the flash." + commands;
        if (s.mode == MODE_TEST) return "Radio not changed: a test run's frames do not write the flash." + commands;
        return "Radio not changed: no frame that writes the flash went out." + commands;
    case RadioState::CommandsOnly:
        return "Radio: no data was written, but " + Plural(s.commandFrames, "raw or go command", "raw or go commands") +
               " of the file went out: the radio may have acted on them.";
    case RadioState::Erased: return "Radio erased: the erase went out, no data was written.";
    case RadioState::PartlyWritten: {
        std::string text = "Radio partly written: ";
        if (s.confirmedThroughLine > 0) text += "confirmed through line " + std::to_string(s.confirmedThroughLine);
        if (s.firstFailedLine > 0) {
            text += s.confirmedThroughLine > 0 ? ", not from " : "not confirmed from ";
            text += LineAndAddress(s.firstFailedLine, s.firstFailedAddress) + " on.";
        } else {
            text += s.confirmedThroughLine > 0 ? ", the rest of the file not sent." : "the run ended mid-file.";
        }
        return text;
    }
    case RadioState::WrittenUnconfirmed: {
        // This is checked first, since with replies unchecked the unconfirmed counters tell
        // nothing.
        if (Unchecked(s)) return "Radio written, nothing confirmed: the radio's replies were not checked.";
        std::string text = "Radio written, not every frame confirmed";
        if (s.unconfirmedFrames > 0) {
            text = "Radio written, " + Plural(s.unconfirmedFrames, "frame", "frames") + " not confirmed";
        }
        if (s.firstFailedLine > 0) text += ", the first at " + LineAndAddress(s.firstFailedLine, s.firstFailedAddress);
        return text + ".";
    }
    case RadioState::WrittenConfirmed: return "Radio written: every frame confirmed.";
    }
    return "";
}

std::string RadioStateBrief(const FlashState& s) {
    const RadioState state = RadioStateOf(s);
    switch (state) {
    case RadioState::PartlyWritten:
        return s.confirmedThroughLine > 0 ? "partly (line " + std::to_string(s.confirmedThroughLine) + ")"
                                          : std::string("partly written");
    case RadioState::WrittenUnconfirmed:
        if (Unchecked(s)) return "written, unchecked";
        return s.unconfirmedFrames > 0 ? "written, " + std::to_string(s.unconfirmedFrames) + " unconfirmed"
                                       : std::string("written, unconfirmed");
    default: return RadioStateName(state);
    }
}

std::string EndCauseOf(RunOutcome outcome, const FlashState& s) {
    // A cause recorded during the run takes precedence over anything derived from the outcome.
    if (!s.endCause.empty()) return s.endCause;
    switch (outcome) {
    case RunOutcome::UpdateDone:
    case RunOutcome::VerifyDone:
    case RunOutcome::TestDone: return "";
    case RunOutcome::UncheckedDone: return "replies ignored";
    case RunOutcome::UpdateFailed:
    case RunOutcome::VerifyMismatch:
        // Causes are tried in order: a changed file, then checksum errors, then a mismatch with
        // its line, then the first unconfirmed line, and last a bare count of unconfirmed frames.
        if (s.fileChanged) return "file changed during the run";
        if (s.checksumError) return "records fail their checksum";
        if (s.mismatchedFrames > 0 && s.firstFailedLine > 0) return "mismatch at line " + std::to_string(s.firstFailedLine);
        if (s.firstFailedLine > 0) return "unconfirmed from line " + std::to_string(s.firstFailedLine);
        return Plural(s.unconfirmedFrames, "frame unconfirmed", "frames unconfirmed");
    case RunOutcome::CommunicationFailure: return "communication failure";
    case RunOutcome::ModelRefused: {
        const RadioModel* row = ModelByReportedCode(s.radioModelCode);
        if (!row && s.radioModelCode != 0) return "unknown model " + std::to_string(s.radioModelCode);
        // This mirrors RefusedRadio's three cases in shorter words.
        if (!row) row = &kModelTable[0];
        return "radio is a " + std::string(row->name) + " (" + std::to_string(row->fileCode) + ")";
    }
    case RunOutcome::FileNotOpened: return "file not opened";
    case RunOutcome::Cancelled: return "cancelled";
    case RunOutcome::PortNotOpened: return "port not opened";
    case RunOutcome::TraceBusy: return "directory in use";
    case RunOutcome::FileRefused: return "file refused";
    }
    return "";
}

// Builds the text in stages: a head chosen by the outcome, the radio's state, the frame counts and
// time, the first failing line when not yet named, and a resend hint. The first letter is then
// capitalised.
std::string BuildRunSummary(RunOutcome outcome, const FlashState& s) {
    std::string text;
    switch (outcome) {
    case RunOutcome::UpdateDone: text = "update done: the radio confirmed every frame."; break;
    case RunOutcome::VerifyDone: text = "verify done: the radio confirmed every frame."; break;
    case RunOutcome::UncheckedDone: text = "file sent with the radio's replies ignored: nothing was confirmed."; break;
    case RunOutcome::TestDone: text = "test run done: nothing was checked."; break;
    case RunOutcome::UpdateFailed:
    case RunOutcome::VerifyMismatch: {
        text = outcome == RunOutcome::UpdateFailed ? "update failed" : "verify failed: the file does not match the radio";
        // endReason is used only when the file changed. A checksum error takes the place of that
        // reason. Mismatch and unconfirmed counts are then joined on with "; ", and the whole
        // reason goes in brackets.
        std::string why = s.fileChanged ? s.endReason : std::string();
        if (s.checksumError) why = "the file holds records that fail their checksum";
        if (s.mismatchedFrames > 0) {
            if (!why.empty()) why += "; ";
            why += Plural(s.mismatchedFrames, "frame", "frames") + " answered with another checksum to the last resend";
        }
        if (s.unconfirmedFrames > 0) {
            if (!why.empty()) why += "; ";
            why += Plural(s.unconfirmedFrames, "frame", "frames") + " not confirmed by the radio";
        }
        text += why.empty() ? "." : " (" + why + ").";
        break;
    }
    case RunOutcome::CommunicationFailure:
        text = "communication failure" + (s.endReason.empty() ? std::string(".") : ": " + s.endReason + ".");
        break;
    case RunOutcome::ModelRefused:
        text = "refused: the file is for model " + std::to_string(s.fileModelCode) + ", the radio " + RefusedRadio(s) + ".";
        break;
    case RunOutcome::FileNotOpened:
        text = "not started: the file could not be opened" + (s.endReason.empty() ? std::string() : " (" + s.endReason + ")") + ".";
        break;
    case RunOutcome::PortNotOpened: text = "not started: " + s.endReason + ". Nothing was sent to the radio."; break;
    case RunOutcome::TraceBusy: text = "not started: " + s.endReason + "."; break;
    case RunOutcome::FileRefused:
        text = "refused: the update file cannot be used (" + s.endReason + "). Nothing was sent to the radio.";
        break;
    case RunOutcome::Cancelled:
        text = "cancelled" + (s.endReason.empty() ? std::string() : " (" + s.endReason + ")") +
               ". The radio may be left unusable: run the update again.";
        break;
    }
    // A run that never reached the radio says so in its own words; every other says what it holds.
    const bool reachedRadio = !NotStarted(outcome) && s.framesSent > 0;
    const RadioState state = RadioStateOf(s);
    if (reachedRadio) text += " " + RadioStateSentence(s);
    if (s.framesSent > 0) {
        // A negative interval is shown as 0 s.
        const long long seconds = static_cast<long long>(s.endTime - s.startTime);
        text += " " + Plural(s.framesSent, "frame sent, ", "frames sent, ") + std::to_string(s.totalResends) +
                " resent, " + std::to_string(s.unconfirmedFrames) + " unconfirmed";
        if (s.mismatchedFrames > 0) text += ", " + std::to_string(s.mismatchedFrames) + " mismatched";
        text += "; " + std::to_string(seconds < 0 ? 0 : seconds) + " s.";
    }
    // Successful outcomes and the not-started outcomes never add the first failing line.
    const bool failed = outcome == RunOutcome::UpdateFailed || outcome == RunOutcome::VerifyMismatch ||
                        outcome == RunOutcome::CommunicationFailure || outcome == RunOutcome::Cancelled;
    // The radio's sentence names the line already where the flash was left half done.
    const bool lineNamed = reachedRadio && (state == RadioState::PartlyWritten ||
                                            (state == RadioState::WrittenUnconfirmed && !Unchecked(s)));
    // For example, a run that stopped partly written already named the line in its radio sentence,
    // so it is not repeated here.
    if (failed && s.firstFailedLine > 0 && !lineNamed) {
        text += " First failing line: " + std::to_string(s.firstFailedLine);
        if (s.firstFailedAddress >= 0) text += ", address " + FlashAddressText(s.firstFailedAddress);
        text += ".";
    }
    // Resends that a mismatch caused say nothing of the line.
    if (s.framesSent > 0 && s.mismatchedFrames == 0 && s.totalResends * 100 > MANY_RESENDS_PERCENT * s.framesSent) {
        text += " " + Plural(s.totalResends, "frame was", "frames were") + " resent: check the cable and the radio's power.";
    }
    // Capitalises the head's first letter, which every outcome's head starts in lower case.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}
