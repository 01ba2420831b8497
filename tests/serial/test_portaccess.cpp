// The advice for a refused device: the group to join only where joining helps, otherwise the
// device's owner, group and mode.
#include "portaccess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// One row of the table: the facts handed to PermissionAdvice, a phrase the advice must contain,
// and whether a usermod hint must appear.
struct AdviceCase {
    const char* name;
    DeviceAccessFacts facts;
    const char* says;
    bool joinHint;   // tells the user to join a group with usermod
};
// Prints only the case name, so a failing row is reported by that name.
void PrintTo(const AdviceCase& c, std::ostream* os) { *os << c.name; }
class PermissionAdviceTest : public ::testing::TestWithParam<AdviceCase> {};

// Checks that the advice contains the row's phrase, and that it mentions usermod exactly when the
// row expects it. A hint where none belongs fails as much as a missing one.
TEST_P(PermissionAdviceTest, FitsTheDevice) {
    const AdviceCase& c = GetParam();
    const std::string advice = PermissionAdvice(c.facts);
    EXPECT_NE(advice.find(c.says), std::string::npos) << advice;
    EXPECT_EQ(advice.find("usermod") != std::string::npos, c.joinHint) << advice;
}

// The rows cover these cases: a group device at 0660 the user does not belong to, which asks him
// to join; one he joined after logging in, which asks him to log in again; modes without group
// access and another user's pseudo-terminal, which name owner, group and mode with no join hint;
// and a device with no facts, which still suggests the dialout group.
INSTANTIATE_TEST_SUITE_P(
    Devices, PermissionAdviceTest,
    ::testing::Values(
        AdviceCase{"DialoutNotMember", {"/dev/ttyUSB0", true, "root", "dialout", S_IFCHR | 0660, false, false},
                   "membership of the dialout group: sudo usermod -a -G dialout $USER, then log in again.", true},
        AdviceCase{"UucpNotMember", {"/dev/ttyS0", true, "root", "uucp", S_IFCHR | 0660, false, false},
                   "sudo usermod -a -G uucp $USER", true},
        AdviceCase{"DialoutAddedSinceLogin", {"/dev/ttyUSB0", true, "root", "dialout", S_IFCHR | 0660, false, true},
                   "added to the dialout group after logging in: log in again", false},
        AdviceCase{"RootOnly", {"/dev/ttyS0", true, "root", "root", S_IFCHR | 0600, false, false},
                   "/dev/ttyS0 is owned by root, group root, mode 0600: this user may not open it", false},
        AdviceCase{"DialoutWithoutGroupAccess", {"/dev/ttyS1", true, "root", "dialout", S_IFCHR | 0600, true, true},
                   "/dev/ttyS1 is owned by root, group dialout, mode 0600", false},
        AdviceCase{"AnotherUsersPseudoTerminal", {"/dev/pts/3", true, "alice", "tty", S_IFCHR | 0620, false, false},
                   "/dev/pts/3 is owned by alice, group tty, mode 0620", false},
        AdviceCase{"UnknownDevice", {"/dev/ttyX", false, "", "", 0, false, false}, "dialout group", true}),
    [](const ::testing::TestParamInfo<AdviceCase>& info) { return std::string(info.param.name); });

}  // namespace
