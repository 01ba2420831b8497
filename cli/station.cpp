#include "station.h"
#include "stationtable.h"

#include "errortext.h"
#include "report.h"
#include "ruffile.h"
#include "serialport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <map>
#include <memory>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int EXIT_USAGE = 2;
// The live table is repainted at this steady rate, whatever the radios do.
constexpr int TABLE_REPAINT_MS = 250;
// How often the watched directory is looked at; a radio plugged in waits at most this long.
constexpr int WATCH_SCAN_MS = 250;
// A run told to stop (a second Ctrl+C) that has not ended after this is killed.
constexpr int ABANDON_KILL_MS = 5000;
constexpr int TABLE_PORT_WIDTH = 24;
constexpr int TERMINAL_DEFAULT_COLUMNS = 80;
constexpr int TERMINAL_DEFAULT_ROWS = 24;

using Clock = std::chrono::steady_clock;

const char* SignalText(int sig) {
    switch (sig) {
    case SIGKILL:
        return "SIGKILL";
    case SIGSEGV:
        return "SIGSEGV";
    case SIGABRT:
        return "SIGABRT";
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    default:
        return nullptr;
    }
}

std::string SignalLabel(int sig) {
    const char* name = SignalText(sig);
    return name ? name : "signal " + std::to_string(sig);
}

QString IsoTime(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms)
        .toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
        .toString(Qt::ISODateWithMs);
}

// Seconds with one decimal, without the locale's decimal mark.
std::string Seconds(Clock::duration d) {
    long long tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string ClockNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::string DefaultDirName() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[40];
    std::snprintf(text, sizeof text, "station-%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// The device node a port name opens, links followed; the name itself when it cannot be resolved.
std::string DeviceOf(const std::string& port) {
    std::string path = CSerialPort::DeviceForName(port.c_str());
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical.string();
}

std::string FileName(const std::string& path) {
    return fs::path(path).filename().string();
}

bool Matches(const std::string& glob, const std::string& path) {
    return glob.empty() || fnmatch(glob.c_str(), FileName(path).c_str(), 0) == 0;
}

struct RadioRun {
    std::string port;          // as given or found
    std::string device;        // the device node behind it
    std::string byId;          // its by-id link, if any
    std::string adapterSerial; // the USB adapter's serial number, if sysfs has it
    std::string label;         // the name of its directory
    std::string dir;
    std::unique_ptr<QProcess> process;
    qint64 pid = 0;
    // output.txt, where the run writes its transcript itself (so that it survives the station);
    // the station appends the run's messages from stderr.
    std::FILE* transcript = nullptr;
    QByteArray errPending;

    std::string model;
    std::string dsp;
    int linesDone = 0;
    int totalLines = 0;
    int resends = 0;

    Clock::time_point started{};
    Clock::time_point ended{};
    std::chrono::system_clock::time_point startedAt{};
    std::chrono::system_clock::time_point endedAt{};
    bool running = false;
    bool stopRequested = false;
    int exitCode = -1;   // the run's own exit code; -1 when it did not exit by itself
    int killedBy = 0;    // the signal that ended the child, if one did
    std::string outcome; // as the run's report says, or what the station saw
    std::string radio;   // what the radio's flash holds, in a few words
    std::string cause;   // why the run ended, in a few words

    // The run's own account of its end (its last line on stderr), when it gave one.
    bool reported = false;
    QJsonObject entry;   // its service log line
    bool reportWritten = false;
    bool logged = false;
    // Its report and its log line are on disk.
    bool recorded = false;
    std::string recordError;

    bool Confirmed() const { return !running && killedBy == 0 && exitCode == 0; }
};

class Station {
public:
    Station(StationOptions options, int signalFd) : m_options(std::move(options)), m_signalFd(signalFd) {}
    ~Station() {
        for (auto& run : m_runs) {
            if (run->transcript) std::fclose(run->transcript);
        }
    }

    int Run();

private:
    // Every argument, before anything is made on disk: the file, the program's path, the watched
    // directory, the service log's place.
    bool CheckInputs();
    bool MakeDirectory(); // the station's directory and its service log
    void StartRun(const std::string& port);
    void OnOutput(RadioRun& run);
    void HandleErrLine(RadioRun& run, const std::string& line);
    void OnFinished(RadioRun& run, int code, QProcess::ExitStatus status);
    // The run's line in the service log when its process did not write one (it crashed, was
    // killed, or could not write it); whether its record is then whole.
    void RecordRun(RadioRun& run);
    // Appends a line the station writes itself; false when it did not reach the log.
    bool AppendLogLine(const RadioRun& run, const QJsonObject& entry);
    void ScanWatchDir();
    void OnSignal();
    void StopTaking();
    void Abandon(const char* why);
    void CheckDone();
    int RunningCount() const;

    void Say(const std::string& text); // a line above the table, or a plain line
    void Event(const RadioRun& run, const std::string& text);
    void PaintTable();
    void EraseTable();
    void PrintSummary();
    // 0 when every run was confirmed and recorded; 7 when a run's record is missing; else 6.
    int ExitCode() const;

    StationOptions m_options;
    int m_signalFd;
    bool m_table = false;
    int m_paintedLines = 0;
    std::string m_self;
    std::string m_dir;
    std::string m_logPath;
    std::vector<std::unique_ptr<RadioRun>> m_runs;
    std::set<std::string> m_seen; // watched names present at the last scan
    std::set<std::string> m_usedLabels;
    std::vector<SerialDeviceInfo> m_devices; // for by-id names and serial numbers
    bool m_stopping = false;
    bool m_abandoned = false;
    QEventLoop m_loop;
    QTimer m_watchTimer;
    QTimer m_paintTimer;
};

int Station::RunningCount() const {
    return static_cast<int>(
        std::count_if(m_runs.begin(), m_runs.end(), [](const auto& r) { return r->running; }));
}

bool Station::CheckInputs() {
    // The file is checked once, as every run would check it: a file that every radio would
    // refuse starts no run at all.
    const RufCheckResult check = CheckRufFile(m_options.filePath);
    if (!check.opened) {
        std::fprintf(stderr, "flash-update-cli: the file cannot be used: %s: %s\n",
                     VisibleText(m_options.filePath).c_str(), check.openError.c_str());
        return false;
    }
    if (!check.Sound()) {
        std::fprintf(stderr, "flash-update-cli: the update file cannot be used, so no radio was started:\n%s\n",
                     check.RefusalText().c_str());
        return false;
    }
    std::error_code ec;
    // Every run works in a directory of its own: the file is named so that each finds it.
    m_options.filePath = fs::absolute(m_options.filePath, ec).string();

    m_self = QCoreApplication::applicationFilePath().toStdString();
    if (m_self.empty()) {
        std::fprintf(stderr, "flash-update-cli: cannot find the program's own path to start the runs\n");
        return false;
    }
    if (m_options.watch && !fs::is_directory(m_options.watchDir, ec) &&
        m_options.watchDir != "/dev/serial/by-id") {
        // /dev/serial/by-id only exists while an adapter is plugged in; another directory must.
        std::fprintf(stderr, "flash-update-cli: cannot watch %s: not a directory\n",
                     m_options.watchDir.c_str());
        return false;
    }
    // The runs work in directories of their own: every path they are given is whole.
    m_options.watchDir = fs::absolute(m_options.watchDir, ec).lexically_normal().string();
    if (!m_options.match.empty() && !m_options.ports.empty() && !m_options.watch) {
        // The ports given are taken as given; --match chooses among adapters found or watched.
        std::fprintf(stderr, "flash-update-cli: --match chooses among the adapters found or watched; it does not "
                             "apply to the ports given with --port (add --watch, or leave --match out)\n");
        return false;
    }
    if (!m_options.dir.empty() && fs::exists(m_options.dir, ec) && !fs::is_directory(m_options.dir, ec)) {
        std::fprintf(stderr, "flash-update-cli: cannot make the station's directory %s: it is not a directory\n",
                     m_options.dir.c_str());
        return false;
    }
    if (!m_options.logPath.empty()) {
        m_options.logPath = fs::absolute(m_options.logPath, ec).string();
        std::string error;
        if (!CheckServiceLogPath(m_options.logPath, m_options.filePath, error)) {
            std::fprintf(stderr, "flash-update-cli: cannot open the service log %s: %s\n",
                         m_options.logPath.c_str(), error.c_str());
            return false;
        }
    }
    return true;
}

bool Station::MakeDirectory() {
    std::error_code ec;
    m_dir = m_options.dir.empty() ? DefaultDirName() : m_options.dir;
    fs::create_directories(m_dir, ec);
    if (ec || !fs::is_directory(m_dir)) {
        std::fprintf(stderr, "flash-update-cli: cannot make the station's directory %s: %s\n", m_dir.c_str(),
                     ec ? ec.message().c_str() : "not a directory");
        return false;
    }
    m_dir = fs::absolute(m_dir, ec).string();
    m_logPath = m_options.logPath.empty() ? m_dir + "/station.jsonl" : m_options.logPath;
    // The log is there from the start: a station that ran no radio still leaves an empty log.
    // Each run appends its own line, a whole line per write under a lock: many stations and
    // runs may share one log.
    const int fd = ::open(m_logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "flash-update-cli: cannot open the service log %s: %s\n", m_logPath.c_str(),
                     ErrorText(errno));
        return false;
    }
    ::close(fd);
    return true;
}

void Station::StartRun(const std::string& port) {
    auto run = std::make_unique<RadioRun>();
    run->port = port;
    run->device = DeviceOf(port);
    if (port.rfind("/dev/serial/by-id/", 0) == 0) run->byId = port;
    for (const auto& d : m_devices) {
        if (FileName(d.device) == FileName(run->device)) {
            if (run->byId.empty()) run->byId = d.byId;
            run->adapterSerial = d.serialNumber;
        }
    }
    // A radio plugged in again gets a directory of its own: the first run's record stays.
    std::string base = SafePortName(port);
    std::string label = base;
    for (int n = 2; m_usedLabels.count(label) || fs::exists(m_dir + "/" + label); ++n) {
        label = base + "-" + std::to_string(n);
    }
    m_usedLabels.insert(label);
    run->label = label;
    run->dir = m_dir + "/" + label;
    std::error_code ec;
    fs::create_directories(run->dir, ec);
    const std::string output = run->dir + "/output.txt";
    // Both the run and the station append to it: neither writes over the other.
    run->transcript = std::fopen(output.c_str(), "abe");

    RadioRun& r = *run;
    r.process = std::make_unique<QProcess>();
    QProcess& p = *r.process;
    p.setWorkingDirectory(QString::fromStdString(r.dir));
    p.setProgram(QString::fromStdString(m_self));
    // The run appends its own line to the service log when it ends, so that a station that is
    // killed leaves every finished run logged; these are the station's fields of that line.
    QJsonObject fields;
    fields["device"] = QString::fromStdString(r.device);
    if (!r.byId.empty()) fields["byId"] = QString::fromStdString(r.byId);
    if (!r.adapterSerial.empty()) fields["adapterSerial"] = QString::fromStdString(r.adapterSerial);
    fields["runDir"] = QString::fromStdString(r.dir);
    p.setArguments({m_options.mode == MODE_VERIFY ? "verify" : "update",
                    QString::fromStdString(m_options.filePath), "--port", QString::fromStdString(port),
                    "--report", QString::fromStdString(r.dir + "/report.json"), "--log",
                    QString::fromStdString(m_logPath), "--log-fields",
                    QString::fromUtf8(QJsonDocument(fields).toJson(QJsonDocument::Compact)), "--progress-lines"});
    // The transcript goes straight to the file: it is whole even when the station is gone.
    p.setStandardOutputFile(QString::fromStdString(output), QIODevice::Append);
    // A process group of its own: Ctrl+C on the terminal is the station's to handle, and must not
    // cancel every radio's run at once.
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
    p.setStandardInputFile(QProcess::nullDevice());
    QObject::connect(&p, &QProcess::readyReadStandardError, [this, &r] { OnOutput(r); });
    QObject::connect(&p, &QProcess::finished,
                     [this, &r](int code, QProcess::ExitStatus status) { OnFinished(r, code, status); });
    QObject::connect(&p, &QProcess::errorOccurred, [this, &r](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || !r.running) return;
        r.running = false;
        r.ended = Clock::now();
        r.endedAt = std::chrono::system_clock::now();
        r.outcome = "not started";
        r.radio = "untouched";
        r.cause = r.process->errorString().toStdString();
        Event(r, "could not start its run: " + r.cause);
        RecordRun(r);
        CheckDone();
    });
    r.started = Clock::now();
    r.startedAt = std::chrono::system_clock::now();
    r.running = true;
    m_runs.push_back(std::move(run));
    p.start();
    if (p.state() != QProcess::NotRunning) {
        r.pid = p.processId();
        std::string text = "started on " + r.port;
        if (r.device != r.port) text += " (" + r.device + ")";
        Event(r, text + ", pid " + std::to_string(r.pid));
    }
}

void Station::OnOutput(RadioRun& run) {
    QByteArray& pending = run.errPending;
    pending += run.process->readAllStandardError();
    qsizetype at;
    while ((at = pending.indexOf('\n')) >= 0) {
        std::string line = pending.left(at).toStdString();
        pending.remove(0, at + 1);
        if (!line.empty() && line[0] == '@') {
            HandleErrLine(run, line);
        } else if (run.transcript) {
            std::fputs((line + "\n").c_str(), run.transcript);
            std::fflush(run.transcript);
        }
    }
}

void Station::HandleErrLine(RadioRun& run, const std::string& line) {
    if (line.rfind("@identified ", 0) == 0) {
        std::string rest = line.substr(12);
        std::size_t space = rest.find(' ');
        std::size_t bar = rest.find('|');
        if (space == std::string::npos || bar == std::string::npos || bar < space) return;
        run.model = rest.substr(space + 1, bar - space - 1);
        run.dsp = rest.substr(bar + 1);
        if (run.dsp.rfind("DSP VERSION ", 0) == 0) run.dsp = run.dsp.substr(12);
        Event(run, "identified " + run.model + ", DSP " + run.dsp);
    } else if (line.rfind("@end ", 0) == 0) {
        // The run's own account of its end: its log line, and whether its records are on disk.
        const QJsonObject end = QJsonDocument::fromJson(QByteArray::fromStdString(line.substr(5))).object();
        if (end.isEmpty()) return;
        run.reported = true;
        run.entry = end["entry"].toObject();
        run.reportWritten = end["report"].toBool();
        run.logged = end["log"].toBool();
        run.recordError = end["reportError"].toString().toStdString();
        if (run.recordError.empty()) run.recordError = end["logError"].toString().toStdString();
    } else if (line.rfind("@progress ", 0) == 0) {
        int done = 0, total = 0, resends = 0;
        if (std::sscanf(line.c_str() + 10, "%d %d %d", &done, &total, &resends) == 3) {
            run.linesDone = done;
            run.totalLines = total;
            run.resends = resends;
        }
    }
}

void Station::OnFinished(RadioRun& run, int code, QProcess::ExitStatus status) {
    if (!run.running) return;
    OnOutput(run);
    run.running = false;
    run.ended = Clock::now();
    run.endedAt = std::chrono::system_clock::now();
    if (status == QProcess::CrashExit) {
        run.killedBy = code; // on Unix the signal's number
        run.outcome = "crashed (" + SignalLabel(code) + ")";
        run.radio = "unknown";
        run.cause = "killed by " + SignalLabel(code) + " mid-run";
    } else {
        run.exitCode = code;
        if (run.reported) {
            run.outcome = run.entry["outcome"].toString().toStdString();
            run.radio = run.entry["radio"].toObject()["brief"].toString().toStdString();
            run.cause = run.entry["cause"].toString().toStdString();
        }
        if (run.outcome.empty()) run.outcome = "ended without a report";
    }
    if (run.transcript) {
        std::fclose(run.transcript);
        run.transcript = nullptr;
    }
    std::string text = "finished: " + run.outcome;
    if (run.killedBy == 0) text += " (exit " + std::to_string(run.exitCode) + ")";
    if (!run.radio.empty()) text += ", radio " + run.radio;
    if (!run.cause.empty()) text += ", " + run.cause;
    Event(run, text + " in " + Seconds(run.ended - run.started));
    RecordRun(run);
    CheckDone();
}

void Station::RecordRun(RadioRun& run) {
    if (run.reported) {
        // The run wrote its report and its own log line; the station writes the line only when
        // the run could not, and says when either is missing.
        const bool logged = run.logged || AppendLogLine(run, run.entry);
        run.recorded = run.reportWritten && logged;
        if (!run.reportWritten) {
            Say("flash-update-cli: warning: " + run.label + ": its report could not be written" +
                (run.recordError.empty() ? std::string() : ": " + run.recordError));
        }
        return;
    }
    // The run ended without its own account (it crashed, was killed, or stopped before its run):
    // the station writes its line from what it saw.
    QJsonObject entry;
    QFile report(QString::fromStdString(run.dir + "/report.json"));
    if (run.killedBy == 0 && report.open(QIODevice::ReadOnly)) {
        entry = QJsonDocument::fromJson(report.readAll()).object();
    }
    entry["port"] = QString::fromStdString(run.port);
    entry["device"] = QString::fromStdString(run.device);
    if (!run.byId.empty()) entry["byId"] = QString::fromStdString(run.byId);
    if (!run.adapterSerial.empty()) entry["adapterSerial"] = QString::fromStdString(run.adapterSerial);
    entry["runDir"] = QString::fromStdString(run.dir);
    if (!entry.contains("start")) entry["start"] = IsoTime(run.startedAt);
    if (!entry.contains("end")) entry["end"] = IsoTime(run.endedAt);
    entry["outcome"] = QString::fromStdString(run.outcome);
    if (!run.cause.empty()) entry["cause"] = QString::fromStdString(run.cause);
    if (run.killedBy) {
        entry["exitCode"] = QJsonValue::Null;
        entry["killedBy"] = QString::fromStdString(SignalLabel(run.killedBy));
    } else {
        entry["exitCode"] = run.exitCode;
    }
    run.recorded = AppendLogLine(run, entry);
}

bool Station::AppendLogLine(const RadioRun& run, const QJsonObject& entry) {
    std::string error;
    if (AppendServiceLogLine(m_logPath, entry, error)) return true;
    Say("flash-update-cli: warning: the service log " + m_logPath + " lost the line of " + run.label + ": " + error);
    return false;
}

void Station::ScanWatchDir() {
    std::set<std::string> present;
    std::error_code ec;
    for (fs::directory_iterator it(m_options.watchDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        if (!Matches(m_options.match, path)) continue;
        present.insert(path);
        if (m_seen.count(path)) continue;
        // A device that vanished without a trace (a dangling link) is not there.
        std::error_code ec2;
        if (!fs::exists(it->path(), ec2)) {
            present.erase(path);
            continue;
        }
        m_seen.insert(path);
        const std::string device = DeviceOf(path);
        bool busy = std::any_of(m_runs.begin(), m_runs.end(),
                                [&](const auto& r) { return r->running && r->device == device; });
        if (busy) continue; // another name of a device whose run goes on
        m_devices = ListSerialDevices();
        StartRun(path);
    }
    // Gone away: when it comes back, it is a radio to update again.
    for (auto it = m_seen.begin(); it != m_seen.end();) {
        it = present.count(*it) ? std::next(it) : m_seen.erase(it);
    }
}

void Station::OnSignal() {
    unsigned char byte = 0;
    while (::read(m_signalFd, &byte, 1) == 1) {
        if (byte == SIGINT && !m_stopping) {
            StopTaking();
        } else if (!m_abandoned) {
            Abandon(byte == SIGINT ? "a second Ctrl+C" : SignalText(byte));
        }
    }
    CheckDone();
}

void Station::StopTaking() {
    m_stopping = true;
    m_watchTimer.stop();
    const int running = RunningCount();
    if (running > 0) {
        Say("Ctrl+C: taking no new radios; waiting for " + std::to_string(running) +
            " run(s) in progress to end. Ctrl+C again abandons them.");
    } else {
        Say("Ctrl+C: taking no new radios.");
    }
}

void Station::Abandon(const char* why) {
    m_stopping = true;
    m_abandoned = true;
    m_watchTimer.stop();
    const int running = RunningCount();
    if (running == 0) return;
    Say(std::string("flash-update-cli: ") + why + ": abandoning " + std::to_string(running) +
        " run(s) in progress. WARNING: those radios may be left unusable until a run completes on them.");
    for (auto& run : m_runs) {
        if (!run->running || run->pid <= 0) continue;
        run->stopRequested = true;
        ::kill(static_cast<pid_t>(run->pid), SIGTERM); // the run ends as cancelled, with its report
    }
    QTimer::singleShot(ABANDON_KILL_MS, &m_loop, [this] {
        for (auto& run : m_runs) {
            if (run->running && run->pid > 0) ::kill(static_cast<pid_t>(run->pid), SIGKILL);
        }
    });
}

void Station::CheckDone() {
    if (RunningCount() > 0) return;
    if (m_options.watch && !m_stopping) return;
    m_loop.quit();
}

void Station::Say(const std::string& text) {
    EraseTable();
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
    if (m_table) PaintTable();
}

void Station::Event(const RadioRun& run, const std::string& text) {
    // On a terminal the table shows it all; elsewhere one plain line per event.
    if (m_table) {
        PaintTable();
        return;
    }
    std::fprintf(stdout, "%s %s: %s\n", ClockNow().c_str(), run.label.c_str(), text.c_str());
    std::fflush(stdout);
}

void Station::EraseTable() {
    if (!m_table || m_paintedLines == 0) return;
    std::fprintf(stdout, "\r\x1b[%dA\x1b[J", m_paintedLines);
    m_paintedLines = 0;
}

std::string Cut(const std::string& text, std::size_t width) {
    if (text.size() <= width) return text;
    return ".." + text.substr(text.size() - (width - 2));
}

// The terminal's size; 80 by 24 when it does not say.
void TerminalSize(int& columns, int& rows) {
    struct winsize size {};
    columns = TERMINAL_DEFAULT_COLUMNS;
    rows = TERMINAL_DEFAULT_ROWS;
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        if (size.ws_col > 0) columns = size.ws_col;
        if (size.ws_row > 0) rows = size.ws_row;
    }
}

void Station::PaintTable() {
    if (!m_table) return;
    int columns = 0, rows = 0;
    TerminalSize(columns, rows);
    // A line that wraps, or a table taller than the screen, would break the repaint in place.
    std::vector<StationTableRow> tableRows;
    const int footer = m_options.watch && !m_stopping ? 1 : 0;
    const int room = std::max(1, rows - 2 - footer); // header, and the line the cursor rests on
    const int shown = std::min(static_cast<int>(m_runs.size()), room);
    const int hidden = static_cast<int>(m_runs.size()) - shown;
    for (int i = 0; i < shown; ++i) {
        // In the order they started while they fit; else the runs in progress first, then the
        // latest that ended.
        const RadioRun* run = hidden == 0 ? m_runs[static_cast<std::size_t>(i)].get() : nullptr;
        int seen = 0;
        for (int pass = 0; pass < 2 && !run; ++pass) {
            for (auto it = m_runs.rbegin(); it != m_runs.rend(); ++it) {
                if ((*it)->running != (pass == 0)) continue;
                if (seen++ == i) {
                    run = it->get();
                    break;
                }
            }
        }
        if (!run) break;
        int percent = run->totalLines > 0 ? std::min(100, run->linesDone * 100 / run->totalLines) : 0;
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           (run->running ? Clock::now() : run->ended) - run->started)
                           .count();
        long rate = elapsed > 0 ? static_cast<long>(run->linesDone * 1000LL / elapsed) : 0;
        std::string state = run->running ? (run->model.empty() ? "identifying" : "running") : run->outcome;
        // Adapters are told apart by their serial numbers; by-id names differ only near the end.
        tableRows.push_back({run->adapterSerial.empty() ? run->label : run->adapterSerial, run->model, run->dsp, percent,
                        rate, run->resends, state});
    }
    std::vector<std::string> lines = LayoutStationTable(tableRows, columns);
    if (hidden > 0)
        lines.back() = "(" + std::to_string(hidden + 1) + " more radios: see the summary at the end)";
    if (footer) {
        lines.push_back("Watching " + m_options.watchDir +
                        (m_options.match.empty() ? "" : " for " + m_options.match) + "; Ctrl+C to stop.");
    }
    std::string out;
    if (m_paintedLines) out += "\r\x1b[" + std::to_string(m_paintedLines) + "A\x1b[J";
    for (auto& text : lines) {
        if (static_cast<int>(text.size()) >= columns) text.resize(static_cast<std::size_t>(columns - 1));
        out += text + "\n";
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    m_paintedLines = static_cast<int>(lines.size());
}

int Station::ExitCode() const {
    // A radio without its record is the bench's worst news: the proof of its run is missing.
    if (std::any_of(m_runs.begin(), m_runs.end(), [](const auto& r) { return !r->recorded; })) {
        return EXIT_STATION_NOT_RECORDED;
    }
    if (!std::all_of(m_runs.begin(), m_runs.end(), [](const auto& r) { return r->Confirmed(); })) {
        return EXIT_STATION_NOT_ALL_CONFIRMED;
    }
    return 0;
}

void Station::PrintSummary() {
    EraseTable();
    // A port's runs together and in order: a failure followed by a success reads as a retry.
    std::vector<const RadioRun*> rows;
    std::vector<std::string> ports;
    for (const auto& run : m_runs) {
        if (std::find(ports.begin(), ports.end(), run->port) == ports.end()) ports.push_back(run->port);
    }
    for (const auto& port : ports) {
        for (const auto& run : m_runs) {
            if (run->port == port) rows.push_back(run.get());
        }
    }
    const std::string runs = std::to_string(m_runs.size()) + " run(s) on " + std::to_string(ports.size()) + " port(s)";
    std::string out = "\nSummary (" + m_dir + "): " + runs + ".\n";
    char line[512];
    const char* format = "%-*s %-10s %-24s %-5s %-23s %-9s %s\n";
    std::snprintf(line, sizeof line, format, TABLE_PORT_WIDTH, "PORT", "MODEL", "OUTCOME", "EXIT", "RADIO",
                  "DURATION", "WHY");
    out += line;
    std::vector<std::pair<std::string, int>> counts;
    int confirmed = 0;
    std::string unrecorded;
    for (const RadioRun* run : rows) {
        const std::string exitText = run->killedBy ? "-" : std::to_string(run->exitCode);
        std::snprintf(line, sizeof line, format, TABLE_PORT_WIDTH, Cut(run->label, TABLE_PORT_WIDTH).c_str(),
                      run->model.empty() ? "-" : run->model.c_str(), run->outcome.c_str(), exitText.c_str(),
                      run->radio.empty() ? "-" : run->radio.c_str(), Seconds(run->ended - run->started).c_str(),
                      run->cause.c_str());
        std::string row = line;
        while (row.size() > 1 && row[row.size() - 2] == ' ') row.erase(row.size() - 2, 1);
        out += row;
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == run->outcome; });
        if (it == counts.end()) {
            counts.push_back({run->outcome, 1});
        } else {
            ++it->second;
        }
        if (run->Confirmed()) ++confirmed;
        if (!run->recorded) {
            unrecorded += (unrecorded.empty() ? "" : ", ") + run->label + (run->Confirmed() ? " (confirmed)" : "");
        }
    }
    std::string tally;
    for (const auto& [outcome, count] : counts) {
        tally += (tally.empty() ? "" : ", ") + std::to_string(count) + " " + outcome;
    }
    out += runs + (tally.empty() ? "" : ": " + tally) + ".\n";
    if (confirmed == static_cast<int>(m_runs.size())) {
        out += m_runs.empty()         ? "No radio was run.\n"
               : unrecorded.empty() ? "Every radio's run was confirmed.\n"
                                    : "Every radio's run was confirmed, but not every run was recorded.\n";
    } else {
        out += std::to_string(static_cast<int>(m_runs.size()) - confirmed) + " of " + std::to_string(m_runs.size()) +
               " run(s) not confirmed: see their reports.\n";
    }
    if (!unrecorded.empty()) {
        out += "NOT RECORDED: the report or the service log line of these runs could not be written: " + unrecorded +
               ". Their runs have no record.\n";
    }
    const int code = ExitCode();
    if (code != 0) out += "Exit " + std::to_string(code) + ".\n";
    out += "Service log: " + m_logPath + "\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

int Station::Run() {
    if (!CheckInputs()) return EXIT_USAGE;
    m_table = isatty(STDOUT_FILENO) != 0;

    std::vector<std::string> ports = m_options.ports;
    m_devices = ListSerialDevices();
    if (ports.empty() && !m_options.watch) {
        ports = AdapterPorts(m_devices, m_options.match);
        if (ports.empty()) {
            std::fprintf(
                stderr,
                "flash-update-cli: no USB or ACM serial adapter found; give --port NAME or --watch\n");
            return EXIT_USAGE;
        }
        std::string list;
        for (const auto& p : ports)
            list += "\n  " + p;
        std::printf("Taking the %zu serial adapter(s) present:%s\n", ports.size(), list.c_str());
    }
    // Nothing is left on disk for a station that cannot take a radio.
    if (!MakeDirectory()) return EXIT_USAGE;
    // Two names of one device are one radio.
    std::vector<std::string> unique;
    std::set<std::string> devices;
    for (const auto& p : ports) {
        if (devices.insert(DeviceOf(p)).second) {
            unique.push_back(p);
        } else {
            std::printf("%s: the same device as a port already taken; run once\n", p.c_str());
        }
    }
    std::printf("Station in %s: %s of %s\n", m_dir.c_str(),
                m_options.mode == MODE_VERIFY ? "verify" : "update", m_options.filePath.c_str());
    std::fflush(stdout);

    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (m_signalFd >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(m_signalFd, QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [this] { OnSignal(); });
    }
    for (const auto& p : unique) {
        StartRun(p);
        if (m_options.watch && Matches(m_options.match, p)) m_seen.insert(p);
    }
    if (m_options.watch) {
        if (!m_table) {
            std::printf("Watching %s%s; Ctrl+C to stop.\n", m_options.watchDir.c_str(),
                        m_options.match.empty() ? "" : (" for " + m_options.match).c_str());
            std::fflush(stdout);
        }
        QObject::connect(&m_watchTimer, &QTimer::timeout, [this] { ScanWatchDir(); });
        m_watchTimer.start(WATCH_SCAN_MS);
        ScanWatchDir();
    }
    if (m_table) {
        QObject::connect(&m_paintTimer, &QTimer::timeout, [this] { PaintTable(); });
        m_paintTimer.start(TABLE_REPAINT_MS);
        PaintTable();
    }
    if (!m_runs.empty() || m_options.watch) {
        CheckDone();
        QTimer::singleShot(0, &m_loop, [this] { CheckDone(); });
        m_loop.exec();
    }
    m_paintTimer.stop();
    m_watchTimer.stop();
    signalNotifier.reset();
    if (m_table) PaintTable();
    PrintSummary();
    return ExitCode();
}

} // namespace

std::string SafePortName(const std::string& port) {
    std::string name = port;
    for (const char* prefix : {"/dev/serial/by-id/", "/dev/serial/by-path/", "/dev/"}) {
        if (name.rfind(prefix, 0) == 0) {
            name = name.substr(std::strlen(prefix));
            break;
        }
    }
    if (!name.empty() && name[0] == '/') name = FileName(name);
    for (char& c : name) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '_' || c == '-';
        if (!safe) c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "port";
    return name;
}

std::vector<std::string> AdapterPorts(const std::vector<SerialDeviceInfo>& devices,
                                      const std::string& match) {
    std::vector<std::string> ports;
    for (const auto& d : devices) {
        const std::string node = FileName(d.device);
        const bool adapter = node.rfind("ttyUSB", 0) == 0 || node.rfind("ttyACM", 0) == 0 || !d.byId.empty();
        if (!adapter) continue;
        const std::string port = d.byId.empty() ? d.device : d.byId;
        if (!Matches(match, port)) continue;
        ports.push_back(port);
    }
    return ports;
}

int RunStation(StationOptions options, int signalFd) {
    Station station(std::move(options), signalFd);
    return station.Run();
}
