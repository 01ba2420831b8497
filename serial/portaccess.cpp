/*
 * Explains why this user cannot open a serial device. DevicePermissionAdvice gathers the device's
 * owner, group and mode, and whether the user has its group now and in the group database.
 * PermissionAdvice then advises joining a dialout or uucp group that the device grants read and
 * write; otherwise it states who owns the device and its mode.
 */
#include "portaccess.h"

#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The groups a distribution gives serial devices to; a user is meant to join them. tty owns
// pseudo-terminals and consoles and is not one to join.
bool SerialGroup(const std::string& group) { return group == "dialout" || group == "uucp"; }

std::string JoinHint(const std::string& group) {
    return "Serial ports need membership of the " + group + " group: sudo usermod -a -G " + group +
           " $USER, then log in again.";
}

std::string ModeText(unsigned mode) {
    char text[8];
    // Keeps only the permission, set-id and sticky bits: a character device of mode 020660 prints
    // as 0660.
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

bool ProcessHasGroup(gid_t gid) {
    // The effective group may be missing from the supplementary list, so it is checked first;
    // getgroups(0) only counts.
    if (::getegid() == gid) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<std::size_t>(i)] == gid) return true;
    }
    return false;
}

bool DatabaseListsUser(gid_t gid) {
    const passwd* pw = ::getpwuid(::geteuid());
    if (!pw) return false;
    // A primary group sits in the passwd entry, not among the group's members.
    if (pw->pw_gid == gid) return true;
    const group* gr = ::getgrgid(gid);
    if (!gr || !gr->gr_mem) return false;
    for (char** member = gr->gr_mem; *member; ++member) {
        if (pw->pw_name == std::string(*member)) return true;
    }
    return false;
}

}  // namespace

std::string PermissionAdvice(const DeviceAccessFacts& f) {
    // Nothing known about the device: the usual cause on this kind of system.
    if (!f.known) return JoinHint("dialout");
    // 060 is group read and write: 0660 passes, 0640 does not.
    const bool groupMayOpen = (f.mode & 060u) == 060u;
    if (SerialGroup(f.group) && groupMayOpen) {
        if (!f.inGroupListed) return JoinHint(f.group);
        // The user is listed but the process lacks the group, because group lists are fixed at
        // login.
        if (!f.inGroupNow)
            return "This user was added to the " + f.group + " group after logging in: log in again (or run newgrp " +
                   f.group + ").";
    }
    return f.device + " is owned by " + f.owner + ", group " + f.group + ", mode " + ModeText(f.mode) +
           ": this user may not open it. Ask the administrator for access to it.";
}

std::string DevicePermissionAdvice(const std::string& devicePath) {
    DeviceAccessFacts facts;
    facts.device = devicePath;
    struct stat info {};
    if (::stat(devicePath.c_str(), &info) != 0) return PermissionAdvice(facts);
    facts.known = true;
    facts.mode = info.st_mode;
    const passwd* pw = ::getpwuid(info.st_uid);
    facts.owner = pw ? pw->pw_name : "uid " + std::to_string(info.st_uid);
    const group* gr = ::getgrgid(info.st_gid);
    facts.group = gr ? gr->gr_name : "gid " + std::to_string(info.st_gid);
    facts.inGroupNow = ProcessHasGroup(info.st_gid);
    // The database is searched only when the process lacks the group.
    facts.inGroupListed = facts.inGroupNow || DatabaseListsUser(info.st_gid);
    return PermissionAdvice(facts);
}
