// What the flash checks drive the operation with: a serial port that records every write and
// hands out scripted replies, and a stand-in for the main window that records its hooks.
#pragma once

#include "flashoperation.h"
#include "fuzzutil.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fuzzcheck {

// A port that needs no device: Open always succeeds, every write is recorded, and a read takes
// what the test has queued as received.
class FakePort : public CSerialWndEx {
public:
    ~FakePort() override;

    using CSerialWndEx::Open;
    using CSerialWndEx::Read;
    using CSerialWndEx::Write;
    LONG Open(const char* portName, CMsgWindow* window, UINT message, LPARAM lParam, DWORD inQueueSize,
              DWORD outQueueSize) override;
    LONG Write(const void* data, DWORD length, DWORD* written, OVERLAPPED* overlapped,
               DWORD timeoutMs) override;
    LONG Read(void* buffer, DWORD length, DWORD* read, OVERLAPPED* overlapped, DWORD timeoutMs) override;
    // Any line format is taken, as by a device that is there.
    LONG SetLineFormat(DWORD, BYTE, BYTE, BYTE) override { return ERROR_SUCCESS; }

    int opens = 0;
    std::string received;   // bytes that a read hands out, oldest first
    bool failReads = false; // reads fail with a time-out and return nothing
    // Called for every write with its bytes, and for every read with what it returned.
    std::function<void(const std::string&)> onWrite;
    std::function<void(const std::string&)> onRead;
};

// The operation with its window hooks recorded.
class HarnessOperation : public CFlashOperation {
public:
    explicit HarnessOperation(FakePort& port);

    using CFlashOperation::BeginRun;
    using CFlashOperation::HandleReply;
    using CFlashOperation::ProcessNextLine;

    // The file dialog's answers, one per call; after the last one every call gets `lastAnswer`.
    std::vector<std::optional<std::string>> answers;
    std::optional<std::string> lastAnswer;
    // Called inside every modal hook (file dialog, message box, result dialog), where a nested
    // event loop would handle replies and timer expiries.
    std::function<void()> onModal;
    std::function<void(RunOutcome)> onRunEnded;
    // Called when the file dialog closes, with whether a file was chosen.
    std::function<void(bool)> onFileDialogClosed;

    std::string log; // everything appended to the transcript
    std::vector<std::pair<int, std::string>> statuses;
    std::map<UINT, UINT> armed; // timer id -> period
    std::vector<ResultDialog> dialogs;
    std::vector<std::string> messageBoxes;
    std::vector<RunOutcome> outcomes;
    int fileDialogs = 0;

    Findings* findings = nullptr;
    bool allowTimersOutsideRun = false; // the reader is driven without the run's steps

protected:
    void AppendLog(const std::string& text) override { log += text; }
    void SetStatus(int pane, const std::string& text) override;
    void ResetTranscriptView() override {}
    std::optional<std::string> ChooseUpdateFile() override;
    void ShowMessageBox(const std::string& text) override;
    void ShowResultDialog(ResultDialog dialog) override;
    void Beep(UINT) override {}
    void SetRunTimer(UINT timerId, UINT elapseMs) override;
    void KillRunTimer(UINT timerId) override { armed.erase(timerId); }
    CMsgWindow* NotifyWindow() override { return nullptr; }
    void OnRunEnded(RunOutcome outcome) override;

private:
    void Modal() {
        if (onModal) onModal();
    }
};

} // namespace fuzzcheck
