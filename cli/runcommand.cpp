#include "runcommand.h"

#include "clirunner.h"
#include "errortext.h"
#include "exitcodes.h"
#include "progresslines.h"
#include "report.h"
#include "serialwnd.h"
#include "settingsfile.h"
#include "terminationsignals.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#ifndef FLASH_UPDATE_VERSION
#define FLASH_UPDATE_VERSION "3.06"
#endif

namespace {


// COMPORT of update.ini in the working directory, as the window reads it. A port the file does
// not name is not opened quietly: COM1 is the system console on many machines.
std::string PortFromSettings() {
    const PortSetting setting = ReadPortSetting(SettingsPath());
    const std::string note = PortFallbackNote(setting, CSerialPort::DeviceForName(setting.port.c_str()));
    if (!note.empty()) std::fprintf(stderr, "flash-update-cli: %s (set COMPORT there or give --port)\n", note.c_str());
    return setting.port;
}

// The tests' end-to-end runs shorten the run's time-outs (a silent radio fails in a tenth of the
// time) through FLASH_UPDATE_TEST_TIMER_PERCENT, 1 to 100; anything else leaves them whole. A
// station's runs inherit it.
int TimerPercentForTests() {
    const char* text = std::getenv("FLASH_UPDATE_TEST_TIMER_PERCENT");
    if (!text) return 100;
    char* end = nullptr;
    const long percent = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && percent >= 1 && percent <= 100 ? static_cast<int>(percent) : 100;
}

// The words of a summary on one line, for stderr.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

struct RunResult {
    RunOutcome outcome = RunOutcome::Cancelled;
    int code = EXIT_FAILED;
    int caught = 0;   // the signal that cancelled it
    QJsonObject json; // its report
};

// One run on the port, from opening it to closing it; its summary on stderr when it failed.
RunResult RunOnce(std::int32_t mode, const std::string& file, const std::string& portName, bool ignoreReplies,
                  bool progressLines) {
    CSerialWndEx serialPort;
    CCliRunner::Options options;
    options.filePath = file;
    options.portName = portName;
    options.ignoreReplies = ignoreReplies;
    options.progressBar = !progressLines && isatty(STDERR_FILENO) != 0;
    options.progressLines = progressLines;
    options.timerPercent = TimerPercentForTests();
    CCliRunner runner(serialPort, options);

    RunResult result;
    int& caught = result.caught;
    std::unique_ptr<QSocketNotifier> signalNotifier;
    // SIGINT, SIGTERM and SIGHUP end a run as cancelled rather than killing the program mid-frame.
    if (terminationsignals::ReadFd() >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(terminationsignals::ReadFd(), QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [&] {
            const int sig = terminationsignals::TakePending();
            if (!sig || caught) return;
            caught = sig;
            runner.CancelRun("interrupted by " + SignalLabel(sig));
        });
    }
    result.outcome = runner.Run(mode);
    signalNotifier.reset();
    if (!caught) caught = terminationsignals::TakePending();

    result.code = CCliRunner::ExitCodeFor(result.outcome, mode);
    // A script that reads only stderr learns how a failed run ended, whatever went to stdout.
    if (result.code != 0 && !runner.State().summary.empty()) {
        std::fprintf(stderr, "flash-update-cli: %s\n", OneLine(runner.State().summary).c_str());
    }
    if (caught) {
        result.code = EXIT_SIGNAL_BASE + caught;
        std::fprintf(stderr,
                     "flash-update-cli: %s: the run was cancelled; the radio may be left unusable until a run "
                     "completes. Run it again.\n",
                     SignalLabel(caught).c_str());
    }
    RunReport report;
    report.toolVersion = FLASH_UPDATE_VERSION;
    report.portName = portName;
    report.device = CSerialPort::DeviceForName(portName.c_str());
    report.mode = mode;
    report.filePath = file;
    report.start = runner.StartedAt();
    report.end = runner.EndedAt();
    report.outcome = result.outcome;
    if (caught) report.signalName = SignalLabel(caught);
    result.json = RunReportJson(report, runner.State());
    return result;
}

// The record of an update and the verify after it: the update's, with the verify's whole under
// "verify". The outcome, the cause and the radio's few words are the pair's: an update whose
// read back failed is not done.
QJsonObject CombinedReport(QJsonObject update, const RunResult& verify) {
    const bool verified = verify.outcome == RunOutcome::VerifyDone && !verify.caught;
    update["verify"] = verify.json;
    update["verified"] = verified;
    update["end"] = verify.json["end"];
    QJsonObject radio = update["radio"].toObject();
    if (verified) {
        radio["brief"] = QStringLiteral("written, verified");
    } else {
        update["outcome"] = verify.json["outcome"];
        update["summary"] = verify.json["summary"];
        const QString cause = verify.json["cause"].toString();
        update["cause"] = QStringLiteral("verify after the update: ") +
                          (cause.isEmpty() ? verify.json["outcome"].toString() : cause);
        if (verify.json.contains("firstFailure")) update["firstFailure"] = verify.json["firstFailure"];
        radio["brief"] = verify.outcome == RunOutcome::VerifyMismatch ? QStringLiteral("written, verify mismatch")
                                                                      : QStringLiteral("written, not verified");
    }
    update["radio"] = radio;
    if (verify.json.contains("signal")) update["signal"] = verify.json["signal"];
    return update;
}

}  // namespace

int RunFlash(std::int32_t mode, const std::string& file, const std::string& portOption, bool ignoreReplies,
             bool progressLines, const RecordOptions& record, bool verifyAfter) {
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

    const std::string portName = portOption.empty() ? PortFromSettings() : portOption;
    RunResult result = RunOnce(mode, file, portName, ignoreReplies, progressLines);
    int code = result.code;
    QJsonObject json = result.json;
    if (verifyAfter && result.outcome == RunOutcome::UpdateDone && !result.caught) {
        // The echo of a frame is computed from the frame the radio received, not from its flash:
        // only a read back shows what the radio holds.
        std::fputs("Update done; verifying what the radio now holds.\n", stdout);
        std::fflush(stdout);
        const RunResult verify = RunOnce(MODE_VERIFY, file, portName, false, progressLines);
        code = verify.code;
        json = CombinedReport(result.json, verify);
    }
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
    if (progressLines) {
        end["entry"] = entry;
        std::fputs(EndLine(end).c_str(), stderr);
        std::fflush(stderr);
    }
    return code;
}

