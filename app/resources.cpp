#include "resources.h"

#include <QFile>

namespace {

// The pictures are drawn during the build and compiled in under this prefix.
QString ResourcePath(const char* kind, int id, const char* suffix) {
    return QStringLiteral(":/res/%1%2%3.png").arg(QLatin1String(kind)).arg(id).arg(QLatin1String(suffix));
}

}  // namespace

QIcon LoadIconResource(int id) {
    QIcon icon;
    for (const char* size : {"_32", "_16"}) {
        QString path = ResourcePath("icon", id, size);
        if (QFile::exists(path)) icon.addFile(path);
    }
    return icon;
}

QPixmap LoadBitmapResource(int id) {
    QString path = ResourcePath("bitmap", id, "");
    return QFile::exists(path) ? QPixmap(path) : QPixmap();
}
