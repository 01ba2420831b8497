// comms.txt: the trace of every frame sent and every reply examined, as hexadecimal text. One run
// holds it at a time, locked, from the moment it is sure to start; each line reaches the file as
// it is written, and the file is on the disk when the run lets it go.
#pragma once

#include <functional>
#include <string>

class CTraceFile {
public:
    // Told, in a sentence, when the trace cannot be written: the run goes on untraced.
    explicit CTraceFile(std::function<void(const std::string&)> onProblem) : m_onProblem(std::move(onProblem)) {}
    ~CTraceFile() { Close(); }
    CTraceFile(const CTraceFile&) = delete;
    CTraceFile& operator=(const CTraceFile&) = delete;

    // Opens comms.txt in the working directory without cutting it and locks it. False when another
    // run holds it; a file that cannot be opened at all is reported, and the run goes on untraced.
    bool Acquire();
    // The new run's trace: cut to nothing and begun with its first line. Takes the file first when
    // it is not held yet.
    void Begin();
    // "R< " and the frame's pairs, and "R> " and the reply's; CR LF ends each line.
    void Sent(const std::string& pairs);
    void Received(const std::string& pairs);
    // On the disk, and released for the next run in this directory.
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

private:
    void Write(const std::string& line);
    void Failed(int error);

    std::function<void(const std::string&)> m_onProblem;
    int m_fd = -1;
    bool m_held = false;   // acquired, not yet begun
};
