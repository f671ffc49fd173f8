#include "SafeSave.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Exception.h"
#include "SysUtils.h"

namespace {

// Pieces of 512 KiB: for one large write the kernel caches the new file in 2 MiB blocks, which a
// machine whose free memory is fragmented or handed back to its virtual machine host can be slow
// to find; file_bench's Save cases beside PlainWrite measure it.
constexpr std::size_t kWriteChunk = 512 * 1024;
constexpr int kMaxSymlinks = 40;      // as many as the kernel follows in one path
constexpr int kMaxNameAttempts = 100; // a name is taken only by a leftover we could not remove
// Until its rename, the new file is its owner's alone: a named one can be opened by anyone who may
// look into the folder, and it holds the whole picture that may be meant for a private file.
constexpr mode_t kPrivateMode = 0600;

// Numbers the temporary files of this process; the process id in the name sets processes apart.
std::atomic<std::uint64_t> nextSerial { 0 };

// A name in quotes as a message shows it, control characters escaped.
std::string Quoted(const std::string& name)
{
    return "'" + PrintableFileName(name) + "'";
}

[[noreturn]] void Fail(const std::string& fileName, const std::string& reason, int error = 0)
{
    throw EFCreateError(CannotSave(fileName) + reason, error);
}

[[noreturn]] void FailErrno(const std::string& fileName, int error)
{
    Fail(fileName, std::generic_category().message(error), error);
}

// The folder part of `path` with its trailing '/' ("" when there is none), and the last component.
std::pair<std::string, std::string> SplitPath(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return { "", path };
    return { path.substr(0, slash + 1), path.substr(slash + 1) };
}

// A folder part as SplitPath gives it, as a message names it: without its trailing '/'.
std::string FolderName(const std::string& folder)
{
    if (folder.empty())
        return ".";
    return folder.size() == 1 ? folder : folder.substr(0, folder.size() - 1);
}

// Creating the temporary file in `folder` failed: what the folder has to do with it, in words.
[[noreturn]] void FailCreating(const std::string& fileName, const std::string& folder, int error)
{
    if (error == EACCES)
        Fail(fileName, "the folder " + Quoted(FolderName(folder)) + " cannot be written", error);
    if (error == ENOENT)
        Fail(fileName, "the folder " + Quoted(FolderName(folder)) + " does not exist", error);
    FailErrno(fileName, error);
}

std::string KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "of an unknown kind";
}

// Where the symbolic link `link` points; a relative destination is taken from the link's folder.
std::string LinkDestination(const std::string& fileName, const std::string& link)
{
    std::string destination(PATH_MAX, '\0');
    const ssize_t length = readlink(link.c_str(), destination.data(), destination.size());
    if (length < 0)
        FailErrno(fileName, errno);
    if (static_cast<std::size_t>(length) == destination.size())
        FailErrno(fileName, ENAMETOOLONG);
    destination.resize(static_cast<std::size_t>(length));
    return destination.starts_with('/') ? destination : SplitPath(link).first + destination;
}

// The process's umask, which a new file's permission bits honour. Read from /proc: umask() can
// only be asked by setting it, which would race with files that other threads create.
mode_t CurrentUmask()
{
    mode_t mask = 0;
    bool found = false;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (!found && std::fgets(line, sizeof line, status) != nullptr)
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
    }
    if (!found) {
        mask = umask(0);
        umask(mask);
    }
    return mask;
}

// The kernel's rule for links in shared folders (fs.protected_symlinks): in a folder that is
// sticky and writable by all, such as /tmp, a link is followed only when it belongs to the one who
// follows it or to the folder's owner, so that one user's link cannot send another user's save
// into a file of its choosing. The kernel checks that only where it follows a link itself; a save
// reads the links by hand and renames over what they name, so the rule is applied here, whatever
// the setting. Links in the folder part of a name are the kernel's to follow, by its own setting.
void RefuseAnotherUsersSharedLink(const std::string& fileName, const std::string& link, const struct stat& linkStat)
{
    if (linkStat.st_uid == geteuid())
        return;
    const std::string folder = SplitPath(link).first;
    struct stat shared {};
    if (stat(folder.empty() ? "." : folder.c_str(), &shared) != 0)
        FailErrno(fileName, errno);
    if ((shared.st_mode & S_ISVTX) == 0 || (shared.st_mode & S_IWOTH) == 0 || shared.st_uid == linkStat.st_uid)
        return;
    const std::string what = "another user's symbolic link in a shared folder, which is not followed";
    Fail(fileName, link == fileName ? "it is " + what : "it links to " + Quoted(link) + ", " + what, EACCES);
}

} // namespace

std::string CannotSave(const std::string& fileName)
{
    return "Cannot save " + Quoted(fileName) + ": ";
}

TSafeSave::TSafeSave(const std::string& fileName)
    : fileName_(fileName)
    , target_(fileName)
{
    if (fileName.empty())
        Fail(fileName, "the file name is empty");

    // Links at the end of the name are followed here: a rename would replace the link itself.
    for (int links = 0;; ++links) {
        struct stat st {};
        if (lstat(target_.c_str(), &st) != 0) {
            if (errno != ENOENT)
                FailErrno(fileName_, errno);
            // The kernel follows links whose text names nothing, /proc's to pipes and sockets
            // (/dev/stdout into a pipe): what it reaches there is no file either.
            if (links > 0 && stat(fileName_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
                Fail(fileName_, "it links to " + KindOf(st.st_mode) + ", which is not a regular file");
            break; // a new file; a missing folder shows when the temporary file is made
        }
        if (S_ISLNK(st.st_mode)) {
            if (links == kMaxSymlinks)
                FailErrno(fileName_, ELOOP);
            RefuseAnotherUsersSharedLink(fileName_, target_, st);
            target_ = LinkDestination(fileName_, target_);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            if (target_ == fileName_)
                Fail(fileName_, "it is not a regular file but " + KindOf(st.st_mode));
            Fail(fileName_, "it links to " + Quoted(target_) + ", which is not a regular file but " + KindOf(st.st_mode));
        }
        replaces_ = true;
        targetMode_ = st.st_mode & 0777; // set-id and sticky bits are not carried over to new contents
        break;
    }
    std::tie(folder_, base_) = SplitPath(target_);
    if (base_.empty()) // "new-folder/": a folder's name, and no such folder
        FailCreating(fileName_, folder_, ENOENT);

    // A file we could not overwrite in place is not replaced either: read-only means keep it.
    if (replaces_ && faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)
        FailErrno(fileName_, errno);

    owner_ = CurrentSaveOwner();
    RemoveLeftovers(folder_, owner_);
    CreateTemporary();
}

TSafeSave::~TSafeSave()
{
    if (fd_ >= 0)
        close(fd_);
    if (!temporary_.empty())
        unlink(temporary_.c_str());
}

std::string TSafeSave::NextTemporaryName()
{
    return folder_ + TemporarySaveName(base_, owner_, nextSerial++);
}

void TSafeSave::CreateTemporary()
{
    const std::string folder = folder_.empty() ? "." : folder_;
    do
        fd_ = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kPrivateMode);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ >= 0)
        return;
    // EOPNOTSUPP: a file system without unnamed files; EISDIR and EINVAL: a kernel or C library
    // that does not know O_TMPFILE. Anything else is the folder's own fault.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        FailCreating(fileName_, folder_, errno);

    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const std::string name = NextTemporaryName();
        fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
        if (fd_ >= 0) {
            temporary_ = name;
            return;
        }
        if (errno != EEXIST && errno != EINTR)
            FailCreating(fileName_, folder_, errno);
    }
    Fail(fileName_, "no name is free for its temporary file", EEXIST);
}

void TSafeSave::Write(std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = write(fd_, bytes.data(), std::min(bytes.size(), kWriteChunk));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            FailErrno(fileName_, errno);
        }
        if (written == 0)
            FailErrno(fileName_, ENOSPC);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

// The permission bits the new file gets just before its rename: a replaced file's own, as if it
// were overwritten in place; for a new name, what any new file gets (0666 less the umask).
void TSafeSave::GiveFinalMode()
{
    const mode_t mode = replaces_ ? targetMode_ : 0666 & ~CurrentUmask();
    struct stat st {};
    if (fstat(fd_, &st) != 0)
        FailErrno(fileName_, errno);
    if ((st.st_mode & 07777) != mode && fchmod(fd_, mode) != 0)
        FailErrno(fileName_, errno);
}

// Gives the unnamed file a name of our pattern, to rename over the target: linkat cannot replace a
// file. Through /proc, which any process may use; AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH, so it is
// only the fallback where /proc is missing.
void TSafeSave::LinkIn()
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const std::string name = NextTemporaryName();
        int result = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        if (result != 0 && errno == ENOENT)
            result = linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        if (result == 0) {
            temporary_ = name;
            return;
        }
        if (errno != EEXIST)
            FailErrno(fileName_, errno);
    }
    Fail(fileName_, "no name is free for its temporary file", EEXIST);
}

// No fsync: it would make saving a big picture to a new name two to three times slower, and ext4,
// Debian's default, writes a file's data out before a rename over another file anyway. The README's
// section on saving gives the figures and what a power loss can still do.
void TSafeSave::Commit()
{
    if (temporary_.empty())
        LinkIn();
    GiveFinalMode();
    // Closed before the rename: an error that shows only at close (a network file system writing
    // back) must stop the save while the earlier file is still in place.
    if (close(std::exchange(fd_, -1)) != 0)
        FailErrno(fileName_, errno);
    if (rename(temporary_.c_str(), target_.c_str()) != 0)
        FailErrno(fileName_, errno);
    temporary_.clear();
}

void SaveFileSafely(const std::string& fileName, std::span<const std::uint8_t> bytes)
{
    TSafeSave save(fileName);
    save.Write(bytes);
    save.Commit();
}
