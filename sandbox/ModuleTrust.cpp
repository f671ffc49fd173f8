#include "ModuleTrust.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <gshadow.h>
#include <memory>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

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

std::vector<std::string> Names(char** list)
{
    std::vector<std::string> names;
    for (char** name = list; name != nullptr && *name != nullptr; ++name)
        names.emplace_back(*name);
    return names;
}

// Every entry of one of the system's databases, read with its reentrant getXXent_r, which says
// ERANGE when the buffer is too small for an entry and gives that entry again with a larger one.
// Nothing when the list cannot be read to its end.
template <typename Entry, typename Line, typename Next, typename Convert>
std::optional<std::vector<Line>> Enumerate(Next next, Convert convert)
{
    std::vector<Line> lines;
    std::vector<char> buffer(16384);
    for (;;) {
        Entry entry;
        Entry* found = nullptr;
        const int status = next(&entry, buffer.data(), buffer.size(), &found);
        if (status == ERANGE && buffer.size() < (std::size_t { 1 } << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status == ENOENT || (status == 0 && found == nullptr))
            return lines;
        if (status != 0)
            return std::nullopt;
        lines.push_back(convert(*found));
    }
}

class TSystemAccounts final : public TAccountDatabase {
public:
    std::optional<std::vector<TGroupLine>> Groups() const override
    {
        ::setgrent();
        auto lines = Enumerate<struct group, TGroupLine>(::getgrent_r, [](const struct group& entry) {
            return TGroupLine { entry.gr_name, entry.gr_gid, entry.gr_passwd != nullptr ? entry.gr_passwd : "", Names(entry.gr_mem) };
        });
        ::endgrent();
        return lines;
    }

    std::optional<std::vector<TUserLine>> Users() const override
    {
        ::setpwent();
        auto lines = Enumerate<struct passwd, TUserLine>(::getpwent_r, [](const struct passwd& entry) {
            return TUserLine { entry.pw_name, entry.pw_uid, entry.pw_gid };
        });
        ::endpwent();
        return lines;
    }

    std::vector<TShadowGroupLine> ShadowGroups() const override
    {
        ::setsgent();
        auto lines = Enumerate<struct sgrp, TShadowGroupLine>(::getsgent_r, [](const struct sgrp& entry) {
            return TShadowGroupLine { entry.sg_namp, entry.sg_passwd != nullptr ? entry.sg_passwd : "", Names(entry.sg_adm), Names(entry.sg_mem) };
        });
        ::endsgent();
        // A file closed to the user (it is root's) reads as empty: what it lists cannot be seen.
        return lines.value_or(std::vector<TShadowGroupLine> {});
    }
};

// Whether a group password lets anyone who knows it join with newgrp or sg. "x" sends to the
// shadow file; one that starts with ! or * is locked; an empty one lets in only members.
bool JoinableBy(const std::string& password)
{
    return !password.empty() && password != "x" && password[0] != '!' && password[0] != '*';
}

} // namespace

const TAccountDatabase& SystemAccounts()
{
    static const TSystemAccounts accounts;
    return accounts;
}

// Whether `group` is a group of `owner`'s own. Debian gives every user such a group and, with it,
// a umask of 002 that makes their files and folders writable by the group; that lets nobody else
// write them, as Debian's ssh also holds. It counts only when nobody else is in it by any way the
// system knows: no other user has it as primary group; every line of its gid (groupadd -o makes
// several) lists nobody but the owner; the shadow lines of those groups, where they can be read,
// list nobody else as member or administrator (gpasswd makes such members, and sg lets them in);
// and no line holds a password others could join by. A group of no members is nobody's (the
// groups of set-group-id programs are such) and does not count; nor does one whose lists cannot
// be read to their end.
bool PrivateGroupOf(gid_t group, uid_t owner, const TAccountDatabase& accounts)
{
    const std::optional<std::vector<TGroupLine>> groups = accounts.Groups();
    const std::optional<std::vector<TUserLine>> users = accounts.Users();
    if (!groups || !users)
        return false;
    // A name counts as the owner's when the user database gives it the owner's uid: root's other
    // names (toor) are root too, a name it does not know is somebody else.
    const auto isOwner = [&](const std::string& name) {
        return std::any_of(users->begin(), users->end(), [&](const TUserLine& user) { return user.Name == name && user.Id == owner; });
    };
    const auto onlyOwner = [&](const std::vector<std::string>& names) { return std::all_of(names.begin(), names.end(), isOwner); };
    std::size_t members = 0;
    for (const TUserLine& user : *users)
        if (user.Group == group) {
            if (user.Id != owner)
                return false;
            ++members;
        }
    std::vector<std::string> groupNames;
    for (const TGroupLine& line : *groups)
        if (line.Id == group) {
            if (!onlyOwner(line.Members) || JoinableBy(line.Password))
                return false;
            members += line.Members.size();
            groupNames.push_back(line.Name);
        }
    if (groupNames.empty())
        return false;
    for (const TShadowGroupLine& line : accounts.ShadowGroups())
        if (std::find(groupNames.begin(), groupNames.end(), line.Name) != groupNames.end()) {
            if (!onlyOwner(line.Members) || !onlyOwner(line.Administrators) || JoinableBy(line.Password))
                return false;
            members += line.Members.size();
        }
    return members > 0;
}

// Whether `uid` is someone the module may come from: the user running the program, or root.
bool TrustedOwner(uid_t uid)
{
    return uid == ::geteuid() || uid == 0;
}

// Whether others than the owner of a file or folder may write it.
bool WritableByOthers(const struct stat& status, const TAccountDatabase& accounts)
{
    return (status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && !PrivateGroupOf(status.st_gid, status.st_uid, accounts));
}

// Who other than its owner may write what WritableByOthers holds writable: "others (mode 0757)",
// "its group (mode 0775), not its owner's alone".
std::string Writers(const struct stat& status)
{
    if ((status.st_mode & S_IWOTH) != 0)
        return "others (mode " + ModeText(status.st_mode) + ")";
    return "its group (mode " + ModeText(status.st_mode) + "), not its owner's alone";
}

// Every folder from the file's own (its real one, links resolved) up to / must be the user's or
// root's, and writable by nobody else, as ssh's StrictModes asks of the folders of its keys (the
// owner's private group aside, see PrivateGroupOf); but a sticky folder, as /tmp is, may be
// writable by all: others may add names to it but can neither remove nor rename ours, and a file
// they put under the module's name is theirs, which FileProblem refuses. A link in place of the
// file must be the user's or root's too: in a sticky folder another user could have made one to
// a file of root's that is no module.
std::variant<TCheckedName, TModuleRefusal> CheckName(const std::string& path)
{
    const auto unreadable = [](std::string reason) { return TModuleRefusal { TEffectsFault::Unreadable, std::move(reason) }; };
    const auto unsafe = [](std::string reason) { return TModuleRefusal { TEffectsFault::Unsafe, std::move(reason) }; };
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return unreadable(SystemMessage(errno));
    if (S_ISLNK(status.st_mode) && !TrustedOwner(status.st_uid))
        return unsafe("it is a link of another user (uid " + std::to_string(status.st_uid) + "); it must be yours or root's");
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real)
        return unreadable(SystemMessage(errno));
    TCheckedName checked;
    checked.RealPath = real.get();
    // No link is left in the real path: this is the file open will find, unless the name changes.
    if (::lstat(checked.RealPath.c_str(), &status) != 0)
        return unreadable(SystemMessage(errno));
    // Refused before it is opened: opening a device can have effects of its own.
    if (!S_ISREG(status.st_mode))
        return unsafe("it is not a regular file");
    checked.Device = status.st_dev;
    checked.Inode = status.st_ino;
    std::string folder = checked.RealPath;
    do {
        const bool own = folder == checked.RealPath;
        folder.resize(std::max<std::size_t>(folder.find_last_of('/'), 1));
        if (::stat(folder.c_str(), &status) != 0)
            return unsafe("its folder '" + PrintableFileName(folder) + "' cannot be checked: " + SystemMessage(errno));
        const std::string named = "the folder '" + PrintableFileName(folder) + "'";
        if (!TrustedOwner(status.st_uid))
            return unsafe(named + " is owned by another user (uid " + std::to_string(status.st_uid) + "), who could put another file in its place; it must be yours or root's");
        const bool shared = WritableByOthers(status);
        if ((status.st_mode & S_ISVTX) == 0 && shared)
            return unsafe(named + " is writable by " + Writers(status) + ", who could put another file in its place; only its owner may write it, unless it is sticky as /tmp is");
        if (own)
            checked.InSharedFolder = shared;
    } while (folder != "/");
    return checked;
}

std::variant<TOpenedModule, TModuleRefusal> OpenChecked(const TCheckedName& name)
{
    // O_NONBLOCK: a fifo swapped in would otherwise hang the open; the inode check refuses it.
    const int descriptor = ::open(name.RealPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (descriptor < 0 && errno == ELOOP)
        return TModuleRefusal { TEffectsFault::Unsafe, "it was replaced by a link after it was checked; it must be a file of yours or root's" };
    if (descriptor < 0)
        return TModuleRefusal { TEffectsFault::Unreadable, SystemMessage(errno) };
    TOpenedModule opened { descriptor, {} };
    const auto refuse = [&](TEffectsFault fault, std::string reason) {
        ::close(descriptor);
        return TModuleRefusal { fault, std::move(reason) };
    };
    if (::fstat(descriptor, &opened.Status) != 0)
        return refuse(TEffectsFault::Unreadable, SystemMessage(errno));
    if (opened.Status.st_dev != name.Device || opened.Status.st_ino != name.Inode)
        return refuse(TEffectsFault::Unsafe, "another file took its name while it was checked; if it is being built, try again once it is done");
    // Where others may add names, one of them may have made a hard link to a file of root's (that
    // is no module) under the module's name, which a kernel without protected hard links allows.
    if (name.InSharedFolder && opened.Status.st_nlink > 1) {
        const std::string folder = name.RealPath.substr(0, std::max<std::size_t>(name.RealPath.find_last_of('/'), 1));
        return refuse(TEffectsFault::Unsafe,
            "it has " + std::to_string(opened.Status.st_nlink) + " hard links in the folder '" + PrintableFileName(folder)
                + "', which others may write: one of them could have linked a file that is not a module there; a module there must have only one");
    }
    return opened;
}

std::optional<TModuleRefusal> FileProblem(const struct stat& status, const TAccountDatabase& accounts)
{
    if (!S_ISREG(status.st_mode))
        return TModuleRefusal { TEffectsFault::Unsafe, "it is not a regular file" };
    if (!TrustedOwner(status.st_uid))
        return TModuleRefusal { TEffectsFault::Unsafe, "it is owned by another user (uid " + std::to_string(status.st_uid) + "); it must be yours or root's" };
    if (WritableByOthers(status, accounts))
        return TModuleRefusal { TEffectsFault::Unsafe, "it is writable by " + Writers(status) + "; only its owner may write it" };
    return std::nullopt;
}

std::variant<std::vector<unsigned char>, TModuleRefusal> ReadWhole(int descriptor, const struct stat& status)
{
    // One byte more than the size, to see a file that grew.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(descriptor, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return TModuleRefusal { TEffectsFault::Unreadable, SystemMessage(errno) };
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    struct stat after;
    if (got != static_cast<std::size_t>(status.st_size) || ::fstat(descriptor, &after) != 0 || after.st_dev != status.st_dev
        || after.st_ino != status.st_ino || after.st_size != status.st_size || !same(after.st_mtim, status.st_mtim)
        || !same(after.st_ctim, status.st_ctim))
        return TModuleRefusal { TEffectsFault::Truncated, "it changed while it was read: is it still being built?" };
    bytes.resize(got);
    return bytes;
}
