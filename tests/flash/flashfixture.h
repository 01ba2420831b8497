// Fixtures for the flash operation's tests: a private working directory (comms.txt is written
// to the current directory), a pseudo-terminal whose master side plays the radio, a real serial
// port object and the test host.
#pragma once

#include "flashtesthost.h"
#include "serialwnd.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace flashtest {

// A fresh directory that is the current directory for its lifetime; removed afterwards.
class ScopedTempDir {
public:
    ScopedTempDir();
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::string m_previous;
};

// "42 02 0D" -> the bytes; spaces are ignored.
std::string Bytes(const std::string& hexPairs);
// The bytes as upper-case pairs separated by spaces, for readable failures.
std::string Hex(const std::string& bytes);
// The lines comms.txt holds for a frame sent and for a reply examined.
std::string SentLine(const std::string& bytes);
std::string ReceivedLine(const std::string& bytes);
// Reads a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
bool FileExists(const std::string& path);
// ":LLAAAATT<data>CC" with the right checksum, CR LF ended.
std::string IntelRecord(int type, unsigned address, const std::string& data);
// The smallest file a run takes: one data record (0xAA at address 0).
inline const std::string kOneRecord = ":01000000AA55\r\n";
// The data frame that an Intel-HEX data record of one byte gives in an update run.
std::string DataFrame(std::uint8_t op, unsigned address, const std::string& data);

class FlashFixture : public ::testing::Test {
public:
    using Command = void (CFlashOperation::*)();

protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a file into the working directory and returns its full path.
    std::string WriteFile(const std::string& name, const std::string& content);
    // Starts a run with one of the run commands on a new file; the version query must arrive.
    void Start(Command command, const std::string& name, const std::string& content);
    // The radio sends text; returns when the notification has been handled.
    void Reply(const std::string& text);
    // The bytes that reached the radio, waiting for at least the given number.
    std::string Wire(std::size_t atLeast);
    // Waits a little and returns whatever reached the radio; "" when the operation stayed quiet.
    std::string Quiet();
    // Answers the version query with the Heron's version reply and takes its start command.
    void Identify();
    std::string Trace() const { return ReadWholeFile(m_dir->path() + "/comms.txt"); }

    std::unique_ptr<ScopedTempDir> m_dir;
    std::unique_ptr<testsupport::PtyPair> m_pty;
    std::unique_ptr<CSerialWndEx> m_port;
    std::unique_ptr<FlashTestHost> m_host;
};

}  // namespace flashtest
