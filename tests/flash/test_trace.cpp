// comms.txt: its lines byte for byte, and when it is created, written and left alone.
#include "flashfixture.h"

#include <filesystem>

namespace flashtest {
namespace {

// Expected trace layout: a header line, then one line per frame. Sent bytes follow "R< " in
// lowercase hex and the line ends "\r\n". Received bytes follow "R> " in uppercase hex and the
// line ends "\r\r\n". Every byte is followed by a space.
TEST_F(FlashFixture, ShortRunTraceByteForByte) {
    Start(&CFlashOperation::OnProcessUpdate, "731trace.ruf", ":02000000AABB99\r\n");
    Identify();
    Reply("READY\r");
    // The nine bytes taken off the wire here are the third sent line of the expected trace, ending
    // in 0d.
    Wire(9);
    Reply(":99\r");
    ASSERT_FALSE(m_host->RunInProgress());
    EXPECT_EQ(Trace(), "Log File Begin\r\n"
                       "R< 3f 56 0d \r\n"
                       "R> 56 45 52 20 31 32 33 34 20 37 33 31 0D \r\r\n"
                       "R< 5a 5a 0d \r\n"
                       "R> 52 45 41 44 59 0D \r\r\n"
                       "R< 42 02 00 00 00 aa bb 99 0d \r\n"
                       "R> 3A 39 39 0D \r\r\n");
}

// The same run is made twice, and the expected text holds one header and one run's lines, so each
// run starts comms.txt afresh instead of appending. The "x" replies leave no R> line in the
// expected text.
TEST_F(FlashFixture, EveryRunRecreatesTheTrace) {
    for (int run = 0; run < 2; ++run) {
        Start(&CFlashOperation::OnProcessTest, "731again.ruf", kOneRecord);
        Reply("x\r");
        Wire(8);
        Reply("x\r");
        ASSERT_FALSE(m_host->RunInProgress());
    }
    EXPECT_EQ(Trace(), "Log File Begin\r\nR< 3f 56 0d \r\nR< 99 01 00 00 00 aa 55 0d \r\n");
}

// The first call is cancelled and the second names a file that does not exist. Since neither run
// starts, the earlier trace must keep its exact contents.
TEST_F(FlashFixture, RunThatDoesNotStartLeavesTheTraceAlone) {
    WriteFile("comms.txt", "earlier trace");
    m_host->OnProcessUpdate();   // cancelled
    m_host->fileToChoose = m_dir->path() + "/731missing.ruf";
    m_host->OnProcessUpdate();
    EXPECT_EQ(Trace(), "earlier trace");
}

// Leading zeros are kept: six bytes at three characters each plus "R< " make 21 characters. The
// sent line adds "\r\n" and the received line adds "\r\r\n", which the two size checks pin down.
TEST_F(FlashFixture, TraceBytesKeepTheirLeadingZero) {
    m_host->OpenTrace();
    const std::string frame = Bytes("00 01 0a 0f 10 ff");
    m_host->SendFrame(frame.data(), static_cast<std::int32_t>(frame.size()));
    m_host->State().runInProgress = true;   // an examined reply is traced before it is looked at
    const std::string reply = Bytes("00 0A 0F 7F 80 0D");
    m_host->HandleReply(reply.data(), static_cast<int>(reply.size()));
    m_host->CloseTrace();
    const std::string sent = "R< 00 01 0a 0f 10 ff \r\n";
    const std::string received = "R> 00 0A 0F 7F 80 0D \r\r\n";
    EXPECT_EQ(sent.size(), 21u + 2);
    EXPECT_EQ(received.size(), 21u + 3);
    EXPECT_EQ(Trace(), "Log File Begin\r\n" + sent + received);
}

// With tracing switched off, comms.txt is not even created, not just left empty.
TEST_F(FlashFixture, NoTraceWhenSwitchedOff) {
    m_host->State().traceEnabled = 0;
    Start(&CFlashOperation::OnProcessUpdate, "731off.ruf", kOneRecord);
    Reply("VER 1234 731\r");
    EXPECT_FALSE(FileExists("comms.txt"));
}

// The trace cannot be created: the run goes on untraced.
TEST_F(FlashFixture, RunGoesOnWhenTheTraceCannotBeCreated) {
    // A directory with the trace's name means no file of that name can be opened, yet the run must
    // still finish with UpdateDone.
    std::filesystem::create_directory(m_dir->path() + "/comms.txt");
    Start(&CFlashOperation::OnProcessUpdate, "731blocked.ruf", IntelRecord(0, 0, "\x10"));
    Identify();
    Reply("READY\r");
    EXPECT_EQ(Wire(8).size(), 8u);
    Reply(":EF\r");
    EXPECT_EQ(m_host->outcomes, std::vector<RunOutcome>{RunOutcome::UpdateDone});
}

}  // namespace
}  // namespace flashtest
