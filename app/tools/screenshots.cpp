// flash-screenshots: shows the main window and every dialog, and saves what the screen shows as
// PNG pictures: the window at start, during a run against the simulated radio and at its end,
// the About box, Setup, the file dialog and the six result and failure dialogs.
//
//   flash-screenshots <output directory>
//
// Run it on a display (scripts/screenshots.sh starts a virtual one); the run needs no radio.
#include "dialogs.h"
#include "firmware.h"
#include "flashapp.h"
#include "radiosim.h"
#include "resources.h"
#include "setupdlg.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

// Time allowed for a window to show or a run to get somewhere.
constexpr int WAIT_MS = 60000;
// The simulated radio answers a little slowly, so that the run can be caught half-way.
constexpr unsigned RADIO_REPLY_DELAY_MS = 15;
constexpr std::size_t FIRMWARE_BYTES = 8192;
constexpr int MID_RUN_LINES = 150;

QDir g_out;
int g_failures = 0;

bool PumpUntil(const std::function<bool()>& done, int timeoutMs = WAIT_MS) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void Settle() {
    // Let the window system map, lay out and paint what was just shown.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 300) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

// The virtual display has no window manager, so windows have no title bars of their own; the
// pictures get a plain one drawn above each window, with its caption and close box as the
// window asks for them.
constexpr int TITLE_BAR_HEIGHT = 22;

QRect TitleBar(const QWidget* w) {
    QRect g = w->geometry();
    return QRect(g.left(), g.top() - TITLE_BAR_HEIGHT, g.width(), TITLE_BAR_HEIGHT);
}

void PaintTitleBar(QPainter& p, const QWidget* w, const QPoint& origin) {
    QRect bar = TitleBar(w).translated(-origin);
    p.fillRect(bar, QColor(0, 0, 128));
    int left = bar.left() + 4;
    if (!w->windowIcon().isNull() && !qobject_cast<const QDialog*>(w)) {
        p.drawPixmap(left, bar.top() + 3, w->windowIcon().pixmap(16, 16));
        left += 20;
    }
    QFont font = w->font();
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(left, bar.top(), bar.width() - (left - bar.left()) - 24, bar.height()),
               Qt::AlignVCenter | Qt::AlignLeft, w->windowTitle());
    if (w->windowFlags().testFlag(Qt::WindowCloseButtonHint) || !qobject_cast<const QDialog*>(w)) {
        QRect box(bar.right() - 19, bar.top() + 3, 16, 15);
        p.fillRect(box, QColor(192, 192, 192));
        p.setPen(Qt::black);
        p.drawRect(box.adjusted(0, 0, -1, -1));
        p.drawLine(box.topLeft() + QPoint(4, 4), box.bottomRight() - QPoint(5, 5));
        p.drawLine(QPoint(box.right() - 5, box.top() + 4), QPoint(box.left() + 4, box.bottom() - 5));
    }
}

// The screen around the main window: dialogs shown over it are in the picture too.
void Save(QWidget* around, const char* name) {
    Settle();
    QWidget* modal = QApplication::activeModalWidget();
    QRect area = around->geometry().united(TitleBar(around));
    if (modal) area = area.united(modal->geometry()).united(TitleBar(modal));
    if (QWidget* popup = QApplication::activePopupWidget()) area = area.united(popup->geometry());
    QPixmap shot = around->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    if (!shot.isNull()) {
        QPainter p(&shot);
        // The window's bar goes under a dialog over it, not across the dialog.
        if (modal) {
            const QRect dialog = modal->geometry().united(TitleBar(modal)).translated(-area.topLeft());
            p.setClipRegion(QRegion(QRect(QPoint(0, 0), area.size())).subtracted(QRegion(dialog)));
        }
        PaintTitleBar(p, around, area.topLeft());
        p.setClipping(false);
        if (modal) PaintTitleBar(p, modal, area.topLeft());
    }
    QString path = g_out.filePath(QString::fromLatin1(name));
    if (shot.isNull() || !shot.save(path, "PNG")) {
        std::fprintf(stderr, "flash-screenshots: could not save %s\n", qPrintable(path));
        ++g_failures;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

// Runs step on the next modal dialog once it shows, from inside the dialog's own loop.
void OnNextModal(std::function<void(QWidget*)> step) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, step] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        step(modal);
    });
    timer->start(20);
}

void Press(QWidget* dialog, const QString& text) {
    for (auto* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == text) {
            button->click();
            return;
        }
    }
    dialog->close();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: flash-screenshots <output directory>\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);   // each picture's name as soon as it is saved
    QApplication qtApp(argc, argv);
    g_out = QDir(QString::fromLocal8Bit(argv[1]));
    if (!g_out.mkpath(".")) {
        std::fprintf(stderr, "flash-screenshots: cannot create %s\n", argv[1]);
        return 1;
    }
    g_out.setPath(g_out.absolutePath());

    // A working directory of its own for update.ini and comms.txt.
    QTemporaryDir work;
    if (!work.isValid() || chdir(work.path().toLocal8Bit().constData()) != 0) {
        std::fprintf(stderr, "flash-screenshots: no temporary directory\n");
        return 1;
    }

    sim::SimOptions options;
    options.replyDelayMs = RADIO_REPLY_DELAY_MS;
    sim::RadioSim radio(options);
    std::string error;
    if (!radio.Start(&error)) {
        std::fprintf(stderr, "flash-screenshots: the simulated radio did not start: %s\n", error.c_str());
        return 1;
    }
    sim::FirmwareSpec recipe;
    recipe.size = FIRMWARE_BYTES;
    recipe.modelCode = options.modelCode;
    const std::string firmwarePath = work.filePath("731heron.ruf").toStdString();
    if (!sim::WriteTextFile(firmwarePath, sim::GenerateFirmware(recipe).text, &error)) {
        std::fprintf(stderr, "flash-screenshots: %s\n", error.c_str());
        return 1;
    }

    char programName[] = "flash-update";
    char* appArgv[] = {programName, nullptr};
    CFlashApp app(1, appArgv);
    if (!app.InitInstance()) return 1;
    CFlashFrame* frame = app.GetMainWnd();
    // Below the drawn title bar, and whole on the screen when it is small.
    const QRect screen = frame->screen()->availableGeometry();
    frame->move(std::max(0, std::min(40, screen.width() - frame->width())),
                std::max(TITLE_BAR_HEIGHT, std::min(30, screen.height() - frame->height())));
    frame->State().portName = radio.SlavePath();
    PumpUntil([&] { return frame->isVisible(); });
    Save(frame, "01-main-start.png");

    OnNextModal([&](QWidget* w) {
        Save(frame, "02-about.png");
        Press(w, "Close");
    });
    frame->OnCommand(ID_HELP_ABOUT);

    // Setup lists the devices present: a built-in port, a typical adapter and a modem port stand
    // in for them, so the picture does not depend on this machine.
    CSetupDlg::SetDeviceLister([] {
        SerialDeviceInfo builtIn;
        builtIn.device = "/dev/ttyS0";
        builtIn.comName = "COM1";
        builtIn.driver = "serial8250";
        SerialDeviceInfo adapter;
        adapter.device = "/dev/ttyUSB0";
        adapter.byId = "/dev/serial/by-id/usb-Quenford_Gantry_Programming_Cable_A9K3X2-if00-port0";
        adapter.manufacturer = "Quenford";
        adapter.product = "Gantry Programming Cable";
        adapter.serialNumber = "A9K3X2";
        adapter.driver = "ftdi_sio";
        SerialDeviceInfo modem;
        modem.device = "/dev/ttyACM0";
        modem.driver = "cdc_acm";
        return std::vector<SerialDeviceInfo>{builtIn, adapter, modem};
    });
    OnNextModal([&](QWidget* w) {
        Save(frame, "03-setup.png");
        if (auto* combo = w->findChild<QComboBox*>()) {
            // The COM names, the one whose device is present marked.
            combo->setCurrentIndex(0);
            combo->showPopup();
            Settle();
            Save(frame, "03-setup-list-com.png");
            combo->hidePopup();
            Settle();
            combo->setCurrentIndex(SETUP_PORT_COUNT);   // the adapter, below the COM entries
            combo->showPopup();
            Settle();
            Save(frame, "03-setup-list.png");
            combo->hidePopup();
        }
        Press(w, "Cancel");
    });
    frame->OnCommand(ID_SETTINGS_SETUP);
    frame->State().portName = radio.SlavePath();
    frame->State().portNote.clear();   // the port is chosen, as Setup would

    const struct {
        ResultDialog which;
        const char* file;
    } results[] = {
        {ResultDialog::CommFailure, "10-dialog-113-comm-failure.png"},
        {ResultDialog::UpdateDone, "11-dialog-117-update-done.png"},
        {ResultDialog::VerifyDone, "12-dialog-118-verify-done.png"},
        {ResultDialog::UncheckedDone, "13-dialog-120-unchecked-done.png"},
        {ResultDialog::VerifyMismatch, "14-dialog-121-verify-mismatch.png"},
        {ResultDialog::UpdateFailed, "15-dialog-122-update-failed.png"},
    };
    for (const auto& r : results) {
        OnNextModal([&](QWidget* w) {
            Save(frame, r.file);
            Press(w, "OK");
        });
        DoResultDialog(r.which, frame);
    }

    // An update run: the file dialog, the window half-way, and the result at the end.
    bool sawResult = false;
    OnNextModal([&](QWidget* w) {
        Save(frame, "04-file-dialog.png");
        auto* files = qobject_cast<QFileDialog*>(w);
        if (!files) {
            w->close();
            return;
        }
        // Typed into the name box, as a user would (selecting does not reach a focused box).
        if (auto* name = files->findChild<QLineEdit*>("fileNameEdit")) name->setText(QString::fromStdString(firmwarePath));
        else files->selectFile(QString::fromStdString(firmwarePath));
        static_cast<QDialog*>(files)->accept();
    });
    frame->OnCommand(ID_PROCESS_UPDATE);
    if (!PumpUntil([&] { return frame->State().linesProcessed >= MID_RUN_LINES || !frame->RunInProgress(); })) {
        std::fprintf(stderr, "flash-screenshots: the run did not get going\n");
        ++g_failures;
    }
    Save(frame, "05-main-during-run.png");
    OnNextModal([&](QWidget* w) {
        sawResult = true;
        Save(frame, "06-main-after-run.png");
        Press(w, "OK");
    });
    if (!PumpUntil([&] { return sawResult && !frame->RunInProgress(); })) {
        std::fprintf(stderr, "flash-screenshots: the run did not end with a result dialog\n");
        ++g_failures;
    }
    Save(frame, "07-main-transcript.png");

    // A radio on a bad line: the resends counted beside the progress bar while the run goes on.
    sim::SimOptions noisy = options;
    noisy.badEchoEvery = 4;
    sim::RadioSim noisyRadio(noisy);
    if (!noisyRadio.Start(&error)) {
        std::fprintf(stderr, "flash-screenshots: the second simulated radio did not start: %s\n", error.c_str());
        return 1;
    }
    frame->State().portName = noisyRadio.SlavePath();
    OnNextModal([&](QWidget* w) {
        if (auto* name = w->findChild<QLineEdit*>("fileNameEdit")) name->setText(QString::fromStdString(firmwarePath));
        static_cast<QDialog*>(w)->accept();
    });
    frame->OnCommand(ID_PROCESS_UPDATE);
    if (!PumpUntil([&] { return frame->State().linesProcessed >= MID_RUN_LINES || !frame->RunInProgress(); })) {
        ++g_failures;
    }
    Save(frame, "08-main-resends.png");
    sawResult = false;
    OnNextModal([&](QWidget* w) {
        sawResult = true;
        Press(w, "OK");
    });
    PumpUntil([&] { return sawResult && !frame->RunInProgress(); });
    Save(frame, "08-main-resends-after.png");

    // A radio that never answers: nothing was written, and the box says so.
    sim::SimOptions mute = options;
    mute.silent = true;
    sim::RadioSim muteRadio(mute);
    if (!muteRadio.Start(&error)) {
        std::fprintf(stderr, "flash-screenshots: the third simulated radio did not start: %s\n", error.c_str());
        return 1;
    }
    frame->State().portName = muteRadio.SlavePath();
    frame->SetRunTimerScale(1);
    OnNextModal([&](QWidget* w) {
        if (auto* name = w->findChild<QLineEdit*>("fileNameEdit")) name->setText(QString::fromStdString(firmwarePath));
        static_cast<QDialog*>(w)->accept();
        OnNextModal([&](QWidget* box) {
            sawResult = true;
            Save(frame, "09-untouched-failure.png");
            Press(box, "OK");
        });
    });
    sawResult = false;
    frame->OnCommand(ID_PROCESS_UPDATE);
    if (!PumpUntil([&] { return sawResult && !frame->RunInProgress(); })) {
        std::fprintf(stderr, "flash-screenshots: the silent radio's run did not end with its box\n");
        ++g_failures;
    }
    frame->SetRunTimerScale(100);

    frame->close();
    return g_failures == 0 ? 0 : 1;
}
