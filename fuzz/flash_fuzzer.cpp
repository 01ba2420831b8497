// Fuzz target for the flash operation: arbitrary update files through the line reader, and
// arbitrary replies and timer expiries through a whole run, in every operation mode.
//
// Input layout:
//   byte 0       flags: bits 0-1 mode (update, verify, test, query), bit 2 replies ignored,
//                bit 3 trace on, bit 4 the file dialog is cancelled, bit 5 skip the reader pass,
//                bits 6-7 the model code the file's name starts with (731, 720, 742, 999)
//   bytes 1-2    length of the update file (little endian), then the file itself
//   the rest     events, each a byte e: e % 8 == 0 the reply timer expires, 1 the hello timer
//                expires, 2 a notification with nothing to read, 3 the mode query command,
//                4 the ignore toggle, 5 a new run command, 6-7 a reply: its length byte
//                (at most 128) and its bytes
#include "flashoperation.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kMaxEvents = 256;
constexpr int kMaxReaderCalls = 4096;
const std::int32_t kModes[4] = {MODE_UPDATE, MODE_VERIFY, MODE_TEST, MODE_QUERY};
const char* const kFileNames[4] = {"731.ruf", "720.ruf", "742.ruf", "999.ruf"};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

class FuzzOperation : public CFlashOperation {
public:
    explicit FuzzOperation(CSerialWndEx& port) : CFlashOperation(port) {
        m_linePause = std::chrono::microseconds(0);
        m_state.portName = "/nonexistent/flash-fuzz-port";
    }

    using CFlashOperation::HandleReply;
    using CFlashOperation::ProcessNextLine;

    std::string path;
    bool cancel = false;
    bool readerPass = false;
    int runsStarted = 0;
    int runsEnded = 0;
    std::set<UINT> armed;

    // Checks what must hold after every event.
    void Check() const {
        const FlashState& s = m_state;
        if (!s.runInProgress && !armed.empty()) Fail("a timer left armed after the run ended");
        if (s.retryCount < 0 || s.retryCount > MAX_RESENDS + 1) Fail("retry count out of range");
        if (s.runInProgress && s.linesProcessed > s.totalLines + s.totalResends) Fail("more lines than counted");
        if (s.missedReplies > MAX_MISSED_REPLIES + 1) Fail("silent time-outs not bounded");
    }

    void ResetForReaderPass(std::int32_t mode) {
        FlashState& s = m_state;
        if (s.updateFile) std::fclose(s.updateFile);
        s.updateFile = std::fopen(path.c_str(), "rb");
        s.mode = mode;
        s.linesProcessed = 0;
        s.extendedAddress = 0;
        s.fileEnded = false;
        s.resendPending = 0;
        s.retryCount = 0;
    }

protected:
    void AppendLog(const std::string&) override {}
    void SetStatus(int pane, const std::string&) override {
        if (pane < 0 || pane > 2) Fail("status pane out of range");
    }
    void ResetTranscriptView() override {}
    std::optional<std::string> ChooseUpdateFile() override {
        ++runsStarted;
        if (cancel) return std::nullopt;
        return path;
    }
    void ShowMessageBox(const std::string&) override {}
    void ShowResultDialog(ResultDialog) override {}
    void Beep(UINT) override {}
    void SetRunTimer(UINT timerId, UINT elapseMs) override {
        if (!readerPass && !RunInProgress()) Fail("a timer armed outside a run");
        if (elapseMs == 0) Fail("a timer armed with no period");
        armed.insert(timerId);
    }
    void KillRunTimer(UINT timerId) override { armed.erase(timerId); }
    CMsgWindow* NotifyWindow() override { return nullptr; }
    void OnRunEnded(RunOutcome) override { ++runsEnded; }
};

CSerialWndEx* g_port = nullptr;
std::string g_workDir;

void RemoveWorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(g_workDir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // comms.txt goes to the current directory: keep it out of the way, and in memory where
    // there is a memory file system, so that the flush at the end of each run costs nothing.
    char shm[] = "/dev/shm/flash_fuzz_XXXXXX";
    char tmp[] = "/tmp/flash_fuzz_XXXXXX";
    const char* dir = mkdtemp(shm);
    if (!dir) dir = mkdtemp(tmp);
    if (!dir || chdir(dir) != 0) std::abort();
    g_workDir = dir;
    std::atexit(RemoveWorkDir);
    g_port = new CSerialWndEx;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t flags = data[0];
    std::size_t fileLength = data[1] | (data[2] << 8);
    std::size_t pos = 3;
    if (fileLength > size - pos) fileLength = size - pos;

    // The update file, in the fuzzer's own working directory; its name gives the model code.
    const char* name = kFileNames[(flags >> 6) & 3];
    std::FILE* file = std::fopen(name, "wb");
    if (!file) std::abort();
    const bool written = std::fwrite(data + pos, 1, fileLength, file) == fileLength;
    std::fclose(file);
    if (!written) std::abort();
    pos += fileLength;

    {
        FuzzOperation op(*g_port);
        op.path = name;
        FlashState& s = op.State();
        s.ignoreReplies = (flags >> 2) & 1;
        s.traceEnabled = (flags >> 3) & 1;
        op.cancel = (flags >> 4) & 1;

        // The reader on its own, in every mode.
        if (!((flags >> 5) & 1)) {
            op.readerPass = true;
            for (std::int32_t mode : kModes) {
                op.ResetForReaderPass(mode);
                int calls = 0;
                for (;;) {
                    const int result = op.ProcessNextLine();
                    if (result != LINE_END_OF_FILE && result != LINE_WAIT_REPLY && result != LINE_CONTINUE) {
                        Fail("unknown line result");
                    }
                    if (result == LINE_END_OF_FILE) break;
                    if (++calls > kMaxReaderCalls) Fail("the reader does not reach the end of the file");
                    if (result == LINE_WAIT_REPLY && (calls & 3) == 0 && op.State().retryCount < 4) {
                        s.resendPending = 1;   // as a mismatching echo would ask
                    }
                }
            }
            op.OnCloseRequest();
            op.armed.clear();
            op.readerPass = false;
        }

        // A whole run driven by the events.
        s.mode = kModes[flags & 3];
        switch (s.mode) {
        case MODE_VERIFY: op.OnProcessVerify(); break;
        case MODE_TEST: op.OnProcessTest(); break;
        default: op.OnProcessUpdate(); break;
        }
        op.Check();
        std::size_t events = 0;
        while (pos < size && events++ < kMaxEvents) {
            const std::uint8_t event = data[pos++];
            switch (event % 8) {
            case 0: op.OnTimer(TIMER_REPLY); break;
            case 1: op.OnTimer(TIMER_HELLO); break;
            case 2: op.OnSerialEvent(EV_RXFLAG, 0); break;
            case 3: op.OnModeQuery(); break;
            case 4: op.OnToggleIgnore(); break;
            case 5: op.OnProcessUpdate(); break;
            default: {
                if (pos >= size) break;
                std::size_t length = data[pos++] % (REPLY_BUFFER_SIZE + 1);
                if (length > size - pos) length = size - pos;
                // An exactly sized copy, so that a read past the reply is caught.
                std::vector<char> reply(data + pos, data + pos + length);
                pos += length;
                op.HandleReply(reply.data(), static_cast<int>(length));
                break;
            }
            }
            op.Check();
        }
        op.OnCloseRequest();
        if (!op.armed.empty()) Fail("a timer left armed after the close request");
        if (op.runsEnded != op.runsStarted) Fail("every run must end exactly once");
    }
    return 0;
}
