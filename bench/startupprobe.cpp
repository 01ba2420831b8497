// Linked with the program's own main() into bench-startup: notes when the application object
// exists, when the main window is shown and when it has been painted for the first time, prints
// those moments (CLOCK_MONOTONIC nanoseconds, the clock of the process that started this one),
// and ends the program through its event loop as closing the window would.
#include <QCoreApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

std::int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

class ShownProbe : public QObject {
public:
    explicit ShownProbe(QObject* parent) : QObject(parent), m_appNs(MonotonicNs()) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (m_done || !watched->isWidgetType() || !qobject_cast<QMainWindow*>(watched)) return false;
        if (event->type() == QEvent::Show && m_shownNs == 0) m_shownNs = MonotonicNs();
        if (event->type() == QEvent::Paint && m_shownNs != 0) {
            m_done = true;
            std::printf("app_ns %lld\nshown_ns %lld\npainted_ns %lld\n", static_cast<long long>(m_appNs),
                        static_cast<long long>(m_shownNs), static_cast<long long>(MonotonicNs()));
            std::fflush(stdout);
            QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        }
        return false;
    }

private:
    std::int64_t m_appNs;
    std::int64_t m_shownNs = 0;
    bool m_done = false;
};

void InstallShownProbe() {
    QCoreApplication* app = QCoreApplication::instance();
    app->installEventFilter(new ShownProbe(app));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallShownProbe)
