// CFlashOperation: one update, verify or test run, from the version query to the result.
//
// It reaches its window only through the pure virtual hooks below; the GUI's main window, the
// command-line runner and the tests derive from it and supply them.
#pragma once

#include "flashstate.h"
#include "serialwnd.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

class CFlashOperation {
public:
    explicit CFlashOperation(CSerialWndEx& serialPort);
    virtual ~CFlashOperation();

    CFlashOperation(const CFlashOperation&) = delete;
    CFlashOperation& operator=(const CFlashOperation&) = delete;

    FlashState& State() { return m_state; }
    const FlashState& State() const { return m_state; }
    bool RunInProgress() const { return m_state.runInProgress; }

    // Run commands and the two mode commands.
    void OnProcessUpdate();
    void OnProcessVerify();
    void OnProcessTest();
    void OnModeQuery();
    void OnToggleIgnore();

    // Command enabling: run commands are disabled while a run is in progress.
    bool IsUpdateEnabled() const;
    bool IsVerifyEnabled() const;
    bool IsTestEnabled() const;
    bool IsModeQueryEnabled() const;
    bool IsQuitEnabled() const;

    // Handler of the serial notification message; always 0.
    LRESULT OnSerialEvent(WPARAM wParam, LPARAM lParam);
    // Handler of the two run timers.
    void OnTimer(UINT timerId);

    // The window is closing: the trace is closed and a run in progress is abandoned.
    void OnCloseRequest();

    // Close comms.txt if it is open.
    void CloseTrace();

protected:
    // ---- Hooks to the window ----
    virtual void AppendLog(const std::string& text) = 0;
    virtual void SetStatus(int pane, const std::string& text) = 0;
    // Start of a run: the splash is gone, the transcript is emptied and its view shown.
    virtual void ResetTranscriptView() = 0;
    // The open-file dialog; the full path, or nothing when cancelled.
    virtual std::optional<std::string> ChooseUpdateFile() = 0;
    // A modal message box with an OK button and no icon, captioned with the program's name.
    virtual void ShowMessageBox(const std::string& text) = 0;
    // One of the six result and failure dialogs, modal.
    virtual void ShowResultDialog(ResultDialog dialog) = 0;
    virtual void Beep(UINT type) = 0;
    virtual void SetRunTimer(UINT timerId, UINT elapseMs) = 0;
    virtual void KillRunTimer(UINT timerId) = 0;
    // The window the serial port notifies.
    virtual CMsgWindow* NotifyWindow() = 0;
    // How a run ended; called once per run, after its dialog (if any) was dismissed.
    virtual void OnRunEnded(RunOutcome outcome) { (void)outcome; }

    // The current time in whole seconds; a test may run the clock by hand.
    virtual std::time_t CurrentTime() const;

    // ---- The flash operation ----
    void BeginRun();
    void OpenRadioPort();
    LONG SendFrame(const void* bytes, std::int32_t length);
    int ProcessNextLine();
    void HandleReply(const char* text, int length);
    void OpenTrace();
    void TraceSent(const std::string& text);
    void TraceReceived(const std::string& text);
    void Advance();
    void CloseRun();
    void ArmReplyTimer();
    void StopReplyTimer();
    // Both show their dialog (if any) and tell which outcome it stands for.
    RunOutcome ShowSuccessResult();
    RunOutcome ShowFailureResult();
    void ShowCommunicationFailure();

    CSerialWndEx& m_serialPort;
    FlashState m_state;
    // The pause before each line; the fuzz harness sets it to zero.
    std::chrono::microseconds m_linePause{LINE_PAUSE_US};

private:
    void StartRunCommand(std::int32_t mode, const char* label, const char* transcriptText, bool keepLabel);
    bool CanStartRun() const { return !m_state.runInProgress; }
    bool RepliesExamined() const { return m_state.mode != MODE_TEST && m_state.ignoreReplies == 0; }
    void BusyPause() const;
    int CountDataLines();
    bool OpenUpdateFile(const std::string& path);
    void CloseUpdateFile();
    LONG SendBytes(const void* bytes, std::int32_t length, bool expectsReply);
    int ProcessIntelHex();
    int ProcessSRecord();
    int ProcessDirective();
    int PassOverMalformed();
    void HandleVersionReply(const char* text, int textLength);
    void ReplyActedOn();
    void MovedOnUnanswered();
    void StopHelloTimer();
    void OnHelloExpired();
    void OnReplyExpired();
    // Every end of a run: the mark cleared, no timer left, the trace on disk.
    void MarkRunEnded();
    void EndWithCommunicationFailure();
    void FlushTrace();
    void WriteTrace(const std::string& line);

    std::FILE* m_traceFile = nullptr;   // comms.txt while open
    bool m_helloArmed = false;
    bool m_replyArmed = false;
};
