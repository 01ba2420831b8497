// The libFuzzer entry of every fuzz target: FUZZ_CHECK names the check of checks.h that the
// target runs. A broken rule aborts with its message, so that libFuzzer keeps the input.
#include "checks.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef FUZZ_CHECK
#error "FUZZ_CHECK must name the check that this target runs"
#endif

namespace {

std::string g_workDir;
std::vector<std::string> g_args;
std::vector<char*> g_argv;

void RemoveWorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(g_workDir, ec);
}

// Flags of libFuzzer whose values are paths.
bool PathFlag(const std::string& name) {
    static const char* const kNames[] = {"artifact_prefix",    "exact_artifact_path", "dict",
                                         "merge_control_file", "features_dir",        "data_flow_trace",
                                         "seed_inputs"};
    for (const char* n : kNames) {
        if (name == n) return true;
    }
    return false;
}

// The arguments with every relative path made absolute, as seen from the directory the target
// was started in; the target then works in a directory of its own.
void AbsolutePaths(int* argc, char*** argv, const std::string& cwd) {
    bool artifactPrefix = false;
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        if (i == 0) {
            // Left as it is (libFuzzer insists): it starts itself again by this name for some
            // modes, which is why the directory is changed only when the first input runs.
        } else if (arg.rfind("-", 0) == 0) {
            const std::size_t eq = arg.find('=');
            const std::string name = eq == std::string::npos ? "" : arg.substr(1, eq - 1);
            if (name == "artifact_prefix" || name == "exact_artifact_path") artifactPrefix = true;
            if (PathFlag(name) && eq + 1 < arg.size() && arg[eq + 1] != '/') {
                arg = arg.substr(0, eq + 1) + cwd + "/" + arg.substr(eq + 1);
            }
        } else if (!arg.empty() && arg[0] != '/') {
            arg = cwd + "/" + arg;
        }
        g_args.push_back(arg);
    }
    // Crash files go where the target was started, not into the directory removed at exit.
    if (!artifactPrefix) g_args.push_back("-artifact_prefix=" + cwd + "/");
    for (std::string& arg : g_args)
        g_argv.push_back(arg.data());
    g_argv.push_back(nullptr);
    *argc = static_cast<int>(g_args.size());
    *argv = g_argv.data();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The checks write their files (update file, comms.txt, update.ini) to the current
    // directory: a private one, in memory where there is a memory file system.
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) {
        std::perror("fuzz: no current directory");
        std::abort();
    }
    AbsolutePaths(argc, argv, cwd);
    char shm[] = "/dev/shm/flash_fuzz_XXXXXX";
    char tmp[] = "/tmp/flash_fuzz_XXXXXX";
    const char* dir = mkdtemp(shm);
    if (!dir) dir = mkdtemp(tmp);
    if (!dir) {
        std::perror("fuzz: no working directory");
        std::abort();
    }
    g_workDir = dir;
    std::atexit(RemoveWorkDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static const bool inWorkDir = chdir(g_workDir.c_str()) == 0;
    if (!inWorkDir) {
        std::perror("fuzz: cannot enter the working directory");
        std::abort();
    }
    const std::string broken = fuzzcheck::FUZZ_CHECK(data, size);
    if (!broken.empty()) {
        std::fprintf(stderr, "\n==fuzz== rule broken: %s\n\n", broken.c_str());
        std::fflush(stderr);
        RemoveWorkDir();   // abort skips the exit handlers
        std::abort();
    }
    return 0;
}
