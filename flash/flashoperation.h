// CFlashOperation: one update, verify or test run, from the version query to the result.
//
// It reaches its window only through the pure virtual hooks below; the GUI's main window, the
// command-line runner and the tests derive from it and supply them. (Deriving keeps the run's
// operations members of the window, where every front and test finds them by their names; the
// hooks are the whole of what a front provides.)
//
// Its implementation is in parts: the commands and the run's start (flashoperation.cpp), the
// lines of the file (flashlines.cpp), the radio's replies (flashreplies.cpp), and the run's
// progress and end (flashprogress.cpp). What a line means is rufline.h's; the trace is
// tracefile.h's; what a run's record says at its end is runsummary.h's.
#pragma once

#include "flashstate.h"
#include "ruffile.h"
#include "rufline.h"
#include "serialwnd.h"
#include "tracefile.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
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

    // Handler of the serial notification message; always 0. lParam is the number of the port's
    // opening that posted it (0: delivered directly, not through a port).
    LRESULT OnSerialEvent(WPARAM wParam, LPARAM lParam);
    // Handler of the serial link-lost message (the line hung up, or a read failed): a run in
    // progress ends at once with the communication failure. Always 0.
    LRESULT OnLinkLost(WPARAM code, LPARAM lParam);
    // Handler of the two run timers.
    void OnTimer(UINT timerId);

    // The window is closing: the trace is closed and a run in progress is abandoned.
    void OnCloseRequest();
    // Ends a run in progress as cancelled (a signal of the command line): timers stopped, the
    // trace on disk, the port closed; the summary says why. Nothing when no run is in progress.
    void CancelRun(const std::string& why);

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
    // How a run ended; called once per run, after its dialog (if any) was dismissed and the
    // summary was written.
    virtual void OnRunEnded(RunOutcome outcome) { (void)outcome; }
    // The trace file cannot be written (the transcript says so too); the run goes on.
    virtual void OnTraceProblem(const std::string& text) { (void)text; }

    // The current time in whole seconds; a test may run the clock by hand.
    virtual std::time_t CurrentTime() const;

    // ---- The flash operation ----
    void BeginRun();
    // False, with the message shown and the port closed, when it cannot be opened or set up.
    bool OpenRadioPort();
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
    // The frame that waits for its reply: a line of the file (resent by sending its line's frame
    // again) or the start command (resent as it stands).
    enum class FrameKind { None, VersionQuery, StartCommand, Line };

    // What the operation keeps of the run in progress besides its record: started afresh with it.
    struct RunProgress {
        FrameKind lastFrameKind = FrameKind::None;
        const char* lastStartCommand = nullptr;
        int lastFrameLine = 0;
        std::int64_t lastFrameAddress = -1;
        // The line being processed: what it means, and the flash address its record names.
        RufLineState lineState;
        RufLineAction line;
        std::int64_t lineAddress = -1;
        bool resending = false;          // the line being processed is a resend
        bool recordSent = false;         // this run sent a record frame: an echo can match it
        int dataLinesTaken = 0;          // data lines read from the file, resends not counted
        // What the check before the run found, to tell the file the run reads from it.
        bool fileChecked = false;
        int checkedLines = 0;
        std::uint64_t checkedDigest = 0;
        std::int64_t checkedSize = 0;
        // Bytes of a reply whose CR has not come yet, kept for the next read.
        std::string replyCarry;
        // The same for runs whose replies are not examined, looked at only for the radio's model.
        std::string uncheckedCarry;
    };

    // ---- The run's start (flashoperation.cpp)
    void StartRunCommand(std::int32_t mode, const char* label, const char* transcriptText, bool keepLabel);
    bool CanStartRun() const { return !m_state.runInProgress; }
    bool RepliesExamined() const { return m_state.mode != MODE_TEST && m_state.ignoreReplies == 0; }
    bool OpenUpdateFile(const std::string& path);
    void CloseUpdateFile();
    // The whole file read as a run would send it, before the radio is touched; false (the run
    // ended, the problems shown) when a run would not send it as it means it.
    bool CheckUpdateFile(const std::string& path);
    LONG SendBytes(const void* bytes, std::int32_t length, bool expectsReply);

    // ---- The lines of the file (flashlines.cpp)
    void BusyPause() const;
    // Takes the next line of the update file into the line buffer; false at its end.
    bool TakeFileLine();
    int EndOfFile();
    // The file no longer is what was checked: the run stops reading it and ends as failed.
    void FileChanged(const std::string& why);
    // What the line means, acted on: its transcript text, its frame sent.
    int ActOnLine(bool resend);
    // A frame of a line of the file: remembered as the one to resend.
    void SendLineFrame(const RufLineAction& action);

    // ---- The radio's replies (flashreplies.cpp)
    void HandleOneReply(const char* reply, int length);
    void HandleVersionReply(const char* text, int textLength);
    // The radio's model from its version reply: the row of the model table, or null for a code in
    // none. Sets the radio's identity in the run state.
    const RadioModel* IdentifyRadio(const char* text, int textLength);
    // Refuses a radio whose model is not the file's; false (nothing done) when it is the file's.
    bool RefuseOtherModel(const RadioModel* model);
    // Runs whose replies are not examined still look for a version reply that names another
    // model; true when the run was refused.
    bool UncheckedRunRefuses(const char* text, int length);
    // A reply that moves the run on: the frame out answered (once per reply), the next line.
    // False when the run ended.
    bool MoveOn(bool confirms, bool& answered);
    // A checksum echo: the frame confirmed, or sent again; false when no later test may act.
    bool HandleEcho(const char* reply, bool& answered);
    void ReplyActedOn(bool confirms);
    void MovedOnUnanswered();
    void RecordFailure(int line, std::int64_t address);
    void ResendAfterTimeout();
    void ResendStartCommand(const char* why);

    // ---- The run's progress and end (flashprogress.cpp)
    // Every end of a run but the close request: the summary in the transcript and pane 0, then
    // OnRunEnded.
    void FinishRun(RunOutcome outcome);
    void StopHelloTimer();
    void OnHelloExpired();
    void OnReplyExpired();
    // Every end of a run: the time taken, the frame out counted as unconfirmed, the mark cleared,
    // no timer left, the trace on disk.
    void MarkRunEnded();
    void EndWithCommunicationFailure();
    // The dialog of a run's end by its outcome, shown; the outcome it stands for.
    RunOutcome ShowResult(bool success);
    // A run that ended before anything was written to the radio: a message of our own that says
    // so, in place of the dialog that warns of an interrupted programming operation.
    void ShowUntouchedFailure();

    // From a port opened earlier and closed since: its listener's last messages may still be
    // on their way, and must not act on the run that opened the port again.
    bool FromAnEarlierOpening(LPARAM lParam) const { return lParam != 0 && lParam != m_portOpening; }

    CTraceFile m_trace;
    LPARAM m_portOpening = 0;   // how many times the radio's port was opened
    bool m_helloArmed = false;
    bool m_replyArmed = false;
    RunProgress m_run;
    // The update file as a run reads it.
    std::unique_ptr<RufReader> m_reader;
    std::FILE* m_readerFile = nullptr;
    RufLine m_line;
};
