// Faults the fuzz targets found in the flash operation, each as a plain run, and the inputs that
// found them (regressions/), replayed with the fuzz checks together with the targets' seeds.
#include "checks.h"
#include "flashfixture.h"

#include <algorithm>
#include <filesystem>

namespace flashtest {
namespace {

// A reply that moves the run on to a frame, and holds a version text as well, is no answer to
// that frame: the version test must not count it as one. Here the radio never answers it.
TEST_F(FlashFixture, ReplyIsNoAnswerToTheFrameItsOwnTestsSent) {
    Start(&CFlashOperation::OnProcessVerify, "999both.ruf", IntelRecord(0, 0, "\x10"));
    Reply("VER 1234 999 READY\r"); // a model without a row, the file's own: nothing more is sent for it
    EXPECT_EQ(Quiet(), "") << "the READY of the version reply answers no frame";
    ASSERT_TRUE(m_host->FireTimer(TIMER_REPLY));   // a newer radio's own file: the file starts
    ASSERT_EQ(Hex(Wire(8)), Hex(DataFrame('V', 0, "\x10")));
    EXPECT_TRUE(m_host->RunInProgress());
    EXPECT_EQ(m_host->State().unconfirmedFrames, 0);
}

// A reply that moves the run on twice can take it past its last frame to the end of the file
// before the radio answered that frame: no success then.
TEST_F(FlashFixture, RunThatEndsWhileItsLastFrameWaitsIsNotDone) {
    Start(&CFlashOperation::OnProcessUpdate, "731twice.ruf", "#E010203\r\n" + IntelRecord(0, 0, "\x10"));
    Identify();
    Reply("READY\r");
    ASSERT_EQ(Hex(Wire(6)), "45 01 02 03 FA 0D");
    Reply("E READY\r");
    ASSERT_EQ(Hex(Wire(8)), Hex(DataFrame('B', 0, "\x10")));
    EXPECT_FALSE(m_host->RunInProgress());
    EXPECT_EQ(m_host->State().unconfirmedFrames, 1);
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::UpdateFailed});
}

// An echo in answer to the start command is no answer to it, and there is no line yet to send
// again: the start command goes out again, and nothing of an earlier run's lines.
TEST_F(FlashFixture, EchoToTheStartCommandSendsTheStartCommandAgain) {
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Start(&CFlashOperation::OnProcessVerify, "731echo.ruf", ":020000021000EC\r\n" + IntelRecord(0, 0, "\x10"));
        Identify();
        if (run == 0) {
            Reply("READY\r");
            ASSERT_EQ(Hex(Wire(9)), "41 02 00 00 02 10 00 EC 0D");
            m_host->OnCloseRequest();
            continue;
        }
        Reply(":EC\r");
        EXPECT_EQ(Wire(3), "ZZ\r") << "the start command again, not the last run's address frame";
        EXPECT_EQ(Quiet(), "");
        Reply("READY\r");
        EXPECT_EQ(Hex(Wire(9)), "41 02 00 00 02 10 00 EC 0D");
    }
}

// Frames moved past while replies were ignored had no answer, also when the switch is turned
// off again before the end of the file.
TEST_F(FlashFixture, IgnoreSwitchedOffDuringTheRunIsNotDone) {
    for (bool byReply : {false, true}) {
        SCOPED_TRACE(byReply ? "moved on by a reply" : "moved on by the time-out");
        m_host->ClearRecords();
        Start(&CFlashOperation::OnProcessUpdate, "731switch.ruf",
              IntelRecord(0, 0, "\x10") + IntelRecord(0, 1, "\x11"));
        Identify();
        Reply("READY\r");
        ASSERT_EQ(Hex(Wire(8)), Hex(DataFrame('B', 0, "\x10")));
        m_host->OnToggleIgnore();
        if (byReply) {
            Reply("Z\r"); // not examined: moves the run on whatever it says
        } else {
            ASSERT_TRUE(m_host->FireTimer(TIMER_REPLY));
        }
        ASSERT_EQ(Hex(Wire(8)), Hex(DataFrame('B', 1, "\x11")));
        m_host->OnToggleIgnore();
        Reply(":ED\r");
        EXPECT_FALSE(m_host->RunInProgress());
        EXPECT_EQ(m_host->State().unconfirmedFrames, 1);
        EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::UpdateFailed});
    }
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

using Check = std::string (*)(const std::uint8_t*, std::size_t);

// Every rule of the check holds for every seed of the target and every input of a finding.
void ExpectRulesHold(Check check, const std::string& target, const std::string& findings) {
    ScopedTempDir dir; // the checks write their files to the current directory
    std::vector<std::string> inputs = FilesIn(std::string(FUZZ_CORPUS_DIR) + "/" + target);
    const std::vector<std::string> found = FilesIn(std::string(FLASH_REGRESSIONS_DIR) + "/" + findings);
    inputs.insert(inputs.end(), found.begin(), found.end());
    ASSERT_FALSE(inputs.empty());
    for (const std::string& input : inputs) {
        const std::string bytes = ReadWholeFile(input);
        EXPECT_EQ(check(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "") << input;
    }
}

TEST(FuzzInputs, ReaderRulesHold) {
    ExpectRulesHold(&fuzzcheck::CheckReaderInput, "reader_fuzzer", "reader");
}

TEST(FuzzInputs, ReplyRulesHold) {
    ASSERT_FALSE(FilesIn(std::string(FLASH_REGRESSIONS_DIR) + "/reply").empty());
    ExpectRulesHold(&fuzzcheck::CheckReplyInput, "reply_fuzzer", "reply");
}

} // namespace
} // namespace flashtest
