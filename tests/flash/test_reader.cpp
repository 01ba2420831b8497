// The update-file reader: which line gives which frame, what it appends to the transcript, how
// it is counted, the progress text, resends and the pieces of long lines.
#include "flashfixture.h"

#include <cstdio>
#include <cstring>

namespace flashtest {
namespace {

// The reader on its own: the port open on the pseudo-terminal, the file opened by hand.
class ReaderTest : public FlashFixture {
protected:
    void SetUp() override {
        FlashFixture::SetUp();
        ASSERT_TRUE(m_host->OpenRadioPort());
        ASSERT_TRUE(m_port->IsOpen());
        m_host->logText.clear();   // the port's header line
    }

    void Load(const std::string& content, std::int32_t mode = MODE_UPDATE) {
        FlashState& s = m_host->State();
        s.mode = mode;
        s.updateFile = std::fopen(WriteFile("731reader.ruf", content).c_str(), "rb");
        ASSERT_NE(s.updateFile, nullptr);
    }

    // One call of ProcessNextLine; returns its result and what reached the radio.
    int Step(std::string& wire, std::size_t expectBytes) {
        const int result = m_host->ProcessNextLine();
        wire = expectBytes ? Wire(expectBytes) : Quiet();
        return result;
    }
};

struct LineCase {
    const char* name;
    std::int32_t mode;
    const char* line;
    int result;
    const char* wire;       // bytes the radio receives
    const char* log;        // text appended to the transcript
    int counted;            // added to linesProcessed
    int checksumError;
};

const LineCase kLineCases[] = {
    {"DataRecord", MODE_UPDATE, ":02000000AABB99\r\n", LINE_WAIT_REPLY, "42 02 00 00 00 AA BB 99 0D", "", 1, 0},
    {"LowerCaseDigits", MODE_UPDATE, ":02000000aabb99\r\n", LINE_WAIT_REPLY, "42 02 00 00 00 AA BB 99 0D", "", 1, 0},
    {"VerifyDataRecord", MODE_VERIFY, ":02000000AABB99\r\n", LINE_WAIT_REPLY, "56 02 00 00 00 AA BB 99 0D", "", 1, 0},
    {"WrongChecksumSentAnyway", MODE_UPDATE, ":02000000AABB98\r\n", LINE_WAIT_REPLY, "42 02 00 00 00 AA BB 98 0D", "", 1,
     1},
    {"EndRecord", MODE_UPDATE, ":00000001FF\r\n", LINE_CONTINUE, "", "", 1, 0},
    {"CountZeroPassedOverUnchecked", MODE_UPDATE, ":00000000FF\r\n", LINE_CONTINUE, "", "", 1, 0},
    {"EndRecordWithDataIsChecked", MODE_UPDATE, ":01000001AA55\r\n", LINE_CONTINUE, "", "", 1, 1},
    {"SegmentZeroAtRunStart", MODE_UPDATE, ":020000020000FC\r\n", LINE_CONTINUE, "", "", 1, 0},
    {"SegmentAddress", MODE_UPDATE, ":020000021000EC\r\n", LINE_WAIT_REPLY, "41 02 00 00 02 10 00 EC 0D", "", 1, 0},
    {"LinearAddressChecked", MODE_UPDATE, ":02000004FFFFFC\r\n", LINE_CONTINUE, "", "", 1, 0},
    {"LinearAddressWithinTheFlash", MODE_VERIFY, ":02000004000FEB\r\n", LINE_WAIT_REPLY, "41 02 00 00 02 F0 00 0C 0D",
     "", 1, 0},
    {"LinearAddressZeroAtRunStart", MODE_UPDATE, ":020000040000FA\r\n", LINE_CONTINUE, "", "", 1, 0},
    {"LinearAddressWrongChecksum", MODE_UPDATE, ":02000004FFFFFB\r\n", LINE_CONTINUE, "", "", 1, 1},
    {"S0NotCounted", MODE_UPDATE, "S0030000FC\r\n", LINE_CONTINUE, "", "", 0, 0},
    {"S7NotCounted", MODE_UPDATE, "S70500000000FA\r\n", LINE_CONTINUE, "", "", 0, 0},
    {"S1CheckedAndPassedOver", MODE_UPDATE, "S1050000AABB95\r\n", LINE_CONTINUE, "", "", 1, 0},
    {"S1WrongChecksum", MODE_UPDATE, "S1050000AABB96\r\n", LINE_CONTINUE, "", "", 1, 1},
    {"S3", MODE_UPDATE, "S30700001000AABB83\r\n", LINE_WAIT_REPLY, "53 07 00 00 10 00 AA BB 83 0D", "", 1, 0},
    {"S3InVerifyRun", MODE_VERIFY, "S30700001000AABB83\r\n", LINE_WAIT_REPLY, "53 07 00 00 10 00 AA BB 83 0D", "", 1,
     0},
    {"S3WrongChecksum", MODE_UPDATE, "S30700001000AABB84\r\n", LINE_WAIT_REPLY, "53 07 00 00 10 00 AA BB 84 0D", "", 1,
     1},
    {"S9Sent", MODE_UPDATE, "S9030000FC\r\n", LINE_WAIT_REPLY, "53 03 00 00 FC 0D", "", 1, 0},
    {"SRecordCountZero", MODE_UPDATE, "S3000000\r\n", LINE_CONTINUE, "", "", 1, 0},
    {"Comment", MODE_UPDATE, ";Hello\r\n", LINE_CONTINUE, "", " Hello\r\n", 0, 0},
    {"ModelLine", MODE_UPDATE, "#M731\r\n", LINE_CONTINUE, "", " Radio Update File for 731\r\n\r\n", 0, 0},
    {"FormatVersionLine", MODE_UPDATE, "#Vxyz1.3\r\n", LINE_CONTINUE, "", " Flash Rom Update File Format Version 1.3\r\n\r\n",
     0, 0},
    {"FormatVersionLineTooShort", MODE_UPDATE, "#V1", LINE_CONTINUE, "", " Flash Rom Update File Format Version \r\n", 0,
     0},
    {"Erase", MODE_UPDATE, "#E010203\r\n", LINE_WAIT_REPLY, "45 01 02 03 FA 0D", "", 0, 0},
    {"EraseSkippedInVerifyRun", MODE_VERIFY, "#E010203\r\n", LINE_CONTINUE, "", "", 0, 0},
    {"Go", MODE_UPDATE, "#G01020304\r\n", LINE_WAIT_REPLY, "47 01 02 03 04 F5 0D", "", 0, 0},
    {"GoSkippedInVerifyRun", MODE_VERIFY, "#G01020304\r\n", LINE_CONTINUE, "", "", 0, 0},
    {"RawCommand", MODE_VERIFY, "#>AB\r\n", LINE_CONTINUE, "41 42 0D 0A 0D", "", 0, 0},
    // Lines that send nothing are not waited for; what they hold is shown, made visible.
    {"BlankLinePassedOver", MODE_UPDATE, " \t\r\n", LINE_CONTINUE, "", "", 0, 0},
    {"LowerCaseSPassedOver", MODE_UPDATE, "s30700001000AABB83\r\n", LINE_CONTINUE, "",
     " Line 1 passed over: s30700001000AABB83\r\n", 0, 0},
    {"UnknownDirectivePassedOver", MODE_UPDATE, "# E010203\r\n", LINE_CONTINUE, "",
     " Line 1 passed over: # E010203\r\n", 0, 0},
    {"CommentControlCharactersVisible", MODE_UPDATE, ";a\x1b[31mb\x07\r\n", LINE_CONTINUE, "",
     " a\\x1b[31mb\\x07\r\n", 0, 0},
    {"ModelLineControlCharactersVisible", MODE_UPDATE, "#M7\x1b]31\n", LINE_CONTINUE, "",
     " Radio Update File for 7\\x1b]31\n\r\n", 0, 0},
    // What editors leave around a record is not part of it.
    {"IndentedRecord", MODE_UPDATE, " \t:02000000AABB99 \t\r\n", LINE_WAIT_REPLY, "42 02 00 00 00 AA BB 99 0D", "", 1,
     0},
    {"CrOnlyLineEnd", MODE_UPDATE, ":02000000AABB99\r", LINE_WAIT_REPLY, "42 02 00 00 00 AA BB 99 0D", "", 1, 0},
    {"ByteOrderMarkBeforeTheFirstRecord", MODE_UPDATE, "\xEF\xBB\xBF:020000021000EC\r\n", LINE_WAIT_REPLY,
     "41 02 00 00 02 10 00 EC 0D", "", 1, 0},
    {"CommentWithCrOnlyEndsItsTranscriptLine", MODE_UPDATE, ";Hi\r", LINE_CONTINUE, "", " Hi\r\n", 0, 0},
    // Malformed records are passed over, never sent, and fail the run.
    {"NonHexData", MODE_UPDATE, ":02000000AAZZ99\r\n", LINE_CONTINUE, "",
     " Malformed record passed over: :02000000AAZZ99\r\n", 1, 1},
    {"ShorterThanCount", MODE_UPDATE, ":0400000011\r\n", LINE_CONTINUE, "",
     " Malformed record passed over: :0400000011\r\n", 1, 1},
    {"NonHexCount", MODE_UPDATE, ":G2000000AABB99\r\n", LINE_CONTINUE, "",
     " Malformed record passed over: :G2000000AABB99\r\n", 1, 1},
    {"CountBeyondAnyLine", MODE_UPDATE, ":FF000000AABB99\r\n", LINE_CONTINUE, "",
     " Malformed record passed over: :FF000000AABB99\r\n", 1, 1},
    {"NoLineEnd", MODE_UPDATE, ":02000000AA", LINE_CONTINUE, "", " Malformed record passed over: :02000000AA\r\n", 1, 1},
    {"SRecordShort", MODE_UPDATE, "S3070000\r\n", LINE_CONTINUE, "", " Malformed record passed over: S3070000\r\n", 1, 1},
    {"SRecordTypeNotHex", MODE_UPDATE, "SX0700001000AABB83\r\n", LINE_CONTINUE, "",
     " Malformed record passed over: SX0700001000AABB83\r\n", 1, 1},
    {"EraseWithBadParameters", MODE_UPDATE, "#E01ZZ03\r\n", LINE_CONTINUE, "",
     " Malformed record passed over: #E01ZZ03\r\n", 0, 1},
    {"GoTooShort", MODE_UPDATE, "#G0102\r\n", LINE_CONTINUE, "", " Malformed record passed over: #G0102\r\n", 0, 1},
};


void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
class LineKindTest : public ReaderTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineKindTest, ProcessesOneLine) {
    const LineCase& c = GetParam();
    Load(c.line, c.mode);
    const std::string expected = Bytes(c.wire);
    std::string wire;
    EXPECT_EQ(Step(wire, expected.size()), c.result);
    EXPECT_EQ(Hex(wire), Hex(expected));
    EXPECT_EQ(m_host->logText, c.log);
    EXPECT_EQ(m_host->State().linesProcessed, c.counted);
    EXPECT_EQ(m_host->State().checksumError, c.checksumError);
}

INSTANTIATE_TEST_SUITE_P(Lines, LineKindTest, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, RecordFramesSetTheChecksumToCompareDirectivesLeaveIt) {
    Load(":02000000AABB99\r\n#E010203\r\n#G01020304\r\n#>AB\r\nS30700001000AABB83\r\n");
    FlashState& s = m_host->State();
    std::string wire;
    Step(wire, 9);
    EXPECT_EQ(s.lastFrameChecksum, 0x99);
    Step(wire, 6);
    EXPECT_EQ(s.lastFrameChecksum, 0x99);
    Step(wire, 7);
    EXPECT_EQ(s.lastFrameChecksum, 0x99);
    Step(wire, 5);
    EXPECT_EQ(s.lastFrameChecksum, 0x99);
    Step(wire, 10);
    EXPECT_EQ(s.lastFrameChecksum, 0x83);
}

TEST_F(ReaderTest, EraseLineGetsTheLongReplyTimeoutForItsFrameOnly) {
    Load("#E010203\r\n:02000000AABB99\r\n");
    std::string wire;
    Step(wire, 6);
    EXPECT_EQ(m_host->State().replyTimeoutMs, 40000);
    EXPECT_EQ(m_host->TimerPeriod(TIMER_REPLY), 40000u);
    Step(wire, 9);
    EXPECT_EQ(m_host->State().replyTimeoutMs, 10000);
    EXPECT_EQ(m_host->TimerPeriod(TIMER_REPLY), 10000u);
}

TEST_F(ReaderTest, SameSegmentAgainSendsNothing) {
    Load(":020000021000EC\r\n:020000021000EC\r\n:020000022000DC\r\n");
    std::string wire;
    EXPECT_EQ(Step(wire, 9), LINE_WAIT_REPLY);
    EXPECT_EQ(Step(wire, 0), LINE_CONTINUE);
    EXPECT_EQ(wire, "");
    EXPECT_EQ(Step(wire, 9), LINE_WAIT_REPLY);
    EXPECT_EQ(Hex(wire), "41 02 00 00 02 20 00 DC 0D");
    EXPECT_EQ(m_host->State().extendedAddress, 0x2000);
}

TEST_F(ReaderTest, TerminationRecordEndsTheFileEvenWithMoreLines) {
    Load("S9030000FC\r\n:02000000AABB99\r\n");
    std::string wire;
    EXPECT_EQ(Step(wire, 6), LINE_WAIT_REPLY);
    m_host->logText.clear();
    EXPECT_EQ(Step(wire, 0), LINE_END_OF_FILE);
    EXPECT_EQ(wire, "");
    EXPECT_EQ(m_host->logText, " End Of Code Processing, Please Standby!\r\n");
    // A resend of the termination record still goes out.
    m_host->State().resendPending = 1;
    EXPECT_EQ(Step(wire, 6), LINE_WAIT_REPLY);
    EXPECT_EQ(Hex(wire), "53 03 00 00 FC 0D");
}

TEST_F(ReaderTest, ResendTakesTheSavedLineAndCountsIt) {
    Load(":02000000AABB99\r\n:020000021000EC\r\n:02000100CCDD54\r\n");
    FlashState& s = m_host->State();
    std::string wire;
    Step(wire, 9);
    s.resendPending = 1;
    EXPECT_EQ(Step(wire, 9), LINE_WAIT_REPLY);
    EXPECT_EQ(Hex(wire), "42 02 00 00 00 AA BB 99 0D");
    EXPECT_EQ(s.retryCount, 1);
    EXPECT_EQ(s.linesProcessed, 2);
    EXPECT_EQ(s.resendPending, 0);

    // The file position did not move; an address record is sent again as well, although its
    // segment is stored: the radio did not confirm it.
    EXPECT_EQ(Step(wire, 9), LINE_WAIT_REPLY);
    EXPECT_EQ(wire[0], 'A');
    s.resendPending = 1;
    EXPECT_EQ(Step(wire, 9), LINE_WAIT_REPLY);
    EXPECT_EQ(Hex(wire), "41 02 00 00 02 10 00 EC 0D");
    EXPECT_EQ(s.retryCount, 2);
    EXPECT_EQ(Step(wire, 9), LINE_WAIT_REPLY);
    EXPECT_EQ(Hex(wire), "42 02 00 01 00 CC DD 54 0D");
}

TEST_F(ReaderTest, ProgressShownOnEveryTenthDataLine) {
    std::string content;
    for (int i = 0; i < 25; ++i) {
        content += IntelRecord(0, static_cast<unsigned>(i), "\x01");
        if (i == 9) content += ";after ten\r\n";
    }
    Load(content);
    m_host->State().totalLines = 25;
    while (m_host->ProcessNextLine() != LINE_END_OF_FILE) {
    }
    std::vector<std::string> shown;
    for (const HookCall& call : m_host->CallsOf(Hook::SetStatus)) {
        EXPECT_EQ(call.pane, 0);
        shown.push_back(call.text);
    }
    // The count before the line is taken: 0 with the first line, 10 again for the comment.
    EXPECT_EQ(shown, (std::vector<std::string>{"0 of 25 Lines Processed", "10 of 25 Lines Processed",
                                               "10 of 25 Lines Processed", "20 of 25 Lines Processed"}));
    EXPECT_EQ(m_host->State().linesProcessed, 25);
}

// A long line is one line: its start is what the line buffer holds, and the rest is not taken
// for a line of its own (a long comment never stalls the run).
TEST_F(ReaderTest, LongLinesAreOneLine) {
    const std::string comment = ";" + std::string(9997, 'x') + "\r\n";   // 10,000 characters
    const std::string record = ":7F" + std::string(295, 'A') + "\r\n";    // 300 characters
    Load(comment + record);
    FlashState& s = m_host->State();
    std::string wire;

    EXPECT_EQ(Step(wire, 0), LINE_CONTINUE);
    EXPECT_EQ(std::strlen(s.lineBuffer), 254u);
    EXPECT_EQ(m_host->logText, " " + std::string(253, 'x') + "\r\n");
    EXPECT_EQ(s.fileLine, 1);

    // The record's start promises more than it holds: passed over, never sent.
    EXPECT_EQ(Step(wire, 0), LINE_CONTINUE);
    EXPECT_EQ(s.checksumError, 1);
    EXPECT_EQ(s.fileLine, 2);
    EXPECT_EQ(Step(wire, 0), LINE_END_OF_FILE);
    EXPECT_EQ(wire, "");
}

// A comment one character too long for the line buffer loses its line end there; the
// transcript line is still ended.
TEST_F(ReaderTest, CommentCutByTheLineBufferStillEndsItsTranscriptLine) {
    Load(";" + std::string(254, 'x') + "\r\n");
    std::string wire;
    EXPECT_EQ(Step(wire, 0), LINE_CONTINUE);
    EXPECT_EQ(m_host->logText, " " + std::string(253, 'x') + "\r\n");
}

TEST_F(ReaderTest, LargestRecordThatFitsALineIsSentWhole) {
    std::string data;
    for (int i = 0; i < 120; ++i) data += static_cast<char>(i);
    const std::string line = IntelRecord(0, 0x1234, data);   // 253 characters with CR LF
    ASSERT_EQ(line.size(), 253u);
    Load(line);
    std::string wire;
    EXPECT_EQ(Step(wire, 127), LINE_WAIT_REPLY);
    EXPECT_EQ(Hex(wire), Hex(DataFrame(MODE_UPDATE, 0x1234, data)));
    EXPECT_EQ(m_host->State().checksumError, 0);
}

TEST_F(ReaderTest, NoOpenFileIsTheEnd) {
    EXPECT_EQ(m_host->ProcessNextLine(), LINE_END_OF_FILE);
    EXPECT_EQ(m_host->logText, " End Of Code Processing, Please Standby!\r\n");
}

// The pause before each line must survive the optimiser. A lower bound only: a loaded machine
// can make the loop slower, never faster.
TEST_F(ReaderTest, EachLineIsPrecededByAShortPause) {
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += ";\r\n";
    Load(lines);
    const auto start = std::chrono::steady_clock::now();
    while (m_host->ProcessNextLine() != LINE_END_OF_FILE) {
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(100 * LINE_PAUSE_US));
}

}  // namespace
}  // namespace flashtest
