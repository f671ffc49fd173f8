#include "LeftoverCleanup.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
//
// Anyone who may write to a folder (/tmp, a shared one) can fill it with names of our pattern.
// Reading and judging every one of them would make each save into a folder of many thousands take
// seconds, so one clean-up does a bounded amount of work (TLeftoverLimits); bench/save-leftovers
// times whole saves into such folders against an empty one.

namespace {

constexpr std::size_t kMaxName = 255; // NAME_MAX
constexpr std::string_view kTag = ".piaskownica-";
constexpr std::string_view kTemporaryEnd = ".tmp";
constexpr std::time_t kForeignLeftoverSeconds = 60 * 60;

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

} // namespace

// The entries are read first and judged after, so that no entry is removed while the folder is read.
void RemoveLeftovers(const std::string& folder, const TSaveOwner& self, const TLeftoverLimits& limits)
{
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr)
        return; // making the temporary file says what is wrong with the folder
    // A uniform pick among the candidates seen (reservoir sampling): each has the same chance.
    std::vector<std::string> picked;
    // Seeded from the clock, which cannot fail as std::random_device may: the pick needs no secrecy.
    std::minstd_rand random(static_cast<std::uint_fast32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::size_t entries = 0, candidates = 0;
    while (entries < limits.Entries) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        ++entries;
        // A folder or link of our pattern is never ours: its type is often known without a stat.
        if ((entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) || !OwnerFromName(name))
            continue;
        if (picked.size() < limits.Candidates)
            picked.emplace_back(name);
        else if (const std::size_t at = std::uniform_int_distribution<std::size_t>(0, candidates)(random); at < picked.size())
            picked[at] = name;
        ++candidates;
    }
    for (const std::string& name : picked) {
        struct stat file {};
        if (fstatat(dirfd(dir), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode)
            && !OwnerMayBeAlive(*OwnerFromName(name), file, self))
            unlinkat(dirfd(dir), name.c_str(), 0);
    }
    closedir(dir);
}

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
