// Answering modal dialogs from a test: the code under test opens a dialog and runs its event
// loop; the script's steps run inside that loop, one per dialog, in order.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class ModalScript {
public:
    using Step = std::function<void(QWidget*)>;

    ModalScript();
    ~ModalScript();
    ModalScript(const ModalScript&) = delete;
    ModalScript& operator=(const ModalScript&) = delete;

    // The next modal dialog that shows is handed to step, which should end it.
    ModalScript& Then(Step step);

    // Every step has run.
    bool Done() const { return m_steps.empty(); }
    // The dialogs seen so far, by their window titles.
    const std::vector<std::string>& Seen() const { return m_seen; }

private:
    void Poll();

    std::deque<Step> m_steps;
    std::vector<QPointer<QWidget>> m_handled;
    std::vector<std::string> m_seen;
    QTimer m_timer;
};

// Closes every modal dialog that shows, recording its title: for checking that none shows.
class ModalRecorder {
public:
    ModalRecorder();
    const std::vector<std::string>& Seen() const { return m_seen; }

private:
    std::vector<std::string> m_seen;
    QTimer m_timer;
};

class QFileDialog;
// Types path into the file dialog's name box and opens it, as a user would.
void AnswerFileDialog(QFileDialog* dialog, const std::string& path);

// Clicks the push button with the given text in w; false when there is none.
bool ClickButton(QWidget* w, const QString& text);
// The text of every label in w, in creation order.
std::vector<std::string> LabelTexts(QWidget* w);
