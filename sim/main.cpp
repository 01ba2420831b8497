// radio-sim: a simulated radio flash loader on a pseudo-terminal, and a generator of update
// files for tests and benchmarks.
#include "firmware.h"
#include "radiosim.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef FLASH_UPDATE_VERSION
// Used only by --version; a build may define FLASH_UPDATE_VERSION to replace this default.
#define FLASH_UPDATE_VERSION "3.06"
#endif

namespace {

// Exit statuses as the usage text states them: 0 after a stopping signal or a generated file, 1
// when the line, image or file fails, 2 for a usage error.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// How often Serve wakes from sigtimedwait to check whether the radio has ended; 100 ms becomes a
// timespec of {0, 100000000}.
constexpr long kSignalPollMs = 100;

// Printed to stdout by --help; usage errors instead print one line to stderr and point here.
const char* const kUsage =
    "usage: radio-sim [options]\n"
    "  Serves a simulated radio on a new pseudo-terminal, whose path is the first line printed,\n"
    "  until killed (SIGTERM, SIGINT or SIGHUP).\n"
    "  --model NAME|CODE      kestrel 720, heron 731, qs742 742, mistral 753, tern 764, tern2 765\n"
    "                         (default heron)\n"
    "  --dsp N                DSP version in thousandths, 0 to 9999 (default 1234)\n"
    "  --report-code N        report this model code in the version reply\n"
    "  --link PATH            make PATH a symbolic link to the pseudo-terminal\n"
    "  --baud N               hold each exchange to the wire time of its bytes at N baud\n"
    "  --erase-ms N           time an erase takes (default 200)\n"
    "  --reply-delay-ms N     wait this long before every reply\n"
    "  --image FILE           1 MiB flash image: loaded when it exists, written back on exit\n"
    "  -v, --verbose          log frames and replies to stderr\n"
    "  faults:\n"
    "  --silent               never reply\n"
    "  --no-reply-every N     no reply to every Nth frame\n"
    "  --bad-echo-every N     a wrong value in every Nth checksum echo\n"
    "  --garbage-every N      random bytes ended by CR in place of every Nth reply\n"
    "  --split-replies        each reply in two writes, 2 ms apart\n"
    "  --hangup-after N       close the line after N frames\n"
    "  --version-reply TEXT   answer the version query with TEXT (e.g. READY, Z)\n"
    "  --double-reply-at N    answer frame N with a reply that passes two tests (E READY)\n"
    "  --restart-at N         answer frame N with the version reply, as a restarted loader\n"
    "  --corrupt-at N         store the Nth data frame (of those that write, from 1) with one bit\n"
    "                         flipped, its checksum echo as if it were stored right\n"
    "  --seed N               seed of the garbage replies\n"
    "  -h, --help             print this help and exit\n"
    "  --version              print the version and exit\n"
    "\n"
    "usage: radio-sim --generate FILE [options]\n"
    "  Writes an update file of random firmware (default 4096 bytes, 16-byte records, from\n"
    "  address 0, Intel-HEX) and optionally the 1 MiB flash image that it leaves in a radio.\n"
    "  --generate FILE        the update file to write; its name should start with the model code\n"
    "  --size N               firmware bytes, up to 1 MiB\n"
    "  --seed N               seed of the firmware's bytes\n"
    "  --model NAME|CODE      the radio it is made for (default heron)\n"
    "  --srec                 S3 records instead of Intel-HEX records\n"
    "  --record-length N      data bytes per record\n"
    "  --base ADDR            the first address\n"
    "  --no-erase             no erase directive\n"
    "  --corrupt-record K     a wrong checksum in data record K (from 0)\n"
    "  --expect-image FILE    also write the flash image the file leaves in a radio\n"
    "\n"
    "Numbers in decimal or hexadecimal (0x...).\n"
    "Exit status: 0 killed by SIGTERM, SIGINT or SIGHUP after serving, or the file generated; 1 the\n"
    "pseudo-terminal, the image or the file could not be made or written, or the line failed; 2 usage\n"
    "error.\n";

// Settings for both modes at once: generatePath being non-empty selects generation, and --model
// and --seed fill both sim and firmware, so either mode sees them.
struct Args {
    sim::SimOptions sim;
    std::string generatePath;
    std::string expectImagePath;
    sim::FirmwareSpec firmware;
};

// Exits with status 2 at once, so no caller continues after it; Generate also sends a rejected
// firmware recipe here, making it a usage error.
[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "radio-sim: %s\n(radio-sim --help for the options)\n", message.c_str());
    std::exit(kExitUsage);
}

// The leading '-' is refused before strtoul, which would otherwise wrap "-1" to a huge value; base
// 0 reads "0x10" as 16 and a leading 0 as octal. errno catches overflow and *end catches trailing
// text such as "12k".
unsigned long Number(const std::string& option, const char* text, unsigned long max) {
    if (!text || !*text || *text == '-') UsageError(option + " needs a number");
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    if (errno || *end || v > max) UsageError(option + ": not a number from 0 to " + std::to_string(max) + ": " + text);
    return v;
}

// Options may come in any order, and a repeated option keeps its last value; --help and --version
// exit as soon as they are reached, without checking the options after them.
Args Parse(int argc, char** argv) {
    Args a;
    bool sizeGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        // Advances i past the value, so the value is never read as an option; a missing value is a
        // usage error.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) UsageError(opt + " needs a value");
            return argv[++i];
        };
        auto number = [&](unsigned long max) { return Number(opt, value(), max); };
        // Upper bound for the every-Nth and at-N counters.
        constexpr unsigned long kMaxCount = 1000000000ul;
        if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(kExitOk);
        } else if (opt == "--version") {
            std::printf("radio-sim %s\n", FLASH_UPDATE_VERSION);
            std::exit(kExitOk);
        } else if (opt == "--model") {
            const char* v = value();
            const sim::SimModel* m = sim::FindSimModel(v);
            if (!m) UsageError(std::string("unknown model: ") + v);
            a.sim.modelCode = m->code;
            // The model code also goes into the generated file's #M line.
            a.firmware.modelCode = m->code;
        } else if (opt == "--dsp") {
            a.sim.dsp = static_cast<unsigned>(number(sim::kMaxDsp));
        } else if (opt == "--report-code") {
            a.sim.reportCode = static_cast<int>(number(99999));
        } else if (opt == "--link") {
            a.sim.linkPath = value();
        } else if (opt == "--baud") {
            a.sim.baud = static_cast<unsigned>(number(10000000));
        } else if (opt == "--erase-ms") {
            a.sim.eraseMs = static_cast<unsigned>(number(600000));
        } else if (opt == "--reply-delay-ms") {
            a.sim.replyDelayMs = static_cast<unsigned>(number(600000));
        } else if (opt == "--image") {
            a.sim.imagePath = value();
        } else if (opt == "-v" || opt == "--verbose") {
            a.sim.verbose = true;
        } else if (opt == "--silent") {
            a.sim.silent = true;
        } else if (opt == "--no-reply-every") {
            a.sim.noReplyEvery = static_cast<unsigned>(number(kMaxCount));
        } else if (opt == "--bad-echo-every") {
            a.sim.badEchoEvery = static_cast<unsigned>(number(kMaxCount));
        } else if (opt == "--garbage-every") {
            a.sim.garbageEvery = static_cast<unsigned>(number(kMaxCount));
        } else if (opt == "--split-replies") {
            a.sim.splitReplies = true;
        } else if (opt == "--hangup-after") {
            a.sim.hangupAfter = static_cast<unsigned>(number(kMaxCount));
        } else if (opt == "--version-reply") {
            a.sim.versionReply = value();
            if (a.sim.versionReply.empty() || a.sim.versionReply.size() > 120) {
                UsageError("--version-reply needs a text of 1 to 120 characters");
            }
        } else if (opt == "--double-reply-at") {
            a.sim.doubleReplyAt = static_cast<unsigned>(number(kMaxCount));
        } else if (opt == "--restart-at") {
            a.sim.restartAt = static_cast<unsigned>(number(kMaxCount));
        } else if (opt == "--corrupt-at") {
            a.sim.corruptAt = static_cast<unsigned>(number(kMaxCount));
        } else if (opt == "--seed") {
            a.sim.seed = static_cast<std::uint32_t>(number(0xFFFFFFFFul));
            // One --seed seeds both the garbage replies and the generated firmware bytes.
            a.firmware.seed = a.sim.seed;
        } else if (opt == "--generate") {
            a.generatePath = value();
        } else if (opt == "--size") {
            // Up to the whole 1 MiB flash; sizeGiven records that --size was seen, for the check
            // after the loop.
            a.firmware.size = number(sim::kFlashBytes);
            sizeGiven = true;
        } else if (opt == "--srec") {
            a.firmware.srecord = true;
        } else if (opt == "--record-length") {
            // Capped at kMaxRecordLength (112) so every record line stays inside the reader's line
            // limit; other limits, such as 0, are left for GenerateFirmware to judge.
            a.firmware.recordLength = static_cast<unsigned>(number(sim::kMaxRecordLength));
        } else if (opt == "--base") {
            a.firmware.baseAddress = static_cast<std::uint32_t>(number(sim::kFlashBytes));
        } else if (opt == "--no-erase") {
            a.firmware.eraseDirective = false;
        } else if (opt == "--corrupt-record") {
            a.firmware.corruptRecord = static_cast<long>(number(kMaxCount));
        } else if (opt == "--expect-image") {
            a.expectImagePath = value();
        } else {
            UsageError("unknown option: " + opt);
        }
    }
    // Checked only after the loop because --generate may follow --size or --expect-image on the
    // command line.
    if (a.generatePath.empty() && (sizeGiven || !a.expectImagePath.empty()))
        UsageError("--size and --expect-image go with --generate");
    return a;
}

// Writes the update file first, and the expected image only once the file is written; any failure
// returns status 1, but a recipe that GenerateFirmware refuses exits with 2.
int Generate(const Args& a) {
    sim::Firmware fw;
    try {
        fw = sim::GenerateFirmware(a.firmware);
    } catch (const std::invalid_argument& e) {
        UsageError(e.what());
    }
    std::string error;
    if (!sim::WriteTextFile(a.generatePath, fw.text, &error)) {
        std::fprintf(stderr, "radio-sim: %s\n", error.c_str());
        return kExitFailure;
    }
    // ExpectedFlash returns the whole erased-then-written 1 MiB, so the image file has the same
    // size as a --image flash.
    if (!a.expectImagePath.empty() &&
        !sim::RadioSim::SaveImage(a.expectImagePath, sim::ExpectedFlash(fw), &error)) {
        std::fprintf(stderr, "radio-sim: %s\n", error.c_str());
        return kExitFailure;
    }
    // fw.image.size() counts only the bytes the file writes, so a --corrupt-record run reports
    // fewer bytes than --size.
    std::printf("%s: %zu data records, %zu counted lines, %zu bytes\n", a.generatePath.c_str(), fw.dataRecords,
                fw.countedLines, fw.image.size());
    return kExitOk;
}

int Serve(const Args& a) {
    // The signals are taken by sigtimedwait below, on this thread, so the image is written in
    // ordinary code and never from a handler. The mask is set before the serving thread
    // starts, which inherits it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // Blocked for this thread, and inherited by every thread it creates afterwards; without the
    // block a signal would end the process before the image could be written.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, a write to a closed line returns an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    sim::RadioSim radio(a.sim);
    std::string error;
    if (!radio.Start(&error)) {
        std::fprintf(stderr, "radio-sim: %s\n", error.c_str());
        return kExitFailure;
    }
    // The first line of output is the pseudo-terminal path; it is flushed at once because stdout
    // is fully buffered when a parent reads it through a pipe.
    std::printf("%s\n", radio.SlavePath().c_str());
    std::fflush(stdout);

    int status = kExitOk;
    bool reportedHangup = false;
    for (;;) {
        timespec wait{0, kSignalPollMs * 1000000L};
        // Returns the signal number, or -1 on timeout or interruption, in which case the loop just
        // checks the radio again.
        int sig = sigtimedwait(&stopSignals, nullptr, &wait);
        if (sig > 0) break;
        // A hangup from --hangup-after is expected: the loop keeps waiting for a signal, so the
        // run still exits with 0, and the verbose note is printed once. Any other end of the line
        // is a failure with status 1.
        if (radio.Ended()) {
            if (!radio.HungUp()) {
                std::fprintf(stderr, "radio-sim: the line failed: %s\n", radio.Error().c_str());
                status = kExitFailure;
                break;
            }
            if (!reportedHangup && a.sim.verbose) std::fprintf(stderr, "radio-sim: line closed, waiting to be killed\n");
            reportedHangup = true;
        }
    }
    // Runs on both paths out of the loop; its failure turns the exit status to 1 even after a
    // clean signal.
    if (!radio.Stop(&error)) {
        std::fprintf(stderr, "radio-sim: %s\n", error.c_str());
        status = kExitFailure;
    }
    if (a.sim.verbose)
        std::fprintf(stderr, "radio-sim: %u frames, %u raw commands, %u replies\n", radio.FramesReceived(),
                     radio.RawCommands(), radio.RepliesSent());
    return status;
}

}  // namespace

// A --generate path selects generation; with none, the simulator serves until a signal arrives.
int main(int argc, char** argv) {
    Args args = Parse(argc, argv);
    if (!args.generatePath.empty()) return Generate(args);
    return Serve(args);
}
