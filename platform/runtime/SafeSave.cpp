#include "SafeSave.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Exception.h"

// How a leftover's owner is judged without a lock.
//
// A named temporary file carries its maker in its name: the instance (a hash of the kernel's boot
// id and of the process-id namespace), the process id, and the process's start time (field 22 of
// /proc/<pid>/stat, which stays the same for the life of a process). For a leftover of our own
// instance the kernel can be asked:
// - no process has that id (kill gives ESRCH): the owner is gone;
// - the process with that id is a zombie, or started at another time (the id was reused): the
//   owner is gone;
// - otherwise, and whenever the answer cannot be read: the owner may still be saving; keep it.
// A leftover of another instance comes from an earlier boot, another machine sharing a network
// folder (where O_TMPFILE is usually missing) or another container, whose process ids mean nothing
// here, so the kernel cannot be asked. A save keeps writing its file until it renames it, so one
// left unchanged for an hour is taken for a leftover. Should that guess ever be wrong (a save
// stopped for over an hour), that save's rename fails with a message: no file is harmed.

namespace {

// Pieces of 512 KiB: for one large write the kernel caches the new file in 2 MiB blocks, which a
// machine whose free memory is fragmented or handed back to its virtual machine host can be slow
// to find (a 192 MiB picture took 2 s instead of 0.1 s).
constexpr std::size_t kWriteChunk = 512 * 1024;
constexpr int kMaxSymlinks = 40;      // as many as the kernel follows in one path
constexpr std::size_t kMaxName = 255; // NAME_MAX
constexpr int kMaxNameAttempts = 100; // a name is taken only by a leftover we could not remove
constexpr std::string_view kTag = ".piaskownica-";
constexpr std::string_view kTemporaryEnd = ".tmp";
constexpr std::time_t kForeignLeftoverSeconds = 60 * 60;

// Numbers the temporary files of this process; the process id in the name sets processes apart.
std::atomic<std::uint64_t> nextSerial { 0 };

[[noreturn]] void Fail(const std::string& fileName, const std::string& reason)
{
    throw EFCreateError("Cannot save '" + fileName + "': " + reason);
}

[[noreturn]] void FailErrno(const std::string& fileName, int error)
{
    Fail(fileName, std::generic_category().message(error));
}

// The folder part of `path` with its trailing '/' ("" when there is none), and the last component.
std::pair<std::string, std::string> SplitPath(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return { "", path };
    return { path.substr(0, slash + 1), path.substr(slash + 1) };
}

// The whole of a small file, "" when it cannot be read.
std::string SmallFile(const std::string& path)
{
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "re")) {
        char buffer[1024];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

template <typename T>
std::optional<T> ParseNumber(std::string_view text, int base = 10)
{
    T value {};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

struct TProcessState {
    char State = '?';
    std::uint64_t StartTime = 0;
};

// Fields 3 (state) and 22 (start time) of /proc/<pid>/stat. The command name, field 2, may hold
// spaces and parentheses: fields are counted from its closing parenthesis, the last in the line.
std::optional<TProcessState> ProcessState(const std::string& pid)
{
    const std::string stat = SmallFile("/proc/" + pid + "/stat");
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    TProcessState state;
    std::size_t at = nameEnd + 1;
    for (int field = 3; field <= 22; ++field) {
        at = stat.find_first_not_of(' ', at);
        if (at == std::string::npos)
            return std::nullopt;
        const std::size_t end = std::min(stat.find(' ', at), stat.size());
        if (field == 3)
            state.State = stat[at];
        if (field == 22) {
            const auto start = ParseNumber<std::uint64_t>(std::string_view(stat).substr(at, end - at));
            if (!start)
                return std::nullopt;
            state.StartTime = *start;
        }
        at = end;
    }
    return state;
}

// FNV-1a: a short, stable summary of the boot id and namespace.
std::uint64_t Hash(std::string_view text)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : text)
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    return hash;
}

std::uint64_t CurrentInstance()
{
    char name[64] = {};
    const ssize_t length = readlink("/proc/self/ns/pid", name, sizeof name);
    return Hash(SmallFile("/proc/sys/kernel/random/boot_id") + std::string(name, length > 0 ? static_cast<std::size_t>(length) : 0));
}

// The owner recorded in a name of our pattern; nothing for any other name.
std::optional<TSaveOwner> OwnerFromName(std::string_view name)
{
    const std::size_t tag = name.rfind(kTag);
    // A leading dot, at least one character of the target's name, the tag, the fields, the end.
    if (!name.starts_with('.') || !name.ends_with(kTemporaryEnd) || tag == std::string_view::npos || tag < 2)
        return std::nullopt;
    std::string_view fields = name.substr(tag + kTag.size());
    fields.remove_suffix(kTemporaryEnd.size());
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dash = fields.find('-', start);
        parts.push_back(fields.substr(start, dash - start));
        if (dash == std::string_view::npos)
            break;
        start = dash + 1;
    }
    if (parts.size() != 4)
        return std::nullopt;
    const auto instance = ParseNumber<std::uint64_t>(parts[0], 16);
    const auto pid = ParseNumber<int>(parts[1]);
    const auto start = ParseNumber<std::uint64_t>(parts[2]);
    // A pid of 0 or below would make kill() ask about whole process groups.
    if (parts[0].size() != 16 || !instance || !pid || *pid <= 0 || !start || !ParseNumber<std::uint64_t>(parts[3]))
        return std::nullopt;
    return TSaveOwner { *instance, *pid, *start };
}

bool OwnerMayBeAlive(const TSaveOwner& owner, const struct stat& file, const TSaveOwner& self)
{
    if (owner.Instance != self.Instance)
        return std::time(nullptr) - file.st_mtime < kForeignLeftoverSeconds;
    if (kill(static_cast<pid_t>(owner.Pid), 0) != 0 && errno == ESRCH)
        return false;
    const std::optional<TProcessState> state = ProcessState(std::to_string(owner.Pid));
    if (!state)
        return true;
    return state->State != 'Z' && state->State != 'X' && state->StartTime == owner.StartTime;
}

// Removes from `folder` the regular files of our pattern whose owner is gone.
void RemoveLeftovers(const std::string& folder, const TSaveOwner& self)
{
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr)
        return; // making the temporary file says what is wrong with the folder
    while (const dirent* entry = readdir(dir)) {
        const std::optional<TSaveOwner> owner = OwnerFromName(entry->d_name);
        struct stat file {};
        if (!owner || fstatat(dirfd(dir), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode))
            continue;
        // One we cannot remove is no reason to fail this save.
        if (!OwnerMayBeAlive(*owner, file, self))
            unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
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

} // namespace

TSaveOwner CurrentSaveOwner()
{
    TSaveOwner owner;
    owner.Instance = CurrentInstance();
    owner.Pid = getpid();
    if (const std::optional<TProcessState> state = ProcessState("self"))
        owner.StartTime = state->StartTime;
    return owner;
}

std::string TemporarySaveName(const std::string& base, const TSaveOwner& owner, std::uint64_t serial)
{
    char instance[17];
    std::snprintf(instance, sizeof instance, "%016llx", static_cast<unsigned long long>(owner.Instance));
    const std::string tail = std::string(kTag) + instance + "-" + std::to_string(owner.Pid) + "-"
        + std::to_string(owner.StartTime) + "-" + std::to_string(serial) + std::string(kTemporaryEnd);
    return "." + base.substr(0, kMaxName - 1 - tail.size()) + tail;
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
            target_ = LinkDestination(fileName_, target_);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            if (target_ == fileName_)
                Fail(fileName_, "it is not a regular file but " + KindOf(st.st_mode));
            Fail(fileName_, "it links to '" + target_ + "', which is not a regular file but " + KindOf(st.st_mode));
        }
        replaces_ = true;
        targetMode_ = st.st_mode & 0777; // set-id bits are not carried over to new contents
        break;
    }
    std::tie(folder_, base_) = SplitPath(target_);
    if (base_.empty())
        FailErrno(fileName_, EISDIR); // "new-folder/": a folder's name, and no folder to refuse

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
        fd_ = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ >= 0)
        return;
    // EOPNOTSUPP: a file system without unnamed files; EISDIR and EINVAL: a kernel or C library
    // that does not know O_TMPFILE. Anything else is the folder's own fault.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        FailErrno(fileName_, errno);

    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const std::string name = NextTemporaryName();
        fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            temporary_ = name;
            return;
        }
        if (errno != EEXIST && errno != EINTR)
            FailErrno(fileName_, errno);
    }
    Fail(fileName_, "no name is free for its temporary file");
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

// A replaced file keeps its permission bits, as it would if it were overwritten in place.
void TSafeSave::KeepMode()
{
    struct stat st {};
    if (fstat(fd_, &st) != 0)
        FailErrno(fileName_, errno);
    if ((st.st_mode & 0777) != targetMode_ && fchmod(fd_, targetMode_) != 0)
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
    Fail(fileName_, "no name is free for its temporary file");
}

// No fsync: it would make saving a big picture to a new name two to three times slower, and ext4,
// Debian's default, writes a file's data out before a rename over another file anyway. The README's
// section on saving gives the figures and what a power loss can still do.
void TSafeSave::Commit()
{
    if (replaces_)
        KeepMode();
    if (temporary_.empty())
        LinkIn();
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
