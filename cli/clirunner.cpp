/*
 * Runs the flash operation without a window and routes each of its display hooks to a terminal.
 * Run starts the chosen mode and then pumps the QtCore event loop until OnRunEnded records an
 * outcome or the run is no longer in progress. Transcript text goes through AppendLog, which turns
 * CR and CR LF into LF and tracks, in m_pendingCr and m_atLineStart, whether stdout was left
 * mid-line. SetStatus, ShowMessageBox, ShowResultDialog and Run close such an open line before
 * printing their own. Progress goes to the err stream, either as a bar redrawn in place or as
 * throttled '@' lines, and every stream write passes through Emit.
 */
#include "clirunner.h"

#include "exitcodes.h"
#include "progresslines.h"
#include "resultdialogs.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <filesystem>

namespace {
constexpr int PROGRESS_BAR_WIDTH = 30;
// A station repaints a few times a second; more progress lines than that are wasted work.
constexpr std::chrono::milliseconds PROGRESS_LINE_INTERVAL{200};
}

void CCliRunner::Emit(std::FILE* stream, const std::string& text) {
    // Any stream other than err counts as out, so both fields of Options share two closed flags.
    bool& closed = stream == m_options.err ? m_errClosed : m_outClosed;
    // A reader that went away (| head) must not stop the run: its stream is simply dropped.
    if (closed || text.empty()) return;
    // A short write and a failed flush are handled alike; the stream is marked closed only on
    // EPIPE or its error flag, and clearerr resets the flags for later writes.
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
        if (errno == EPIPE || std::ferror(stream)) closed = true;
        std::clearerr(stream);
    }
}

void CCliRunner::EmitF(std::FILE* stream, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts longer output to 1023 characters plus the terminator rather than writing past
    // the buffer.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    Emit(stream, buffer);
}

CCliRunner::CCliRunner(CSerialWndEx& serialPort, Options options)
    : CFlashOperation(serialPort), m_options(std::move(options)) {
    // The options are copied into the operation's shared state once, so every Run on this object
    // uses the same port and reply setting.
    m_state.portName = m_options.portName;
    m_state.ignoreReplies = m_options.ignoreReplies ? 1 : 0;
    m_state.traceEnabled = 1;   // as the main window does: every run is traced
}

CCliRunner::~CCliRunner() {
    // The port notifies this window: stop its listener before the window goes.
    m_serialPort.Close();
    // Order matters: the port's listener stops first, then the trace closes, then the window
    // handle is destroyed.
    CloseTrace();
    DestroyWindowHandle();
}

RunOutcome CCliRunner::Run(std::int32_t mode) {
    // Per-run state is reset here so a second Run on the same object starts from nothing.
    m_outcome.reset();
    m_started = std::chrono::system_clock::now();
    m_progressStart = std::chrono::steady_clock::now();
    m_identitySent = false;
    m_lastProgressLine = {};
    switch (mode) {
    case MODE_VERIFY: OnProcessVerify(); break;
    case MODE_TEST: OnProcessTest(); break;
    default: OnProcessUpdate(); break;
    }
    // A run that did not start (a refused command) never ends: do not wait for it.
    while (!m_outcome && RunInProgress()) {
        // WaitForMoreEvents blocks until some event arrives; OnRunEnded's wakeUp guarantees one
        // after the outcome is set.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // Reaching here without an outcome means the run stopped without reporting one, which
    // ExitCodeFor maps to EXIT_USAGE.
    if (!m_outcome) m_outcome = RunOutcome::Cancelled;
    m_ended = std::chrono::system_clock::now();
    // final bypasses the 200 ms throttle so the last count always reaches a station.
    if (m_options.progressLines) EmitProgressLines(true);
    if (m_pendingCr || !m_atLineStart) Emit(m_options.out, "\n");
    m_pendingCr = false;
    m_atLineStart = true;
    return *m_outcome;
}

int CCliRunner::ExitCodeFor(RunOutcome outcome, std::int32_t mode) {
    switch (outcome) {
    case RunOutcome::UpdateDone:
    case RunOutcome::VerifyDone: return EXIT_CONFIRMED;
    // TestDone confirms only when a test was asked for; in any other mode it leaves the radio
    // unchecked.
    case RunOutcome::TestDone: return mode == MODE_TEST ? EXIT_CONFIRMED : EXIT_UNCHECKED;
    case RunOutcome::UpdateFailed:
    case RunOutcome::VerifyMismatch: return EXIT_FAILED;
    case RunOutcome::FileNotOpened:
    case RunOutcome::TraceBusy:
    case RunOutcome::FileRefused:
    case RunOutcome::Cancelled: return EXIT_USAGE;
    case RunOutcome::CommunicationFailure:
    case RunOutcome::PortNotOpened: return EXIT_COMMUNICATION;
    case RunOutcome::ModelRefused: return EXIT_OTHER_MODEL;
    case RunOutcome::UncheckedDone: return EXIT_UNCHECKED;
    }
    // Reached only by a value outside the listed enumerators.
    return EXIT_FAILED;
}

void CCliRunner::AppendLog(const std::string& text) {
    if (m_progressShown) {
        // Keep the progress bar on its own line below the transcript.
        Emit(m_options.err, "\r\x1b[K");
        m_progressShown = false;
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A CR is held across calls: "abc\r" then "\nxyz" gives "abc" then "\nxyz", one line end;
        // "a\rb" gives "a\nb".
        if (m_pendingCr) {
            m_pendingCr = false;
            out.push_back('\n');
            if (c == '\n') continue;   // CR LF is one line end
        }
        if (c == '\r') {
            m_pendingCr = true;
            continue;
        }
        out.push_back(c);
    }
    if (!out.empty()) {
        Emit(m_options.out, out);
        m_atLineStart = out.back() == '\n';
    } else if (m_pendingCr) {
        m_atLineStart = false;
    }
}

void CCliRunner::SetStatus(int pane, const std::string& text) {
    // Every status update is a chance to send progress lines; EmitProgressLines throttles them
    // itself.
    if (m_options.progressLines) EmitProgressLines(false);
    if (pane == 0) {
        // Pane 0 shows progress during a run; at its end the summary, already in the transcript.
        if (m_options.progressBar && !text.empty() && RunInProgress()) DrawProgress(false);
        return;
    }
    if (text.empty()) return;
    // The model (pane 1) and the run label or DSP version (pane 2), each on a line of its own.
    if (m_pendingCr || !m_atLineStart) {
        Emit(m_options.out, "\n");
        m_pendingCr = false;
        m_atLineStart = true;
    }
    Emit(m_options.out, std::string(pane == 1 ? "Radio" : "Status") + ": " + VisibleText(text) + "\n");
}

void CCliRunner::DrawProgress(bool final) {
    int total = m_state.totalLines;
    int done = m_state.linesProcessed;
    // With no known total there is nothing to scale, which also avoids dividing by zero.
    if (total <= 0) return;
    if (done > total) done = total;
    double fraction = static_cast<double>(done) / total;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_progressStart).count();
    double rate = seconds > 0 ? done / seconds : 0.0;
    // Example: 150 of 400 lines gives 0.375, so 11 of 30 cells filled and 37 percent.
    int filled = static_cast<int>(fraction * PROGRESS_BAR_WIDTH);
    char bar[PROGRESS_BAR_WIDTH + 1];
    for (int i = 0; i < PROGRESS_BAR_WIDTH; ++i) bar[i] = i < filled ? '#' : '-';
    bar[PROGRESS_BAR_WIDTH] = '\0';
    // Resends show a bad line while the run goes on.
    const std::string resends =
        m_state.totalResends > 0 ? "  " + std::to_string(m_state.totalResends) + " resent" : std::string();
    // The leading CR redraws over the same line; final ends it with a newline and marks the bar as
    // no longer shown.
    EmitF(m_options.err, "\r[%s] %3d%%  %d/%d lines  %d lines/s%s%s", bar, static_cast<int>(fraction * 100), done,
          total, static_cast<int>(rate + 0.5), resends.c_str(), final ? "\n" : "");
    m_progressShown = !final;
}

void CCliRunner::EmitProgressLines(bool final) {
    // The identity line goes out once per run, as soon as the state reports the radio identified.
    if (m_state.identified && !m_identitySent) {
        m_identitySent = true;
        const char* name = "unknown";
        // The last matching row wins; no match leaves "unknown".
        for (const auto& row : kModelTable) {
            if (row.reportedCode == m_state.radioModelCode) name = row.name;
        }
        Emit(m_options.err, IdentifiedLine(m_state.radioModelCode, name, VisibleText(m_state.dspVersionText)));
    }
    const auto now = std::chrono::steady_clock::now();
    // The zero time point set by Run lets the first line pass; after that at most one line each
    // 200 ms unless final.
    if (!final && now - m_lastProgressLine < PROGRESS_LINE_INTERVAL) return;
    m_lastProgressLine = now;
    Emit(m_options.err, ProgressCountLine(m_state.linesProcessed, m_state.totalLines, m_state.totalResends));
}

std::optional<std::string> CCliRunner::ChooseUpdateFile() {
    std::error_code ec;
    // An absolute path keeps the file's name independent of the working directory; on error the
    // path is used as given.
    auto full = std::filesystem::absolute(m_options.filePath, ec);
    return ec ? m_options.filePath : full.string();
}

void CCliRunner::ShowMessageBox(const std::string& text) {
    // Kept for RefusalMessage after the run.
    m_refusal = text;
    if (m_pendingCr || !m_atLineStart) {
        Emit(m_options.out, "\n");
        m_pendingCr = false;
        m_atLineStart = true;
    }
    Emit(m_options.err, text + "\n");
}

void CCliRunner::ShowResultDialog(ResultDialog dialog) {
    // A shown bar is completed with a newline so the result starts on its own line.
    if (m_options.progressBar && m_progressShown) DrawProgress(true);
    if (m_pendingCr || !m_atLineStart) {
        Emit(m_options.out, "\n");
        m_pendingCr = false;
        m_atLineStart = true;
    }
    std::string text = ResultDialogText(dialog);
    // The dialog's own line breaks are CR LF.
    std::string shown;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only CR of a CR LF pair is dropped; a lone CR stays.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        shown.push_back(text[i]);
    }
    Emit(m_options.out, std::string("[") + ResultDialogCaption(dialog) + "] " + shown + "\n");
}

void CCliRunner::Beep(UINT type) { MessageBeep(type); }

void CCliRunner::SetRunTimer(UINT timerId, UINT elapseMs) {
    // Example: 5000 ms at 10 percent gives 500 ms; the 64-bit product cannot overflow and the
    // minimum of 1 keeps a timer from being set to zero.
    const auto scaled = std::max<std::uint64_t>(1, std::uint64_t{elapseMs} * m_options.timerPercent / 100);
    ::SetTimer(GetSafeHwnd(), timerId, static_cast<UINT>(scaled));
}

void CCliRunner::KillRunTimer(UINT timerId) { ::KillTimer(GetSafeHwnd(), timerId); }

void CCliRunner::OnRunEnded(RunOutcome outcome) {
    // The first outcome wins; later reports of the same run are ignored.
    if (!m_outcome) m_outcome = outcome;
    // Some event dispatchers go on waiting after the event that ended the run; wake Run() up.
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->wakeUp();
}

void CCliRunner::OnTraceProblem(const std::string& text) { Emit(m_options.err, "flash-update-cli: " + text + "\n"); }

LRESULT CCliRunner::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Serial and link-lost messages and timers go to the operation; every other message returns 0.
    if (message == CSerialWnd::m_nDefaultComMsg) return OnSerialEvent(wParam, lParam);
    if (message == CSerialWnd::m_nLinkLostMsg) return OnLinkLost(wParam, lParam);
    if (message == WM_TIMER) OnTimer(static_cast<UINT>(wParam));
    return 0;
}
