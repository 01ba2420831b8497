#include "stationparts.h"

#include "errortext.h"
#include "report.h"
#include "terminationsignals.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace station {

namespace {

QString IsoTime(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms)
        .toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
        .toString(Qt::ISODateWithMs);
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

}  // namespace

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

}  // namespace station
