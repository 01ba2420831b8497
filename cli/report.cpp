#include "report.h"

#include "errortext.h"
#include "runsummary.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* ModeName(std::int32_t mode) {
    switch (mode) {
    case MODE_UPDATE: return "update";
    case MODE_VERIFY: return "verify";
    case MODE_TEST: return "test";
    default: return "query";
    }
}

QString IsoTime(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
        .toString(Qt::ISODateWithMs);
}

const RadioModel* ModelFor(const FlashState& state) {
    if (state.dspVersionText.empty()) return nullptr;   // no version reply was handled
    for (const auto& row : kModelTable) {
        if (row.reportedCode == state.radioModelCode) return &row;
    }
    return nullptr;
}

}  // namespace

QJsonObject RunReportJson(const RunReport& report, const FlashState& state) {
    QJsonObject file;
    file["path"] = QString::fromStdString(report.filePath);
    QFile in(QString::fromStdString(report.filePath));
    // A run refused before it chose its file (a library's) has none to read.
    if (!report.filePath.empty() && in.open(QIODevice::ReadOnly)) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&in);
        file["size"] = static_cast<double>(in.size());
        file["sha256"] = QString::fromLatin1(hash.result().toHex());
    }
    file["modelCode"] = state.fileModelCode;

    QJsonObject radio;
    const RadioModel* model = ModelFor(state);
    if (!state.dspVersionText.empty()) {
        radio["modelCode"] = state.radioModelCode;
        radio["modelName"] = model ? QString::fromLatin1(model->name) : QStringLiteral("unknown");
        radio["dspVersion"] = QString::fromStdString(state.dspVersionText);
    }
    // What its flash now holds, from what was sent and confirmed.
    radio["state"] = QString::fromLatin1(RadioStateName(RadioStateOf(state)));
    radio["description"] = QString::fromStdString(RadioStateSentence(state));
    radio["brief"] = QString::fromStdString(RadioStateBrief(state));
    radio["confirmedThroughLine"] = state.confirmedThroughLine;
    if (state.firstFailedLine > 0) {
        radio["firstUnconfirmedLine"] = state.firstFailedLine;
        if (state.firstFailedAddress >= 0) radio["firstUnconfirmedAddress"] = static_cast<double>(state.firstFailedAddress);
    }

    QJsonObject root;
    root["tool"] = QStringLiteral("flash-update-cli");
    root["toolVersion"] = QString::fromStdString(report.toolVersion);
    root["port"] = QString::fromStdString(report.portName);
    root["device"] = QString::fromStdString(report.device);
    root["mode"] = QString::fromLatin1(ModeName(report.mode));
    root["ignoreReplies"] = state.ignoreReplies != 0;
    root["file"] = file;
    root["radio"] = radio;
    root["start"] = IsoTime(report.start);
    root["end"] = IsoTime(report.end);
    root["totalLines"] = state.totalLines;
    root["linesProcessed"] = state.linesProcessed;
    root["resends"] = state.totalResends;
    root["unconfirmedFrames"] = state.unconfirmedFrames;
    root["mismatchedFrames"] = state.mismatchedFrames;
    root["checksumError"] = state.checksumError != 0;
    root["framesSent"] = state.framesSent;
    root["outcome"] = QString::fromLatin1(RunOutcomeName(report.outcome));
    root["summary"] = QString::fromStdString(state.summary);
    if (!state.endReason.empty()) root["reason"] = QString::fromStdString(state.endReason);
    const std::string cause = EndCauseOf(report.outcome, state);
    if (!cause.empty()) root["cause"] = QString::fromStdString(cause);
    if (state.firstFailedLine > 0) {
        QJsonObject failure;
        failure["line"] = state.firstFailedLine;
        if (state.firstFailedAddress >= 0) failure["address"] = static_cast<double>(state.firstFailedAddress);
        root["firstFailure"] = failure;
    }
    if (!report.signalName.empty()) root["signal"] = QString::fromStdString(report.signalName);
    return root;
}

// Writes the bytes to a new file beside path and renames it over path once every byte is on the
// disk: a reader never finds half a report, and a full disk is an error, never an empty report.
bool WriteFileWhole(const std::string& path, const QByteArray& bytes, std::string& error) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = ErrorText(errno);
        return false;
    }
    const char* p = bytes.constData();
    std::size_t left = static_cast<std::size_t>(bytes.size());
    bool ok = true;
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? ErrorText(errno) : "nothing could be written";
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (ok && ::fchmod(fd, 0644) != 0) {
        error = ErrorText(errno);
        ok = false;
    }
    if (ok && ::fsync(fd) != 0) {
        error = ErrorText(errno);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = ErrorText(errno);
        ok = false;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = ErrorText(errno);
        ok = false;
    }
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

bool WriteRunReport(const std::string& path, const QJsonObject& report, std::string& error) {
    return WriteFileWhole(path, QJsonDocument(report).toJson(), error);
}

bool AppendServiceLogLine(const std::string& path, const QJsonObject& entry, std::string& error) {
    QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact);
    line += '\n';
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = ErrorText(errno);
        return false;
    }
    // Every writer of the log takes the lock for its line: no two lines ever interleave.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    ssize_t written = -1;
    do {
        written = ::write(fd, line.constData(), static_cast<std::size_t>(line.size()));
    } while (written < 0 && errno == EINTR);
    bool ok = written == static_cast<ssize_t>(line.size());
    if (!ok) {
        error = written < 0 ? ErrorText(errno) : "only part of the line was written";
        // A part of a line would spoil the next one: cut the file back to where the line began.
        struct stat info {};
        if (written > 0 && ::fstat(fd, &info) == 0) {
            if (::ftruncate(fd, info.st_size - written) != 0) error += "; a part of the line is left in the log";
        }
    } else if (::fsync(fd) != 0 && errno != EINVAL) {
        error = ErrorText(errno);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = ErrorText(errno);
        ok = false;
    }
    return ok;
}

namespace {

// A file that a run's record may go to: not a directory, not the update file, and in a directory
// this user can write in (a report goes through a new file there; a log may be new). Looked at,
// not made: nothing is left on disk by a command that is then refused.
bool CheckRecordPath(const std::string& path, const std::string& updateFile, bool existingMayTake,
                     std::string& error) {
    if (path.empty()) {
        error = "the path is empty";
        return false;
    }
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0) {
        if (S_ISDIR(target.st_mode)) {
            error = "it is a directory";
            return false;
        }
        struct stat update {};
        if (::stat(updateFile.c_str(), &update) == 0 && update.st_dev == target.st_dev &&
            update.st_ino == target.st_ino) {
            error = "it is the update file itself";
            return false;
        }
        if (existingMayTake) {
            if (::access(path.c_str(), W_OK) == 0) return true;
            error = ErrorText(errno);
            return false;
        }
    }
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (dir.empty()) dir = ".";
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        error = "its directory " + dir.string() + ": " + ErrorText(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = dir.string() + " is not a directory";
        return false;
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        error = "cannot write in " + dir.string() + ": " + ErrorText(errno);
        return false;
    }
    return true;
}

}  // namespace

bool CheckServiceLogPath(const std::string& path, const std::string& updateFile, std::string& error) {
    // A log that exists is appended to in place.
    return CheckRecordPath(path, updateFile, true, error);
}

bool CheckReportPath(const std::string& path, const std::string& updateFile, std::string& error) {
    // The report is written through a temporary file in its directory, then renamed.
    return CheckRecordPath(path, updateFile, false, error);
}
