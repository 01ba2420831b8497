/*
 * Drives modal dialogs from tests by polling. Each object runs a repeating 5 ms timer that fires
 * inside whatever nested event loop the code under test is running, and looks up the application's
 * active modal widget. ModalScript hands each newly shown dialog to the next queued step, in
 * order, remembering handled dialogs so that one still closing is not stepped twice. ModalRecorder
 * closes every dialog it sees and keeps its title.
 */
#include "modal.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QLabel>
#include <QPushButton>

namespace {
constexpr int POLL_MS = 5;
}

ModalScript::ModalScript() {
    m_timer.setInterval(POLL_MS);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
    m_timer.start();
}

ModalScript::~ModalScript() { m_timer.stop(); }

ModalScript& ModalScript::Then(Step step) {
    m_steps.push_back(std::move(step));
    return *this;
}

void ModalScript::Poll() {
    if (m_steps.empty()) return;
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    // Guarded pointers: a handled dialog that has since been destroyed reads as null and never
    // matches a new one.
    for (const auto& done : m_handled) {
        if (done == modal) return;   // still closing
    }
    m_handled.emplace_back(modal);
    m_seen.push_back(modal->windowTitle().toStdString());
    // The step is popped before it runs, so a step that opens another dialog finds the next step
    // waiting.
    Step step = std::move(m_steps.front());
    m_steps.pop_front();
    step(modal);
}

ModalRecorder::ModalRecorder() {
    m_timer.setInterval(POLL_MS);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) return;
        m_seen.push_back(modal->windowTitle().toStdString());
        modal->close();
    });
    m_timer.start();
}

bool ClickButton(QWidget* w, const QString& text) {
    for (auto* button : w->findChildren<QPushButton*>()) {
        if (button->text() == text) {
            button->click();
            return true;
        }
    }
    return false;
}

std::vector<std::string> LabelTexts(QWidget* w) {
    std::vector<std::string> texts;
    // Direct children only: labels inside nested containers are not collected.
    for (auto* label : w->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        if (!label->text().isEmpty()) texts.push_back(label->text().toStdString());
    }
    return texts;
}

void AnswerFileDialog(QFileDialog* dialog, const std::string& path) {
    // Typed rather than selected: selecting does not reach a name box that has the focus.
    if (auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit")) edit->setText(QString::fromStdString(path));
    else dialog->selectFile(QString::fromStdString(path));
    static_cast<QDialog*>(dialog)->accept();   // as the Open button does
}
