// What a run's record says once it has ended, from records made by hand: the radio's state, its
// few words for a table, and the summary's sentence, for every kind of ending.
#include "runsummary.h"

#include <gtest/gtest.h>

namespace {

// One row per way a run can end: the counters a finished run leaves in a FlashState, then the
// state, the short table text and the opening of the sentence the summary functions must give for
// them. Rows whose sentence names no address carry -1 as firstFailedAddress.
struct RecordCase {
    const char* name;
    std::int32_t mode;
    int lineFrames, writeFrames, eraseFrames, commandFrames;
    bool sentWhole;
    int unconfirmed, mismatched, confirmedThrough, firstFailed;
    std::int64_t firstFailedAddress;
    int ignoreReplies;
    RadioState state;
    const char* brief;
    // Only a prefix is compared, so the sentence may go on past it, as the rows with raw or go
    // commands do.
    const char* sentence;   // the start of it
};

// Copies each counter to the FlashState field of the same meaning. Any field not set here keeps
// its FlashState default, so a row describes only what a run's record would hold at its end.
FlashState Record(const RecordCase& c) {
    FlashState s;
    s.mode = c.mode;
    s.lineFrames = c.lineFrames;
    s.writeFrames = c.writeFrames;
    s.eraseFrames = c.eraseFrames;
    s.commandFrames = c.commandFrames;
    s.fileSentWhole = c.sentWhole;
    s.unconfirmedFrames = c.unconfirmed;
    s.mismatchedFrames = c.mismatched;
    s.confirmedThroughLine = c.confirmedThrough;
    s.firstFailedLine = c.firstFailed;
    s.firstFailedAddress = c.firstFailedAddress;
    s.ignoreReplies = c.ignoreReplies;
    return s;
}

const RecordCase kRecords[] = {
    {"Silent", MODE_UPDATE, 0, 0, 0, 0, false, 0, 0, 0, 0, -1, 0, RadioState::Untouched, "untouched",
     "Radio untouched: nothing was written to it."},
    {"EraseThenHangUp", MODE_UPDATE, 1, 0, 1, 0, false, 1, 0, 0, 1, -1, 0, RadioState::Erased, "erased",
     "Radio erased: the erase went out, no data was written."},
    {"HangUpAtLine104", MODE_UPDATE, 104, 104, 0, 0, false, 1, 0, 103, 104, 0x670, 0, RadioState::PartlyWritten,
     "partly (line 103)", "Radio partly written: confirmed through line 103, not from line 104 (address 0x00670) on."},
    {"FailedAtTheFirstFrame", MODE_UPDATE, 1, 1, 0, 0, false, 1, 0, 0, 1, 0, 0, RadioState::PartlyWritten,
     "partly written", "Radio partly written: not confirmed from line 1 (address 0x00000) on."},
    {"DoneWithTwoUnconfirmed", MODE_UPDATE, 40, 40, 0, 0, true, 2, 0, 40, 7, 0x60, 0,
     RadioState::WrittenUnconfirmed, "written, 2 unconfirmed",
     "Radio written, 2 frames not confirmed, the first at line 7 (address 0x00060)."},
    {"RepliesIgnored", MODE_UPDATE, 40, 40, 0, 0, true, 0, 0, 0, 0, -1, 1, RadioState::WrittenUnconfirmed,
     "written, unchecked", "Radio written, nothing confirmed: the radio's replies were not checked."},
    {"Done", MODE_UPDATE, 40, 40, 0, 0, true, 0, 0, 40, 0, -1, 0, RadioState::WrittenConfirmed, "written",
     "Radio written: every frame confirmed."},
    {"VerifyDone", MODE_VERIFY, 40, 0, 0, 0, true, 0, 0, 40, 0, -1, 0, RadioState::NotChanged, "not changed",
     "Radio not changed: a verify run does not write the flash."},
    {"VerifyWithRawCommands", MODE_VERIFY, 40, 0, 0, 2, true, 0, 0, 40, 0, -1, 0, RadioState::NotChanged,
     "not changed", "Radio not changed: a verify run does not write the flash. 2 raw or go commands"},
    {"UpdateOfCommandsOnly", MODE_UPDATE, 2, 0, 0, 2, true, 0, 0, 2, 0, -1, 0, RadioState::CommandsOnly,
     "commands only", "Radio: no data was written, but 2 raw or go commands"},
};

class RunRecordTable : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RunRecordTable, SaysWhatTheRadioHolds) {
    const RecordCase& c = GetParam();
    const FlashState s = Record(c);
    // The actual state's name is streamed on failure, so a mismatch shows a readable name and not
    // just an enum value.
    EXPECT_EQ(RadioStateOf(s), c.state) << RadioStateName(RadioStateOf(s));
    EXPECT_EQ(RadioStateBrief(s), c.brief);
    // rfind with start position 0 can only match at the very beginning, so a result of 0 is a
    // starts-with check.
    EXPECT_EQ(RadioStateSentence(s).rfind(c.sentence, 0), 0u) << RadioStateSentence(s);
}

// Each instance is named after its row's name, so a failing case shows by name and not by index.
INSTANTIATE_TEST_SUITE_P(Endings, RunRecordTable, ::testing::ValuesIn(kRecords),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
