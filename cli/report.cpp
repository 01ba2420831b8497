#include "report.h"

#include "errortext.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cerrno>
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

bool WriteRunReport(const std::string& path, const RunReport& report, const FlashState& state, std::string& error) {
    QJsonObject file;
    file["path"] = QString::fromStdString(report.filePath);
    QFile in(QString::fromStdString(report.filePath));
    if (in.open(QIODevice::ReadOnly)) {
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
    root["checksumError"] = state.checksumError != 0;
    root["framesSent"] = state.framesSent;
    root["outcome"] = QString::fromLatin1(RunOutcomeName(report.outcome));
    root["summary"] = QString::fromStdString(state.summary);
    if (!state.endReason.empty()) root["reason"] = QString::fromStdString(state.endReason);
    if (state.firstFailedLine > 0) {
        QJsonObject failure;
        failure["line"] = state.firstFailedLine;
        if (state.firstFailedAddress >= 0) failure["address"] = static_cast<double>(state.firstFailedAddress);
        root["firstFailure"] = failure;
    }
    if (!report.signalName.empty()) root["signal"] = QString::fromStdString(report.signalName);

    QSaveFile out(QString::fromStdString(path));
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(root).toJson()) < 0 || !out.commit()) {
        error = out.errorString().toStdString();
        return false;
    }
    return true;
}

bool CheckReportPath(const std::string& path, const std::string& updateFile, std::string& error) {
    namespace fs = std::filesystem;
    if (path.empty()) {
        error = "the report path is empty";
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
    }
    fs::path dir = fs::path(path).parent_path();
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
    // The report is written through a temporary file in that directory, then renamed.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        error = "cannot write in " + dir.string() + ": " + ErrorText(errno);
        return false;
    }
    return true;
}
