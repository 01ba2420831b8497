/*
 * Implements the test host. Each window hook appends a HookCall to calls and updates the matching
 * view field, and the modal hooks also run the test's callbacks. Run timers live in m_armed, where
 * a test fires them by hand or, after UseRealTimers, they run as platform timers whose expiries
 * come through the private HostWindow. HostWindow counts the serial-port and link-lost messages
 * and passes them to the operation, and it forwards WM_TIMER only for ids still in m_armed.
 */
#include "flashtesthost.h"

#include <algorithm>
#include <cmath>

namespace flashtest {

namespace {
// Fills only the hook and text. Callers set pane, value, periodMs, dialog or outcome themselves,
// and the other fields keep their defaults.
HookCall Call(Hook hook, std::string text = {}) {
    HookCall call;
    call.hook = hook;
    call.text = std::move(text);
    return call;
}
}  // namespace

// The window the serial port notifies; with real timers it also receives their expiries.
class FlashTestHost::HostWindow : public CMsgWindow {
public:
    explicit HostWindow(FlashTestHost& host) : m_host(host) {}
    ~HostWindow() override { DestroyWindowHandle(); }

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == CSerialWnd::m_nDefaultComMsg) {
            ++m_host.serialEvents;
            return m_host.OnSerialEvent(wParam, lParam);
        }
        if (message == CSerialWnd::m_nLinkLostMsg) {
            ++m_host.linkLostEvents;
            return m_host.OnLinkLost(wParam, lParam);
        }
        if (message == WM_TIMER) {
            const UINT id = static_cast<UINT>(wParam);
            // An expiry whose id has left m_armed is ignored, so OnTimer only runs for timers the
            // operation still has armed.
            if (m_host.m_armed.count(id)) m_host.OnTimer(id);
        }
        return 0;
    }

private:
    FlashTestHost& m_host;
};

FlashTestHost::FlashTestHost(CSerialWndEx& serialPort)
    : CFlashOperation(serialPort), m_window(std::make_unique<HostWindow>(*this)) {
    m_state.traceEnabled = 1;   // as the main window sets it when it is created
}

// The window goes first: its handle is dropped, and with it any real timer still armed.
FlashTestHost::~FlashTestHost() { m_window.reset(); }

CMsgWindow* FlashTestHost::Window() { return m_window.get(); }

// The id is not removed, so firing again calls OnTimer again unless the handler killed the timer.
bool FlashTestHost::FireTimer(UINT id) {
    if (!m_armed.count(id)) return false;
    OnTimer(id);
    return true;
}

UINT FlashTestHost::TimerPeriod(UINT id) const {
    auto it = m_armed.find(id);
    return it == m_armed.end() ? 0 : it->second;
}

// Re-arms each armed timer through SetRunTimer. Each of these appends another SetRunTimer record
// to calls, which tests that count those calls will see.
void FlashTestHost::UseRealTimers(double scale) {
    m_timerScale = scale;
    for (const auto& [id, period] : m_armed) SetRunTimer(id, period);
}

int FlashTestHost::Count(Hook hook) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const HookCall& c) { return c.hook == hook; }));
}

std::vector<HookCall> FlashTestHost::CallsOf(Hook hook) const {
    std::vector<HookCall> out;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out), [&](const HookCall& c) { return c.hook == hook; });
    return out;
}

void FlashTestHost::ClearRecords() {
    calls.clear();
    dialogs.clear();
    messageBoxes.clear();
    outcomes.clear();
}

void FlashTestHost::AppendLog(const std::string& text) {
    calls.push_back(Call(Hook::AppendLog, text));
    logText += text;
}

void FlashTestHost::SetStatus(int pane, const std::string& text) {
    HookCall call = Call(Hook::SetStatus, text);
    call.pane = pane;
    calls.push_back(call);
    // A pane outside 0 to 2 is still recorded in calls but changes no view field.
    if (pane >= 0 && pane < 3) statusPane[pane] = text;
}

void FlashTestHost::ResetTranscriptView() {
    calls.push_back(Call(Hook::ResetTranscriptView));
    ++transcriptResets;
    logText.clear();
}

std::optional<std::string> FlashTestHost::ChooseUpdateFile() {
    calls.push_back(Call(Hook::ChooseUpdateFile));
    // The callback runs before fileToChoose is read, so it can change the file that is answered.
    if (onChooseFile) onChooseFile();
    return fileToChoose;
}

void FlashTestHost::ShowMessageBox(const std::string& text) {
    calls.push_back(Call(Hook::ShowMessageBox, text));
    messageBoxes.push_back(text);
    if (onMessageBox) onMessageBox(text);
}

void FlashTestHost::ShowResultDialog(ResultDialog dialog) {
    HookCall call = Call(Hook::ShowResultDialog);
    call.dialog = dialog;
    calls.push_back(call);
    dialogs.push_back(dialog);
    if (onResultDialog) onResultDialog(dialog);
}

void FlashTestHost::Beep(UINT type) {
    HookCall call = Call(Hook::Beep);
    call.value = type;
    calls.push_back(call);
}

void FlashTestHost::SetRunTimer(UINT timerId, UINT elapseMs) {
    HookCall call = Call(Hook::SetRunTimer);
    call.value = timerId;
    call.periodMs = elapseMs;
    calls.push_back(call);
    // The map keeps the unscaled period, so TimerPeriod reports what the operation asked for, even
    // with real timers.
    m_armed[timerId] = elapseMs;
    if (m_timerScale > 0) {
        // For example, 1000 ms at scale 0.01 becomes 10 ms, while 5 ms at scale 0.01 rounds to 0
        // and is raised to 1 ms.
        const double scaled = std::max(1.0, std::round(elapseMs * m_timerScale));
        SetTimer(m_window->GetSafeHwnd(), timerId, static_cast<UINT>(scaled));
    }
}

void FlashTestHost::KillRunTimer(UINT timerId) {
    HookCall call = Call(Hook::KillRunTimer);
    call.value = timerId;
    calls.push_back(call);
    m_armed.erase(timerId);
    // With timers fired by hand, only the map entry goes.
    if (m_timerScale > 0) KillTimer(m_window->GetSafeHwnd(), timerId);
}

CMsgWindow* FlashTestHost::NotifyWindow() { return m_window.get(); }

void FlashTestHost::OnRunEnded(RunOutcome outcome) {
    HookCall call = Call(Hook::RunEnded);
    call.outcome = outcome;
    calls.push_back(call);
    outcomes.push_back(outcome);
}

std::time_t FlashTestHost::CurrentTime() const { return fakeNow ? *fakeNow : CFlashOperation::CurrentTime(); }

}  // namespace flashtest
