// flash-update-cli: the flash operation for scripts, production lines and headless machines.
#include "clirunner.h"
#include "portdiscovery.h"
#include "profile.h"
#include "report.h"
#include "rufcheck.h"

#include <CLI/CLI.hpp>
#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#ifndef FLASH_UPDATE_VERSION
#define FLASH_UPDATE_VERSION "3.06"
#endif

namespace {

constexpr int EXIT_USAGE = 2;

// update.ini in the working directory, as the window reads it.
std::string SettingsPath() {
    char* cwd = getcwd(nullptr, 0);
    std::string dir = cwd ? cwd : ".";
    std::free(cwd);
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + "update.ini";
}

std::string PortFromSettings() {
    char buffer[40] = {};
    GetPrivateProfileString("INTERFACE", "COMPORT", "COM1", buffer, sizeof buffer, SettingsPath().c_str());
    return buffer;
}

int RunFlash(std::int32_t mode, const std::string& file, const std::string& portOption, bool ignoreReplies,
             const std::string& reportPath) {
    // Say why the file cannot be used before anything is sent to the radio.
    if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
        std::fclose(f);
    } else {
        std::fprintf(stderr, "flash-update-cli: cannot open %s: %s\n", file.c_str(), std::strerror(errno));
        return EXIT_USAGE;
    }

    CSerialWndEx serialPort;
    CCliRunner::Options options;
    options.filePath = file;
    options.portName = portOption.empty() ? PortFromSettings() : portOption;
    options.ignoreReplies = ignoreReplies;
    options.progressBar = isatty(STDERR_FILENO) != 0;
    CCliRunner runner(serialPort, options);
    RunOutcome outcome = runner.Run(mode);

    int code = CCliRunner::ExitCodeFor(outcome, mode);
    if (!reportPath.empty()) {
        RunReport report;
        report.toolVersion = FLASH_UPDATE_VERSION;
        report.portName = options.portName;
        report.device = CSerialPort::DeviceForName(options.portName.c_str());
        report.mode = mode;
        report.filePath = file;
        report.start = runner.StartedAt();
        report.end = runner.EndedAt();
        report.outcome = outcome;
        std::string error;
        if (!WriteRunReport(reportPath, report, runner.State(), error)) {
            std::fprintf(stderr, "flash-update-cli: cannot write report %s: %s\n", reportPath.c_str(), error.c_str());
            if (code == 0) code = EXIT_USAGE;
        }
    }
    return code;
}

int ListPorts() {
    auto devices = ListSerialDevices();
    if (devices.empty()) std::printf("No serial devices found.\n");
    for (const auto& d : devices) {
        std::printf("%-8s %-16s", d.comName.empty() ? "-" : d.comName.c_str(), d.device.c_str());
        if (!d.driver.empty()) std::printf("  driver %s", d.driver.c_str());
        if (!d.byId.empty()) std::printf("  %s", d.byId.c_str());
        std::printf("\n");
    }
    std::printf("\nCOMn opens /dev/ttyS(n-1); a name starting with / is used as a path; any other name is "
                "taken under /dev/ (e.g. ttyUSB0).\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Updates or verifies a radio's flash memory from a Rom Update File (.ruf).", "flash-update-cli"};
    app.set_version_flag("--version", std::string("flash-update-cli ") + FLASH_UPDATE_VERSION);
    app.require_subcommand(1);

    std::string file, port, reportPath;
    bool ignoreReplies = false;

    auto* update = app.add_subcommand("update", "Write the file into the radio's flash");
    update->add_option("file", file, "Rom Update File (.ruf)")->required();
    update->add_option("--port", port, "Serial port (default: COMPORT in update.ini, else COM1)");
    update->add_flag("--ignore-replies", ignoreReplies, "Send the whole file without checking the radio's replies");
    update->add_option("--report", reportPath, "Write a JSON record of the run");

    auto* verify = app.add_subcommand("verify", "Compare the radio's flash with the file");
    verify->add_option("file", file, "Rom Update File (.ruf)")->required();
    verify->add_option("--port", port, "Serial port (default: COMPORT in update.ini, else COM1)");
    verify->add_option("--report", reportPath, "Write a JSON record of the run");

    auto* test = app.add_subcommand("test", "Test run: every reply is accepted without checks");
    test->add_option("file", file, "Rom Update File (.ruf)")->required();
    test->add_option("--port", port, "Serial port (default: COMPORT in update.ini, else COM1)");

    auto* check = app.add_subcommand("check", "Read the file without a radio and report what a run would meet");
    check->add_option("file", file, "Rom Update File (.ruf)")->required();

    auto* ports = app.add_subcommand("ports", "List the serial devices present");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return EXIT_USAGE;
    }

    if (ports->parsed()) return ListPorts();
    if (check->parsed()) return RunRufCheck(file, stdout, stderr);

    QCoreApplication qapp(argc, argv);
    if (update->parsed()) return RunFlash(MODE_UPDATE, file, port, ignoreReplies, reportPath);
    if (verify->parsed()) return RunFlash(MODE_VERIFY, file, port, false, reportPath);
    return RunFlash(MODE_TEST, file, port, false, "");
}
