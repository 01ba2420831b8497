// `flash-update-cli station`: many radios at once, one run per port, each in a child process of
// its own with its own working directory, report and trace; a live table or plain event lines;
// a service log of one JSON line per radio; a summary at the end.
#pragma once

#include "flashstate.h"
#include "portdiscovery.h"

#include <string>
#include <vector>


struct StationOptions {
    std::int32_t mode = MODE_UPDATE; // update or verify
    std::string filePath;            // the update file, as given
    std::string libraryDir;          // or a firmware library: each radio takes its model's file
    std::vector<std::string> ports;  // --port, in order; empty: the adapters present
    bool verifyAfter = false;        // update: each radio verified after its update
    bool watch = false;              // stay open for radios plugged in later
    std::string watchDir = "/dev/serial/by-id";
    std::string match;   // glob on the port's file name; empty: every port
    std::string dir;     // empty: station-<date-time> in the current directory
    std::string logPath; // empty: DIR/station.jsonl
};

// Runs the station under the QtCore application that must exist; signalFd is the read end of
// the pipe to which SIGINT, SIGTERM and SIGHUP write their numbers (-1 for none). Returns the
// exit code: 0 when every run was confirmed and recorded, 6 when not every run was confirmed, 7
// when a run's record could not be written, 2 for a usage error.
int RunStation(StationOptions options, int signalFd);

// The name of a radio's working directory for a port: /dev/ and by-id prefixes dropped, any
// character but letters, digits, '.', '_' and '-' made '_'.
std::string SafePortName(const std::string& port);

// The ports a station takes when none is given: USB and ACM adapters and whatever has a by-id
// link, each named by its by-id link when it has one; only those whose file name matches the
// glob when one is given.
std::vector<std::string> AdapterPorts(const std::vector<SerialDeviceInfo>& devices, const std::string& match);
