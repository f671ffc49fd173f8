#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <sys/types.h>

#include "LeftoverCleanup.h"

// Saving a file so that whatever goes wrong, what it replaces is never harmed: the bytes go to a
// temporary file in the target's own folder, which is renamed over the target only once every
// write and the close have succeeded. Until then the earlier file is untouched, and a save that
// fails removes its temporary file. No lock is taken: two saves of one name each write a file of
// their own, and the later rename wins with a whole file.
//
// The target:
// - a regular file is replaced and keeps its permission bits (see below); one we may not write to
//   in place is refused and left alone;
// - a symbolic link is followed to the file it names, which is replaced (or, for a dangling link,
//   created) in its own folder; the link stays as it is; another user's link in a sticky folder
//   that all may write (/tmp) is refused unless it is the folder owner's;
// - a folder, device, FIFO or socket, directly or through links, is refused with "... is not a
//   regular file" and left as it is;
// - a file with several hard links is replaced under the name given only: its other names keep the
//   old contents.
//
// The new file is readable and writable by its owner only until just before its rename, when it
// gets its permission bits: a replaced file's, less the set-user-id, set-group-id and sticky bits
// (new contents are not vouched for as the old were), or 0666 less the umask for a new name.
//
// The temporary file is unnamed (O_TMPFILE) where the file system allows it, so a save killed while
// writing leaves nothing; it is named (TemporarySaveName) only for the moment between linking it in
// and renaming it. Elsewhere it has a name of our own pattern from the start. Every save first
// removes, from the folder it saves into, the files of that pattern whose owner is gone
// (RemoveLeftovers).
//
// Failures raise EFCreateError "Cannot save '<fileName>': <reason>", names shown with control
// characters escaped, and ErrorCode() the errno the reason came from (EACCES for a refused link).
class TSafeSave {
public:
    // Resolves and checks the target and creates the temporary file.
    explicit TSafeSave(const std::string& fileName);
    // Without Commit, removes the temporary file; the target stays as it was.
    ~TSafeSave();

    TSafeSave(const TSafeSave&) = delete;
    TSafeSave& operator=(const TSafeSave&) = delete;

    void Write(std::span<const std::uint8_t> bytes);
    // Closes the temporary file and renames it over the target.
    void Commit();

private:
    void CreateTemporary();
    void GiveFinalMode();
    void LinkIn();
    std::string NextTemporaryName();

    std::string fileName_;
    TSaveOwner owner_;
    std::string target_;
    std::string folder_;       // the target's folder, "" for the working folder, with its trailing '/'
    std::string base_;         // the target's last component
    bool replaces_ = false;    // the target exists, with these permission bits
    mode_t targetMode_ = 0;
    int fd_ = -1;
    std::string temporary_;    // the temporary file's name while it has one
};

// The start of every message about a failed save, "Cannot save 'NAME': ", the name shown with its
// control characters escaped (PrintableFileName).
std::string CannotSave(const std::string& fileName);

// Saves `bytes` as `fileName` with a TSafeSave.
void SaveFileSafely(const std::string& fileName, std::span<const std::uint8_t> bytes);
