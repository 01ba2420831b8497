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
    }
    return "unknown";
}
