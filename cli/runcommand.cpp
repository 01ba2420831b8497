#include "runcommand.h"

#include "clirunner.h"
#include "errortext.h"
#include "exitcodes.h"
#include "firmwarelibrary.h"
#include "progresslines.h"
#include "radioquery.h"
#include "report.h"
#include "runsummary.h"
#include "serialwnd.h"
#include "settingsfile.h"
#include "terminationsignals.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>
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


QJsonObject LibraryJson(const CFirmwareLibrary& library, const LibraryFile* file) {
    QJsonObject json;
    json["dir"] = QString::fromStdString(library.Directory());
    if (file) {
        json["file"] = QString::fromStdString(file->name);
        json["sha256"] = QString::fromStdString(file->sha256);
        json["modelCode"] = file->modelCode;
    }
    return json;
}

std::string ModelText(const RadioIdentity& id) {
    if (!id.model) return "reports model " + std::to_string(id.radioModelCode) + ", which this program does not know";
    return "is a " + std::string(id.model->name) + " (model " + std::to_string(id.model->fileCode) + ")";
}

// Asks the radio on the port what it is and finds its file in the library. Null, with the result
// of the command (nothing written to the radio), when the radio did not answer or the library
// holds no file for it.
const LibraryFile* ChooseLibraryFile(const CFirmwareLibrary& library, std::int32_t mode, const std::string& portName,
                                     bool progressLines, RunResult& refused) {
    const auto started = std::chrono::system_clock::now();
    const RadioQueryResult query = QueryRadio(portName, HELLO_TIMEOUT_MS * TimerPercentForTests() / 100);
    const LibraryFile* file = query.identified ? library.ForRadio(query.identity.model, query.identity.radioModelCode)
                                               : nullptr;
    if (file) {
        std::printf(" Library %s: the radio on %s %s; taking %s (sha256 %s)\n",
                    VisibleText(library.Directory()).c_str(), portName.c_str(), ModelText(query.identity).c_str(),
                    VisibleText(file->name).c_str(), file->sha256.c_str());
        std::fflush(stdout);
        return file;
    }

    // The record of a run that ended before its file was chosen: the radio was not written.
    FlashState s;
    s.mode = mode;
    s.portName = portName;
    RunOutcome outcome = query.failure;
    std::string cause;
    if (query.identified) {
        const RadioIdentity& id = query.identity;
        s.identified = true;
        s.dspVersion = id.dspVersion;
        s.dspVersionText = id.dspVersionText;
        s.radioModelCode = id.radioModelCode;
        const int code = FileCodeForRadio(id.model, id.radioModelCode);
        outcome = RunOutcome::ModelRefused;
        s.endReason = "the radio on " + portName + " " + ModelText(id) + "; the library " +
                      VisibleText(library.Directory()) + " holds no file for model " + std::to_string(code);
        s.summary = "Refused: " + s.endReason + ". Nothing was written to the radio.";
        cause = "no file for " + (id.model ? std::string(id.model->name) + " (" + std::to_string(code) + ")"
                                           : "model " + std::to_string(code));
        if (progressLines) {
            std::fputs(IdentifiedLine(id.radioModelCode, id.model ? id.model->name : "unknown", id.dspVersionText).c_str(),
                       stderr);
        }
    } else {
        s.endReason = query.endReason;
        s.endCause = query.endCause;
        s.summary = BuildRunSummary(outcome, s);
        if (!s.summary.empty()) s.summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s.summary[0])));
        if (!query.advice.empty()) s.summary += " " + query.advice;
    }
    std::printf(" %s\n", s.summary.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "flash-update-cli: %s\n", OneLine(s.summary).c_str());

    refused.outcome = outcome;
    refused.code = CCliRunner::ExitCodeFor(outcome, mode);
    RunReport report;
    report.toolVersion = FLASH_UPDATE_VERSION;
    report.portName = portName;
    report.device = CSerialPort::DeviceForName(portName.c_str());
    report.mode = mode;
    report.start = started;
    report.end = std::chrono::system_clock::now();
    report.outcome = outcome;
    refused.json = RunReportJson(report, s);
    if (!cause.empty()) refused.json["cause"] = QString::fromStdString(cause);
    refused.json.remove("file");   // none was chosen
    return nullptr;
}

}  // namespace

int RunFlash(std::int32_t mode, const std::string& file, const std::string& portOption, bool ignoreReplies,
             bool progressLines, const RecordOptions& record, bool verifyAfter, const std::string& libraryDir) {
    const std::string& reportPath = record.reportPath;
    // Say why the file cannot be used before anything is sent to the radio: a FIFO or a device
    // would block or never end.
    std::string why;
    CFirmwareLibrary library;
    if (!libraryDir.empty()) {
        // A library that would leave a radio without a sure file touches no radio at all.
        // The record names the library whole: a log is read far from the directory it was run in.
        std::error_code ec;
        const std::filesystem::path whole = std::filesystem::absolute(libraryDir, ec).lexically_normal();
        if (!library.Load(ec ? libraryDir : whole.string())) {
            std::fprintf(stderr, "flash-update-cli: the library %s cannot be used, so no radio was touched:\n%s\n",
                         VisibleText(libraryDir).c_str(), library.RefusalText().c_str());
            return EXIT_USAGE;
        }
    } else if (std::FILE* f = OpenRufFile(file, why)) {
        std::fclose(f);
    } else {
        std::fprintf(stderr, "flash-update-cli: the file cannot be used: %s: %s\n", VisibleText(file).c_str(),
                     why.c_str());
        return EXIT_USAGE;
    }
    // A report or log that cannot be written must be known before the radio is touched; neither
    // may be written over a file a run could take.
    std::vector<std::string> updateFiles;
    if (libraryDir.empty()) updateFiles.push_back(file);
    for (const LibraryFile& f : library.Files()) updateFiles.push_back(f.path);
    for (const std::string& updateFile : updateFiles) {
        std::string error;
        if (!reportPath.empty() && !CheckReportPath(reportPath, updateFile, error)) {
            std::fprintf(stderr, "flash-update-cli: cannot write the report to %s: %s\n", reportPath.c_str(),
                         error.c_str());
            return EXIT_USAGE;
        }
        if (!record.logPath.empty() && !CheckServiceLogPath(record.logPath, updateFile, error)) {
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
    RunResult result;
    std::string runFile = file;
    const LibraryFile* chosen = nullptr;
    if (!libraryDir.empty()) {
        chosen = ChooseLibraryFile(library, mode, portName, progressLines, result);
        if (chosen) runFile = chosen->path;
    }
    if (libraryDir.empty() || chosen) result = RunOnce(mode, runFile, portName, ignoreReplies, progressLines);
    int code = result.code;
    QJsonObject json = result.json;
    if (verifyAfter && result.outcome == RunOutcome::UpdateDone && !result.caught) {
        // The echo of a frame is computed from the frame the radio received, not from its flash:
        // only a read back shows what the radio holds.
        std::fputs("Update done; verifying what the radio now holds.\n", stdout);
        std::fflush(stdout);
        const RunResult verify = RunOnce(MODE_VERIFY, runFile, portName, false, progressLines);
        code = verify.code;
        json = CombinedReport(result.json, verify);
    }
    if (!libraryDir.empty()) json["library"] = LibraryJson(library, chosen);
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

