// The station's parts: one radio's run as the station follows it, and the station itself. Its
// members live by concern: station.cpp (arguments, child processes, signals), stationlog.cpp
// (the directory and the service log), stationwatch.cpp (adapters and the watched directory),
// stationtable.cpp (the live table and the summary).
#pragma once

#include "station.h"

#include <QEventLoop>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace station {

// The live table is repainted at this steady rate, whatever the radios do.
constexpr int TABLE_REPAINT_MS = 250;
// How often the watched directory is looked at; a radio plugged in waits at most this long.
constexpr int WATCH_SCAN_MS = 250;
// A run told to stop (a second Ctrl+C) that has not ended after this is killed.
constexpr int ABANDON_KILL_MS = 5000;
constexpr int TABLE_PORT_WIDTH = 24;
constexpr int TERMINAL_DEFAULT_COLUMNS = 80;
constexpr int TERMINAL_DEFAULT_ROWS = 24;

using Clock = std::chrono::steady_clock;

// Seconds with one decimal, without the locale's decimal mark.
std::string Seconds(Clock::duration d);
// The device node a port name opens, links followed; the name itself when it cannot be resolved.
std::string DeviceOf(const std::string& port);
std::string FileName(const std::string& path);
// Whether a port's file name matches the glob; an empty glob matches every port.
bool Matches(const std::string& glob, const std::string& path);

struct RadioRun {
    std::string port;          // as given or found
    std::string device;        // the device node behind it
    std::string byId;          // its by-id link, if any
    std::string adapterSerial; // the USB adapter's serial number, if sysfs has it
    std::string label;         // the name of its directory
    std::string dir;
    std::unique_ptr<QProcess> process;
    qint64 pid = 0;
    // output.txt, where the run writes its transcript itself (so that it survives the station);
    // the station appends the run's messages from stderr.
    std::FILE* transcript = nullptr;
    QByteArray errPending;

    std::string model;
    std::string dsp;
    int linesDone = 0;
    int totalLines = 0;
    int resends = 0;

    Clock::time_point started{};
    Clock::time_point ended{};
    std::chrono::system_clock::time_point startedAt{};
    std::chrono::system_clock::time_point endedAt{};
    bool running = false;
    bool stopRequested = false;
    int exitCode = -1;   // the run's own exit code; -1 when it did not exit by itself
    int killedBy = 0;    // the signal that ended the child, if one did
    std::string outcome; // as the run's report says, or what the station saw
    std::string radio;   // what the radio's flash holds, in a few words
    std::string cause;   // why the run ended, in a few words
    std::string libraryFile; // the library's file the run took, if it took one

    // The run's own account of its end (its last line on stderr), when it gave one.
    bool reported = false;
    QJsonObject entry;   // its service log line
    bool reportWritten = false;
    bool logged = false;
    // Its report and its log line are on disk.
    bool recorded = false;
    std::string recordError;

    bool Confirmed() const { return !running && killedBy == 0 && exitCode == 0; }
};

class Station {
public:
    Station(StationOptions options, int signalFd) : m_options(std::move(options)), m_signalFd(signalFd) {}
    ~Station() {
        for (auto& run : m_runs) {
            if (run->transcript) std::fclose(run->transcript);
        }
    }

    int Run();

private:
    // Every argument, before anything is made on disk: the file, the program's path, the watched
    // directory, the service log's place.
    bool CheckInputs();
    // Those the runs share whatever they take: the program, the watched directory, the log.
    bool CheckRunInputs();
    bool MakeDirectory(); // the station's directory and its service log
    void StartRun(const std::string& port);
    void OnOutput(RadioRun& run);
    void HandleErrLine(RadioRun& run, const std::string& line);
    void OnFinished(RadioRun& run, int code, QProcess::ExitStatus status);
    // The run's line in the service log when its process did not write one (it crashed, was
    // killed, or could not write it); whether its record is then whole.
    void RecordRun(RadioRun& run);
    // Appends a line the station writes itself; false when it did not reach the log.
    bool AppendLogLine(const RadioRun& run, const QJsonObject& entry);
    void ScanWatchDir();
    void OnSignal();
    void StopTaking();
    void Abandon(const char* why);
    void CheckDone();
    int RunningCount() const;

    void Say(const std::string& text); // a line above the table, or a plain line
    void Event(const RadioRun& run, const std::string& text);
    void PaintTable();
    void EraseTable();
    void PrintSummary();
    // 0 when every run was confirmed and recorded; 7 when a run's record is missing; else 6.
    int ExitCode() const;

    StationOptions m_options;
    int m_signalFd;
    bool m_table = false;
    int m_paintedLines = 0;
    std::string m_self;
    std::string m_dir;
    std::string m_logPath;
    std::size_t m_libraryFiles = 0;
    std::vector<std::string> m_libraryPaths; // a library's files, whole paths
    std::vector<std::unique_ptr<RadioRun>> m_runs;
    std::set<std::string> m_seen; // watched names present at the last scan
    std::set<std::string> m_usedLabels;
    std::vector<SerialDeviceInfo> m_devices; // for by-id names and serial numbers
    bool m_stopping = false;
    bool m_abandoned = false;
    QEventLoop m_loop;
    QTimer m_watchTimer;
    QTimer m_paintTimer;
};

}  // namespace station
