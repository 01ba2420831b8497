#include "flashstate.h"

// Rows in the order they are tried; the first is the legacy model, which reports no code.
const RadioModel kModelTable[MODEL_COUNT] = {
    {"Kestrel", 0, 720, "Kestrel 720", " Kestrel Detected",
     "The selected RUF file is not compatible with the Kestrel", "XX\r"},
    {"Heron", 731, 731, "Heron 731", " Heron Detected", "The selected RUF file is not compatible with the Heron",
     "ZZ\r"},
    {"QS-742", 742, 742, "QS-742 Reciever", " QS-742", "The selected RUF file is not compatible with the QS-742",
     "ZZ\r"},
    {"Mistral V", 753, 753, "Mistral V Transceiver", " Mistral V",
     "The selected RUF file is not compatible with the MIST-V", "ZZ\r"},
    {"Tern", 764, 764, "Tern 764", " Tern Detected", "The selected RUF file is not compatible with the Tern",
     "ZZ\r"},
    {"Tern 2", 765, 765, "Tern 2 765", " Tern Detected", "The selected RUF file is not compatible with the Tern2",
     "ZZ\r"},
};

const char* RunOutcomeName(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::UpdateDone: return "update done";
    case RunOutcome::VerifyDone: return "verify done";
    case RunOutcome::UncheckedDone: return "done, replies ignored";
    case RunOutcome::TestDone: return "test run done";
    case RunOutcome::UpdateFailed: return "update failed";
    case RunOutcome::VerifyMismatch: return "verify mismatch";
    case RunOutcome::CommunicationFailure: return "communication failure";
    case RunOutcome::ModelRefused: return "model refused";
    case RunOutcome::FileNotOpened: return "file not opened";
    case RunOutcome::Cancelled: return "cancelled";
    case RunOutcome::PortNotOpened: return "port not opened";
    case RunOutcome::TraceBusy: return "working directory in use";
    case RunOutcome::FileRefused: return "file refused";
    }
    return "unknown";
}

std::string VisibleText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char c) {
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 0xF];
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence is kept whole when it is valid and not a C1 control (U+0080-U+009F).
        int length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            valid = b >= 0x80 && b <= 0xBF;
        }
        if (valid && length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) valid = false;
        if (valid && length == 3) {
            const auto b1 = static_cast<unsigned char>(text[i + 1]);
            if ((c == 0xE0 && b1 < 0xA0) || (c == 0xED && b1 > 0x9F)) valid = false;
        }
        if (valid && length == 4) {
            const auto b1 = static_cast<unsigned char>(text[i + 1]);
            if ((c == 0xF0 && b1 < 0x90) || (c == 0xF4 && b1 > 0x8F)) valid = false;
        }
        if (!valid) {
            escape(c);
            ++i;
            continue;
        }
        out.append(text.substr(i, static_cast<std::size_t>(length)));
        i += static_cast<std::size_t>(length);
    }
    return out;
}

int FileCodeForRadio(const RadioModel* model, int reportedCode) { return model ? model->fileCode : reportedCode; }
