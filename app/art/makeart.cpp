// Draws the program's pictures (the splash, the wrench and the logo icons) into PNG files.
// Runs once during the build; the files are compiled into the program as resources.
//
//   flash-art <output directory>
//
// Everything is drawn in the sixteen colours of the classic display palette and without
// smoothing, so the pictures keep the look of 16-colour bitmaps.
#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

const QColor kBlack(0, 0, 0);
const QColor kMaroon(128, 0, 0);
const QColor kNavy(0, 0, 128);
const QColor kTeal(0, 128, 128);
const QColor kGray(128, 128, 128);
const QColor kSilver(192, 192, 192);
const QColor kRed(255, 0, 0);
const QColor kBlue(0, 0, 255);
const QColor kAqua(0, 255, 255);
const QColor kWhite(255, 255, 255);

constexpr int kSplashWidth = 384;
constexpr int kSplashHeight = 288;

// The wrench, drawn in a 32 by 32 box: a handle from the lower left to an open jaw at the upper
// right, with a ring at the handle's end.
void PaintWrench(QPainter& p) {
    p.save();
    p.translate(16, 16);
    p.rotate(-45);
    QPainterPath handle;
    handle.addRoundedRect(QRectF(-13.5, -2.6, 20, 5.2), 1.5, 1.5);
    QPainterPath head;
    head.addEllipse(QPointF(8.5, 0), 6.6, 6.6);
    QPainterPath ring;
    ring.addEllipse(QPointF(-13.5, 0), 4.2, 4.2);
    QPainterPath jaw;
    jaw.addRect(QRectF(8.5, -2.4, 8, 4.8));
    QPainterPath hole;
    hole.addEllipse(QPointF(-13.5, 0), 1.8, 1.8);
    QPainterPath wrench = handle.united(head).united(ring).subtracted(jaw).subtracted(hole);

    p.setPen(QPen(kBlack, 1.0));
    p.setBrush(kSilver);
    p.drawPath(wrench);
    // A highlight along the handle.
    p.setPen(QPen(kWhite, 1.0));
    p.drawLine(QPointF(-9.5, -1.2), QPointF(3.5, -1.2));
    p.setPen(QPen(kGray, 1.0));
    p.drawLine(QPointF(-9.5, 1.4), QPointF(3.5, 1.4));
    p.restore();
}

// The maker's logo in a 32 by 32 box: a navy disc with a white ring and a red tail.
void PaintLogo(QPainter& p) {
    p.save();
    p.setPen(QPen(kBlack, 1.0));
    p.setBrush(kNavy);
    p.drawEllipse(QRectF(1, 1, 30, 30));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kWhite, 3.5));
    p.drawEllipse(QRectF(8.5, 8.5, 14, 14));
    p.setPen(QPen(kRed, 3.5, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(18.5, 18.5), QPointF(25, 25));
    p.restore();
}

QImage Icon(int size, void (*paint)(QPainter&)) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.scale(size / 32.0, size / 32.0);
    paint(p);
    return image;
}

// A laptop computer seen from the front-left: a screen with a picture on it and a keyboard.
void PaintLaptop(QPainter& p, const QRect& box) {
    p.save();
    p.translate(box.topLeft());
    const int w = box.width();
    const int h = box.height();
    // Screen lid.
    QRect lid(w / 8, 0, w * 3 / 4, h * 5 / 8);
    p.setPen(QPen(kBlack, 2));
    p.setBrush(kGray);
    p.drawRect(lid);
    QRect screen = lid.adjusted(8, 8, -8, -8);
    p.setBrush(kTeal);
    p.setPen(QPen(kBlack, 1));
    p.drawRect(screen);
    // A progress bar and some lines of text on the screen.
    p.setBrush(kWhite);
    p.drawRect(screen.adjusted(10, screen.height() - 22, -10, -12));
    p.setBrush(kBlue);
    p.setPen(Qt::NoPen);
    QRect bar = screen.adjusted(11, screen.height() - 21, -10, -12);
    bar.setWidth(bar.width() * 2 / 3);
    p.drawRect(bar);
    p.setPen(QPen(kAqua, 2));
    for (int i = 0; i < 4; ++i) {
        int y = screen.top() + 10 + i * 9;
        p.drawLine(screen.left() + 10, y, screen.left() + 10 + (screen.width() - 20) * (4 - i % 3) / 4, y);
    }
    // Keyboard base, a trapezoid below the lid.
    QPolygon base;
    base << QPoint(lid.left(), lid.bottom() + 2) << QPoint(lid.right(), lid.bottom() + 2) << QPoint(w - 1, h - 1)
         << QPoint(0, h - 1);
    p.setPen(QPen(kBlack, 2));
    p.setBrush(kSilver);
    p.drawPolygon(base);
    // Keys.
    p.setPen(QPen(kGray, 1));
    const int rows = 3;
    for (int r = 0; r < rows; ++r) {
        double t = (r + 1.0) / (rows + 1.0);
        int y = lid.bottom() + 2 + static_cast<int>((h - lid.bottom() - 3) * t);
        int left = static_cast<int>(lid.left() * (1 - t)) + 6;
        int right = static_cast<int>(lid.right() + (w - 1 - lid.right()) * t) - 6;
        p.drawLine(left, y, right, y);
    }
    // A cable from the side, to the radio.
    p.setPen(QPen(kBlack, 2));
    p.setBrush(Qt::NoBrush);
    QPainterPath cable;
    cable.moveTo(w - 2, h - 8);
    cable.cubicTo(w + 20, h - 8, w + 10, h - 40, w + 40, h - 40);
    p.drawPath(cable);
    p.restore();
}

// The splash at scale 1, or drawn afresh at a larger scale for high-density screens (every line and
// letter at that resolution, not a blown-up copy).
QImage Splash(int scale) {
    QImage image(kSplashWidth * scale, kSplashHeight * scale, QImage::Format_RGB32);
    image.fill(kWhite);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::TextAntialiasing, false);
    p.scale(scale, scale);

    // Title band across the top.
    QFont title("Sans Serif");
    title.setStyleHint(QFont::SansSerif, QFont::NoAntialias);
    title.setPixelSize(30);
    title.setBold(true);
    title.setItalic(true);
    p.setFont(title);
    p.setPen(kNavy);
    p.drawText(QRect(0, 14, kSplashWidth, 44), Qt::AlignCenter, "QUENFORD GANTRY");
    p.setPen(QPen(kMaroon, 3));
    p.drawLine(24, 64, kSplashWidth - 24, 64);
    QFont sub("Sans Serif");
    sub.setStyleHint(QFont::SansSerif, QFont::NoAntialias);
    sub.setPixelSize(18);
    sub.setBold(true);
    p.setFont(sub);
    p.setPen(kBlack);
    p.drawText(QRect(0, 70, kSplashWidth, 26), Qt::AlignCenter, "Radio Flash Update");

    // Laptop at the lower left.
    PaintLaptop(p, QRect(18, 120, 170, 140));

    // Logo at the lower right, with the maker's name under it.
    p.save();
    p.translate(262, 128);
    p.scale(3.0, 3.0);
    PaintLogo(p);
    p.restore();
    QFont maker("Sans Serif");
    maker.setStyleHint(QFont::SansSerif, QFont::NoAntialias);
    maker.setPixelSize(16);
    maker.setBold(true);
    p.setFont(maker);
    p.setPen(kNavy);
    p.drawText(QRect(232, 228, 156, 24), Qt::AlignCenter, "Quenford");

    // A thin frame around the whole picture.
    p.setPen(QPen(kGray, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(0, 0, kSplashWidth - 1, kSplashHeight - 1);
    return image;
}

bool Save(const QImage& image, const QDir& dir, const char* name) {
    QString path = dir.filePath(QString::fromLatin1(name));
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "flash-art: cannot write %s\n", path.toLocal8Bit().constData());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: flash-art <output directory>\n");
        return 2;
    }
    // Fonts need a GUI application; no display is needed to draw into images.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath(".")) {
        std::fprintf(stderr, "flash-art: cannot create %s\n", argv[1]);
        return 1;
    }
    bool ok = true;
    ok &= Save(Splash(1), dir, "bitmap105.png");
    ok &= Save(Splash(2), dir, "bitmap105@2x.png");
    ok &= Save(Icon(32, PaintWrench), dir, "icon111_32.png");
    ok &= Save(Icon(16, PaintWrench), dir, "icon111_16.png");
    ok &= Save(Icon(32, PaintWrench), dir, "icon31234_32.png");
    ok &= Save(Icon(16, PaintWrench), dir, "icon31234_16.png");
    ok &= Save(Icon(32, PaintLogo), dir, "icon127_32.png");
    // Each icon also at twice its size, for high-density screens.
    ok &= Save(Icon(64, PaintWrench), dir, "icon111_64.png");
    ok &= Save(Icon(64, PaintWrench), dir, "icon31234_64.png");
    ok &= Save(Icon(64, PaintLogo), dir, "icon127_64.png");
    // Larger copies of the window icon for the desktop's application menu.
    ok &= Save(Icon(48, PaintWrench), dir, "flash-update_48.png");
    ok &= Save(Icon(64, PaintWrench), dir, "flash-update_64.png");
    return ok ? 0 : 1;
}
