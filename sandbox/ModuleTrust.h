#pragma once

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Whom the program trusts with code it runs, as ssh's StrictModes trusts a key file: the file and
// every folder above it must be such that nobody but its owner (the user running the program, or
// root) could have put another file in its place.

// Whether `uid` is someone code may come from: the user running the program, or root.
bool TrustedOwner(uid_t uid);

// Whether others than the owner of a file or folder may write it.
bool WritableByOthers(const struct stat& status);

// Who other than its owner may write what WritableByOthers holds writable: "others (mode 0757)",
// "its group (mode 0775), not its owner's alone".
std::string Writers(const struct stat& status);

// Why another user could put a file of their own at `path` by way of a folder or a link, or
// nothing when none can.
std::optional<std::string> FolderProblem(const std::string& path);
