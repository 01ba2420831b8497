/*
 * Runs many radios at once: inputs are checked once, the station's directory is made, and then
 * this same program is started as a child for each distinct port, each child in a directory of its
 * own. A child's stderr '@' lines update its RadioRun for the table, and its other stderr lines go
 * to the run's transcript. When a child ends or fails to start, its outcome comes from its own end
 * line or from what the station saw, and its log line is recorded. The event loop quits once no
 * run is running and the station is either not watching or stopping. Signals arrive as bytes on
 * m_signalFd.
 */
#include "stationparts.h"

#include "errortext.h"
#include "exitcodes.h"
#include "firmwarelibrary.h"
#include "progresslines.h"
#include "report.h"
#include "ruffile.h"
#include "terminationsignals.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <signal.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace station {

// Counts the runs still marked running. A run is marked when it starts and unmarked when it ends,
// through OnFinished or the failure-to-start handler. CheckDone and the Ctrl+C messages use this
// count.
int Station::RunningCount() const {
    return static_cast<int>(
        std::count_if(m_runs.begin(), m_runs.end(), [](const auto& r) { return r->running; }));
}

bool Station::CheckInputs() {
    std::error_code ec;
    // With a library, its files take the place of the single file: their count goes into the start
    // line, and their whole paths go to the service log check.
    if (!m_options.libraryDir.empty()) {
        // The library is checked once, as every run checks it: one that would leave a radio
        // without a sure file starts no run at all.
        CFirmwareLibrary library;
        if (!library.Load(m_options.libraryDir)) {
            std::fprintf(stderr, "flash-update-cli: the library %s cannot be used, so no radio was started:\n%s\n",
                         VisibleText(m_options.libraryDir).c_str(), library.RefusalText().c_str());
            return false;
        }
        m_libraryFiles = library.Files().size();
        // The path is made whole and normalized because each child works in its own directory and
        // is given this path with --library.
        m_options.libraryDir = fs::absolute(m_options.libraryDir, ec).lexically_normal().string();
        for (const LibraryFile& f : library.Files()) m_libraryPaths.push_back(fs::absolute(f.path, ec).string());
        return CheckRunInputs();
    }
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
    // Every run works in a directory of its own: the file is named so that each finds it.
    m_options.filePath = fs::absolute(m_options.filePath, ec).string();
    return CheckRunInputs();
}

bool Station::CheckRunInputs() {
    std::error_code ec;

    // Each run is this same program started again, so its path must be known before any run
    // starts.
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
    // Only MODE_UPDATE takes --verify; verify mode and test mode are both refused here.
    if (m_options.verifyAfter && m_options.mode != MODE_UPDATE) {
        std::fprintf(stderr, "flash-update-cli: --verify follows an update with a verify; give it with station update\n");
        return false;
    }
    if (!m_options.match.empty() && !m_options.ports.empty() && !m_options.watch) {
        // The ports given are taken as given; --match chooses among adapters found or watched.
        std::fprintf(stderr, "flash-update-cli: --match chooses among the adapters found or watched; it does not "
                             "apply to the ports given with --port (add --watch, or leave --match out)\n");
        return false;
    }
    // A missing directory is fine, since MakeDirectory creates it later. Only an existing
    // non-directory is refused, and this happens before anything is written.
    if (!m_options.dir.empty() && fs::exists(m_options.dir, ec) && !fs::is_directory(m_options.dir, ec)) {
        std::fprintf(stderr, "flash-update-cli: cannot make the station's directory %s: it is not a directory\n",
                     m_options.dir.c_str());
        return false;
    }
    // The log is checked against every file a run may take, either each library file or the single
    // update file. The first refusal stops the station before any radio starts.
    if (!m_options.logPath.empty()) {
        m_options.logPath = fs::absolute(m_options.logPath, ec).string();
        std::string error;
        std::vector<std::string> updateFiles = m_libraryPaths;
        if (m_options.libraryDir.empty()) updateFiles.push_back(m_options.filePath);
        for (const std::string& updateFile : updateFiles) {
            if (CheckServiceLogPath(m_options.logPath, updateFile, error)) continue;
            std::fprintf(stderr, "flash-update-cli: cannot open the service log %s: %s\n",
                         m_options.logPath.c_str(), error.c_str());
            return false;
        }
    }
    return true;
}

// Builds one RadioRun and starts its child. The run is owned by m_runs through a unique_ptr, so
// the reference r held by the handlers below stays valid as the vector grows.
void Station::StartRun(const std::string& port) {
    auto run = std::make_unique<RadioRun>();
    run->port = port;
    run->device = DeviceOf(port);
    // A by-id port is its own by-id name. Otherwise the by-id link and the adapter serial come
    // from the device list, matched on the device's file name.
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
    // The first free label wins, skipping labels this station has used and directories already on
    // disk. For example, port ttyUSB0 plugged in twice gets ttyUSB0 and then ttyUSB0-2.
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
    // A library's runs each take the file for their radio; the path is whole, as the file's is.
    const QStringList source = m_options.libraryDir.empty()
                                   ? QStringList{QString::fromStdString(m_options.filePath)}
                                   : QStringList{"--library", QString::fromStdString(m_options.libraryDir)};
    // Test mode is passed on as update here, since only MODE_VERIFY maps to verify.
    p.setArguments(QStringList{m_options.mode == MODE_VERIFY ? "verify" : "update"} + source +
                   QStringList{"--port", QString::fromStdString(port), "--report",
                               QString::fromStdString(r.dir + "/report.json"), "--log", QString::fromStdString(m_logPath),
                               "--log-fields",
                               QString::fromUtf8(QJsonDocument(fields).toJson(QJsonDocument::Compact)),
                               "--progress-lines"});
    if (m_options.verifyAfter) p.setArguments(p.arguments() << "--verify");
    // The transcript goes straight to the file: it is whole even when the station is gone.
    p.setStandardOutputFile(QString::fromStdString(output), QIODevice::Append);
    // A process group of its own: Ctrl+C on the terminal is the station's to handle, and must not
    // cancel every radio's run at once.
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
    // Stdin is the null device, so a child never reads from the terminal it shares with the
    // station.
    p.setStandardInputFile(QProcess::nullDevice());
    // Stderr arrives in arbitrary pieces; OnOutput joins them back into lines.
    QObject::connect(&p, &QProcess::readyReadStandardError, [this, &r] { OnOutput(r); });
    QObject::connect(&p, &QProcess::finished,
                     [this, &r](int code, QProcess::ExitStatus status) { OnFinished(r, code, status); });
    // The run is ended and recorded here when its child fails to start. Other errors are left to
    // OnFinished, and the running check keeps a run that OnFinished has already ended from being
    // recorded twice.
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
    // The run is marked running and stored before start() because the failure handler above
    // ignores runs not marked running. Without this order, a failure reported during start() would
    // go unrecorded.
    r.started = Clock::now();
    r.startedAt = std::chrono::system_clock::now();
    r.running = true;
    m_runs.push_back(std::move(run));
    p.start();
    // Only a child that is running has a pid to show; a failed start is reported by the handler
    // instead.
    if (p.state() != QProcess::NotRunning) {
        r.pid = p.processId();
        std::string text = "started on " + r.port;
        if (r.device != r.port) text += " (" + r.device + ")";
        Event(r, text + ", pid " + std::to_string(r.pid));
    }
}

// Whole lines are taken off the front and any tail without a newline waits in errPending. For
// example, "abc\n@pro" writes abc to the transcript and keeps "@pro" for the next read.
void Station::OnOutput(RadioRun& run) {
    QByteArray& pending = run.errPending;
    pending += run.process->readAllStandardError();
    qsizetype at;
    while ((at = pending.indexOf('\n')) >= 0) {
        std::string line = pending.left(at).toStdString();
        pending.remove(0, at + 1);
        // The '@' lines are the children's progress protocol and never reach the transcript. The
        // flush puts each plain line on disk at once.
        if (!line.empty() && line[0] == '@') {
            HandleErrLine(run, line);
        } else if (run.transcript) {
            std::fputs((line + "\n").c_str(), run.transcript);
            std::fflush(run.transcript);
        }
    }
}

void Station::HandleErrLine(RadioRun& run, const std::string& text) {
    const ProgressLine line = ReadProgressLine(text);
    switch (line.kind) {
    case ProgressLine::Identified:
        run.model = line.modelName;
        run.dsp = line.dsp;
        // Strips the 12-character "DSP VERSION " prefix, so "DSP VERSION 1.04" is shown as 1.04.
        if (run.dsp.rfind("DSP VERSION ", 0) == 0) run.dsp = run.dsp.substr(12);
        Event(run, "identified " + run.model + ", DSP " + run.dsp);
        break;
    case ProgressLine::End:
        // The run's own account of its end: its log line, and whether its records are on disk.
        run.reported = true;
        run.entry = line.end["entry"].toObject();
        run.reportWritten = line.end["report"].toBool();
        run.logged = line.end["log"].toBool();
        run.recordError = line.end["reportError"].toString().toStdString();
        // When both records failed, only the report's error is kept.
        if (run.recordError.empty()) run.recordError = line.end["logError"].toString().toStdString();
        break;
    case ProgressLine::Progress:
        // Each progress line replaces the run's earlier counts outright.
        run.linesDone = line.done;
        run.totalLines = line.total;
        run.resends = line.resends;
        break;
    case ProgressLine::None: break;
    }
}

void Station::OnFinished(RadioRun& run, int code, QProcess::ExitStatus status) {
    // Returns at once for a run that the failure handler has already ended.
    if (!run.running) return;
    // The rest of stderr is read first, because the child's final '@' end line may still be unread
    // when it exits. Without that line the run would look unreported.
    OnOutput(run);
    run.running = false;
    run.ended = Clock::now();
    run.endedAt = std::chrono::system_clock::now();
    // A crash means a signal ended the child, as Abandon's SIGKILL does, so there is no exit code
    // and the radio's state is unknown.
    if (status == QProcess::CrashExit) {
        run.killedBy = code; // on Unix the signal's number
        run.outcome = "crashed (" + SignalLabel(code) + ")";
        run.radio = "unknown";
        run.cause = "killed by " + SignalLabel(code) + " mid-run";
    } else {
        run.exitCode = code;
        // Outcome, radio, cause and library file come from the end line's entry; fields missing
        // from it leave empty strings.
        if (run.reported) {
            run.outcome = run.entry["outcome"].toString().toStdString();
            run.radio = run.entry["radio"].toObject()["brief"].toString().toStdString();
            run.cause = run.entry["cause"].toString().toStdString();
            run.libraryFile = run.entry["library"].toObject()["file"].toString().toStdString();
        }
        if (run.outcome.empty()) run.outcome = "ended without a report";
    }
    if (run.transcript) {
        std::fclose(run.transcript);
        run.transcript = nullptr;
    }
    std::string text = "finished: " + run.outcome;
    // Crashed runs have killedBy set, so their line shows no exit code.
    if (run.killedBy == 0) text += " (exit " + std::to_string(run.exitCode) + ")";
    if (!run.radio.empty()) text += ", radio " + run.radio;
    if (!run.cause.empty()) text += ", " + run.cause;
    Event(run, text + " in " + Seconds(run.ended - run.started));
    // RecordRun comes before CheckDone, so the log line is written before the loop can quit.
    RecordRun(run);
    CheckDone();
}

void Station::OnSignal() {
    unsigned char byte = 0;
    // Drains every signal number queued on the pipe. The first SIGINT while still taking radios
    // only stops taking; a repeated SIGINT or any other signal abandons the runs, and only once.
    while (::read(m_signalFd, &byte, 1) == 1) {
        if (byte == SIGINT && !m_stopping) {
            StopTaking();
        } else if (!m_abandoned) {
            Abandon(byte == SIGINT ? "a second Ctrl+C" : SignalLabel(byte).c_str());
        }
    }
    // Lets a station with nothing running quit straight after the signal.
    CheckDone();
}

void Station::StopTaking() {
    // Ends watching but leaves the runs going; the loop quits through CheckDone when the last one
    // finishes.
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
    // Both flags are set even when nothing is running, so CheckDone can quit. With runs going,
    // each child is sent SIGTERM by its own pid, not by its process group.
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
    // Runs still going after ABANDON_KILL_MS are killed outright and then end through OnFinished
    // as crashed.
    QTimer::singleShot(ABANDON_KILL_MS, &m_loop, [this] {
        for (auto& run : m_runs) {
            if (run->running && run->pid > 0) ::kill(static_cast<pid_t>(run->pid), SIGKILL);
        }
    });
}

void Station::CheckDone() {
    if (RunningCount() > 0) return;
    // A watching station that has not been stopped keeps waiting for new radios even with no run
    // going.
    if (m_options.watch && !m_stopping) return;
    m_loop.quit();
}

int Station::Run() {
    // Checks come first and the directory after, so a refused station writes nothing. The live
    // table is drawn only when stdout is a terminal.
    if (!CheckInputs()) return EXIT_USAGE;
    m_table = isatty(STDOUT_FILENO) != 0;

    std::vector<std::string> ports = m_options.ports;
    m_devices = ListSerialDevices();
    if (ports.empty() && !m_options.watch) {
        // Without --port or --watch, the station takes the adapters that are present, filtered by
        // --match.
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
        // DeviceOf names the device behind a port, so two names of one device count once, and the
        // first one given is kept.
        if (devices.insert(DeviceOf(p)).second) {
            unique.push_back(p);
        } else {
            std::printf("%s: the same device as a port already taken; run once\n", p.c_str());
        }
    }
    const std::string source = m_options.libraryDir.empty()
                                   ? m_options.filePath
                                   : "the library " + m_options.libraryDir + " (" + std::to_string(m_libraryFiles) +
                                         " file(s), each radio takes its model's)";
    std::printf("Station in %s: %s of %s\n", m_dir.c_str(),
                m_options.mode == MODE_VERIFY ? "verify" : m_options.verifyAfter ? "update and verify" : "update",
                source.c_str());
    std::fflush(stdout);

    std::unique_ptr<QSocketNotifier> signalNotifier;
    // Without a signal pipe (-1), the station reads no signals.
    if (m_signalFd >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(m_signalFd, QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [this] { OnSignal(); });
    }
    for (const auto& p : unique) {
        StartRun(p);
        if (m_options.watch && Matches(m_options.match, p)) m_seen.insert(p);
    }
    if (m_options.watch) {
        // With the live table on, this line is left out because the table is repainted in place.
        if (!m_table) {
            std::printf("Watching %s%s; Ctrl+C to stop.\n", m_options.watchDir.c_str(),
                        m_options.match.empty() ? "" : (" for " + m_options.match).c_str());
            std::fflush(stdout);
        }
        QObject::connect(&m_watchTimer, &QTimer::timeout, [this] { ScanWatchDir(); });
        m_watchTimer.start(WATCH_SCAN_MS);
        // The first scan runs at once instead of after the first interval.
        ScanWatchDir();
    }
    if (m_table) {
        QObject::connect(&m_paintTimer, &QTimer::timeout, [this] { PaintTable(); });
        m_paintTimer.start(TABLE_REPAINT_MS);
        PaintTable();
    }
    // The loop runs only when there is something to wait for. CheckDone is also queued on a
    // zero-delay timer, which fires inside the running loop, so a station whose runs all ended
    // before exec still quits.
    if (!m_runs.empty() || m_options.watch) {
        CheckDone();
        QTimer::singleShot(0, &m_loop, [this] { CheckDone(); });
        m_loop.exec();
    }
    // The timers and the notifier stop before the last paint and the summary, so nothing redraws
    // over them.
    m_paintTimer.stop();
    m_watchTimer.stop();
    signalNotifier.reset();
    if (m_table) PaintTable();
    PrintSummary();
    return ExitCode();
}

}  // namespace station

// The Station lives only for this call and is destroyed when Run returns.
int RunStation(StationOptions options, int signalFd) {
    station::Station station(std::move(options), signalFd);
    return station.Run();
}
