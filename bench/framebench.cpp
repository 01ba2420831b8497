// bench-frame: where the time of one frame goes on the host.
//
// Runs whole update runs in this process, with the radio answering on the master side of a
// pseudo-terminal as fast as it can, and stamps every step of each frame's round trip:
//
//   write start/end      CSerialPort::Write of the frame (GUI thread)
//   reply written        the radio hands its reply to the line (radio thread)
//   listener woken       the listener's OnPortEvent for that reply (listener thread)
//   delivered            the notification reaches the window procedure (GUI thread)
//   read start/end       CSerialPort::Read of the reply (GUI thread)
//   next write start     reply handling, the pause before the next line, the next frame built
//
// Runs alternate between the normal pause before each line and no pause, so that the pause's
// share is measured rather than assumed. A bare round trip over the same line (one thread,
// write, poll, read) is measured as the floor under any host.
//
// With --baud N the radio is the simulator itself (sim::RadioSim), holding every exchange to
// its wire time: each frame's round trip is then split into its ideal wire time, the lateness
// of the line (the radio's pacing and the listener's wake-up) and the host's turnaround.
//
// Prints one "key value" line per figure (microseconds; medians over the frames of a run, then
// the median over the runs; "_mean" figures are means over the frames).
#include "clirunner.h"
#include "framereader.h"
#include "radiocore.h"
#include "radiosim.h"
#include "serialwnd.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDefaultRuns = 3;
constexpr int kMaxRuns = 50;
constexpr unsigned kMaxBaud = 10000000;
// Frames beyond the file's lines: version query, start command, and margin for resends.
constexpr std::size_t kExtraFrames = 64;
constexpr std::size_t kReadChunk = 4096;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One time stamp per frame and step; 0 means not seen. Each slot is written by one thread only
// and read after the run, when every thread that writes has stopped.
struct Stamps {
    enum Step { WriteStart, WriteEnd, ReplyWritten, ListenerWoken, Delivered, ReadStart, ReadEnd, StepCount };
    explicit Stamps(std::size_t frames) : written(frames, 0), read(frames, 0) {
        for (auto& v : at) v.assign(frames, 0);
    }
    void Set(Step step, std::size_t frame, std::int64_t ns) {
        if (frame < at[step].size() && at[step][frame] == 0) at[step][frame] = ns;
    }
    std::vector<std::int64_t> at[StepCount];
    std::vector<std::uint32_t> written, read;    // bytes of each frame and of its reply
    std::atomic<std::size_t> framesWritten{0};   // index of the frame last written, from 1
};

// The host's port, with the three steps it can see stamped.
class TimedPort : public CSerialWndEx {
public:
    explicit TimedPort(Stamps& stamps) : m_stamps(stamps) {}
    // The listener calls OnPortEvent of this class: close before this part of the object goes.
    ~TimedPort() override { Close(); }

    using CSerialWndEx::Read;
    using CSerialWndEx::Write;

    LONG Write(const void* data, DWORD length, DWORD* written, OVERLAPPED* overlapped, DWORD timeoutMs) override {
        // Counted before the bytes go: the reply may be back before the write returns.
        const std::size_t frame = m_stamps.framesWritten.fetch_add(1) + 1;
        m_stamps.Set(Stamps::WriteStart, frame, NowNs());
        LONG rc = CSerialWndEx::Write(data, length, written, overlapped, timeoutMs);
        m_stamps.Set(Stamps::WriteEnd, frame, NowNs());
        if (frame < m_stamps.written.size()) m_stamps.written[frame] = length;
        return rc;
    }

    LONG Read(void* buffer, DWORD length, DWORD* read, OVERLAPPED* overlapped, DWORD timeoutMs) override {
        const std::size_t frame = m_stamps.framesWritten.load();
        m_stamps.Set(Stamps::ReadStart, frame, NowNs());
        LONG rc = CSerialWndEx::Read(buffer, length, read, overlapped, timeoutMs);
        m_stamps.Set(Stamps::ReadEnd, frame, NowNs());
        if (read && frame < m_stamps.read.size()) m_stamps.read[frame] += *read;
        return rc;
    }

protected:
    void OnPortEvent(DWORD events, DWORD errors) override {
        if (events & EV_RXFLAG) m_stamps.Set(Stamps::ListenerWoken, m_stamps.framesWritten.load(), NowNs());
        CSerialWndEx::OnPortEvent(events, errors);
    }

private:
    Stamps& m_stamps;
};

// The command-line runner with the delivery of the notification stamped and the pause chosen.
class TimedRunner : public CCliRunner {
public:
    TimedRunner(CSerialWndEx& port, Options options, Stamps& stamps, bool pause)
        : CCliRunner(port, std::move(options)), m_stamps(stamps) {
        if (!pause) m_linePause = std::chrono::microseconds(0);
    }

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == CSerialWnd::m_nDefaultComMsg && message != 0)
            m_stamps.Set(Stamps::Delivered, m_stamps.framesWritten.load(), NowNs());
        return CCliRunner::WindowProc(message, wParam, lParam);
    }

    void OnRunEnded(RunOutcome outcome) override {
        CCliRunner::OnRunEnded(outcome);
        // Run() waits in processEvents, which under Qt's own (non-glib) event dispatcher keeps
        // waiting after the event that ended the run: wake it.
        if (auto* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->wakeUp();
    }

private:
    Stamps& m_stamps;
};

// Owns a descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void Reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// The radio: the simulator's loader logic on the master side of a pseudo-terminal, answering
// each frame at once (no wire time, no erase time), with the moment of each reply stamped.
class Radio {
public:
    explicit Radio(Stamps& stamps) : m_stamps(stamps) {}
    ~Radio() { Stop(); }

    bool Start(std::string& error) {
        m_master.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (m_master.get() < 0 || ::grantpt(m_master.get()) != 0 || ::unlockpt(m_master.get()) != 0) {
            error = std::string("pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        char name[128] = {};
        if (::ptsname_r(m_master.get(), name, sizeof name) != 0) {
            error = std::string("ptsname: ") + std::strerror(errno);
            return false;
        }
        m_slavePath = name;
        // Held open so that the line stays up while the host closes and reopens its port.
        m_slaveKeep.Reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios tio{};
        if (m_slaveKeep.get() < 0 || ::tcgetattr(m_slaveKeep.get(), &tio) != 0) {
            error = std::string("cannot open ") + name + ": " + std::strerror(errno);
            return false;
        }
        ::cfmakeraw(&tio);
        ::tcsetattr(m_slaveKeep.get(), TCSANOW, &tio);
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            error = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        m_stopRead.Reset(pipeFds[0]);
        m_stopWrite.Reset(pipeFds[1]);
        m_thread = std::thread([this] { Serve(); });
        return true;
    }

    void Stop() {
        if (!m_thread.joinable()) return;
        char c = 1;
        while (::write(m_stopWrite.get(), &c, 1) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }

    const std::string& SlavePath() const { return m_slavePath; }
    const std::vector<std::uint8_t>& Flash() const { return m_core.flash(); }   // after Stop

private:
    void Serve() {
        sim::FrameReader reader;
        std::vector<sim::Frame> frames;
        std::vector<std::uint8_t> buf(kReadChunk);
        std::size_t answered = 0;
        for (;;) {
            pollfd p[2] = {{m_master.get(), POLLIN, 0}, {m_stopRead.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            ssize_t n = ::read(m_master.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            frames.clear();
            reader.Feed(buf.data(), static_cast<std::size_t>(n), frames);
            for (const sim::Frame& f : frames) {
                sim::Reply reply = m_core.Handle(f);
                if (f.kind != sim::FrameKind::Raw) ++answered;
                if (reply.text.empty()) continue;
                m_stamps.Set(Stamps::ReplyWritten, answered, NowNs());
                std::size_t done = 0;
                while (done < reply.text.size()) {
                    ssize_t w = ::write(m_master.get(), reply.text.data() + done, reply.text.size() - done);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) return;
                    done += static_cast<std::size_t>(w);
                }
            }
        }
    }

    static sim::SimOptions Options() {
        sim::SimOptions o;
        o.eraseMs = 0;
        return o;
    }

    Stamps& m_stamps;
    sim::RadioCore m_core{Options()};
    Fd m_master, m_slaveKeep, m_stopRead, m_stopWrite;
    std::string m_slavePath;
    std::thread m_thread;
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

// Medians of one run, in microseconds.
struct RunFigures {
    bool ok = false;
    double runUsPerFrame = 0;   // whole run (version query to result) over the frames
    std::size_t frames = 0;
    std::map<std::string, double> steps;
};

std::size_t CountLines(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    std::size_t lines = 0;
    int c;
    while ((c = std::fgetc(f)) != EOF) lines += c == '\n';
    std::fclose(f);
    return lines;
}

// Where --dump writes every frame's stamps (microseconds from the first write), or empty.
std::string g_dumpPath;

void DumpStamps(const Stamps& stamps, std::size_t frames) {
    std::FILE* f = std::fopen(g_dumpPath.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "frame,bytes,reply_bytes,write_start,write_end,reply_written,listener,delivered,read_start,read_end\n");
    const std::int64_t origin = stamps.at[Stamps::WriteStart][1];
    for (std::size_t k = 1; k <= frames && k < stamps.written.size(); ++k) {
        std::fprintf(f, "%zu,%u,%u", k, stamps.written[k], stamps.read[k]);
        for (const auto& step : stamps.at) std::fprintf(f, ",%.1f", step[k] ? (step[k] - origin) / 1000.0 : -1.0);
        std::fputc('\n', f);
    }
    std::fclose(f);
}

// The radio of a run: the instant one above, or the simulator paced to a baud rate.
class AnyRadio {
public:
    AnyRadio(Stamps& stamps, unsigned baud) : m_instant(stamps), m_paced(PacedOptions(baud)), m_baud(baud) {}
    bool Start(std::string& error) { return m_baud ? m_paced.Start(&error) : m_instant.Start(error); }
    void Stop() {
        if (m_baud) m_paced.Stop();
        else m_instant.Stop();
    }
    const std::string& SlavePath() const { return m_baud ? m_paced.SlavePath() : m_instant.SlavePath(); }

private:
    static sim::SimOptions PacedOptions(unsigned baud) {
        sim::SimOptions o;
        o.baud = baud;
        o.eraseMs = 0;
        return o;
    }
    Radio m_instant;
    sim::RadioSim m_paced;
    unsigned m_baud;
};

void AddFigures(std::map<std::string, double>& into, const std::map<std::string, std::vector<double>>& d) {
    for (auto& [name, values] : d) {
        double sum = 0;
        for (double v : values) sum += v;
        into[name + "_mean"] = sum / static_cast<double>(values.size());
        into[name] = Median(values);
    }
}

RunFigures OneRun(const char* file, bool pause, std::FILE* sink, unsigned baud) {
    RunFigures fig;
    Stamps stamps(CountLines(file) + kExtraFrames);
    AnyRadio radio(stamps, baud);
    std::string error;
    if (!radio.Start(error)) {
        std::fprintf(stderr, "bench-frame: %s\n", error.c_str());
        return fig;
    }
    RunOutcome outcome;
    std::int64_t t0, t1;
    {
        TimedPort port(stamps);
        CCliRunner::Options options;
        options.filePath = file;
        options.portName = radio.SlavePath();
        options.out = sink;
        options.err = sink;
        TimedRunner runner(port, options, stamps, pause);
        t0 = NowNs();
        outcome = runner.Run(MODE_UPDATE);
        t1 = NowNs();
    }
    radio.Stop();
    if (outcome != RunOutcome::UpdateDone) {
        std::fprintf(stderr, "bench-frame: the run did not end in a confirmed update (outcome %d)\n",
                     static_cast<int>(outcome));
        return fig;
    }

    const std::size_t frames = stamps.framesWritten.load();
    std::map<std::string, std::vector<double>> d;
    auto us = [](std::int64_t a, std::int64_t b) { return (b - a) / 1000.0; };
    using S = Stamps;
    const auto& a = stamps.at;
    double wireTotal = 0, cycleTotal = 0;
    for (std::size_t k = 1; k + 1 < frames; ++k) {
        bool complete = a[S::WriteStart][k + 1] != 0;
        for (int step = 0; step < S::StepCount; ++step) {
            // The paced simulator's reply is not stamped: it is part of the line.
            if (baud && step == S::ReplyWritten) continue;
            complete = complete && k < a[step].size() && a[step][k] != 0;
        }
        if (!complete) continue;
        const double cycle = us(a[S::WriteStart][k], a[S::WriteStart][k + 1]);
        d["cycle"].push_back(cycle);
        d["write"].push_back(us(a[S::WriteStart][k], a[S::WriteEnd][k]));
        d["delivery"].push_back(us(a[S::ListenerWoken][k], a[S::Delivered][k]));
        d["read"].push_back(us(a[S::ReadStart][k], a[S::ReadEnd][k]));
        d["handling"].push_back(us(a[S::Delivered][k], a[S::ReadStart][k]) +
                                us(a[S::ReadEnd][k], a[S::WriteStart][k + 1]));
        if (baud) {
            // Bytes of the frame and of its reply at 10 bits a byte.
            const double wire = (stamps.written[k] + stamps.read[k]) * 10.0 * 1e6 / baud;
            d["wire"].push_back(wire);
            d["line_late"].push_back(us(a[S::WriteStart][k], a[S::ListenerWoken][k]) - wire);
            d["host"].push_back(us(a[S::ListenerWoken][k], a[S::WriteStart][k + 1]));
            d["excess"].push_back(cycle - wire);
            wireTotal += wire;
            cycleTotal += cycle;
        } else {
            d["radio"].push_back(us(a[S::WriteEnd][k], a[S::ReplyWritten][k]));
            d["wakeup"].push_back(us(a[S::ReplyWritten][k], a[S::ListenerWoken][k]));
        }
    }
    if (d["cycle"].empty()) {
        std::fprintf(stderr, "bench-frame: no complete frame was stamped\n");
        return fig;
    }
    AddFigures(fig.steps, d);
    if (!g_dumpPath.empty()) DumpStamps(stamps, frames);
    if (baud) fig.steps["paced_ratio"] = cycleTotal / wireTotal;
    fig.frames = frames;
    fig.runUsPerFrame = us(t0, t1) / static_cast<double>(frames);
    fig.ok = true;
    return fig;
}

// The floor under any host: a bare loop on one thread that writes a data frame to the
// pseudo-terminal, waits in poll for the reply and reads it, against the same radio. One
// wake-up of the radio and one of the host per frame, and nothing else.
bool BareRoundTrips(std::size_t count, double& medianUs, double& meanUs) {
    Stamps unused(0);
    Radio radio(unused);
    std::string error;
    if (!radio.Start(error)) {
        std::fprintf(stderr, "bench-frame: %s\n", error.c_str());
        return false;
    }
    Fd port(::open(radio.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios tio{};
    if (port.get() < 0 || ::tcgetattr(port.get(), &tio) != 0) return false;
    ::cfmakeraw(&tio);
    ::tcsetattr(port.get(), TCSANOW, &tio);

    // B 10 0000 00, sixteen data bytes, checksum, CR: a 16-byte record as the host sends it.
    std::uint8_t frame[23] = {'B', 0x10, 0x00, 0x00, 0x00};
    unsigned sum = 0x10;
    for (int i = 0; i < 16; ++i) sum += frame[5 + i] = static_cast<std::uint8_t>(i * 7);
    frame[21] = static_cast<std::uint8_t>(-sum);
    frame[22] = 0x0D;

    std::vector<double> cycles;
    cycles.reserve(count);
    char reply[64];
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t t0 = NowNs();
        if (::write(port.get(), frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) return false;
        std::size_t got = 0;
        while (got == 0 || reply[got - 1] != '\r') {
            pollfd p{port.get(), POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
            ssize_t n = ::read(port.get(), reply + got, sizeof reply - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || got + static_cast<std::size_t>(n) >= sizeof reply) return false;
            got += static_cast<std::size_t>(n);
        }
        cycles.push_back((NowNs() - t0) / 1000.0);
    }
    double total = 0;
    for (double c : cycles) total += c;
    meanUs = total / cycles.size();
    medianUs = Median(cycles);
    return true;
}

}  // namespace

// What a trace line costs written straight to the file (as the operation does, so that a stalled
// or crashed run keeps its trace) and through a stream's buffer: microseconds a line, median of
// a few rounds of a typical data frame's line.
std::pair<double, double> TraceLineCost() {
    constexpr int kLines = 20000;
    constexpr int kRounds = 5;
    const std::string line = "R< 42 10 01 20 00 4d 3a 2f 11 06 55 9c 01 77 20 00 00 ff 33 81 42 6e 0d \r\n";
    std::vector<double> direct, buffered;
    for (int round = 0; round < kRounds; ++round) {
        const int fd = ::open("trace-cost.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return {0, 0};
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kLines; ++i) {
            if (::write(fd, line.data(), line.size()) < 0) break;
        }
        direct.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                         kLines);
        ::close(fd);
        std::FILE* f = std::fopen("trace-cost.txt", "wb");
        if (!f) return {0, 0};
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kLines; ++i) std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
        buffered.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kLines);
    }
    std::remove("trace-cost.txt");
    return {Median(direct), Median(buffered)};
}

int main(int argc, char** argv) {
    unsigned baud = 0;
    std::vector<const char*> rest;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--baud") == 0 && i + 1 < argc) baud = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) g_dumpPath = argv[++i];
        else rest.push_back(argv[i]);
    }
    const int runs = rest.size() == 2 ? std::atoi(rest[1]) : kDefaultRuns;
    if (rest.empty() || rest.size() > 2 || runs < 1 || runs > kMaxRuns || baud > kMaxBaud) {
        std::fprintf(stderr,
                     "usage: bench-frame FILE.ruf [RUNS]\n"
                     "         Updates an in-process radio that answers at once from FILE, RUNS times\n"
                     "         with the pause before each line and RUNS times without.\n"
                     "       bench-frame --baud N FILE.ruf [RUNS]\n"
                     "         The same against the simulator paced to N baud, with the pause only.\n"
                     "  RUNS is 1 to %d. Writes comms.txt in the working directory. --dump FILE writes\n"
                     "  the stamps of every frame of the last run as CSV.\n",
                     kMaxRuns);
        return 2;
    }
    const char* file = rest[0];
    QCoreApplication app(argc, argv);
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (!sink) {
        std::fprintf(stderr, "bench-frame: cannot open /dev/null\n");
        return 1;
    }

    std::map<std::string, std::vector<double>> withPause, noPause;
    std::vector<double> runWith, runWithout;
    std::size_t frames = 0;
    bool ok = true;
    for (int r = 0; r < runs && ok; ++r) {
        for (bool pause : {true, false}) {
            if (baud && !pause) continue;   // the pause is measured without pacing
            RunFigures f = OneRun(file, pause, sink, baud);
            if (!f.ok) {
                ok = false;
                break;
            }
            frames = f.frames;
            auto& into = pause ? withPause : noPause;
            for (auto& [name, v] : f.steps) into[name].push_back(v);
            (pause ? runWith : runWithout).push_back(f.runUsPerFrame);
        }
    }
    std::fclose(sink);
    double floorMedian = 0, floorMean = 0;
    if (ok && !baud && !BareRoundTrips(frames, floorMedian, floorMean)) {
        std::fprintf(stderr, "bench-frame: the bare round trips failed\n");
        ok = false;
    }
    if (!ok) return 1;

    std::printf("frames %zu\n", frames);
    std::printf("runs %d\n", runs);
    std::printf("run_us_per_frame %.1f\n", Median(runWith));
    for (auto& [name, v] : withPause) std::printf("%s %.3f\n", name.c_str(), Median(v));
    if (!baud) {
        std::printf("run_us_per_frame_nopause %.1f\n", Median(runWithout));
        for (auto& [name, v] : noPause) std::printf("%s_nopause %.1f\n", name.c_str(), Median(v));
        std::printf("bare %.1f\nbare_mean %.1f\n", floorMedian, floorMean);
        std::printf("pause %.1f\n", Median(withPause["handling"]) - Median(noPause["handling"]));
    }
    const auto [traceWrite, traceBuffered] = TraceLineCost();
    std::printf("trace_write %.2f\ntrace_buffered %.2f\n", traceWrite, traceBuffered);
    return 0;
}
