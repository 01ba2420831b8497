/*
 * A scripted serial port and flash operation for the fuzz checks: FakePort hands each written
 * frame to onWrite and serves reads from the received text, while HarnessOperation records
 * statuses, dialogs, timers and outcomes. Broken rules go to findings only when findings is set.
 * Writes always report every byte written; reads fail with a time-out while failReads is set.
 */
#include "fuzzhost.h"

#include <cstring>

namespace fuzzcheck {

FakePort::~FakePort() = default;

LONG FakePort::Open(const char*, CMsgWindow*, UINT, LPARAM, DWORD, DWORD) {
    ++opens;
    return ERROR_SUCCESS;
}

LONG FakePort::Write(const void* data, DWORD length, DWORD* written, OVERLAPPED*, DWORD) {
    // Every byte is copied, so that a frame handed over with a wrong length is caught by the
    // address sanitizer here.
    const std::string bytes(static_cast<const char*>(data), length);
    if (written) *written = length;
    if (onWrite) onWrite(bytes);
    return ERROR_SUCCESS;
}

LONG FakePort::Read(void* buffer, DWORD length, DWORD* read, OVERLAPPED*, DWORD) {
    std::string bytes;
    LONG result = ERROR_SUCCESS;
    // With failReads nothing is taken from received, and zero bytes are reported.
    if (failReads) {
        result = ERROR_TIMEOUT;
    } else {
        // At most length bytes come off the front of received, so a reply longer than the buffer
        // is served over several reads.
        bytes = received.substr(0, length);
        received.erase(0, bytes.size());
        std::memcpy(buffer, bytes.data(), bytes.size());
    }
    if (read) *read = static_cast<DWORD>(bytes.size());
    if (onRead) onRead(bytes);
    return result;
}

HarnessOperation::HarnessOperation(FakePort& port) : CFlashOperation(port) {
    // No busy pause: the checks run millions of lines.
    m_linePause = std::chrono::microseconds(0);
    m_state.portName = "fuzz";
}

void HarnessOperation::SetStatus(int pane, const std::string& text) {
    if ((pane < 0 || pane > 2) && findings) findings->Fail(Format("status pane %d does not exist", pane));
    statuses.emplace_back(pane, text);
}

std::optional<std::string> HarnessOperation::ChooseUpdateFile() {
    const std::size_t index = static_cast<std::size_t>(fileDialogs++);
    Modal();
    // Scripted answers are used in order, then lastAnswer for every dialog after them: with two
    // answers, the third dialog (index 2) gets lastAnswer.
    std::optional<std::string> answer = index < answers.size() ? answers[index] : lastAnswer;
    if (onFileDialogClosed) onFileDialogClosed(answer.has_value());
    return answer;
}

void HarnessOperation::ShowMessageBox(const std::string& text) {
    messageBoxes.push_back(text);
    Modal();
}

void HarnessOperation::ShowResultDialog(ResultDialog dialog) {
    dialogs.push_back(dialog);
    Modal();
}

void HarnessOperation::SetRunTimer(UINT timerId, UINT elapseMs) {
    if (findings) {
        if (!allowTimersOutsideRun && !RunInProgress()) {
            findings->Fail(Format("timer %u armed while no run is in progress", timerId));
        }
        if (elapseMs == 0) findings->Fail(Format("timer %u armed with no period", timerId));
    }
    // Arming a timer again keeps one entry, with its latest period.
    armed[timerId] = elapseMs;
}

void HarnessOperation::OnRunEnded(RunOutcome outcome) {
    outcomes.push_back(outcome);
    // The run must already be marked ended when this is called; the outcome is recorded either
    // way.
    if (findings && RunInProgress()) {
        findings->Fail(Format("run ended (%s) but is still marked in progress", RunOutcomeName(outcome)));
    }
    if (onRunEnded) onRunEnded(outcome);
}

} // namespace fuzzcheck
