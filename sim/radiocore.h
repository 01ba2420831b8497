// The simulated radio's flash loader: what it does with each frame and what it answers, with the
// fault injection of the simulator. Pure: no I/O and no clock; the server (radiosim.h) adds the
// line, the delays and the pacing.
#pragma once

#include "framereader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr std::size_t kFlashBytes = 1u << 20;   // 1 MiB per radio
constexpr std::uint8_t kErasedByte = 0xFF;

constexpr unsigned kDefaultDsp = 1234;
constexpr unsigned kMaxDsp = 9999;               // four digits keep the model code at position 9
constexpr int kDefaultModelCode = 731;
constexpr unsigned kDefaultEraseMs = 200;
constexpr unsigned kSplitReplyGapMs = 2;

struct SimModel {
    const char* name;           // as given to --model
    int code;
    const char* startCommand;   // the one that gets READY; the other gets "Z\r"
    bool reportsCode;           // the legacy model's version reply carries no model code
};

constexpr int kSimModelCount = 6;
extern const SimModel kSimModels[kSimModelCount];

// By name (any case) or by decimal code; null when there is none.
const SimModel* FindSimModel(const std::string& nameOrCode);

struct SimOptions {
    int modelCode = kDefaultModelCode;
    unsigned dsp = kDefaultDsp;
    int reportCode = -1;          // >= 0: report this model code instead of the model's own
    std::string linkPath;         // a symlink to the pseudo-terminal, when not empty
    unsigned baud = 0;            // 0: no wire pacing
    unsigned eraseMs = kDefaultEraseMs;
    unsigned replyDelayMs = 0;
    std::string imagePath;        // load at start (when it exists), write back at stop
    bool verbose = false;

    // Faults.
    bool silent = false;          // never answer
    unsigned noReplyEvery = 0;    // no reply to every Nth frame
    unsigned badEchoEvery = 0;    // every Nth checksum echo carries a wrong value
    unsigned garbageEvery = 0;    // every Nth reply is random bytes ended by CR
    bool splitReplies = false;    // each reply in two writes, kSplitReplyGapMs apart
    unsigned hangupAfter = 0;     // close the line after this many frames
    std::string versionReply;     // not empty: the answer to the version query (CR added)
    unsigned doubleReplyAt = 0;   // answer frame N with a reply that passes two moving tests
    unsigned restartAt = 0;       // answer frame N with a version reply, as a restarted loader
    // Store the Nth frame that writes (a data frame of an update, an S frame with data; from 1)
    // with one bit flipped while its echo is the frame's own: a weak cell the host cannot hear.
    unsigned corruptAt = 0;
    std::uint32_t seed = 1;       // for the garbage replies
};

// What the loader does in answer to one frame.
struct Reply {
    std::string text;          // empty: no reply
    unsigned delayMs = 0;      // before the reply: erase time and reply delay
    bool hangup = false;       // close the line after this reply
    std::string note;          // what the loader did, for the log
};

class RadioCore {
public:
    explicit RadioCore(const SimOptions& options);

    Reply Handle(const Frame& frame);

    std::vector<std::uint8_t>& flash() { return m_flash; }
    const std::vector<std::uint8_t>& flash() const { return m_flash; }
    std::uint16_t segment() const { return m_segment; }

    // Frames other than raw commands, which count for the faults and the hang-up.
    unsigned frames() const { return m_frames; }
    unsigned rawCommands() const { return m_rawCommands; }
    // Frames that wrote to the flash.
    unsigned writes() const { return m_writes; }

    // The version reply, without faults.
    std::string VersionReply() const;

private:
    Reply Act(const Frame& frame);
    Reply DataFrame(const std::vector<std::uint8_t>& b);
    Reply AddressFrame(const std::vector<std::uint8_t>& b);
    Reply SFrame(const std::vector<std::uint8_t>& b);
    Reply EraseFrame(const std::vector<std::uint8_t>& b);
    Reply GoFrame(const std::vector<std::uint8_t>& b);
    // Stores a writing frame's bytes at address, flipped where the fault says.
    void Store(std::uint32_t address, const std::uint8_t* bytes, std::size_t count, Reply& reply);
    void ApplyFaults(Reply& reply);
    std::string Garbage();
    std::uint32_t NextRandom();

    SimOptions m_options;
    const SimModel* m_model;
    std::vector<std::uint8_t> m_flash;
    std::uint16_t m_segment = 0;
    unsigned m_frames = 0;
    unsigned m_rawCommands = 0;
    unsigned m_writes = 0;
    unsigned m_echoes = 0;
    unsigned m_replies = 0;
    std::uint64_t m_random;
};

// 8-bit checksums of the wire protocol.
std::uint8_t TwosComplementSum(const std::uint8_t* data, std::size_t size);
std::uint8_t OnesComplementSum(const std::uint8_t* data, std::size_t size);

}  // namespace sim
