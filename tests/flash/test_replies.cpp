// The reply handler: the reply tests in their order, the model table and the version text.
#include "flashfixture.h"

#include <cstring>
#include <optional>

namespace flashtest {
namespace {

// An update run of five one-byte data records whose first frame is out; its checksum is EF.
class ReplyTest : public FlashFixture {
protected:
    void SetUp() override {
        FlashFixture::SetUp();
        std::string content;
        for (unsigned i = 0; i < 5; ++i) content += IntelRecord(0, i, std::string(1, static_cast<char>(0x10 + i)));
        Start(&CFlashOperation::OnProcessUpdate, "731reply.ruf", content);
        Identify();
        Reply("READY\r");
        ASSERT_EQ(Wire(8), Frame(0));
        ASSERT_EQ(m_host->State().lastFrameChecksum, 0xEF);
    }

    static std::string Frame(unsigned line) {
        return DataFrame(MODE_UPDATE, line, std::string(1, static_cast<char>(0x10 + line)));
    }
};

struct ReplyCase {
    const char* name;
    const char* reply;
    std::vector<unsigned> frames;   // the lines whose frames go out in answer
    int retryCount;
};

const ReplyCase kReplyCases[] = {
    {"Ready", "READY\r", {1}, 0},
    {"ReadyAnywhere", "xxREADYxx\r", {1}, 0},
    {"ReadyIsCaseSensitive", "ready\r", {}, 0},
    {"EchoMatches", ":EF\r", {1}, 0},
    {"EchoLowerCaseMatches", ":ef\r", {1}, 0},
    {"EchoMismatchResends", ":98\r", {0}, 1},
    {"EchoWithoutDigitsResends", ":\r", {0}, 1},
    {"EchoWithOneDigitReadsOne", ":E\r", {0}, 1},
    {"BadCommand", "Z\r", {}, 0},
    {"BadCommandStopsLaterTests", "ZDSP\r", {}, 0},
    {"ReadyActsBeforeBadCommandStops", "ZREADY\r", {1}, 0},
    {"LetterE", "E\r", {1}, 0},
    {"LetterG", "G\r", {1}, 0},
    {"LetterA", "A\r", {1}, 0},
    {"Dsp", "xDSPx\r", {1}, 0},
    {"LetterAndReadyMoveTwice", "EREADY\r", {1, 2}, 0},
    {"LetterAndDspMoveTwice", "ADSP\r", {1, 2}, 0},
    {"OtherText", "hello\r", {}, 0},
    {"LoneCarriageReturn", "\r", {}, 0},
};


void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
class ReplyKindTest : public ReplyTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyKindTest, MovesTheRunAsItsTestsSay) {
    const ReplyCase& c = GetParam();
    Reply(c.reply);
    std::string expected;
    for (unsigned line : c.frames) expected += Frame(line);
    EXPECT_EQ(Hex(expected.empty() ? Quiet() : Wire(expected.size())), Hex(expected));
    EXPECT_EQ(m_host->State().retryCount, c.retryCount);
    EXPECT_TRUE(m_host->RunInProgress());
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyKindTest, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(ReplyTest, MatchingEchoClearsTheRetryCount) {
    Reply(":00\r");
    Reply(":01\r");
    ASSERT_EQ(Hex(Wire(16)), Hex(Frame(0) + Frame(0)));
    EXPECT_EQ(m_host->State().retryCount, 2);
    Reply(":EF\r");
    EXPECT_EQ(Hex(Wire(8)), Hex(Frame(1)));
    EXPECT_EQ(m_host->State().retryCount, 0);
}

// An echo with no digit carries no value: it cannot confirm even a frame whose checksum is 00.
TEST_F(FlashFixture, EchoWithoutDigitsNeverConfirms) {
    Start(&CFlashOperation::OnProcessUpdate, "731zero.ruf", ":01000000FF00\r\n" + IntelRecord(0, 1, "\x11"));
    Identify();
    Reply("READY\r");
    const std::string frame = Bytes("42 01 00 00 00 FF 00 0D");
    ASSERT_EQ(Hex(Wire(8)), Hex(frame));
    Reply(":\r");
    EXPECT_EQ(Hex(Wire(8)), Hex(frame));
    EXPECT_EQ(m_host->State().retryCount, 1);
}

// A version reply during the transfer runs the version handling again.
// A version reply during the transfer: the radio restarted, and what it took is lost.
TEST_F(ReplyTest, VersionReplyMidTransferEndsTheRun) {
    Reply("VER 2000 731\r");
    EXPECT_EQ(Quiet(), "");
    EXPECT_FALSE(m_host->RunInProgress());
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::CommunicationFailure});
    EXPECT_EQ(m_host->State().firstFailedLine, 1);
}

struct ModelCase {
    const char* name;
    const char* reply;
    const char* fileCode;
    const char* status;
    const char* transcript;
    const char* refusal;
    const char* start;
};

const ModelCase kModelCases[] = {
    {"KestrelShortReply", "VER 1234\r", "720", "Kestrel 720", " Kestrel Detected",
     "The selected RUF file is not compatible with the Kestrel", "XX\r"},
    {"KestrelCodeZero", "VER 1234 000\r", "720", "Kestrel 720", " Kestrel Detected",
     "The selected RUF file is not compatible with the Kestrel", "XX\r"},
    {"Heron", "VER 1234 731\r", "731", "Heron 731", " Heron Detected",
     "The selected RUF file is not compatible with the Heron", "ZZ\r"},
    {"QS742", "VER 1234 742\r", "742", "QS-742 Reciever", " QS-742",
     "The selected RUF file is not compatible with the QS-742", "ZZ\r"},
    {"MistralV", "VER 1234 753\r", "753", "Mistral V Transceiver", " Mistral V",
     "The selected RUF file is not compatible with the MIST-V", "ZZ\r"},
    {"Tern", "VER 1234 764\r", "764", "Tern 764", " Tern Detected",
     "The selected RUF file is not compatible with the Tern", "ZZ\r"},
    {"Tern2", "VER 1234 765\r", "765", "Tern 2 765", " Tern Detected",
     "The selected RUF file is not compatible with the Tern2", "ZZ\r"},
};


void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }
class ModelTest : public FlashFixture, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelTest, MatchingFileGetsTheStartCommand) {
    const ModelCase& c = GetParam();
    Start(&CFlashOperation::OnProcessUpdate, std::string(c.fileCode) + "radio.ruf", IntelRecord(0, 0, "\x10"));
    const std::string before = m_host->logText;
    Reply(c.reply);
    EXPECT_EQ(Wire(3), c.start);
    EXPECT_EQ(m_host->statusPane[1], c.status);
    EXPECT_EQ(m_host->statusPane[2], "DSP VERSION 1.234");
    EXPECT_EQ(m_host->logText, before + c.transcript + "\r\n");
    EXPECT_TRUE(m_host->RunInProgress());
}

// A file meant for another model: the message, nothing sent, no timer left, the run over.
TEST_P(ModelTest, OtherModelsFileIsRefused) {
    const ModelCase& c = GetParam();
    Start(&CFlashOperation::OnProcessUpdate, "999radio.ruf", IntelRecord(0, 0, "\x10"));
    const std::string before = m_host->logText;
    Reply(c.reply);
    EXPECT_EQ(Quiet(), "");
    EXPECT_EQ(m_host->messageBoxes, std::vector<std::string>{c.refusal});
    EXPECT_EQ(m_host->statusPane[1], c.status);
    EXPECT_EQ(m_host->statusPane[2], "Program Flash");
    // After the box, the transcript says why the run ended, and nothing else was added.
    ASSERT_EQ(m_host->logText.substr(0, before.size()), before);
    EXPECT_EQ(m_host->logText.substr(before.size(), 62),
              "\r\n Result: Refused: the file is for model 999, the radio is a ");
    EXPECT_NE(m_host->logText.find("). Radio untouched: nothing was written to it. 1 frame sent, 0 resent, 0 "
                                   "unconfirmed;"),
              std::string::npos)
        << m_host->logText;
    EXPECT_TRUE(m_host->ArmedTimers().empty());
    EXPECT_FALSE(m_host->RunInProgress());
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::ModelRefused});
}

INSTANTIATE_TEST_SUITE_P(ModelTable, ModelTest, ::testing::ValuesIn(kModelCases),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

// The radio's version reply against the file, in runs that check the radio's replies and in
// runs that do not (replies ignored, test runs): a radio that says it is another model, or a
// model this program does not know, is refused before anything but the version query reached
// it; a radio that says nothing, or something that is not a version reply, leaves an unchecked
// run to go on as before.
struct IdentityCase {
    const char* name;
    FlashFixture::Command command;
    bool ignoreReplies;
    const char* file;
    std::vector<const char*> replies;   // each in a write of its own; none: the radio is silent
    const char* refusal;                // the message box of a refusal; null: the run goes on
    const char* pane1;
};

const char kUnknownRefusal[] =
    "The radio reports model 999, which this program does not know. The selected file is for model 731 (Heron). "
    "Nothing was written to the radio.";

const IdentityCase kIdentityCases[] = {
    {"CheckedUnknownModelOtherFile", &CFlashOperation::OnProcessUpdate, false, "731", {"VER 1234 999\r"},
     kUnknownRefusal, ""},
    {"CheckedUnknownModelItsOwnFile", &CFlashOperation::OnProcessUpdate, false, "999", {"VER 1234 999\r"}, nullptr,
     ""},
    {"IgnoredTernWithHeronFile", &CFlashOperation::OnProcessUpdate, true, "731", {"VER 1234 764\r"},
     "The selected RUF file is not compatible with the Tern", "Tern 764"},
    {"IgnoredUnknownModel", &CFlashOperation::OnProcessUpdate, true, "731", {"VER 1234 999\r"}, kUnknownRefusal, ""},
    {"IgnoredNoiseThenTern", &CFlashOperation::OnProcessUpdate, true, "731", {"x\rVER 1234 764\r"},
     "The selected RUF file is not compatible with the Tern", "Tern 764"},
    {"IgnoredKestrelWithHeronFile", &CFlashOperation::OnProcessUpdate, true, "731", {"VER 1234\r"},
     "The selected RUF file is not compatible with the Kestrel", "Kestrel 720"},
    {"TestRunTernWithHeronFile", &CFlashOperation::OnProcessTest, false, "731", {"VER 1234 764\r"},
     "The selected RUF file is not compatible with the Tern", "Tern 764"},
    {"IgnoredMatchingModel", &CFlashOperation::OnProcessUpdate, true, "731", {"VER 1234 731\r"}, nullptr,
     "Heron 731"},
    {"IgnoredOtherReply", &CFlashOperation::OnProcessUpdate, true, "731", {"Z\r"}, nullptr, ""},
    {"IgnoredSilentRadio", &CFlashOperation::OnProcessUpdate, true, "731", {}, nullptr, ""},
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }
class IdentityTest : public FlashFixture, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, AnotherOrUnknownModelIsRefusedBeforeAnythingIsWritten) {
    const IdentityCase& c = GetParam();
    m_host->State().ignoreReplies = c.ignoreReplies ? 1 : 0;
    Start(c.command, std::string(c.file) + "radio.ruf", IntelRecord(0, 0, "\x10") + IntelRecord(0, 1, "\x11"));
    const bool unchecked = c.ignoreReplies || c.command == &CFlashOperation::OnProcessTest;
    EXPECT_EQ(m_host->logText.find("Replies are not checked in this run") != std::string::npos, unchecked)
        << m_host->logText;
    for (const char* reply : c.replies) Reply(reply);
    if (c.replies.empty()) {
        ASSERT_TRUE(m_host->FireTimer(TIMER_HELLO));
    }
    EXPECT_EQ(m_host->statusPane[1], c.pane1);

    if (c.refusal) {
        EXPECT_EQ(Quiet(), "") << "nothing but the version query may reach a radio of another model";
        EXPECT_EQ(m_host->messageBoxes, std::vector<std::string>{c.refusal});
        EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::ModelRefused});
        EXPECT_TRUE(m_host->ArmedTimers().empty());
        EXPECT_EQ(m_host->State().framesSent, 1);
        EXPECT_NE(m_host->State().summary.find("Radio untouched: nothing was written to it."), std::string::npos)
            << m_host->State().summary;
        return;
    }
    // Accepted: an unchecked run goes on at once, a newer radio of the file's own code after the
    // reply time-out, with no start command.
    if (!unchecked) {
        EXPECT_EQ(Quiet(), "");
        ASSERT_TRUE(m_host->FireTimer(TIMER_REPLY));
    }
    EXPECT_EQ(Hex(Wire(8)), Hex(DataFrame(MODE_UPDATE, 0, "\x10")));
    EXPECT_TRUE(m_host->RunInProgress());
    EXPECT_TRUE(m_host->messageBoxes.empty());
}

INSTANTIATE_TEST_SUITE_P(VersionReplies, IdentityTest, ::testing::ValuesIn(kIdentityCases),
                         [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

TEST_F(FlashFixture, LegacyModelRecognisedAfterAnotherModelsRun) {
    Start(&CFlashOperation::OnProcessUpdate, "731radio.ruf", IntelRecord(0, 0, "\x10"));
    Identify();
    Reply("READY\r");
    Wire(8);
    Reply(":EF\r");
    ASSERT_FALSE(m_host->RunInProgress());

    Start(&CFlashOperation::OnProcessUpdate, "720radio.ruf", IntelRecord(0, 0, "\x10"));
    Reply("VER 1234\r");
    EXPECT_EQ(Wire(3), "XX\r");
    EXPECT_EQ(m_host->statusPane[1], "Kestrel 720");
}

struct VersionCase {
    const char* reply;
    const char* text;
};


void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.text; }
class VersionTextTest : public FlashFixture, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTextTest, ThousandthsShownWithThreeDecimals) {
    Start(&CFlashOperation::OnProcessUpdate, "720radio.ruf", IntelRecord(0, 0, "\x10"));
    Reply(GetParam().reply);
    EXPECT_EQ(m_host->statusPane[2], GetParam().text);
    EXPECT_EQ(m_host->State().dspVersionText, GetParam().text);
}

// The same text under a desktop locale with a decimal comma (./test.sh generates one).
TEST_P(VersionTextTest, TheSameUnderADecimalCommaLocale) {
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE.UTF-8 locale on this machine";
    Start(&CFlashOperation::OnProcessUpdate, "720radio.ruf", IntelRecord(0, 0, "\x10"));
    Reply(GetParam().reply);
    std::setlocale(LC_NUMERIC, before.c_str());
    EXPECT_EQ(m_host->statusPane[2], GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(DspVersion, VersionTextTest,
                         ::testing::Values(VersionCase{"VER 1234\r", "DSP VERSION 1.234"},
                                           VersionCase{"VER 5\r", "DSP VERSION 0.005"},
                                           VersionCase{"VER\r", "DSP VERSION 0.000"},
                                           VersionCase{"VERx12\r", "DSP VERSION 0.012"},
                                           VersionCase{"VER -1\r", "DSP VERSION 4294967.295"}));

// Only the event character's notification carries a reply; a line error alone does nothing.
TEST_F(FlashFixture, LineErrorAloneIsIgnored) {
    Start(&CFlashOperation::OnProcessUpdate, "731radio.ruf", IntelRecord(0, 0, "\x10"));
    EXPECT_EQ(m_host->OnSerialEvent(EV_ERR | (CE_FRAME << 16), 0), 0);
    EXPECT_TRUE(m_host->TimerArmed(TIMER_HELLO));
    EXPECT_EQ(Quiet(), "");
    Reply("VER 1234 731\r");
    ASSERT_EQ(Wire(3), "ZZ\r");
    EXPECT_FALSE(m_host->TimerArmed(TIMER_HELLO)) << "the version reply ends the wait for it";
}

// Unexamined runs move on once per notification, even when the read finds nothing.
TEST_F(FlashFixture, UnexaminedRunsMoveOnForAnEmptyRead) {
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "replies ignored" : "test run");
        m_host->State().ignoreReplies = ignore ? 1 : 0;
        Start(ignore ? &CFlashOperation::OnProcessUpdate : &CFlashOperation::OnProcessTest, "731radio.ruf",
              IntelRecord(0, 0, "\x10") + IntelRecord(0, 1, "\x11"));
        m_host->OnSerialEvent(EV_RXFLAG, 0);
        EXPECT_EQ(Wire(8).size(), 8u);
        Reply("Z\r");
        EXPECT_EQ(Wire(8).size(), 8u);
        m_host->OnCloseRequest();
        EXPECT_EQ(Trace().find("R> "), std::string::npos) << "nothing is traced as received";
    }
}

TEST_F(FlashFixture, LongestReplyIsReadAndTracedWhole) {
    Start(&CFlashOperation::OnProcessUpdate, "731radio.ruf", IntelRecord(0, 0, "\x10"));
    Reply(std::string(127, 'Q') + "\r");
    m_host->CloseTrace();
    std::string line = "R> ";
    for (int i = 0; i < 127; ++i) line += "51 ";
    line += "0D \r\r\n";
    const std::string trace = Trace();
    ASSERT_GE(trace.size(), line.size());
    EXPECT_EQ(trace.substr(trace.size() - line.size()), line);
}

}  // namespace
}  // namespace flashtest

namespace flashtest {
namespace {

// The first replies a radio may give to the version query. Until a version reply has been
// handled nothing but the version query reaches the radio; a radio that never identifies itself
// ends the run with the communication failure when the hello time-out runs out.
struct FirstReplyCase {
    const char* name;
    const char* reply;         // sent in one write, so read together
    const char* wire;          // what the radio receives in answer
    const char* shown;         // the transcript's unexpected-reply line, or null
    std::optional<RunOutcome> outcome;   // how the run ends at once; none: it goes on
};

const FirstReplyCase kFirstReplies[] = {
    {"BadCommand", "Z\r", "", " Unexpected reply before the radio identified itself: Z\r\n", std::nullopt},
    {"LoneCarriageReturn", "\r", "", " Unexpected reply before the radio identified itself: (empty)\r\n",
     std::nullopt},
    {"Noise", "\x01\x1b[2J~\r", "", " Unexpected reply before the radio identified itself: \\x01\\x1b[2J~\r\n",
     std::nullopt},
    {"Ready", "READY\r", "", " Unexpected reply before the radio identified itself: READY\r\n", std::nullopt},
    {"Echo", ":00\r", "", " Unexpected reply before the radio identified itself: :00\r\n", std::nullopt},
    {"LetterReply", "ERR\r", "", " Unexpected reply before the radio identified itself: ERR\r\n", std::nullopt},
    {"DspReply", "DSP\r", "", " Unexpected reply before the radio identified itself: DSP\r\n", std::nullopt},
    {"ReadyThenVersion", "READY\rVER 1234 731\r", "ZZ\r",
     " Unexpected reply before the radio identified itself: READY\r\n", std::nullopt},
    {"ReadyThenOtherModel", "READY\rVER 1234 742\r", "",
     " Unexpected reply before the radio identified itself: READY\r\n", RunOutcome::ModelRefused},
    {"VersionWithReadyInIt", "VER 1234 731 READY\r", "ZZ\r", nullptr, std::nullopt},
    // The READY came before the start command went out: it cannot be its answer.
    {"VersionThenReadyBeforeTheStartCommand", "VER 1234 731\rREADY\r", "ZZ\r", nullptr, std::nullopt},
};

void PrintTo(const FirstReplyCase& c, std::ostream* os) { *os << c.name; }
class FirstReplyTest : public FlashFixture, public ::testing::WithParamInterface<FirstReplyCase> {};

TEST_P(FirstReplyTest, NothingButTheVersionQueryUntilIdentified) {
    const FirstReplyCase& c = GetParam();
    Start(&CFlashOperation::OnProcessUpdate, "731first.ruf", IntelRecord(0, 0, "\x10"));
    Reply(c.reply);
    const std::string wire = *c.wire ? Wire(std::strlen(c.wire)) : Quiet();
    EXPECT_EQ(Hex(wire), Hex(c.wire));
    if (c.shown) {
        EXPECT_NE(m_host->logText.find(c.shown), std::string::npos) << m_host->logText;
    } else {
        EXPECT_EQ(m_host->logText.find("Unexpected reply"), std::string::npos) << m_host->logText;
    }
    EXPECT_EQ(Quiet(), "") << "nothing more goes out for the rest of the read";

    if (c.outcome) {
        EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{*c.outcome});
        EXPECT_TRUE(m_host->ArmedTimers().empty());
        return;
    }
    if (*c.wire) {
        // Identified: the start command waits for its own reply.
        EXPECT_TRUE(m_host->State().identified);
        EXPECT_FALSE(m_host->TimerArmed(TIMER_HELLO));
        EXPECT_TRUE(m_host->outcomes.empty());
        return;
    }
    // Never identified: the hello time-out still runs and ends the run; nothing was flashed.
    EXPECT_FALSE(m_host->State().identified);
    ASSERT_TRUE(m_host->TimerArmed(TIMER_HELLO));
    ASSERT_TRUE(m_host->FireTimer(TIMER_HELLO));
    EXPECT_EQ(Quiet(), "");
    // Nothing was written: the message says so, not the dialog of an interrupted programming.
    EXPECT_TRUE(m_host->dialogs.empty());
    ASSERT_EQ(m_host->messageBoxes.size(), 1u);
    EXPECT_EQ(m_host->messageBoxes[0].rfind("Communication with the radio has failed before anything was written "
                                            "to it: the radio did not identify itself",
                                            0),
              0u)
        << m_host->messageBoxes[0];
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::CommunicationFailure});
    EXPECT_EQ(m_host->State().framesSent, 1);
}

INSTANTIATE_TEST_SUITE_P(VersionQuery, FirstReplyTest, ::testing::ValuesIn(kFirstReplies),
                         [](const ::testing::TestParamInfo<FirstReplyCase>& info) { return std::string(info.param.name); });

// Replies read together came before the frame that the first of them moves the run on to: the
// later ones are no answer to it, and the frame waits for its own.
TEST_F(ReplyTest, RepliesReadTogetherAnswerOnlyTheFrameThatWasOut) {
    Reply(":EF\r:ED\r");
    EXPECT_EQ(Hex(Wire(8)), Hex(Frame(1)));
    EXPECT_EQ(Quiet(), "");
    EXPECT_TRUE(m_host->State().awaitingReply);
    Reply(":ED\r");
    EXPECT_EQ(Hex(Wire(8)), Hex(Frame(2)));
    EXPECT_EQ(m_host->State().unconfirmedFrames, 0);
}

// A reply that does not move the run leaves the next one in the same read free to answer.
TEST_F(ReplyTest, NoiseBeforeTheAnswerInOneReadIsPassedOver) {
    Reply("Z\rnoise\r:EF\r");
    EXPECT_EQ(Hex(Wire(8)), Hex(Frame(1)));
}

// A reply whose CR comes with the next read is put together again.
TEST_F(ReplyTest, ReplyCutBetweenTwoReadsIsJoined) {
    m_host->HandleReply("RE", 2);
    EXPECT_EQ(Quiet(), "");
    m_host->HandleReply("ADY\r", 4);
    EXPECT_EQ(Hex(Wire(8)), Hex(Frame(1)));
}

}  // namespace
}  // namespace flashtest
