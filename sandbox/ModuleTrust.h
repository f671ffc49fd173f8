#pragma once

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <variant>
#include <vector>

#include "EffectsModule.h"

// Whom the program trusts with code it runs, as ssh's StrictModes trusts a key file: the file and
// every folder above it must be such that nobody but its owner (the user running the program, or
// root) could have put another file in its place.

// Why a module file is not taken: the fault and the reason shown after "Cannot load the effects
// 'PATH': ".
using TModuleRefusal = std::pair<TEffectsFault, std::string>;

// One line of the group database; several lines may share a gid.
struct TGroupLine {
    std::string Name;
    gid_t Id = 0;
    std::string Password;  // "x": in the group shadow file
    std::vector<std::string> Members;
};

// One line of the group shadow file, which names a group of the group database.
struct TShadowGroupLine {
    std::string Name;
    std::string Password;
    std::vector<std::string> Administrators;
    std::vector<std::string> Members;
};

// One line of the user database.
struct TUserLine {
    std::string Name;
    uid_t Id = 0;
    gid_t Group = 0;  // the primary group
};

// The accounts the group rule reads; the tests give their own.
class TAccountDatabase {
public:
    virtual ~TAccountDatabase() = default;
    // Every line, or nothing when they cannot be read to their end.
    virtual std::optional<std::vector<TGroupLine>> Groups() const = 0;
    virtual std::optional<std::vector<TUserLine>> Users() const = 0;
    // The lines that can be read: none when the file is closed to the user (it is root's).
    virtual std::vector<TShadowGroupLine> ShadowGroups() const = 0;
};

// This machine's accounts, through the system's name services (getgrent, getpwent, getsgent).
const TAccountDatabase& SystemAccounts();

// Whether `group` is a group of `owner`'s own: nobody else is in it or can join it (see the
// definition for what counts).
bool PrivateGroupOf(gid_t group, uid_t owner, const TAccountDatabase& accounts = SystemAccounts());

// Whether `uid` is someone code may come from: the user running the program, or root.
bool TrustedOwner(uid_t uid);

// Whether others than the owner of a file or folder may write it.
bool WritableByOthers(const struct stat& status, const TAccountDatabase& accounts = SystemAccounts());

// Who other than its owner may write what WritableByOthers holds writable: "others (mode 0757)",
// "its group (mode 0775), not its owner's alone".
std::string Writers(const struct stat& status);

// What the name of a module led to when it was checked.
struct TCheckedName {
    std::string RealPath;  // links resolved
    dev_t Device = 0;
    ino_t Inode = 0;
    // Its folder is sticky and writable by others, as /tmp is.
    bool InSharedFolder = false;
};

// Checks the name `path` before it is opened: a link there must be the user's or root's, and no
// folder from the file's own up to / may let another user put a file of their own in its place.
// What the name leads to, or why it is not taken.
std::variant<TCheckedName, TModuleRefusal> CheckName(const std::string& path);

// A module file opened after its name was checked, with what fstat says of it.
struct TOpenedModule {
    int Descriptor = -1;  // the caller's to close
    struct stat Status {};
};

// Opens the file `name` was checked to be, without following a link, and makes sure it is that
// file (device and inode): another user may have swapped the name after the check. A file with
// several hard links in a shared folder is refused too. The open file, or why not.
std::variant<TOpenedModule, TModuleRefusal> OpenChecked(const TCheckedName& name);

// Why the open file of a module is not to be run, or nothing when it may be: it must be a
// regular file, the user's or root's, and writable by nobody else.
std::optional<TModuleRefusal> FileProblem(const struct stat& status, const TAccountDatabase& accounts = SystemAccounts());

// The whole of the open file `descriptor`, which fstat described as `status`, or why it cannot be
// had: it is refused when it changes (size, times, inode) while it is read.
std::variant<std::vector<unsigned char>, TModuleRefusal> ReadWhole(int descriptor, const struct stat& status);
