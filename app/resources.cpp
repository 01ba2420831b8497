#include "resources.h"

#include <QFile>
#include <QGuiApplication>

namespace {

// The pictures are drawn during the build and compiled in under this prefix.
QString ResourcePath(const char* kind, int id, const char* suffix) {
    return QStringLiteral(":/res/%1%2%3.png").arg(QLatin1String(kind)).arg(id).arg(QLatin1String(suffix));
}

}  // namespace

QIcon LoadIconResource(int id) {
    QIcon icon;
    for (const char* size : {"_64", "_32", "_16"}) {
        QString path = ResourcePath("icon", id, size);
        if (QFile::exists(path)) icon.addFile(path);
    }
    return icon;
}

QPixmap LoadBitmapResource(int id) {
    // On a high-density screen the picture drawn at twice the size, so that it stays sharp; it
    // keeps its size in the window's own units.
    if (qApp && qApp->devicePixelRatio() > 1.0) {
        QString large = ResourcePath("bitmap", id, "@2x");
        if (QFile::exists(large)) {
            QPixmap pixmap(large);
            pixmap.setDevicePixelRatio(2.0);
            return pixmap;
        }
    }
    QString path = ResourcePath("bitmap", id, "");
    return QFile::exists(path) ? QPixmap(path) : QPixmap();
}
