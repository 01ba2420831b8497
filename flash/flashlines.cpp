// The lines of the update file in a run: taken one at a time, each acted on as rufline.h says it
// means, its frame sent; and the file held to what was checked before the run.
#include "flashoperation.h"

#include <cstring>
#include <sys/stat.h>

namespace {

const char kEndOfCode[] = " End Of Code Processing, Please Standby!\r\n";
const std::uint8_t kCarriageReturn = 0x0D;

}  // namespace

void CFlashOperation::BusyPause() const {
    if (m_linePause.count() <= 0) return;
    const auto end = std::chrono::steady_clock::now() + m_linePause;
    while (std::chrono::steady_clock::now() < end) {
    }
}

bool CFlashOperation::TakeFileLine() {
    FlashState& s = m_state;
    if (!m_reader || m_readerFile != s.updateFile) {
        m_reader = std::make_unique<RufReader>(s.updateFile);
        m_readerFile = s.updateFile;
    }
    if (!m_reader->Next(m_line)) return false;
    const std::string text = m_line.Text();
    const std::size_t length = std::min(text.size(), static_cast<std::size_t>(LINE_BUFFER_SIZE - 1));
    std::memcpy(s.lineBuffer, text.data(), length);
    s.lineBuffer[length] = '\0';
    std::memcpy(s.resendBuffer, s.lineBuffer, sizeof s.resendBuffer);
    s.fileLine = m_line.number;
    if (m_run.fileChecked) {
        struct stat info {};
        if (::fstat(fileno(s.updateFile), &info) == 0 && info.st_size != m_run.checkedSize) {
            FileChanged("its size is now " + std::to_string(static_cast<long long>(info.st_size)) + " bytes, " +
                        std::to_string(static_cast<long long>(m_run.checkedSize)) + " when it was checked");
            return false;
        }
    }
    return true;
}

int CFlashOperation::EndOfFile() {
    // What was read must be what was checked: a file cut short or rewritten is not done.
    if (m_run.fileChecked && !m_state.fileChanged) {
        if (!m_reader || m_reader->ReadError()) {
            FileChanged("it could not be read to its end");
        } else if (m_reader->LinesRead() != m_run.checkedLines || m_reader->Digest() != m_run.checkedDigest) {
            FileChanged(std::to_string(m_reader->LinesRead()) + " lines read of the " +
                        std::to_string(m_run.checkedLines) + " checked, or their bytes differ");
        }
    }
    AppendLog(kEndOfCode);
    return LINE_END_OF_FILE;
}

void CFlashOperation::FileChanged(const std::string& why) {
    if (m_state.fileChanged) return;
    m_state.fileChanged = true;
    m_state.fileEnded = true;
    m_state.endReason = "the update file changed while the run was reading it: " + why;
    RecordFailure(m_state.fileLine, -1);
    AppendLog(" The update file changed while the run was reading it: " + why + ". Nothing more is sent.\r\n");
}

int CFlashOperation::ProcessNextLine() {
    FlashState& s = m_state;
    s.replyTimeoutMs = REPLY_TIMEOUT_MS;
    BusyPause();

    const bool resend = s.resendPending != 0;
    if (resend) {
        // The line's frame goes out again as it went out: the radio did not confirm it.
        std::memcpy(s.lineBuffer, s.resendBuffer, sizeof s.lineBuffer);
        s.lineBuffer[LINE_BUFFER_SIZE - 1] = '\0';
        s.retryCount = static_cast<std::int8_t>(s.retryCount + 1);
        ++s.totalResends;
        s.resendPending = 0;
    } else if (!s.updateFile || s.fileEnded || !TakeFileLine()) {
        return EndOfFile();
    } else {
        // The run's record holds what the reader's state is; the interpreter moves it on.
        RufLineState& state = m_run.lineState;
        state.mode = s.mode;
        state.segment = s.extendedAddress;
        m_run.line = InterpretRufLine(m_line, state);
        s.extendedAddress = state.segment;
    }
    m_run.resending = resend;
    return ActOnLine(resend);
}

int CFlashOperation::ActOnLine(bool resend) {
    FlashState& s = m_state;
    const RufLineAction& line = m_run.line;
    m_run.lineAddress = line.address;

    if (s.linesProcessed % 10 == 0) {
        char text[64];
        std::snprintf(text, sizeof text, kProgressFormat, s.linesProcessed, s.totalLines);
        SetStatus(0, text);
    }
    if (line.dataLine) {
        ++s.linesProcessed;
        if (!resend) ++m_run.dataLinesTaken;
    }
    if (!resend && m_run.fileChecked && !line.errors.empty()) {
        // The check found every line sound: this one is not the line that was checked.
        FileChanged("line " + std::to_string(s.fileLine) + " is no longer the line that was checked");
        return EndOfFile();
    }
    if (!line.malformed.empty()) {
        s.checksumError = 1;
        RecordFailure(s.fileLine, -1);
        AppendLog(line.transcript);
        return LINE_CONTINUE;
    }
    if (line.checksumBad) {
        s.checksumError = 1;
        RecordFailure(s.fileLine, line.address);
    }
    if (!line.transcript.empty()) AppendLog(line.transcript);
    if (line.endsFile) s.fileEnded = true;   // no further line is read

    switch (line.frame) {
    case LineFrame::None: return LINE_CONTINUE;   // nothing was sent, so nothing is waited for
    case LineFrame::Raw:
        // Sent as it stands, line end included; nothing waits for its reply.
        ++s.lineFrames;
        ++s.commandFrames;
        SendBytes(line.raw.data(), static_cast<std::int32_t>(line.raw.size()), false);
        SendBytes(&kCarriageReturn, 1, false);
        return LINE_CONTINUE;
    default:
        if (line.recordFrame) {
            s.lastFrameChecksum = line.checksum;
            m_run.recordSent = true;
        }
        s.replyTimeoutMs = line.timeoutMs;
        SendLineFrame(line);
        return LINE_WAIT_REPLY;
    }
}

void CFlashOperation::SendLineFrame(const RufLineAction& action) {
    FlashState& s = m_state;
    ++s.lineFrames;
    switch (action.frame) {
    case LineFrame::Data:
        // Verify and test frames compare; only an update's data frames write.
        if (action.bytes[0] == (MODE_UPDATE & 0xFF)) ++s.writeFrames;
        break;
    case LineFrame::SRecord: ++s.writeFrames; break;   // an S frame carries no mode: the radio writes it
    case LineFrame::Erase: ++s.eraseFrames; break;
    case LineFrame::Go: ++s.commandFrames; break;
    default: break;
    }
    std::memcpy(s.frameBuffer, action.bytes.data(), action.length);
    SendFrame(s.frameBuffer, static_cast<std::int32_t>(action.length));
    m_run.lastFrameKind = FrameKind::Line;
    m_run.lastFrameLine = s.fileLine;
    m_run.lastFrameAddress = m_run.lineAddress;
    s.transferStarted = true;
}
