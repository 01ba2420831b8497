/*
 * Implements the flash-test helpers: a temporary directory that is the current directory while it
 * lives, conversions between hex text and bytes, the exact lines of the trace file, builders for
 * Intel-HEX records and data frames with their checksums, and the fixture that joins a
 * pseudo-terminal, a serial port and the test host. A test calls Start first, which writes the
 * file, runs a command and expects the version query. Reply, Wire and Quiet then act as the radio
 * through the pty's master side, and Identify answers the query.
 */
#include "flashfixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace flashtest {

namespace {
// Reply waits this long for the host to count a notification, and Wire waits this long for bytes.
// Quiet expects nothing, so its window is kept short.
constexpr auto kReplyHandledTimeout = std::chrono::seconds(5);
constexpr auto kWireTimeout = std::chrono::seconds(3);
constexpr auto kQuietWindow = std::chrono::milliseconds(150);
}  // namespace

ScopedTempDir::ScopedTempDir() {
    // mkdtemp replaces the X's in place, so the pattern must be a writable array and not a string
    // literal.
    char pattern[] = "/tmp/flash_tests_XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
    m_previous = std::filesystem::current_path().string();
    // The current directory is process-wide, so any file the code under test opens by a relative
    // name lands in this directory.
    std::filesystem::current_path(m_path);
}

ScopedTempDir::~ScopedTempDir() {
    std::error_code ec;
    // Only error_code overloads are used, so the destructor never throws. The old directory is
    // restored before the removal, so the directory being removed is not the current one.
    std::filesystem::current_path(m_previous, ec);
    // Gives the owner full rights on the directory itself, so its entries can still be removed if
    // its mode was narrowed.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(m_path, ec);
}

// Collects hex digits two at a time and skips spaces. Base 16 accepts either case, so "42 02 0d"
// gives the bytes 0x42, 0x02, 0x0D. A trailing odd digit is dropped, and a non-hex pair makes
// std::stoi throw.
std::string Bytes(const std::string& hexPairs) {
    std::string out;
    std::string digits;
    for (char c : hexPairs) {
        if (c == ' ') continue;
        digits += c;
        if (digits.size() == 2) {
            out += static_cast<char>(std::stoi(digits, nullptr, 16));
            digits.clear();
        }
    }
    return out;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    // Three bytes are needed for two digits and the NUL. SentLine's "%02x " format needs all four.
    char pair[4];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", c);
        if (!out.empty()) out += ' ';
        out += pair;
    }
    return out;
}

// The pairs are lower-case and each is followed by a space, ending in CR LF. An empty frame gives
// "R< \r\n", which the raw-command trace expects.
std::string SentLine(const std::string& bytes) {
    std::string line = "R< ";
    char pair[4];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x ", c);
        line += pair;
    }
    return line + "\r\n";
}

// Unlike SentLine, the pairs are upper-case and the line ends CR CR LF.
std::string ReceivedLine(const std::string& bytes) {
    std::string line = "R> ";
    char pair[4];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02X ", c);
        line += pair;
    }
    return line + "\r\r\n";
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

// The checksum is the two's complement of the low byte of the sum of length, both address bytes,
// type and data. For example, IntelRecord(0, 0, "\x11") sums 1+0x11 = 0x12, so 0x100-0x12 = 0xEE,
// giving ":0100000011EE\r\n".
std::string IntelRecord(int type, unsigned address, const std::string& data) {
    std::string record = ":";
    char pair[16];
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + static_cast<unsigned>(type);
    std::snprintf(pair, sizeof pair, "%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
    record += pair;
    for (unsigned char c : data) {
        std::snprintf(pair, sizeof pair, "%02X", c);
        record += pair;
        sum += c;
    }
    std::snprintf(pair, sizeof pair, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return record + pair + "\r\n";
}

// Lays out op, length, address high, address low, a zero type byte, the data, the checksum and CR.
// The checksum is the Intel record's for type 0, with op excluded, so the frame repeats the
// record's own checksum byte.
std::string DataFrame(std::uint8_t op, unsigned address, const std::string& data) {
    std::string frame(1, static_cast<char>(op));
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF);
    frame += static_cast<char>(data.size());
    frame += static_cast<char>(address >> 8);
    frame += static_cast<char>(address & 0xFF);
    frame += '\0';
    for (unsigned char c : data) {
        frame += static_cast<char>(c);
        sum += c;
    }
    frame += static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF);
    frame += '\r';
    return frame;
}

// The directory comes first, so the current directory is already the temporary one. The host takes
// the pty's slave path as its port name, so opening the port reaches the pty while the fixture
// holds the master.
void FlashFixture::SetUp() {
    m_dir = std::make_unique<ScopedTempDir>();
    m_pty = std::make_unique<testsupport::PtyPair>();
    m_port = std::make_unique<CSerialWndEx>();
    m_host = std::make_unique<FlashTestHost>(*m_port);
    m_host->State().portName = m_pty->slavePath();
}

// Objects are dropped in reverse order: the host, which holds the port by reference, then the
// port, then the pty it is connected to, and last the directory, which restores the old current
// directory.
void FlashFixture::TearDown() {
    m_host.reset();
    m_port.reset();
    m_pty.reset();
    m_dir.reset();
}

std::string FlashFixture::WriteFile(const std::string& name, const std::string& content) {
    const std::string path = m_dir->path() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
}

void FlashFixture::Start(Command command, const std::string& name, const std::string& content) {
    m_host->fileToChoose = WriteFile(name, content);
    (m_host.get()->*command)();
    ASSERT_TRUE(m_host->RunInProgress());
    ASSERT_EQ(Hex(Wire(3)), "3F 56 0D");
}

void FlashFixture::Reply(const std::string& text) {
    // The count is taken before sending, so a notification counted earlier cannot satisfy the
    // wait.
    const int before = m_host->serialEvents;
    m_pty->Send(text);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return m_host->serialEvents > before; }, kReplyHandledTimeout))
        << "no notification for " << Hex(text);
}

std::string FlashFixture::Wire(std::size_t atLeast) {
    return m_pty->Receive(atLeast, std::chrono::duration_cast<std::chrono::milliseconds>(kWireTimeout));
}

// Asks for one byte within the short window, so an operation that stays quiet yields an empty
// string.
std::string FlashFixture::Quiet() { return m_pty->Receive(1, kQuietWindow); }

void FlashFixture::Identify() {
    Reply("VER 1234 731\r");
    ASSERT_EQ(Wire(3), "ZZ\r");
}

}  // namespace flashtest
