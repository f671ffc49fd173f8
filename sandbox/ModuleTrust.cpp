#include "ModuleTrust.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "SysUtils.h"

namespace {

std::string SystemMessage(int error)
{
    return std::generic_category().message(error);
}

// "0775": the permission bits of a mode, as chmod takes them.
std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Whether `group` is the private group of `owner`: its only member is the owner, counting the
// users whose primary group it is and the users it lists. Debian gives every user such a group
// and, with it, a umask of 002 that makes their files and folders writable by the group; that
// lets nobody else write them, as Debian's ssh also holds. A group of no members is nobody's (the
// groups of set-group-id programs are such) and does not count.
bool PrivateGroupOf(gid_t group, uid_t owner)
{
    std::vector<char> buffer(65536);
    struct group entry;
    struct group* found = nullptr;
    if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    std::vector<std::string> listed;
    for (char** name = entry.gr_mem; *name != nullptr; ++name)
        listed.emplace_back(*name);
    // Every user, for those whose primary group it is; a list that cannot be read to its end
    // leaves the group in doubt, which counts as shared.
    int members = 0;
    bool others = false;
    std::string ownerName;
    struct passwd user;
    struct passwd* next = nullptr;
    int status = 0;
    ::setpwent();
    while ((status = ::getpwent_r(&user, buffer.data(), buffer.size(), &next)) == 0 && next != nullptr) {
        if (user.pw_uid == owner)
            ownerName = user.pw_name;
        if (user.pw_gid == group) {
            ++members;
            others = others || user.pw_uid != owner;
        }
    }
    ::endpwent();
    if (status != 0 && status != ENOENT)
        return false;
    for (const std::string& name : listed) {
        ++members;
        others = others || name != ownerName;
    }
    return members > 0 && !others;
}

} // namespace

// Whether `uid` is someone the module may come from: the user running the program, or root.
bool TrustedOwner(uid_t uid)
{
    return uid == ::geteuid() || uid == 0;
}

// Whether others than the owner of a file or folder may write it.
bool WritableByOthers(const struct stat& status)
{
    return (status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && !PrivateGroupOf(status.st_gid, status.st_uid));
}

// Who other than its owner may write what WritableByOthers holds writable: "others (mode 0757)",
// "its group (mode 0775), not its owner's alone".
std::string Writers(const struct stat& status)
{
    if ((status.st_mode & S_IWOTH) != 0)
        return "others (mode " + ModeText(status.st_mode) + ")";
    return "its group (mode " + ModeText(status.st_mode) + "), not its owner's alone";
}

// Why another user could put a file of their own at `path` by way of a folder, or nothing when
// none can. Every folder from the file's own (its real one, links resolved) up to / must be the
// user's or root's, and writable by nobody else, as ssh's StrictModes asks of the folders of its
// keys (the owner's private group aside, see PrivateGroupOf); but a sticky folder, as /tmp is,
// may be writable by all: others may add names to it but can neither remove nor rename ours, and
// a file they put under the module's name is theirs, which the file's own check refuses. A link in place of the file must be the user's or root's too: in a
// sticky folder another user could have made one to a file of root's that is no module.
std::optional<std::string> FolderProblem(const std::string& path)
{
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && !TrustedOwner(link.st_uid))
        return "it is a link of another user (uid " + std::to_string(link.st_uid) + "); it must be yours or root's";
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real)
        return SystemMessage(errno);
    std::string folder = real.get();
    do {
        folder.resize(std::max<std::size_t>(folder.find_last_of('/'), 1));
        struct stat status;
        if (::stat(folder.c_str(), &status) != 0)
            return "its folder '" + PrintableFileName(folder) + "' cannot be checked: " + SystemMessage(errno);
        const std::string named = "the folder '" + PrintableFileName(folder) + "'";
        if (!TrustedOwner(status.st_uid))
            return named + " is owned by another user (uid " + std::to_string(status.st_uid) + "), who could put another file in its place; it must be yours or root's";
        if ((status.st_mode & S_ISVTX) == 0 && WritableByOthers(status))
            return named + " is writable by " + Writers(status) + ", who could put another file in its place; only its owner may write it, unless it is sticky as /tmp is";
    } while (folder != "/");
    return std::nullopt;
}

