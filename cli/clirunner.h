// The flash operation without a window: the transcript goes to stdout, progress to stderr, and
// each dialog prints its own text.
#pragma once

#include "flashoperation.h"
#include "msgwindow.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

class CCliRunner : public CFlashOperation, public CMsgWindow {
public:
    struct Options {
        std::string filePath;           // the update file, as given
        std::string portName;           // from --port or update.ini
        bool ignoreReplies = false;
        std::FILE* out = stdout;        // transcript and results
        std::FILE* err = stderr;        // progress and messages
        bool progressBar = false;       // draw the progress bar on err
        bool progressLines = false;     // machine-readable '@' lines on err, for a station
        int timerPercent = 100;         // the run's time-outs in percent of their length (tests)
    };

    CCliRunner(CSerialWndEx& serialPort, Options options);
    ~CCliRunner() override;

    // Runs one update, verify or test run to its end under a QtCore event loop (which must
    // exist) and returns how it ended.
    RunOutcome Run(std::int32_t mode);

    const std::string& RefusalMessage() const { return m_refusal; }
    std::chrono::system_clock::time_point StartedAt() const { return m_started; }
    std::chrono::system_clock::time_point EndedAt() const { return m_ended; }

    // Exit code of the command line for a run's outcome.
    static int ExitCodeFor(RunOutcome outcome, std::int32_t mode);

protected:
    void AppendLog(const std::string& text) override;
    void SetStatus(int pane, const std::string& text) override;
    void ResetTranscriptView() override {}
    std::optional<std::string> ChooseUpdateFile() override;
    void ShowMessageBox(const std::string& text) override;
    void ShowResultDialog(ResultDialog dialog) override;
    void Beep(UINT type) override;
    void SetRunTimer(UINT timerId, UINT elapseMs) override;
    void KillRunTimer(UINT timerId) override;
    CMsgWindow* NotifyWindow() override { return this; }
    void OnRunEnded(RunOutcome outcome) override;
    void OnTraceProblem(const std::string& text) override;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // Writes to out or err; a stream whose reader went away is dropped for good, never fatal.
    void Emit(std::FILE* stream, const std::string& text);
    void EmitF(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    void DrawProgress(bool final);
    void EmitProgressLines(bool final);
    bool m_identitySent = false;
    std::chrono::steady_clock::time_point m_lastProgressLine{};
    bool m_outClosed = false;
    bool m_errClosed = false;

    Options m_options;
    bool m_pendingCr = false;         // a piece of the transcript ended in CR
    bool m_atLineStart = true;
    std::optional<RunOutcome> m_outcome;
    std::string m_refusal;
    std::chrono::system_clock::time_point m_started{};
    std::chrono::system_clock::time_point m_ended{};
    std::chrono::steady_clock::time_point m_progressStart{};
    bool m_progressShown = false;
};
