// The captions and texts of the result and failure dialogs: the window builds its dialogs from
// them, the command line prints them.
#pragma once

#include "flashstate.h"

namespace resultdialog {

// Each constant comes as a caption and text pair for one ResultDialog value, and
// ResultDialogCaption and ResultDialogText below pick the pair. VerifyMismatch and UpdateFailed
// share the caption "Dialog", so only their texts tell them apart.
inline constexpr char kCommFailureCaption[] = "Error Encountered";
inline constexpr char kCommFailureText[] =
    "Communication with the radio has failed. Since a programming operation was interrupted the radio may not "
    "function properly. Check for proper power and interface connections. Cycle the power on the radio and "
    "retry the programming operation.";
inline constexpr char kUpdateDoneCaption[] = "Flash Update";
inline constexpr char kUpdateDoneText[] = "Flash Update Successfuly Completed !";
inline constexpr char kVerifyDoneCaption[] = "Flash Verification";
inline constexpr char kVerifyDoneText[] = "File and Firmware Sucessfully Verified";
inline constexpr char kUncheckedDoneCaption[] = "Flash Loader";
// The "\r\n\r\n" puts a blank line between the two sentences. The text is returned as written, so
// the command line prints the CR LF pairs too.
inline constexpr char kUncheckedDoneText[] =
    "File Processing Complete! \r\n\r\nThere is no way to determine if Flash Updating was successful because "
    "error checking was turned off.";
inline constexpr char kVerifyMismatchCaption[] = "Dialog";
inline constexpr char kVerifyMismatchText[] =
    "The selected file does not match the contents of the radio's Flash Memory system.";
inline constexpr char kUpdateFailedCaption[] = "Dialog";
inline constexpr char kUpdateFailedText[] =
    "Unable to update the radio's Flash Memory with the selected file. Confirm that the radio is connected and "
    "powered and that the update file is a valid Rom Update File (RUF) for this radio.";

}  // namespace resultdialog

// Being constexpr, a caption can be chosen at compile time. The switch has one case per dialog
// named here.
constexpr const char* ResultDialogCaption(ResultDialog dialog) {
    using namespace resultdialog;
    switch (dialog) {
    case ResultDialog::CommFailure: return kCommFailureCaption;
    case ResultDialog::UpdateDone: return kUpdateDoneCaption;
    case ResultDialog::VerifyDone: return kVerifyDoneCaption;
    case ResultDialog::UncheckedDone: return kUncheckedDoneCaption;
    case ResultDialog::VerifyMismatch: return kVerifyMismatchCaption;
    case ResultDialog::UpdateFailed: return kUpdateFailedCaption;
    }
    // A value that no case names gets an empty caption rather than null, so a caller can print the
    // result without checking it.
    return "";
}

// This maps the same cases as ResultDialogCaption, so a value always gets the text of its own
// caption's pair.
constexpr const char* ResultDialogText(ResultDialog dialog) {
    using namespace resultdialog;
    switch (dialog) {
    case ResultDialog::CommFailure: return kCommFailureText;
    case ResultDialog::UpdateDone: return kUpdateDoneText;
    case ResultDialog::VerifyDone: return kVerifyDoneText;
    case ResultDialog::UncheckedDone: return kUncheckedDoneText;
    case ResultDialog::VerifyMismatch: return kVerifyMismatchText;
    case ResultDialog::UpdateFailed: return kUpdateFailedText;
    }
    // As with the caption, an unnamed value yields an empty text, never null.
    return "";
}
