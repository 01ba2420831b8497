// A stand-in for the main window around the flash operation, for unit and end-to-end tests.
//
// It records every call of the window hooks, answers the file dialog with a path set by the
// test, keeps the run timers so that a test can fire them by hand (or runs them as real platform
// timers, scaled down), routes the serial notification to OnSerialEvent through a real message
// window, and lets a test act from inside the modal hooks, as a nested event loop would.
#pragma once

#include "flashoperation.h"
#include "msgwindow.h"

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace flashtest {

enum class Hook {
    AppendLog,
    SetStatus,
    ResetTranscriptView,
    ChooseUpdateFile,
    ShowMessageBox,
    ShowResultDialog,
    Beep,
    SetRunTimer,
    KillRunTimer,
    RunEnded,
};

struct HookCall {
    Hook hook = Hook::AppendLog;
    std::string text;        // AppendLog, SetStatus, ShowMessageBox
    int pane = -1;           // SetStatus
    UINT value = 0;          // timer id (SetRunTimer, KillRunTimer) or beep type
    UINT periodMs = 0;       // SetRunTimer
    ResultDialog dialog{};   // ShowResultDialog
    RunOutcome outcome{};    // RunEnded
};

class FlashTestHost : public CFlashOperation {
public:
    explicit FlashTestHost(CSerialWndEx& serialPort);
    ~FlashTestHost() override;

    // The operation's own steps, for tests that drive them one at a time.
    using CFlashOperation::Advance;
    using CFlashOperation::ArmReplyTimer;
    using CFlashOperation::BeginRun;
    using CFlashOperation::CloseRun;
    using CFlashOperation::HandleReply;
    using CFlashOperation::OpenRadioPort;
    using CFlashOperation::OpenTrace;
    using CFlashOperation::ProcessNextLine;
    using CFlashOperation::SendFrame;
    using CFlashOperation::ShowCommunicationFailure;
    using CFlashOperation::ShowFailureResult;
    using CFlashOperation::ShowSuccessResult;
    using CFlashOperation::StopReplyTimer;
    using CFlashOperation::TraceReceived;
    using CFlashOperation::TraceSent;

    // ---- What the window shows
    std::string logText;
    std::string statusPane[3];
    int transcriptResets = 0;

    // ---- Every hook call, in order
    std::vector<HookCall> calls;
    std::vector<ResultDialog> dialogs;
    std::vector<std::string> messageBoxes;
    std::vector<RunOutcome> outcomes;
    int serialEvents = 0;   // notifications handed to OnSerialEvent
    int linkLostEvents = 0; // link-lost messages handed to OnLinkLost

    // ---- Answers and actions of the modal hooks
    std::optional<std::string> fileToChoose;   // nothing: the dialog is cancelled
    std::function<void(ResultDialog)> onResultDialog;
    std::function<void(const std::string&)> onMessageBox;
    std::function<void()> onChooseFile;

    // ---- Timers
    // Calls OnTimer(id) when the timer is armed, as its expiry would; false when it is not armed.
    // Like a window timer it stays armed unless the handler stops it.
    bool FireTimer(UINT id);
    bool TimerArmed(UINT id) const { return m_armed.count(id) != 0; }
    UINT TimerPeriod(UINT id) const;   // 0 when not armed
    const std::map<UINT, UINT>& ArmedTimers() const { return m_armed; }
    // From now on the run timers are real platform timers, each period multiplied by scale
    // (at least 1 ms); their expiries arrive through the message window.
    void UseRealTimers(double scale);

    // ---- Clock: when set, the operation reads this time instead of the system's
    std::optional<std::time_t> fakeNow;

    CMsgWindow* Window();
    int Count(Hook hook) const;
    std::vector<HookCall> CallsOf(Hook hook) const;
    // Forgets the recorded calls, dialogs, message boxes and outcomes (not the window's texts).
    void ClearRecords();

protected:
    void AppendLog(const std::string& text) override;
    void SetStatus(int pane, const std::string& text) override;
    void ResetTranscriptView() override;
    std::optional<std::string> ChooseUpdateFile() override;
    void ShowMessageBox(const std::string& text) override;
    void ShowResultDialog(ResultDialog dialog) override;
    void Beep(UINT type) override;
    void SetRunTimer(UINT timerId, UINT elapseMs) override;
    void KillRunTimer(UINT timerId) override;
    CMsgWindow* NotifyWindow() override;
    void OnRunEnded(RunOutcome outcome) override;
    std::time_t CurrentTime() const override;

private:
    class HostWindow;
    friend class HostWindow;

    std::unique_ptr<HostWindow> m_window;
    std::map<UINT, UINT> m_armed;   // timer id -> period as the operation asked for it
    double m_timerScale = 0;        // 0: timers are fired by hand
};

}  // namespace flashtest
