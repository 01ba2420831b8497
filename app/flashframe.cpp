#include "flashframe.h"

#include "dialog.h"
#include "dialogs.h"
#include "resources.h"
#include "serialport.h"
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
#include <QStyle>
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

QRect CStatusPane::TextRect() const {
    // Where the label draws its text: inside the frame and margin, after the indent it gives
    // framed text when none is set.
    QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    int indent = this->indent();
    if (indent < 0 && frameWidth() > 0) indent = fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - margin();
    if (indent > 0) r.setLeft(r.left() + indent);
    return r;
}

QString CStatusPane::ShownText() const {
    return fontMetrics().elidedText(text(), m_elide, std::max(0, TextRect().width()));
}

void CStatusPane::paintEvent(QPaintEvent* event) {
    if (fontMetrics().horizontalAdvance(text()) <= TextRect().width()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    style()->drawItemText(&painter, TextRect(), QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), ShownText(), foregroundRole());
}

// The status bar's content: panes 0 to 2, the progress bar with the resend count, and the port.
// Each pane would be as wide as its longest text needs in the font of the moment (panes 1 and 2
// never below STATUS_PANE_WIDTH), so nothing is cut at a large font or scale. A window narrower
// than that (a small or scaled screen) shrinks the panes instead of growing past the screen; they
// never overlap and cut their texts with an ellipsis, the whole text in the tooltip.
class CFlashFrame::StatusArea : public QWidget {
public:
    explicit StatusArea(QWidget* parent) : QWidget(parent) {}

    void SetWidgets(const std::array<CStatusPane*, STATUS_PANE_COUNT>& panes, QProgressBar* progress,
                    QLabel* resend, CStatusPane* port) {
        m_panes = panes;
        m_progress = progress;
        m_resend = resend;
        m_port = port;
        for (QWidget* w : {static_cast<QWidget*>(progress), static_cast<QWidget*>(resend)}) w->installEventFilter(this);
        Measure();
    }
    // The texts a pane must hold whole.
    void SetLongestTexts(int pane, QStringList texts) {
        m_longest[pane] = std::move(texts);
        Measure();
    }
    int PaneWidth(int pane) const { return m_widths[pane]; }
    // After a pane's text changed: on a narrow window the panes share the room by their texts.
    void TextChanged() {
        if (width() < FullWidth()) Arrange();
    }
    // The port pane shows the port, cut in the middle when long; its tooltip holds it whole.
    void SetPortText(const QString& text) {
        m_port->setText(text);
        m_port->setToolTip(text);
        Measure();
    }

    // Wide enough for every pane's longest text during a run.
    QSize sizeHint() const override { return {FullWidth(true), RowHeight()}; }
    QSize minimumSizeHint() const override { return {SmallestWidth(), RowHeight()}; }

protected:
    void resizeEvent(QResizeEvent*) override { Arrange(); }
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) Measure();
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
            updateGeometry();
            Arrange();
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    // Panes 0 to 2, then the port.
    static constexpr int PORT_SLOT = STATUS_PANE_COUNT;
    static constexpr int PANE_SLOTS = STATUS_PANE_COUNT + 1;
    static constexpr int kGap = 4;
    // The port pane is never wider than this many average characters: a by-id path is cut.
    static constexpr int kPortChars = 28;
    // However narrow the window, a pane keeps room for this many average characters.
    static constexpr int kLeastChars = 4;
    // The progress bar keeps room for this many average characters.
    static constexpr int kLeastBarChars = 6;

    int TextWidth(const QLabel* label, const QString& text) const {
        // What the label itself asks for to show the text: frame, margins and indent included.
        // One probe for every measure: a label made for each text slowed the window's start.
        m_probe.setFont(label->font());
        m_probe.setFrameStyle(label->frameStyle());
        m_probe.setText(text);
        return m_probe.sizeHint().width();
    }

    std::array<CStatusPane*, PANE_SLOTS> Slots() const { return {m_panes[0], m_panes[1], m_panes[2], m_port}; }

    void Measure() {
        if (!m_port) return;
        for (int pane = 0; pane < STATUS_PANE_COUNT; ++pane) {
            int width = pane == 0 ? 0 : STATUS_PANE_WIDTH;
            for (const QString& text : m_longest[pane]) width = std::max(width, TextWidth(m_panes[pane], text));
            m_widths[pane] = width;
        }
        const QFontMetrics fm(m_port->font());
        const int frame = TextWidth(m_port, QString());
        m_widths[PORT_SLOT] = std::max(frame, std::min(TextWidth(m_port, m_port->text()),
                                                       fm.averageCharWidth() * kPortChars + frame));
        const std::array<CStatusPane*, PANE_SLOTS> labels = Slots();
        for (int i = 0; i < PANE_SLOTS; ++i) {
            const int least = TextWidth(labels[i], QString()) + fm.averageCharWidth() * kLeastChars;
            m_least[i] = std::min(m_widths[i], least);
        }
        updateGeometry();
        Arrange();
    }

    int RowHeight() const {
        int h = m_progress ? m_progress->sizeHint().height() : 0;
        for (QLabel* label : Slots()) {
            if (label) h = std::max(h, label->sizeHint().height());
        }
        return h;
    }
    // The progress bar's width when there is room, and the least it shrinks to before any pane
    // gives up room: the bar shows a share, the panes show words.
    int BarWidth() const { return PROGRESS_BAR_WIDTH; }
    int LeastBarWidth() const { return m_progress ? m_progress->fontMetrics().averageCharWidth() * kLeastBarChars : 0; }
    // With reserveBar, the progress bar counts also while hidden: the room a run needs; with
    // least, at its least width.
    int ProgressWidth(bool reserveBar = false, bool least = false) const {
        int w = 0;
        if (m_progress && (reserveBar || !m_progress->isHidden())) w += (least ? LeastBarWidth() : BarWidth()) + kGap;
        if (m_resend && !m_resend->isHidden()) w += m_resend->sizeHint().width() + kGap;
        return w;
    }
    int FullWidth(bool reserveBar = false) const {
        int w = ProgressWidth(reserveBar) + (PANE_SLOTS - 1) * kGap;
        for (int width : m_widths) w += width;
        return w;
    }
    int SmallestWidth() const {
        int w = ProgressWidth(false, true) + (PANE_SLOTS - 1) * kGap;
        for (int width : m_least) w += width;
        return w;
    }

    void Arrange() {
        if (!m_port) return;
        // Short of room, the panes give up first what their present texts leave unused, then
        // room down to their least widths; each in proportion to what it has to give, pane 0 by
        // taking what the others leave.
        std::array<int, PANE_SLOTS> widths = m_widths;
        std::array<int, PANE_SLOTS> need{};
        for (int i = 0; i < PANE_SLOTS; ++i) need[i] = std::clamp(Slots()[i]->sizeHint().width(), m_least[i], m_widths[i]);
        int shortBy = std::clamp(FullWidth() - width(), 0, FullWidth() - SmallestWidth());
        int bar = BarWidth();
        if (m_progress && !m_progress->isHidden()) {
            const int give = std::min(shortBy, bar - LeastBarWidth());
            bar -= give;
            shortBy -= give;
        }
        auto giveUp = [&](const std::array<int, PANE_SLOTS>& from, const std::array<int, PANE_SLOTS>& to) {
            int room = 0;
            for (int i = 0; i < PANE_SLOTS; ++i) room += from[i] - to[i];
            const int take = std::min(shortBy, room);
            if (take <= 0) return;
            for (int i = 1; i < PANE_SLOTS; ++i) widths[i] = from[i] - (from[i] - to[i]) * take / room;
            shortBy -= take;
        };
        giveUp(m_widths, need);
        giveUp(need, m_least);
        // Pane 0's text longer than what is left to it (the hint at start, a summary) borrows the
        // room that the other panes' present texts leave unused: empty panes give theirs.
        int left = width() - ProgressWidth() - (PANE_SLOTS - 1) * kGap;
        for (int i = 1; i < PANE_SLOTS; ++i) left -= widths[i];
        int lacking = m_panes[0]->sizeHint().width() - left;
        int spare = 0;
        for (int i = 1; i < PANE_SLOTS; ++i) spare += std::max(0, widths[i] - need[i]);
        if (lacking > 0 && spare > 0) {
            const int take = std::min(lacking, spare);
            for (int i = 1; i < PANE_SLOTS; ++i) widths[i] -= std::max(0, widths[i] - need[i]) * take / spare;
        }
        // The radio's panes and the port at the right; pane 0 takes what is left, then the
        // progress bar and the count.
        const int h = RowHeight();
        int x = width();
        for (int i = PANE_SLOTS - 1; i >= 1; --i) {
            x -= widths[i];
            Slots()[i]->setGeometry(x, 0, widths[i], h);
            x -= kGap;
        }
        if (m_resend && !m_resend->isHidden()) {
            const int w = m_resend->sizeHint().width();
            x -= w;
            m_resend->setGeometry(x, 0, w, h);
            x -= kGap;
        }
        if (m_progress && !m_progress->isHidden()) {
            const int w = bar;
            x -= w;
            m_progress->setGeometry(x, 0, w, h);
            x -= kGap;
        }
        m_panes[0]->setGeometry(0, 0, std::max(0, x), h);
    }

    std::array<CStatusPane*, STATUS_PANE_COUNT> m_panes{};
    std::array<QStringList, STATUS_PANE_COUNT> m_longest;
    mutable QLabel m_probe;   // never shown
    std::array<int, PANE_SLOTS> m_widths{};
    std::array<int, PANE_SLOTS> m_least{};
    QProgressBar* m_progress = nullptr;
    QLabel* m_resend = nullptr;
    CStatusPane* m_port = nullptr;
};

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
    ShowPortInUse();
    // Until the first run, pane 0 says why this port was taken when the settings named none.
    if (!State().portNote.empty()) {
        statusPanes[0]->setText(QString::fromLocal8Bit(State().portNote.c_str()));
        statusPanes[0]->setToolTip(statusPanes[0]->text());
    }
    // Wide enough for every pane in one row when the screen has room for it.
    QSize size = this->size().expandedTo(QSize(statusBar()->sizeHint().width(), 0));
    if (QScreen* screen = QGuiApplication::primaryScreen()) size = size.boundedTo(screen->availableSize() * 9 / 10);
    resize(size);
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
    m_statusArea = new StatusArea(bar);
    m_statusArea->setObjectName(QStringLiteral("statusArea"));
    auto newLabel = [this](const QString& name, bool framed, Qt::TextElideMode elide = Qt::ElideRight) {
        auto* label = new CStatusPane(elide, m_statusArea);
        label->setObjectName(name);
        label->setTextFormat(Qt::PlainText);
        label->setFrameStyle(framed ? QFrame::Panel | QFrame::Sunken : QFrame::NoFrame);
        return label;
    };
    for (int pane = 0; pane < STATUS_PANE_COUNT; ++pane) {
        statusPanes[pane] = newLabel(QStringLiteral("statusPane%1").arg(pane), pane != 0);
    }
    m_progressBar = new QProgressBar(m_statusArea);
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    // Its width is the status area's to set: full when there is room, narrower before any text
    // is cut.
    m_progressBar->setMinimumWidth(0);
    m_progressBar->setTextVisible(false);
    m_progressBar->hide();
    // Resends show a bad line while the run goes on, not only in its summary.
    m_resendLabel = newLabel(QStringLiteral("resendLabel"), false);
    m_resendLabel->hide();
    m_portLabel = newLabel(QStringLiteral("portPane"), true, Qt::ElideMiddle);
    m_statusArea->SetWidgets(statusPanes, m_progressBar, m_resendLabel, m_portLabel);

    // The longest texts each pane shows: the progress of a file of 99999 lines, the model texts,
    // and the DSP version (longer than the run labels that share its pane).
    m_statusArea->SetLongestTexts(0, {QString::asprintf(kProgressFormat, 99999, 99999)});
    QStringList models;
    for (const RadioModel& row : kModelTable) models << QString::fromLatin1(row.statusText);
    m_statusArea->SetLongestTexts(1, models);
    m_statusArea->SetLongestTexts(2, {QString::asprintf(kDspVersionFormat, 99u, 999u)});
    bar->addWidget(m_statusArea, 1);

    statusPanes[0]->setText(QStringLiteral(" "));
    statusPanes[2]->setText(QString());
}

int CFlashFrame::StatusPaneWidth(int pane) const {
    return m_statusArea && pane >= 0 && pane < STATUS_PANE_COUNT ? m_statusArea->PaneWidth(pane) : 0;
}

void CFlashFrame::ShowPortInUse() {
    const std::string& port = State().portName;
    const std::string device = CSerialPort::DeviceForName(port.c_str());
    std::string text = "Port " + port;
    if (!device.empty() && device != port) text += " (" + device + ")";
    if (m_statusArea) m_statusArea->SetPortText(QString::fromLocal8Bit(text.c_str()));
}

void CFlashFrame::CreateLogView() {
    logView = new QPlainTextEdit(this);
    logView->setObjectName(QStringLiteral("logView"));
    logView->setProperty("controlId", IDC_LOG_VIEW);
    // Long lines (the run's result) wrap at the view's width rather than running off its edge.
    logView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    logView->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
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
    // A text longer than its pane (the run's summary in pane 0) can be read whole there.
    statusPanes[pane]->setToolTip(statusPanes[pane]->text().trimmed());
    if (m_statusArea) m_statusArea->TextChanged();
    return 0;
}

CStatusPane* CFlashFrame::StatusPaneLabel(int pane) const {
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
    // Never larger than the screen: its buttons must stay reachable on a small or scaled one.
    if (QScreen* where = screen()) dialog->resize(dialog->sizeHint().boundedTo(where->availableSize() * 9 / 10));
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
        if (statusPanes[0] && statusPanes[0]->text() == QString::fromLocal8Bit(State().portNote.c_str())) {
            statusPanes[0]->setText(QStringLiteral(" "));
            statusPanes[0]->setToolTip(QString());
        }
        State().portNote.clear();
    }
    // After Cancel this is the name the dialog was given.
    State().portName = dialog->selectedPort;
    ShowPortInUse();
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
    // In the window's units: a picture for a high-density screen has more pixels, not more size.
    const QSize size = splashBitmap.deviceIndependentSize().toSize();
    const int x = client.left() + (client.width() - size.width()) / 2;
    const int y = client.top() + (client.height() - size.height()) / 2;
    return QRect(QPoint(x, y), size);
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
