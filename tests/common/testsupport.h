// Shared helpers for the tests: pumping the Qt event loop and a pseudo-terminal pair.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// Processes Qt events until pred() holds or the time runs out; returns pred().
bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Processes Qt events for the given time.
void PumpFor(std::chrono::milliseconds duration);

// A pseudo-terminal in raw mode. The test plays the peer on the master side; the slave's
// path is what the code under test opens. Both ends are closed by the destructor.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return m_master; }
    const std::string& slavePath() const { return m_slavePath; }

    // Writes all bytes to the master side.
    void Send(const std::string& bytes);
    // Reads what has arrived on the master side, waiting up to timeout for at least minBytes.
    std::string Receive(size_t minBytes = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Closes the master side: the slave sees a hang-up.
    void CloseMaster();

private:
    int m_master = -1;
    int m_slaveKeep = -1;   // keeps the slave open so the master does not see EIO before the test opens it
    std::string m_slavePath;
};

// Number of open file descriptors of this process.
int OpenFdCount();

}  // namespace testsupport
