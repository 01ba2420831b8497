// CFlashFrame: the main window, and the host on which the flash operation runs.
#pragma once

#include "flashoperation.h"
#include "msgwindow.h"

#include <QLabel>
#include <QMainWindow>
#include <QPixmap>

#include <array>
#include <cstdint>
#include <map>
#include <string>

class QAction;
class QPlainTextEdit;
class QProgressBar;

// Private messages that hand the transcript and the status text to the window.
constexpr UINT WM_APPEND_LOG = WM_USER + 3;
constexpr UINT WM_SET_STATUS = WM_USER + 4;

// Our own command: an update that, once done, is read back by a verify run of the same file.
constexpr UINT ID_PROCESS_UPDATE_VERIFY = 32800;

constexpr int STATUS_PANE_COUNT = 3;
// Panes 1 and 2 are at least this wide, in pixels; wider when a font needs it for their texts.
constexpr int STATUS_PANE_WIDTH = 200;

// A status pane: one line of text, cut with an ellipsis when the pane is narrower than the text
// (the whole text is then in the tooltip).
class CStatusPane : public QLabel {
public:
    CStatusPane(Qt::TextElideMode elide, QWidget* parent) : QLabel(parent), m_elide(elide) {}
    // The text as drawn at the pane's present width.
    QString ShownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect TextRect() const;

    Qt::TextElideMode m_elide;
};

extern const char* const kFrameTitle;
extern const char* const kQuitDuringRunQuestion;

class CFlashFrame : public QMainWindow, public CFlashOperation {
public:
    explicit CFlashFrame(CSerialWndEx& serialPort, QWidget* parent = nullptr);
    ~CFlashFrame() override;

    // Builds the window's content: splash, menu, key binding, status bar, transcript view, and
    // reads the settings. False when the window could not be built.
    bool Create();

    // The transcript and the status panes: both have acted when they return.
    void AppendLog(const std::string& text) override;
    void SetStatus(int pane, const std::string& text) override;

    // update.ini in the working directory of the moment.
    void ReadSettings();
    bool WriteSettings();

    // Commands by number, as the menu and the key binding give them. Returns false, doing
    // nothing, for an unknown or disabled command.
    bool OnCommand(UINT id);
    bool IsCommandEnabled(UINT id) const;
    // Refreshes the enabled state of the menu items (done whenever a menu opens).
    void UpdateCommandUI();
    // The menu item of a command, or null.
    QAction* CommandAction(UINT id) const;

    void OnHelpAbout();
    void OnSettingsSetup();

    // ---- Window state ----
    bool ShowSplash() const { return showSplash; }
    QPlainTextEdit* LogView() const { return logView; }
    const std::string& LogText() const { return logText; }
    const std::string& StatusText() const { return statusText; }
    std::int8_t StatusPane() const { return statusPane; }
    CStatusPane* StatusPaneLabel(int pane) const;
    // The width a pane is given when the window has room: what its longest text needs in the font
    // of the moment (panes 1 and 2 never below STATUS_PANE_WIDTH; pane 0 stretches beyond it).
    // A narrower window shrinks the panes and cuts their texts.
    int StatusPaneWidth(int pane) const;
    // Beside the radio's panes from the start: the port the next run opens.
    CStatusPane* PortPaneLabel() const { return m_portLabel; }
    QString StatusPaneText(int pane) const;
    // The run's progress in the status bar: data lines processed against the file's total;
    // hidden outside a run.
    QProgressBar* ProgressBar() const { return m_progressBar; }
    // Beside the progress bar during a run: how many frames were sent again; hidden while none.
    QLabel* ResendLabel() const { return m_resendLabel; }
    const QPixmap& SplashBitmap() const { return splashBitmap; }
    // Where the splash is drawn, in window coordinates: centred on the client area (below the
    // menu bar, the status bar included), cut on every side when that area is smaller.
    QRect SplashRect() const;
    // The client area in window coordinates: below the menu bar, the status bar included.
    QRect ClientRect() const;

    // Run timers are armed for elapse * percent / 100 ms (100 normally); for tests.
    void SetRunTimerScale(int percent) { m_timerPercent = percent; }

protected:
    // ---- Hooks of the flash operation ----
    void ResetTranscriptView() override;
    std::optional<std::string> ChooseUpdateFile() override;
    void ShowMessageBox(const std::string& text) override;
    void ShowResultDialog(ResultDialog dialog) override;
    void Beep(UINT type) override;
    void SetRunTimer(UINT timerId, UINT elapseMs) override;
    void KillRunTimer(UINT timerId) override;
    CMsgWindow* NotifyWindow() override;
    void OnRunEnded(RunOutcome outcome) override;

    // ---- Window messages ----
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT OnAppendLogMessage();
    LRESULT OnSetStatusMessage();

    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    // The handle through which the serial listener, the timers and the two private messages
    // reach the window.
    class NotifyTarget : public CMsgWindow {
    public:
        explicit NotifyTarget(CFlashFrame& frame) : m_frame(frame) {}
        void Destroy() { DestroyWindowHandle(); }

    protected:
        LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
            return m_frame.WindowProc(message, wParam, lParam);
        }

    private:
        CFlashFrame& m_frame;
    };

    class StatusArea;

    void CreateMenu();
    void ShowPortInUse();
    void CreateStatusBar();
    void CreateLogView();
    void UpdateProgressBar();
    QAction* AddCommand(class QMenu* menu, const char* text, UINT id);

    QPixmap splashBitmap;
    QPlainTextEdit* logView = nullptr;
    std::array<CStatusPane*, STATUS_PANE_COUNT> statusPanes{};
    QProgressBar* m_progressBar = nullptr;
    QLabel* m_resendLabel = nullptr;
    CStatusPane* m_portLabel = nullptr;
    StatusArea* m_statusArea = nullptr;
    bool showSplash = true;

    // Update and Verify: set while its update runs; the file the update was given, which the
    // verify then takes without asking.
    bool m_verifyAfterUpdate = false;
    std::string m_lastChosenFile;
    std::optional<std::string> m_fileForNextRun;

    // The transcript of the current run and the pending status text.
    std::string logText;
    std::string statusText;
    std::int8_t statusPane = 0;

    // What the view shows: the first m_shownBytes of logText (a character cut off at the end waits
    // for its rest), unless the user has edited it.
    std::size_t m_shownBytes = 0;
    bool m_viewHoldsLog = true;
    bool m_updatingView = false;

    std::map<UINT, QAction*> m_actions;
    int m_timerPercent = 100;
    NotifyTarget m_notify{*this};
};
