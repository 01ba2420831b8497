// flash-update-cli: the flash operation for scripts, production lines and headless machines.
#include "clirunner.h"
#include "errortext.h"
#include "portdiscovery.h"
#include "report.h"
#include "rufcheck.h"
#include "station.h"
#include "settingsfile.h"

#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#ifndef FLASH_UPDATE_VERSION
#define FLASH_UPDATE_VERSION "3.06"
#endif

namespace {

constexpr int EXIT_USAGE = 2;

// COMPORT of update.ini in the working directory, as the window reads it. A port the file does
// not name is not opened quietly: COM1 is the system console on many machines.
std::string PortFromSettings() {
    const PortSetting setting = ReadPortSetting(SettingsPath());
    const std::string note = PortFallbackNote(setting, CSerialPort::DeviceForName(setting.port.c_str()));
    if (!note.empty()) std::fprintf(stderr, "flash-update-cli: %s (set COMPORT there or give --port)\n", note.c_str());
    return setting.port;
}

// SIGINT, SIGTERM and SIGHUP end a run as cancelled rather than killing the program mid-frame:
// the handler only writes the signal's number to a pipe, the event loop does the rest.
int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

bool CatchTerminationSignals() {
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    return true;
}

// The first termination signal that arrived, 0 for none.
int PendingSignal() {
    unsigned char byte = 0;
    int first = 0;
    while (read(g_signalPipe[0], &byte, 1) == 1) {
        if (!first) first = byte;
    }
    return first;
}

const char* SignalName(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

// Set by the hidden --progress-lines: a station's child reports progress in lines it can read.
bool g_progressLines = false;

// The words of a summary on one line, for stderr.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

struct RecordOptions {
    std::string reportPath;   // --report
    std::string logPath;      // --log: a service log to append the run's line to
    std::string logFields;    // fields a station adds to that line, as a JSON object
};

int RunFlash(std::int32_t mode, const std::string& file, const std::string& portOption, bool ignoreReplies,
             const RecordOptions& record) {
    const std::string& reportPath = record.reportPath;
    // Say why the file cannot be used before anything is sent to the radio: a FIFO or a device
    // would block or never end.
    std::string why;
    if (std::FILE* f = OpenRufFile(file, why)) {
        std::fclose(f);
    } else {
        std::fprintf(stderr, "flash-update-cli: the file cannot be used: %s: %s\n", VisibleText(file).c_str(),
                     why.c_str());
        return EXIT_USAGE;
    }
    // A report or log that cannot be written must be known before the radio is touched.
    if (!reportPath.empty()) {
        std::string error;
        if (!CheckReportPath(reportPath, file, error)) {
            std::fprintf(stderr, "flash-update-cli: cannot write the report to %s: %s\n", reportPath.c_str(),
                         error.c_str());
            return EXIT_USAGE;
        }
    }
    if (!record.logPath.empty()) {
        std::string error;
        if (!CheckServiceLogPath(record.logPath, file, error)) {
            std::fprintf(stderr, "flash-update-cli: cannot append to the service log %s: %s\n",
                         record.logPath.c_str(), error.c_str());
            return EXIT_USAGE;
        }
    }
    QJsonObject logFields;
    if (!record.logFields.empty()) {
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(record.logFields), &parseError);
        if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
            std::fprintf(stderr, "flash-update-cli: --log-fields is not a JSON object\n");
            return EXIT_USAGE;
        }
        logFields = doc.object();
    }

    CSerialWndEx serialPort;
    CCliRunner::Options options;
    options.filePath = file;
    options.portName = portOption.empty() ? PortFromSettings() : portOption;
    options.ignoreReplies = ignoreReplies;
    options.progressBar = !g_progressLines && isatty(STDERR_FILENO) != 0;
    options.progressLines = g_progressLines;
    CCliRunner runner(serialPort, options);

    int caught = 0;
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (g_signalPipe[0] >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [&] {
            const int sig = PendingSignal();
            if (!sig || caught) return;
            caught = sig;
            runner.CancelRun(std::string("interrupted by ") + SignalName(sig));
        });
    }
    RunOutcome outcome = runner.Run(mode);
    signalNotifier.reset();
    if (!caught) caught = PendingSignal();

    int code = CCliRunner::ExitCodeFor(outcome, mode);
    // A script that reads only stderr learns how a failed run ended, whatever went to stdout.
    if (code != 0 && !runner.State().summary.empty()) {
        std::fprintf(stderr, "flash-update-cli: %s\n", OneLine(runner.State().summary).c_str());
    }
    if (caught) {
        code = 128 + caught;
        std::fprintf(stderr,
                     "flash-update-cli: %s: the run was cancelled; the radio may be left unusable until a run "
                     "completes. Run it again.\n",
                     SignalName(caught));
    }
    RunReport report;
    report.toolVersion = FLASH_UPDATE_VERSION;
    report.portName = options.portName;
    report.device = CSerialPort::DeviceForName(options.portName.c_str());
    report.mode = mode;
    report.filePath = file;
    report.start = runner.StartedAt();
    report.end = runner.EndedAt();
    report.outcome = outcome;
    if (caught) report.signalName = SignalName(caught);
    const QJsonObject json = RunReportJson(report, runner.State());
    // The run's own exit code stands when its record cannot be written: the radio is as the run
    // left it. What was not recorded is said, and a station learns it from the last line.
    QJsonObject end;
    if (!reportPath.empty()) {
        std::string error;
        const bool written = WriteRunReport(reportPath, json, error);
        end["report"] = written;
        if (!written) {
            end["reportError"] = QString::fromStdString(error);
            std::fprintf(stderr, "flash-update-cli: warning: cannot write the report %s: %s\n", reportPath.c_str(),
                         error.c_str());
        }
    }
    QJsonObject entry = json;
    for (auto it = logFields.begin(); it != logFields.end(); ++it) entry[it.key()] = it.value();
    entry["exitCode"] = code;
    if (!record.logPath.empty()) {
        std::string error;
        const bool logged = AppendServiceLogLine(record.logPath, entry, error);
        end["log"] = logged;
        if (!logged) {
            end["logError"] = QString::fromStdString(error);
            std::fprintf(stderr, "flash-update-cli: warning: the service log %s lost this run's line: %s\n",
                         record.logPath.c_str(), error.c_str());
        }
    }
    if (g_progressLines) {
        end["entry"] = entry;
        std::fprintf(stderr, "@end %s\n", QJsonDocument(end).toJson(QJsonDocument::Compact).constData());
        std::fflush(stderr);
    }
    return code;
}

// The table for people, with a header; --plain gives scripts one device a line, its fields
// separated by tabs in a fixed order (COM name or "-", device, by-id link, driver, product,
// serial number; empty where unknown), and nothing else.
int ListPorts(bool plain) {
    auto devices = ListSerialDevices();
    if (plain) {
        for (const auto& d : devices) {
            std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", d.comName.empty() ? "-" : d.comName.c_str(), d.device.c_str(),
                        d.byId.c_str(), d.driver.c_str(), d.product.c_str(), d.serialNumber.c_str());
        }
        return 0;
    }
    if (devices.empty()) std::printf("No serial devices found.\n");
    else std::printf("%-8s %-16s  %s\n", "PORT", "DEVICE", "DETAILS");
    for (const auto& d : devices) {
        std::printf("%-8s %-16s", d.comName.empty() ? "-" : d.comName.c_str(), d.device.c_str());
        if (!d.driver.empty()) std::printf("  driver %s", d.driver.c_str());
        if (!d.byId.empty()) std::printf("  %s", d.byId.c_str());
        if (!d.product.empty()) std::printf("  \"%s\"", d.product.c_str());
        if (!d.serialNumber.empty()) std::printf("  serial %s", d.serialNumber.c_str());
        std::printf("\n");
    }
    std::printf("\nCOMn opens /dev/ttyS(n-1); a name starting with / is used as a path; any other name is "
                "taken under /dev/ (e.g. ttyUSB0).\n");
    return 0;
}

// The first word that is not an option names the subcommand; the parser would only say that one
// is required. Empty when it is one of app's own.
std::string UnknownSubcommand(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.empty() || arg[0] == '-') continue;
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->check_name(arg)) return {};
        }
        return arg;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Updates or verifies a radio's flash memory from a Rom Update File (.ruf).", "flash-update-cli"};
    app.set_version_flag("--version", std::string("flash-update-cli ") + FLASH_UPDATE_VERSION);
    app.require_subcommand(1);

    std::string file, port;
    RecordOptions record;
    bool ignoreReplies = false;

    auto* update = app.add_subcommand("update", "Write the file into the radio's flash");
    update->add_option("file", file, "Rom Update File (.ruf)")->required();
    update->add_option("--port", port, "Serial port (default: COMPORT in update.ini, else COM1)");
    update->add_flag("--ignore-replies", ignoreReplies, "Send the whole file without checking the radio's replies");
    update->add_option("--report", record.reportPath, "Write a JSON record of the run");
    update->add_option("--log", record.logPath, "Append the run's record as one JSON line to this service log");

    auto* verify = app.add_subcommand("verify", "Compare the radio's flash with the file");
    verify->add_option("file", file, "Rom Update File (.ruf)")->required();
    verify->add_option("--port", port, "Serial port (default: COMPORT in update.ini, else COM1)");
    verify->add_option("--report", record.reportPath, "Write a JSON record of the run");
    verify->add_option("--log", record.logPath, "Append the run's record as one JSON line to this service log");

    auto* test = app.add_subcommand("test", "Test run: every reply is accepted without checks");
    test->add_option("file", file, "Rom Update File (.ruf)")->required();
    test->add_option("--port", port, "Serial port (default: COMPORT in update.ini, else COM1)");

    auto* check = app.add_subcommand("check", "Read the file without a radio and report what a run would meet");
    check->add_option("file", file, "Rom Update File (.ruf)")->required();

    auto* ports = app.add_subcommand("ports", "List the serial devices present");
    bool plainPorts = false;
    ports->add_flag("--plain", plainPorts,
                    "One device a line, tab-separated: COM name or -, device, by-id link, driver, product, serial "
                    "number; no header");

    for (auto* sub : {update, verify}) {
        sub->add_flag("--progress-lines", g_progressLines, "Progress as '@' lines on stderr (for a station)")
            ->group("");
        sub->add_option("--log-fields", record.logFields, "Fields a station adds to the log line (JSON)")->group("");
    }
    StationOptions stationOptions;
    std::string stationOperation;
    auto* station = app.add_subcommand("station", "Update or verify many radios at once, one run per port");
    station->add_option("operation", stationOperation, "update or verify")
        ->required()
        ->check(CLI::IsMember({"update", "verify"}));
    station->add_option("file", stationOptions.filePath, "Rom Update File (.ruf)")->required();
    station->add_option("--port", stationOptions.ports,
                        "A radio's serial port; repeat for more (default: every USB/ACM adapter present)")
        ->allow_extra_args(false);   // one name per --port: the file after it stays the file
    station->add_flag("--watch", stationOptions.watch, "Stay open and update each radio that is plugged in");
    station->add_option("--watch-dir", stationOptions.watchDir, "Directory to watch (default /dev/serial/by-id)");
    station->add_option("--match", stationOptions.match, "Only ports whose name matches this glob");
    station->add_option("--dir", stationOptions.dir,
                        "Working directory of the station (default station-<date-time>)");
    station->add_option("--log", stationOptions.logPath,
                        "Service log, one JSON line per radio (default DIR/station.jsonl)");

    app.footer("Exit codes: 0 confirmed; 1 update failed or verify mismatch (check: a run refuses the file); 2 usage "
               "error, a file that cannot be used (refused before the radio is touched) or busy directory; 3 "
               "communication failure; 4 file for another model; 5 done with replies ignored; "
               "6 station: not every radio was confirmed; 7 station: a run's report or log line could not be written; "
               "128+N cancelled by signal N. A failed run's summary is also on stderr.");

    if (const std::string unknown = UnknownSubcommand(app, argc, argv); !unknown.empty()) {
        std::string names;
        for (const CLI::App* sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
        std::fprintf(stderr, "flash-update-cli: unknown subcommand '%s' (subcommands: %s; see flash-update-cli --help)\n",
                     unknown.c_str(), names.c_str());
        return EXIT_USAGE;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return EXIT_USAGE;
    }

    if (ports->parsed()) return ListPorts(plainPorts);
    if (check->parsed()) return RunRufCheck(file, stdout, stderr);

    // A reader that goes away (| head) must not end a run mid-flash.
    std::signal(SIGPIPE, SIG_IGN);
    CatchTerminationSignals();
    QCoreApplication qapp(argc, argv);
    if (station->parsed()) {
        stationOptions.mode = stationOperation == "verify" ? MODE_VERIFY : MODE_UPDATE;
        return RunStation(stationOptions, g_signalPipe[0]);
    }
    if (update->parsed()) return RunFlash(MODE_UPDATE, file, port, ignoreReplies, record);
    if (verify->parsed()) return RunFlash(MODE_VERIFY, file, port, false, record);
    return RunFlash(MODE_TEST, file, port, false, RecordOptions{});
}
