// The simulated radio on a pseudo-terminal: the host opens the slave side as its serial port,
// the simulator serves the master side on a thread of its own. Used by the radio-sim program
// and, in-process, by tests.
#pragma once

#include "radiocore.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// An incomplete frame that gets no more bytes for this long is taken as a raw command.
constexpr std::chrono::milliseconds kIdleFlush{250};
// A reply that the line does not take within this time (nobody reads the slave side) is dropped.
constexpr std::chrono::milliseconds kWriteStall{1000};
// Closing the line discards what the host has not read yet, so a hang-up waits this long at
// most for the host to take the last reply.
constexpr std::chrono::milliseconds kHangupDrain{1000};
// How long a reply may take to show in the slave's input queue after it was written.
constexpr std::chrono::milliseconds kHangupSettle{100};

// Time that size bytes take on the wire at baud, 10 bits a byte; zero when baud is 0.
std::chrono::microseconds WireTime(std::size_t size, unsigned baud);

// One write of a reply: its bytes and when they go out, from the start of the reply.
struct WriteStep {
    std::chrono::microseconds at;
    std::string bytes;
};

// How a reply goes onto the line: in one write; in two writes kSplitReplyGapMs apart when
// split; at a baud rate, byte by byte, each when its last bit would have arrived.
std::vector<WriteStep> ReplySchedule(const std::string& text, unsigned baud, bool split);

class RadioSim {
public:
    explicit RadioSim(SimOptions options);
    ~RadioSim();
    RadioSim(const RadioSim&) = delete;
    RadioSim& operator=(const RadioSim&) = delete;

    // Loads the image (when one is named and exists), opens the pseudo-terminal, makes the
    // link and starts serving. False, with the reason, when any of that fails.
    bool Start(std::string* error = nullptr);
    // Stops serving, closes the line, removes the link and writes the image back (when one is
    // named). False, with the reason, when the image could not be written. Idempotent.
    bool Stop(std::string* error = nullptr);

    const std::string& SlavePath() const { return m_slavePath; }
    const SimOptions& Options() const { return m_options; }

    std::vector<std::uint8_t> Flash() const;
    void SetFlash(const std::vector<std::uint8_t>& image);   // cut or padded with 0xFF to 1 MiB
    std::uint16_t Segment() const;

    unsigned FramesReceived() const { return m_framesReceived.load(); }
    unsigned RawCommands() const { return m_rawCommands.load(); }
    unsigned RepliesSent() const { return m_repliesSent.load(); }
    // The line was closed by --hangup-after.
    bool HungUp() const { return m_hungUp.load(); }
    // The serving thread has ended by itself (hang-up or a line error).
    bool Ended() const { return m_ended.load(); }
    std::string Error() const;

    // Reads a raw flash image of exactly kFlashBytes; writes one through a temporary file, so
    // that a failed write leaves the old image intact.
    static bool LoadImage(const std::string& path, std::vector<std::uint8_t>& image, std::string* error);
    static bool SaveImage(const std::string& path, const std::vector<std::uint8_t>& image, std::string* error);

private:
    using Clock = std::chrono::steady_clock;

    void Serve();
    // Handles one frame; false when serving must end (stop asked or the line hung up).
    bool Process(const Frame& frame, Clock::time_point received);
    // Sends a reply whose first byte may go on the line at earliest (the end of the frame it
    // answers, plus the loader's own delay).
    bool SendReply(const std::string& text, Clock::time_point earliest);
    bool WriteBytes(const char* data, std::size_t size);
    // Sleeps until the deadline; false when a stop was asked meanwhile.
    bool WaitUntil(Clock::time_point deadline);
    void CloseLine();
    // Takes the hosts' closes of the terminal; ends the exclusive use once no host holds the port.
    void TakeHostCloses();
    void SetError(const std::string& error);
    void Log(const char* direction, const std::string& what) const;

    SimOptions m_options;
    mutable std::mutex m_mutex;   // guards m_core and m_error
    RadioCore m_core;
    std::string m_error;

    int m_master = -1;
    int m_slaveKeep = -1;   // keeps the line up while the host closes and reopens its port
    // Closes of the terminal by hosts (inotify), so that a host's exclusive use ends with the
    // host: the kept descriptor above would otherwise keep it for ever, even after a host killed
    // with SIGKILL. -1 where inotify is not available.
    int m_hostWatch = -1;
    int m_stopPipe[2] = {-1, -1};
    std::string m_slavePath;
    bool m_linkMade = false;
    bool m_started = false;
    std::thread m_thread;

    Clock::time_point m_rxFreeAt{};   // wire time of the frames received so far
    Clock::time_point m_txFreeAt{};   // wire time of the replies sent so far

    std::atomic<unsigned> m_framesReceived{0};
    std::atomic<unsigned> m_rawCommands{0};
    std::atomic<unsigned> m_repliesSent{0};
    std::atomic<bool> m_hungUp{false};
    std::atomic<bool> m_ended{false};
};

}  // namespace sim
