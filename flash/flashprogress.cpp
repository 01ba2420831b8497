// A run's progress and end: the advance loop, the two timers and their expiry, resends, and
// every way a run ends, with its dialog and its summary.
#include "flashoperation.h"

#include "radioquery.h"
#include "runsummary.h"

void CFlashOperation::Advance() {
    FlashState& s = m_state;
    if (!s.runInProgress) return;   // no run: nothing to read, and a closed stream stays closed
    int result = ProcessNextLine();
    while (result == LINE_CONTINUE) result = ProcessNextLine();
    if (result == LINE_WAIT_REPLY) {
        // A wait must always have a timer, or a silent radio would leave the run hanging.
        if (!m_replyArmed) ArmReplyTimer();
        return;
    }

    // A reply that moved the run on more than once can bring it to the end while its last frame
    // still waits for an answer.
    MovedOnUnanswered();
    const int linesTaken = m_run.fileChecked ? m_run.dataLinesTaken : s.totalLines;
    s.fileSentWhole = !s.fileChanged;
    MarkRunEnded();
    StopReplyTimer();
    CloseRun();
    SetStatus(0, "");
    char text[80];
    // The lines this run really took from the file: all of them unless the file changed under it.
    std::snprintf(text, sizeof text, "%d Lines Processed in %d Seconds", linesTaken,
                  static_cast<int>(s.elapsedTime));
    AppendLog(text);
    RunOutcome outcome;
    if (m_state.fileChanged) {
        // Whatever the radio answered, it did not get the file that was checked.
        SetStatus(0, "");
        const bool verify = s.mode == MODE_VERIFY;
        ShowResultDialog(verify ? ResultDialog::VerifyMismatch : ResultDialog::UpdateFailed);
        outcome = verify ? RunOutcome::VerifyMismatch : RunOutcome::UpdateFailed;
    } else {
        // A frame that never had an answer is not a confirmed success.
        outcome = s.checksumError == 0 && s.unconfirmedFrames == 0 && s.mismatchedFrames == 0 ? ShowSuccessResult()
                                                                                             : ShowFailureResult();
    }
    FinishRun(outcome);
}

void CFlashOperation::CloseRun() {
    CloseTrace();
    StopReplyTimer();
    AppendLog(" Close Communications Port\r\n");
    CloseUpdateFile();
    AppendLog(" Close File\r\n");
}

void CFlashOperation::ArmReplyTimer() {
    // The period as the line set it: an erase needs its 40 s whether replies are heeded or not.
    StopReplyTimer();
    SetRunTimer(TIMER_REPLY, static_cast<UINT>(m_state.replyTimeoutMs > 0 ? m_state.replyTimeoutMs : 1));
    m_replyArmed = true;
}

void CFlashOperation::StopReplyTimer() {
    if (!m_replyArmed) return;
    KillRunTimer(TIMER_REPLY);
    m_replyArmed = false;
}

void CFlashOperation::StopHelloTimer() {
    if (!m_helloArmed) return;
    KillRunTimer(TIMER_HELLO);
    m_helloArmed = false;
}

void CFlashOperation::MarkRunEnded() {
    FlashState& s = m_state;
    // The time is the run's own, not how long a result dialog stays open after it.
    s.endTime = CurrentTime();
    s.elapsedTime = static_cast<std::int64_t>(s.endTime - s.startTime);
    // A frame still out when the run ends was never confirmed, whatever became of it.
    if (s.runInProgress && s.awaitingReply) {
        ++s.unconfirmedFrames;
        if (m_run.lastFrameKind == FrameKind::Line) RecordFailure(m_run.lastFrameLine, m_run.lastFrameAddress);
        s.awaitingReply = false;
    }
    m_state.runInProgress = false;
    StopHelloTimer();
    StopReplyTimer();
    // Every end releases comms.txt, on disk, for the next run in this directory.
    CloseTrace();
    m_run.replyCarry.clear();
}

void CFlashOperation::EndWithCommunicationFailure() {
    StopReplyTimer();
    MarkRunEnded();
    if (RadioStateOf(m_state) == RadioState::Untouched) {
        ShowUntouchedFailure();
    } else {
        ShowCommunicationFailure();
    }
    FinishRun(RunOutcome::CommunicationFailure);
}

void CFlashOperation::ShowUntouchedFailure() {
    const FlashState& s = m_state;
    SetStatus(0, "");
    Beep(MB_ICONWARNING);
    const std::string device = CSerialPort::DeviceForName(s.portName.c_str());
    ShowMessageBox("Communication with the radio has failed before anything was written to it" +
                   (s.endReason.empty() ? std::string(".") : ": " + s.endReason + ".") +
                   "\n\nThe radio's flash memory is as it was. Check that the radio is powered and in its flash "
                   "loader, and that it is connected to " + s.portName +
                   (device == s.portName ? std::string() : " (" + device + ")") + "; then run the update again.");
}

void CFlashOperation::OnTimer(UINT timerId) {
    if (timerId == TIMER_HELLO) {
        OnHelloExpired();
    } else if (timerId == TIMER_REPLY) {
        OnReplyExpired();
    }
}

void CFlashOperation::OnHelloExpired() {
    FlashState& s = m_state;
    if (!s.runInProgress) {
        KillRunTimer(TIMER_HELLO);   // a late expiry: make sure it does not come again
        m_helloArmed = false;
        return;
    }
    StopHelloTimer();
    if (RepliesExamined()) {
        // The radio never identified itself: nothing may be flashed into it.
        s.endReason = kNeverIdentifiedReason;
        s.endCause = kNeverIdentifiedCause;
        EndWithCommunicationFailure();
        return;
    }
    // Unchecked runs go on with the file. The reply timer is stopped before the dialog, so that its
    // expiry cannot move the run on while the dialog is open and again when it is dismissed.
    StopReplyTimer();
    ShowCommunicationFailure();
    if (!s.runInProgress) return;
    MovedOnUnanswered();
    Advance();
}

void CFlashOperation::ResendAfterTimeout() {
    FlashState& s = m_state;
    StopReplyTimer();
    // The frame is replaced by its resend, not left behind unconfirmed.
    s.awaitingReply = false;
    char text[96];
    if (m_run.lastFrameKind == FrameKind::Line) {
        std::snprintf(text, sizeof text, " No reply to line %d: sent again\r\n", m_run.lastFrameLine);
        AppendLog(text);
        s.resendPending = 1;
        Advance();
        return;
    }
    ResendStartCommand(" No reply to the start command: sent again\r\n");
}

void CFlashOperation::ResendStartCommand(const char* why) {
    FlashState& s = m_state;
    AppendLog(why);
    s.retryCount = static_cast<std::int8_t>(s.retryCount + 1);
    ++s.totalResends;
    SendFrame(m_run.lastStartCommand ? m_run.lastStartCommand : "ZZ\r", 3);
    m_run.lastFrameKind = FrameKind::StartCommand;
}

void CFlashOperation::OnReplyExpired() {
    FlashState& s = m_state;
    if (!s.runInProgress) {
        KillRunTimer(TIMER_REPLY);
        m_replyArmed = false;
        return;
    }
    if (!RepliesExamined()) {
        // Nothing will confirm the frame anyway; waiting longer would stall the run for good. A
        // radio that sends nothing at all, though, is not being updated: the run ends.
        StopReplyTimer();
        if (++s.missedReplies > MAX_MISSED_REPLIES) {
            MovedOnUnanswered();
            s.endReason = "the radio sent nothing for several frames in a row";
            s.endCause = "radio silent";
            EndWithCommunicationFailure();
            return;
        }
        MovedOnUnanswered();
        Advance();
        return;
    }
    if (m_helloArmed || !s.identified) {
        // No version reply yet: this is the hello time-out arriving first.
        OnHelloExpired();
        return;
    }
    if (s.awaitingReply && (m_run.lastFrameKind == FrameKind::Line || m_run.lastFrameKind == FrameKind::StartCommand)) {
        if (s.retryCount > MAX_RESENDS) {
            // The frame went out once and MAX_RESENDS + 1 times again without an answer.
            if (m_run.lastFrameKind == FrameKind::Line) {
                RecordFailure(m_run.lastFrameLine, m_run.lastFrameAddress);
                s.endReason = "no reply to line " + std::to_string(m_run.lastFrameLine) + " after " +
                              std::to_string(MAX_RESENDS + 2) + " sends";
                s.endCause = "no reply to line " + std::to_string(m_run.lastFrameLine);
            } else {
                s.endReason = "no reply to the start command after " + std::to_string(MAX_RESENDS + 2) + " sends";
                s.endCause = "no reply to the start command";
            }
            ++s.unconfirmedFrames;
            s.awaitingReply = false;
            EndWithCommunicationFailure();
            return;
        }
        ResendAfterTimeout();
        return;
    }
    StopReplyTimer();
    Advance();
}

RunOutcome CFlashOperation::ShowSuccessResult() { return ShowResult(true); }

RunOutcome CFlashOperation::ShowFailureResult() { return ShowResult(false); }

RunOutcome CFlashOperation::ShowResult(bool success) {
    SetStatus(0, "");
    struct Ending {
        RunOutcome outcome;
        std::optional<ResultDialog> dialog;
    };
    Ending ending{RunOutcome::TestDone, std::nullopt};   // test and query runs show no dialog
    if (m_state.ignoreReplies != 0) {
        ending = {RunOutcome::UncheckedDone, ResultDialog::UncheckedDone};
    } else if (m_state.mode == MODE_UPDATE) {
        ending = success ? Ending{RunOutcome::UpdateDone, ResultDialog::UpdateDone}
                         : Ending{RunOutcome::UpdateFailed, ResultDialog::UpdateFailed};
    } else if (m_state.mode == MODE_VERIFY) {
        ending = success ? Ending{RunOutcome::VerifyDone, ResultDialog::VerifyDone}
                         : Ending{RunOutcome::VerifyMismatch, ResultDialog::VerifyMismatch};
    }
    if (ending.dialog) ShowResultDialog(*ending.dialog);
    return ending.outcome;
}

void CFlashOperation::ShowCommunicationFailure() {
    SetStatus(0, "");
    Beep(MB_ICONWARNING);
    ShowResultDialog(ResultDialog::CommFailure);
    SetStatus(0, "");
}

void CFlashOperation::FinishRun(RunOutcome outcome) {
    FlashState& s = m_state;
    s.summary = BuildRunSummary(outcome, s);
    AppendLog("\r\n Result: " + s.summary + "\r\n");
    SetStatus(0, s.summary);
    OnRunEnded(outcome);
}

void CFlashOperation::OnCloseRequest() {
    const bool wasRunning = m_state.runInProgress;
    m_state.runInProgress = false;
    StopHelloTimer();
    StopReplyTimer();
    CloseTrace();
    CloseUpdateFile();
    if (wasRunning) OnRunEnded(RunOutcome::Cancelled);
}

void CFlashOperation::CancelRun(const std::string& why) {
    FlashState& s = m_state;
    if (!s.runInProgress) return;
    s.endReason = why;
    s.endCause = why;
    MarkRunEnded();
    CloseUpdateFile();
    m_serialPort.Close();
    FinishRun(RunOutcome::Cancelled);
}
