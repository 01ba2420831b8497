#include "msgwindow.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QTimerEvent>

#include <condition_variable>
#include <memory>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_map>

// Qt's event queue orders a post before its delivery, but Qt's own locks are not instrumented,
// so a ThreadSanitizer build is told about that ordering here.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define QUEUE_HANDOVER_RELEASE(p) __tsan_release(p)
#define QUEUE_HANDOVER_ACQUIRE(p) __tsan_acquire(p)
#else
#define QUEUE_HANDOVER_RELEASE(p) ((void)(p))
#define QUEUE_HANDOVER_ACQUIRE(p) ((void)(p))
#endif

namespace platform_detail {

// The Qt event that carries one posted message.
class MsgEvent : public QEvent {
public:
    static QEvent::Type eventType() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    MsgEvent(UINT message, WPARAM wParam, LPARAM lParam)
        : QEvent(eventType()), m_message(message), m_wParam(wParam), m_lParam(lParam) {}
    UINT m_message;
    WPARAM m_wParam;
    LPARAM m_lParam;
};

struct CallState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

// A call made from another thread, run on the window's thread.
class CallEvent : public QEvent {
public:
    static QEvent::Type eventType() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    CallEvent(std::function<void(MsgReceiver*)> fn, std::shared_ptr<CallState> state)
        : QEvent(eventType()), m_fn(std::move(fn)), m_state(std::move(state)) {}
    ~CallEvent() override {
        std::lock_guard lock(m_state->mutex);
        m_state->done = true;
        m_state->cv.notify_all();
    }
    std::function<void(MsgReceiver*)> m_fn;
    std::shared_ptr<CallState> m_state;
};

// Lives on the window's thread and hands events and timer expiries to the window.
class MsgReceiver : public QObject {
public:
    explicit MsgReceiver(CMsgWindow* owner) : m_owner(owner) {}

    LRESULT Deliver(UINT message, WPARAM wParam, LPARAM lParam) {
        return m_owner ? m_owner->WindowProc(message, wParam, lParam) : 0;
    }

    UINT ArmTimer(UINT id, UINT elapseMs) {
        auto it = m_timersById.find(id);
        if (it != m_timersById.end()) {
            killTimer(it->second);
            m_idsByQtTimer.erase(it->second);
            m_timersById.erase(it);
        }
        int qtId = startTimer(static_cast<int>(elapseMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : elapseMs),
                              Qt::PreciseTimer);
        if (qtId == 0) return 0;
        m_timersById[id] = qtId;
        m_idsByQtTimer[qtId] = id;
        return id == 0 ? 1 : id;
    }

    BOOL DisarmTimer(UINT id) {
        auto it = m_timersById.find(id);
        if (it == m_timersById.end()) return FALSE;
        killTimer(it->second);
        m_idsByQtTimer.erase(it->second);
        m_timersById.erase(it);
        return TRUE;
    }

    CMsgWindow* m_owner;

protected:
    bool event(QEvent* e) override {
        QUEUE_HANDOVER_ACQUIRE(e);
        if (e->type() == MsgEvent::eventType()) {
            auto* m = static_cast<MsgEvent*>(e);
            Deliver(m->m_message, m->m_wParam, m->m_lParam);
            return true;
        }
        if (e->type() == CallEvent::eventType()) {
            auto* c = static_cast<CallEvent*>(e);
            if (m_owner) c->m_fn(this);
            return true;
        }
        return QObject::event(e);
    }

    void timerEvent(QTimerEvent* e) override {
        auto it = m_idsByQtTimer.find(e->timerId());
        if (it == m_idsByQtTimer.end()) return;
        Deliver(WM_TIMER, it->second, 0);
    }

private:
    std::map<UINT, int> m_timersById;
    std::map<int, UINT> m_idsByQtTimer;
};

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, MsgReceiver*> windows;
    std::uintptr_t nextId = 1;   // never reused, so a stale handle never names a new window
};

Registry& registry() {
    static Registry* r = new Registry;   // outlives every static window object
    return *r;
}

MsgReceiver* lookupLocked(HWND hWnd) {
    auto& r = registry();
    auto it = r.windows.find(reinterpret_cast<std::uintptr_t>(hWnd));
    return it == r.windows.end() ? nullptr : it->second;
}

// Runs fn on the receiver's thread and waits for it; fn runs only if the window still lives.
template <typename Fn>
auto callOnWindowThread(HWND hWnd, Fn fn) -> decltype(fn(static_cast<MsgReceiver*>(nullptr))) {
    using R = decltype(fn(static_cast<MsgReceiver*>(nullptr)));
    R result{};
    MsgReceiver* direct = nullptr;
    std::shared_ptr<CallState> state;
    {
        std::lock_guard lock(registry().mutex);
        MsgReceiver* receiver = lookupLocked(hWnd);
        if (!receiver) return result;
        if (receiver->thread() == QThread::currentThread()) {
            // Same thread: the window cannot be destroyed under us before the call below.
            direct = receiver;
        } else {
            // The event signals when it is destroyed, delivered or not, so a window destroyed
            // before it runs cannot leave this thread waiting.
            state = std::make_shared<CallState>();
            auto* call = new CallEvent([&result, &fn](MsgReceiver* r) { result = fn(r); }, state);
            QUEUE_HANDOVER_RELEASE(call);
            QCoreApplication::postEvent(receiver, call);
        }
    }
    if (direct) return fn(direct);
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->done; });
    return result;
}

std::mutex g_beepMutex;
std::function<void(UINT)> g_beepHandler;

}  // namespace
}  // namespace platform_detail

using namespace platform_detail;

CMsgWindow::CMsgWindow() {
    m_receiver = new MsgReceiver(this);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::uintptr_t id = r.nextId++;
    r.windows[id] = m_receiver;
    m_hWnd = reinterpret_cast<HWND>(id);
}

CMsgWindow::~CMsgWindow() { DestroyWindowHandle(); }

void CMsgWindow::DestroyWindowHandle() {
    if (!m_receiver) return;
    {
        std::lock_guard lock(registry().mutex);
        registry().windows.erase(reinterpret_cast<std::uintptr_t>(m_hWnd));
    }
    // No poster can reach the receiver any more; deleting it drops the events still queued for it.
    m_receiver->m_owner = nullptr;
    delete m_receiver;
    m_receiver = nullptr;
    m_hWnd = nullptr;
}

BOOL IsWindow(HWND hWnd) {
    std::lock_guard lock(registry().mutex);
    return lookupLocked(hWnd) != nullptr;
}

UINT RegisterWindowMessage(const char* name) {
    if (!name) return 0;
    static std::mutex mutex;
    static std::map<std::string, UINT>* numbers = new std::map<std::string, UINT>;
    std::lock_guard lock(mutex);
    auto it = numbers->find(name);
    if (it != numbers->end()) return it->second;
    int type = QEvent::registerEventType();
    if (type < 0) return 0;
    (*numbers)[name] = static_cast<UINT>(type);
    return static_cast<UINT>(type);
}

BOOL PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!hWnd) return FALSE;
    std::lock_guard lock(registry().mutex);
    MsgReceiver* receiver = lookupLocked(hWnd);
    if (!receiver) return FALSE;
    // Posting under the lock: the receiver cannot be deleted until the event is queued, and
    // deleting it afterwards removes the event with it.
    auto* event = new MsgEvent(message, wParam, lParam);
    QUEUE_HANDOVER_RELEASE(event);
    QCoreApplication::postEvent(receiver, event);
    return TRUE;
}

LRESULT SendMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!hWnd) return 0;
    return callOnWindowThread(hWnd, [=](MsgReceiver* r) { return r->Deliver(message, wParam, lParam); });
}

UINT SetTimer(HWND hWnd, UINT id, UINT elapseMs) {
    if (!hWnd) return 0;
    return callOnWindowThread(hWnd, [=](MsgReceiver* r) { return r->ArmTimer(id, elapseMs); });
}

BOOL KillTimer(HWND hWnd, UINT id) {
    if (!hWnd) return FALSE;
    return callOnWindowThread(hWnd, [=](MsgReceiver* r) { return r->DisarmTimer(id); });
}

void SetMessageBeepHandler(std::function<void(UINT)> handler) {
    std::lock_guard lock(g_beepMutex);
    g_beepHandler = std::move(handler);
}

BOOL MessageBeep(UINT type) {
    std::function<void(UINT)> handler;
    {
        std::lock_guard lock(g_beepMutex);
        handler = g_beepHandler;
    }
    if (handler) {
        handler(type);
    } else if (isatty(STDERR_FILENO)) {
        ssize_t ignored = write(STDERR_FILENO, "\a", 1);
        (void)ignored;
    }
    return TRUE;
}
