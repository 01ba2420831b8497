// flash-update-cli: the flash operation for scripts, production lines and headless machines.
#include "exitcodes.h"
#include "flashstate.h"
#include "portscommand.h"
#include "rufcheck.h"
#include "runcommand.h"
#include "station.h"
#include "terminationsignals.h"

#include <CLI/CLI.hpp>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <string>

#ifndef FLASH_UPDATE_VERSION
// Default used when the build does not define the version.
#define FLASH_UPDATE_VERSION "3.06"
#endif

namespace {

// The first word that is not an option names the subcommand; the parser would only say that one
// is required. Empty when it is one of app's own.
std::string UnknownSubcommand(const CLI::App& app, int argc, char** argv) {
    // Example: "flash-update-cli updat x.ruf" yields "updat", while "--version" alone yields
    // empty.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.empty() || arg[0] == '-') continue;
        // check_name also accepts a subcommand's aliases.
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->check_name(arg)) return {};
        }
        return arg;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Updates or verifies a radio's flash memory from a Rom Update File (.ruf).", "flash-update-cli"};
    app.set_version_flag("--version", std::string("flash-update-cli ") + FLASH_UPDATE_VERSION);
    // Exactly one subcommand; none or several is a parse error.
    app.require_subcommand(1);

    // These variables are shared by every subcommand; only the one parsed fills them.
    std::string file, port, library;
    const char* libraryHelp = "Firmware library: a directory of update files, one per model; each radio takes the "
                              "file for the model it reports (in place of FILE)";
    // FILE or --library: one of them, never both.
    auto fileOrLibrary = [&](CLI::App* sub, const char* fileHelp) {
        sub->add_option("file", file, fileHelp);
        sub->add_option("--library", library, libraryHelp)->type_name("DIR");
    };
    RecordOptions record;
    bool ignoreReplies = false;
    // The hidden --progress-lines: a station's child reports progress in lines it can read.
    bool progressLines = false;

    auto* update = app.add_subcommand("update", "Write the file into the radio's flash");
    fileOrLibrary(update, "Rom Update File (.ruf)");
    update->add_option("--port", port, "Serial port (default: COMPORT in update.ini, else COM1)");
    update->add_flag("--ignore-replies", ignoreReplies, "Send the whole file without checking the radio's replies");
    update->add_option("--report", record.reportPath, "Write a JSON record of the run");
    update->add_option("--log", record.logPath, "Append the run's record as one JSON line to this service log");
    bool verifyAfter = false;
    update->add_flag("--verify", verifyAfter,
                     "When the update is done, verify the radio's flash against the file; done only when both are");

    auto* verify = app.add_subcommand("verify", "Compare the radio's flash with the file");
    fileOrLibrary(verify, "Rom Update File (.ruf)");
    verify->add_option("--port", port, "Serial port (default: COMPORT in update.ini, else COM1)");
    verify->add_option("--report", record.reportPath, "Write a JSON record of the run");
    verify->add_option("--log", record.logPath, "Append the run's record as one JSON line to this service log");

    auto* test = app.add_subcommand("test", "Test run: every reply is accepted without checks");
    // test takes no library, so the parser itself requires FILE here.
    test->add_option("file", file, "Rom Update File (.ruf)")->required();
    test->add_option("--port", port, "Serial port (default: COMPORT in update.ini, else COM1)");

    auto* check = app.add_subcommand("check", "Read the file without a radio and report what a run would meet");
    check->add_option("file", file, "Rom Update File (.ruf)");
    check->add_option("--library", library, "Check every update file of a firmware library and show which file each "
                                            "model takes (in place of FILE)")
        ->type_name("DIR");

    auto* ports = app.add_subcommand("ports", "List the serial devices present");
    bool plainPorts = false;
    ports->add_flag("--plain", plainPorts,
                    "One device a line, tab-separated: COM name or -, device, by-id link, driver, product, serial "
                    "number; no header");

    for (auto* sub : {update, verify}) {
        // An empty group hides these options from the help while they still parse.
        sub->add_flag("--progress-lines", progressLines, "Progress as '@' lines on stderr (for a station)")
            ->group("");
        sub->add_option("--log-fields", record.logFields, "Fields a station adds to the log line (JSON)")->group("");
    }
    StationOptions stationOptions;
    std::string stationOperation;
    auto* station = app.add_subcommand("station", "Update or verify many radios at once, one run per port");
    // IsMember lets only the two operation names through, which the mode choice below relies on.
    station->add_option("operation", stationOperation, "update or verify")
        ->required()
        ->check(CLI::IsMember({"update", "verify"}));
    station->add_option("file", stationOptions.filePath, "Rom Update File (.ruf)");
    station->add_option("--library", stationOptions.libraryDir, libraryHelp)->type_name("DIR");
    station->add_option("--port", stationOptions.ports,
                        "A radio's serial port; repeat for more (default: every USB/ACM adapter present)")
        ->allow_extra_args(false);   // one name per --port: the file after it stays the file
    station->add_flag("--watch", stationOptions.watch, "Stay open and update each radio that is plugged in");
    station->add_option("--watch-dir", stationOptions.watchDir, "Directory to watch (default /dev/serial/by-id)");
    station->add_option("--match", stationOptions.match, "Only ports whose name matches this glob");
    station->add_flag("--verify", stationOptions.verifyAfter,
                      "update: verify each radio's flash against the file when its update is done");
    station->add_option("--dir", stationOptions.dir,
                        "Working directory of the station (default station-<date-time>)");
    station->add_option("--log", stationOptions.logPath,
                        "Service log, one JSON line per radio (default DIR/station.jsonl)");

    app.footer(ExitCodesFooter());

    // Checked before parsing so a mistyped word gets a message listing the subcommands instead of
    // only "subcommand required".
    if (const std::string unknown = UnknownSubcommand(app, argc, argv); !unknown.empty()) {
        std::string names;
        for (const CLI::App* sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
        std::fprintf(stderr, "flash-update-cli: unknown subcommand '%s' (subcommands: %s; see flash-update-cli --help)\n",
                     unknown.c_str(), names.c_str());
        return EXIT_USAGE;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help and version print and return the parser's own exit code.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Every other parse error prints its message, and the exit is always EXIT_USAGE.
        app.exit(e);
        return EXIT_USAGE;
    }

    // FILE or --library DIR: exactly one of them.
    for (CLI::App* sub : {update, verify, check, station}) {
        // test is left out of this check because its FILE is required by the parser.
        if (!sub->parsed()) continue;
        const bool fileGiven = sub->count("file") > 0;
        const bool libraryGiven = sub->count("--library") > 0;
        // Only one subcommand can be parsed, so break ends the check as soon as exactly one of the
        // two was given.
        if (fileGiven != libraryGiven) break;
        std::fprintf(stderr, "flash-update-cli %s: give an update FILE or --library DIR, %s (see flash-update-cli %s --help)\n",
                     sub->get_name().c_str(), fileGiven ? "not both" : "one of them", sub->get_name().c_str());
        return EXIT_USAGE;
    }

    // ports and check never touch a radio, so they run before signals are set up or an application
    // object exists.
    if (ports->parsed()) return ListPorts(plainPorts);
    if (check->parsed()) {
        if (check->count("--library") > 0) return RunLibraryCheck(library, stdout, stderr);
        return RunRufCheck(file, stdout, stderr);
    }

    // A reader that goes away (| head) must not end a run mid-flash.
    std::signal(SIGPIPE, SIG_IGN);
    // Termination signals are caught before the application object exists; a station gets the
    // descriptor from ReadFd.
    terminationsignals::Catch();
    // CCliRunner::Run needs a QtCore event loop, so this object must exist before any run.
    QCoreApplication qapp(argc, argv);
    if (station->parsed()) {
        // The operation was limited to update or verify, so any value other than verify means
        // update.
        stationOptions.mode = stationOperation == "verify" ? MODE_VERIFY : MODE_UPDATE;
        return RunStation(stationOptions, terminationsignals::ReadFd());
    }
    if (update->parsed()) {
        return RunFlash(MODE_UPDATE, file, port, ignoreReplies, progressLines, record, verifyAfter, library);
    }
    // verify never ignores replies and never verifies afterwards.
    if (verify->parsed()) return RunFlash(MODE_VERIFY, file, port, false, progressLines, record, false, library);
    // Only test can reach here: it writes no report or log and sends no progress lines.
    return RunFlash(MODE_TEST, file, port, false, false, RecordOptions{});
}
