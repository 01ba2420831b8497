#include "report.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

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
    root["outcome"] = QString::fromLatin1(RunOutcomeName(report.outcome));

    QSaveFile out(QString::fromStdString(path));
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(root).toJson()) < 0 || !out.commit()) {
        error = out.errorString().toStdString();
        return false;
    }
    return true;
}
