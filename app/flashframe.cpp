#include "flashframe.h"

#include "dialog.h"
#include "dialogs.h"
#include "resources.h"
#include "serialwnd.h"
#include "setupdlg.h"
#include "transcripttext.h"

#include <QAction>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QShortcut>
#include <QStatusBar>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

const char* const kFrameTitle = "Quenford Gantry Flash Update Utility";
const char* const kQuitDuringRunQuestion =
    "A flash operation is in progress. Quitting now may leave the radio unusable. Quit anyway?";

namespace {

// The window's first size, when the screen has room for it (the system would choose one).
constexpr int DEFAULT_WIDTH = 720;
constexpr int DEFAULT_HEIGHT = 540;
// The progress bar between pane 0 and the radio's panes, in pixels.
constexpr int PROGRESS_BAR_WIDTH = 160;

const char* const kFileDialogTitle = "Select Firmware Update File";
const char* const kFileFilterFirmware = "Firmware Files(*.ruf)";
const char* const kFileFilterAll = "All Files(*.*)";

// The open-file dialog. A pattern typed into the name box ("*.hex") filters the list, as it does
// in the classic dialog, instead of being taken as the name of the chosen file.
class UpdateFileDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

protected:
    void accept() override {
        auto* name = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        const QString typed = name ? name->text().trimmed() : QString();
        if (!typed.contains(QLatin1Char('*')) && !typed.contains(QLatin1Char('?'))) {
            QFileDialog::accept();
            return;
        }
        QStringList filters = nameFilters();
        QString match;
        for (const QString& f : filters) {
            if (f.endsWith(QLatin1Char('(') + typed + QLatin1Char(')'))) match = f;
        }
        if (match.isEmpty()) {
            match = typed;
            filters.append(typed);
            setNameFilters(filters);
        }
        selectNameFilter(match);
    }
};

}  // namespace

CFlashFrame::CFlashFrame(CSerialWndEx& serialPort, QWidget* parent)
    : QMainWindow(parent), CFlashOperation(serialPort) {
    setWindowTitle(QString::fromLatin1(kFrameTitle));
    setWindowIcon(LoadIconResource(IDI_MAINFRAME));
    // The first size the system would choose: most of a small screen, a fixed size on a big one.
    QSize size(DEFAULT_WIDTH, DEFAULT_HEIGHT);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        size = size.boundedTo(screen->availableSize() * 9 / 10);
    }
    resize(size);
}

CFlashFrame::~CFlashFrame() {
    // The view goes with the base class, after this object's fields: it must not report edits.
    if (logView) QObject::disconnect(logView->document(), nullptr, this, nullptr);
    // The listener thread must be gone before the window's handle: a batch of line events must
    // never be posted to a window that is being destroyed.
    m_serialPort.Close();
    KillRunTimer(TIMER_HELLO);
    KillRunTimer(TIMER_REPLY);
    CloseTrace();
    WriteSettings();
    m_notify.Destroy();
}

bool CFlashFrame::Create() {
    splashBitmap = LoadBitmapResource(IDB_SPLASH);
    showSplash = true;
    State().traceEnabled = 1;

    CreateMenu();
    // The key table holds one entry: F1 opens the About box. The keys the menu shows for the
    // other items are not bound.
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    help->setContext(Qt::WindowShortcut);
    help->setObjectName(QStringLiteral("MainAccelTable.F1"));
    QObject::connect(help, &QShortcut::activated, this, [this] { OnCommand(ID_HELP_ABOUT); });

    CreateStatusBar();
    CreateLogView();
    ReadSettings();
    return true;
}

QAction* CFlashFrame::AddCommand(QMenu* menu, const char* text, UINT id) {
    // The text after the tab is shown at the right as the key name; it binds nothing.
    QAction* action = menu->addAction(QString::fromLatin1(text));
    action->setData(id);
    action->setStatusTip(QString());
    QObject::connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
    m_actions[id] = action;
    return action;
}

void CFlashFrame::CreateMenu() {
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu"));
    QMenu* process = bar->addMenu(QStringLiteral("&Process"));
    AddCommand(process, "&Update Radio\tF2", ID_PROCESS_UPDATE);
    AddCommand(process, "&Verify Program\tF3", ID_PROCESS_VERIFY);
    process->addSeparator();
    AddCommand(process, "&Quit\tAlt-X", ID_PROCESS_QUIT);
    // After the menu's own items, with a mnemonic none of them has: Alt+P then U still updates.
    process->addSeparator();
    AddCommand(process, "Update &and Verify", ID_PROCESS_UPDATE_VERIFY);
    QMenu* settings = bar->addMenu(QStringLiteral("&Settings"));
    AddCommand(settings, "Setup...", ID_SETTINGS_SETUP);
    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    AddCommand(help, "&About Update\tF1", ID_HELP_ABOUT);
    for (QMenu* menu : {process, settings, help}) {
        QObject::connect(menu, &QMenu::aboutToShow, this, [this] { UpdateCommandUI(); });
    }
}

void CFlashFrame::CreateStatusBar() {
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("statusBar"));
    bar->setProperty("controlId", IDC_STATUS_BAR);
    // The bar is opaque over the splash, has a line along its top, and frames only the panes
    // that have a border.
    bar->setAutoFillBackground(true);
    bar->setStyleSheet(QStringLiteral("QStatusBar { border-top: 1px solid palette(dark); }"
                                      " QStatusBar::item { border: none; }"));
    for (int pane = 0; pane < STATUS_PANE_COUNT; ++pane) {
        auto* label = new QLabel(bar);
        label->setObjectName(QStringLiteral("statusPane%1").arg(pane));
        label->setTextFormat(Qt::PlainText);
        if (pane == 0) {
            label->setFrameStyle(QFrame::NoFrame);
            bar->addWidget(label, 1);
            m_progressBar = new QProgressBar(bar);
            m_progressBar->setObjectName(QStringLiteral("progressBar"));
            m_progressBar->setFixedWidth(PROGRESS_BAR_WIDTH);
            m_progressBar->setMaximumHeight(label->sizeHint().height() + 4);
            m_progressBar->setTextVisible(false);
            bar->addWidget(m_progressBar, 0);
            m_progressBar->hide();
            // Resends show a bad line while the run goes on, not only in its summary.
            m_resendLabel = new QLabel(bar);
            m_resendLabel->setObjectName(QStringLiteral("resendLabel"));
            m_resendLabel->setTextFormat(Qt::PlainText);
            bar->addWidget(m_resendLabel, 0);
            m_resendLabel->hide();
        } else {
            label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            label->setFixedWidth(STATUS_PANE_WIDTH);
            bar->addWidget(label, 0);
        }
        statusPanes[pane] = label;
    }
    statusPanes[0]->setText(QStringLiteral(" "));
    statusPanes[2]->setText(QString());
}

void CFlashFrame::CreateLogView() {
    logView = new QPlainTextEdit(this);
    logView->setObjectName(QStringLiteral("logView"));
    logView->setProperty("controlId", IDC_LOG_VIEW);
    logView->setLineWrapMode(QPlainTextEdit::NoWrap);
    logView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logView->setFrameShape(QFrame::NoFrame);
    // A transcript of thousands of lines would otherwise keep every append for undo.
    logView->setUndoRedoEnabled(false);
    setCentralWidget(logView);
    logView->hide();
    QObject::connect(logView->document(), &QTextDocument::contentsChange, this, [this](int, int, int) {
        if (!m_updatingView) m_viewHoldsLog = false;   // the user typed into the transcript
    });
}

// ---- Transcript and status output ----

void CFlashFrame::AppendLog(const std::string& text) {
    logText += text;
    SendMessage(m_notify.GetSafeHwnd(), WM_APPEND_LOG, 0, 0);
    UpdateProgressBar();
}

void CFlashFrame::SetStatus(int pane, const std::string& text) {
    statusText = text;
    statusPane = static_cast<std::int8_t>(pane);
    SendMessage(m_notify.GetSafeHwnd(), WM_SET_STATUS, 0, 0);
    UpdateProgressBar();
}

void CFlashFrame::UpdateProgressBar() {
    if (!m_progressBar) return;
    const FlashState& s = State();
    if (m_resendLabel) {
        const bool shown = s.runInProgress && s.totalResends > 0;
        if (shown) {
            const QString text = QStringLiteral("%1 resent").arg(s.totalResends);
            if (m_resendLabel->text() != text) m_resendLabel->setText(text);
        }
        if (m_resendLabel->isHidden() == shown) m_resendLabel->setVisible(shown);
    }
    if (!s.runInProgress) {
        if (!m_progressBar->isHidden()) m_progressBar->hide();
        return;
    }
    const int total = std::max(1, s.totalLines);
    if (m_progressBar->maximum() != total) m_progressBar->setRange(0, total);
    const int value = std::clamp(s.linesProcessed, 0, total);
    if (m_progressBar->value() != value) m_progressBar->setValue(value);
    if (m_progressBar->isHidden()) m_progressBar->show();
}

void CFlashFrame::OnRunEnded(RunOutcome outcome) {
    CFlashOperation::OnRunEnded(outcome);
    if (m_progressBar) m_progressBar->hide();
    if (m_resendLabel) m_resendLabel->hide();
    if (!m_verifyAfterUpdate) return;
    m_verifyAfterUpdate = false;
    // The update's result box has been dismissed; the radio's echoes only show what it received,
    // so the same file is read back before the pair counts as done.
    if (outcome != RunOutcome::UpdateDone) return;
    QTimer::singleShot(0, this, [this, file = m_lastChosenFile] {
        if (RunInProgress() || !IsVerifyEnabled()) return;
        m_fileForNextRun = file;
        OnProcessVerify();
        m_fileForNextRun.reset();
    });
}

LRESULT CFlashFrame::OnAppendLogMessage() {
    if (!logView) return 0;
    // The view follows the run while it shows the end; a user who has scrolled back to read
    // keeps the place.
    QScrollBar* vertical = logView->verticalScrollBar();
    const bool following = vertical->value() >= vertical->maximum();
    const int kept = vertical->value();
    m_updatingView = true;
    if (m_viewHoldsLog && m_shownBytes <= logText.size()) {
        // The view still shows the transcript up to the last append: add only the new text, so
        // that one append costs the same early and late in a long run.
        char prevLast = m_shownBytes ? logText[m_shownBytes - 1] : '\0';
        QString added;
        m_shownBytes += AppendTranscriptText(std::string_view(logText).substr(m_shownBytes), prevLast, false, added);
        if (!added.isEmpty()) {
            QTextCursor end(logView->document());
            end.movePosition(QTextCursor::End);
            end.insertText(added);
        }
    } else {
        logView->setPlainText(TranscriptText(logText));
        m_shownBytes = logText.size();
    }
    m_viewHoldsLog = true;
    m_updatingView = false;
    vertical->setValue(following ? vertical->maximum() : kept);
    return 0;
}

LRESULT CFlashFrame::OnSetStatusMessage() {
    // The pane is read as a signed byte; a pane the bar does not have is left alone.
    int pane = statusPane;
    if (pane < 0 || pane >= STATUS_PANE_COUNT || !statusPanes[pane]) return 0;
    // A pane holds one line: a line end in the text would make the whole bar grow.
    statusPanes[pane]->setText(TranscriptText(statusText).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    return 0;
}

QLabel* CFlashFrame::StatusPaneLabel(int pane) const {
    return pane >= 0 && pane < STATUS_PANE_COUNT ? statusPanes[pane] : nullptr;
}

QString CFlashFrame::StatusPaneText(int pane) const {
    QLabel* label = StatusPaneLabel(pane);
    return label ? label->text() : QString();
}

// ---- Hooks of the flash operation ----

void CFlashFrame::ResetTranscriptView() {
    showSplash = false;
    logText.clear();
    m_updatingView = true;
    if (logView) {
        logView->setPlainText(QString());
        logView->show();
    }
    m_updatingView = false;
    m_shownBytes = 0;
    m_viewHoldsLog = true;
    update();
}

std::optional<std::string> CFlashFrame::ChooseUpdateFile() {
    if (m_fileForNextRun) return m_fileForNextRun;
    QPointer<QFileDialog> dialog = new UpdateFileDialog(this, QString::fromLatin1(kFileDialogTitle));
    dialog->setObjectName(QStringLiteral("updateFileDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::AnyFile);   // the chosen file need not exist
    dialog->setNameFilters({QString::fromLatin1(kFileFilterFirmware), QString::fromLatin1(kFileFilterAll)});
    dialog->setDefaultSuffix(QStringLiteral("ruf"));
    dialog->selectFile(QStringLiteral("*.ruf"));
    int result = dialog->exec();
    std::optional<std::string> chosen;
    if (dialog && result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
        chosen = QFile::encodeName(dialog->selectedFiles().first()).toStdString();
    }
    delete dialog.data();
    if (chosen) m_lastChosenFile = *chosen;
    return chosen;
}

void CFlashFrame::ShowMessageBox(const std::string& text) {
    AppMessageBox(this, QString::fromLocal8Bit(text.c_str()), MB_OK);
}

void CFlashFrame::ShowResultDialog(ResultDialog dialog) { DoResultDialog(dialog, this); }

void CFlashFrame::Beep(UINT type) { MessageBeep(type); }

void CFlashFrame::SetRunTimer(UINT timerId, UINT elapseMs) {
    auto scaled = static_cast<UINT>(std::max<std::uint64_t>(1, std::uint64_t{elapseMs} * m_timerPercent / 100));
    SetTimer(m_notify.GetSafeHwnd(), timerId, scaled);
}

void CFlashFrame::KillRunTimer(UINT timerId) { KillTimer(m_notify.GetSafeHwnd(), timerId); }

CMsgWindow* CFlashFrame::NotifyWindow() { return &m_notify; }

// ---- Messages and commands ----

LRESULT CFlashFrame::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APPEND_LOG) return OnAppendLogMessage();
    if (message == WM_SET_STATUS) return OnSetStatusMessage();
    // The run moves on only in these handlers: the progress bar follows each of them.
    LRESULT result = 0;
    if (message == WM_TIMER) {
        if (wParam == TIMER_HELLO || wParam == TIMER_REPLY) OnTimer(static_cast<UINT>(wParam));
    } else if (message == CSerialWnd::m_nDefaultComMsg && message != 0) {
        result = OnSerialEvent(wParam, lParam);
    } else if (message == CSerialWnd::m_nLinkLostMsg && message != 0) {
        result = OnLinkLost(wParam, lParam);
    } else {
        return 0;
    }
    UpdateProgressBar();
    return result;
}

bool CFlashFrame::IsCommandEnabled(UINT id) const {
    switch (id) {
    case ID_PROCESS_UPDATE:
    case ID_PROCESS_UPDATE_VERIFY: return IsUpdateEnabled();
    case ID_PROCESS_VERIFY: return IsVerifyEnabled();
    case ID_PROCESS_TEST: return IsTestEnabled();
    case ID_MODE_QUERY: return IsModeQueryEnabled();
    case ID_PROCESS_QUIT: return IsQuitEnabled();
    case ID_TOGGLE_IGNORE:
    case ID_SETTINGS_SETUP:
    case ID_HELP_ABOUT: return true;
    default: return false;
    }
}

void CFlashFrame::UpdateCommandUI() {
    for (auto& [id, action] : m_actions) action->setEnabled(IsCommandEnabled(id));
}

QAction* CFlashFrame::CommandAction(UINT id) const {
    auto it = m_actions.find(id);
    return it == m_actions.end() ? nullptr : it->second;
}

bool CFlashFrame::OnCommand(UINT id) {
    if (!IsCommandEnabled(id)) return false;
    switch (id) {
    case ID_PROCESS_UPDATE: OnProcessUpdate(); break;
    case ID_PROCESS_VERIFY: OnProcessVerify(); break;
    case ID_PROCESS_UPDATE_VERIFY:
        m_verifyAfterUpdate = true;
        OnProcessUpdate();
        // A file dialog cancelled, or a refusal at once: no update runs, and none is followed.
        if (!RunInProgress()) m_verifyAfterUpdate = false;
        break;
    case ID_PROCESS_TEST: OnProcessTest(); break;
    case ID_MODE_QUERY: OnModeQuery(); break;
    case ID_TOGGLE_IGNORE: OnToggleIgnore(); break;
    case ID_PROCESS_QUIT: close(); break;
    case ID_SETTINGS_SETUP: OnSettingsSetup(); break;
    case ID_HELP_ABOUT: OnHelpAbout(); break;
    default: return false;
    }
    return true;
}

void CFlashFrame::OnHelpAbout() {
    QPointer<CAboutDlg> dialog = new CAboutDlg(this);
    dialog->SetBuildStamp(BuildStamp());
    dialog->DoModal();
    delete dialog.data();
}

void CFlashFrame::OnSettingsSetup() {
    QPointer<CSetupDlg> dialog = new CSetupDlg(this);
    dialog->SetPort(State().portName);
    dialog->stopOnErrors = State().ignoreReplies == 1 ? FALSE : TRUE;
    int result = dialog->DoModal();
    if (!dialog) return;
    if (result == IDOK) {
        State().ignoreReplies = dialog->stopOnErrors ? 0 : 1;
        // The user has chosen the port: no fallback to explain any more.
        State().portNote.clear();
    }
    // After Cancel this is the name the dialog was given.
    State().portName = dialog->selectedPort;
    delete dialog.data();
}

// ---- Window behaviour ----

void CFlashFrame::closeEvent(QCloseEvent* event) {
    if (RunInProgress() &&
        AppMessageBox(this, QString::fromLatin1(kQuitDuringRunQuestion), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) !=
            IDYES) {
        event->ignore();
        return;
    }
    OnCloseRequest();
    event->accept();
}

QRect CFlashFrame::ClientRect() const {
    int top = 0;
    if (QWidget* menu = menuWidget(); menu && !menu->isHidden()) top = menu->geometry().bottom() + 1;
    return QRect(0, top, width(), std::max(0, height() - top));
}

QRect CFlashFrame::SplashRect() const {
    const QRect client = ClientRect();
    // Integer halves, toward zero: centred, and cut evenly when the area is smaller.
    const int x = client.left() + (client.width() - splashBitmap.width()) / 2;
    const int y = client.top() + (client.height() - splashBitmap.height()) / 2;
    return QRect(QPoint(x, y), splashBitmap.size());
}

void CFlashFrame::paintEvent(QPaintEvent* event) {
    QMainWindow::paintEvent(event);
    QPainter painter(this);
    painter.setClipRect(ClientRect());
    // The client area in the system window colour, the splash's own ground.
    painter.fillRect(ClientRect(), palette().color(QPalette::Base));
    if (!showSplash || splashBitmap.isNull()) return;
    painter.drawPixmap(SplashRect().topLeft(), splashBitmap);
}

bool CFlashFrame::event(QEvent* event) {
    // Menu prompts would replace pane 0 for a while; the bar shows only the run's own texts.
    if (event->type() == QEvent::StatusTip) return true;
    return QMainWindow::event(event);
}
