#include "ModuleRebuild.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gelf.h>
#include <libelf.h>
#include <poll.h>
#include <memory>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include "ModuleTrust.h"
#include "SysUtils.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordSection = ".piaskownica.build";
// A record is a few paths; a section past this is no record of ours.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// The effects' folder is a few files; a walk stops here rather than stall a click on a tree
// someone put below it.
constexpr int kMaxEffectsEntries = 10000;
// How much of a build's output is kept: the first errors come early.
constexpr std::size_t kMaxOutputBytes = 4 << 20;
// Errors named in the message; the rest are on standard error.
constexpr int kErrorsShown = 3;

std::string SystemMessage(int error)
{
    return std::generic_category().message(error);
}

class TDescriptor {
public:
    explicit TDescriptor(int fd = -1) noexcept : fd_(fd) {}
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;
    ~TDescriptor() { Reset(); }
    int Get() const noexcept { return fd_; }
    void Reset(int fd = -1) noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

bool Later(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The named fields of a record: "source\0PATH\0build\0PATH\0...".
std::optional<TModuleBuild> ParseRecord(std::string bytes)
{
    // The compiler ends the array with a NUL of its own.
    while (bytes.size() >= 2 && bytes[bytes.size() - 1] == '\0' && bytes[bytes.size() - 2] == '\0')
        bytes.pop_back();
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = bytes.find('\0', at);
        if (end == std::string::npos)
            return std::nullopt;
        fields.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() % 2 != 0)
        return std::nullopt;
    TModuleBuild build;
    for (std::size_t i = 0; i < fields.size(); i += 2) {
        const std::string& key = fields[i];
        std::string* const field = key == "source" ? &build.SourceTree
            : key == "build"                       ? &build.BuildFolder
            : key == "module"                      ? &build.ModuleFile
            : key == "cmake"                       ? &build.CMake
            : key == "target"                      ? &build.Target
                                                   : nullptr;
        if (field != nullptr)
            *field = fields[i + 1];
    }
    for (const std::string* field : { &build.SourceTree, &build.BuildFolder, &build.ModuleFile, &build.CMake, &build.Target })
        if (field->empty() || ((*field)[0] != '/' && field != &build.Target))
            return std::nullopt;
    return build;
}

// The newest .cpp or .h file under `folder`, or folder, with its time; nothing when there is no
// such file. A folder counts since its time is that of the last file added to it, removed or
// renamed: a removed file leaves no time of its own, and the module may still hold its code.
// Links are followed to files, not to folders, so a loop of links ends.
struct TNewest {
    timespec Time {};
    fs::path File;
};
std::optional<TNewest> NewestSource(const fs::path& folder)
{
    std::optional<TNewest> newest, newestFolder;
    const auto take = [](std::optional<TNewest>& into, const struct stat& status, const fs::path& path) {
        if (!into || Later(status.st_mtim, into->Time))
            into = TNewest { status.st_mtim, path };
    };
    struct stat status;
    if (::stat(folder.c_str(), &status) == 0)
        take(newestFolder, status, folder);
    std::error_code error;
    fs::recursive_directory_iterator entry(folder, fs::directory_options::skip_permission_denied, error);
    for (int seen = 0; !error && entry != fs::recursive_directory_iterator() && seen < kMaxEffectsEntries; entry.increment(error), ++seen) {
        const fs::path& path = entry->path();
        if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            take(newestFolder, status, path);
            continue;
        }
        const std::string extension = path.extension().string();
        if (extension != ".cpp" && extension != ".h")
            continue;
        if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        take(newest, status, path);
    }
    if (newest && newestFolder && Later(newestFolder->Time, newest->Time))
        newest = newestFolder;
    return newest;
}

// Why a build in `build` of the tree `record.SourceTree` is not to be run: what a build reads
// first (the build folder's cache and rules, the tree's top CMakeLists.txt, the effects with their
// folders) must be the user's or root's and writable by nobody else, and so must every folder
// above them. Nothing when it may run.
std::optional<std::string> UntrustedBuild(const TModuleBuild& record)
{
    const auto fileProblem = [](const fs::path& file) -> std::optional<std::string> {
        const auto checked = CheckName(file.string());
        if (const auto* refusal = std::get_if<TModuleRefusal>(&checked))
            return "'" + PrintableFileName(file.string()) + "': " + refusal->second;
        struct stat status;
        if (::stat(file.c_str(), &status) != 0)
            return "'" + PrintableFileName(file.string()) + "': " + SystemMessage(errno);
        if (const auto problem = FileProblem(status))
            return "'" + PrintableFileName(file.string()) + "': " + problem->second;
        return std::nullopt;
    };
    const fs::path build(record.BuildFolder), source(record.SourceTree);
    for (const fs::path& file : { build / "CMakeCache.txt", build / "build.ninja", build / "Makefile", source / "CMakeLists.txt" })
        if (file.filename() == "CMakeCache.txt" || file.filename() == "CMakeLists.txt" || fs::exists(file))
            if (auto problem = fileProblem(file))
                return problem;
    std::error_code error;
    const fs::path effects = source / "effects";
    if (auto problem = fileProblem(effects / "CMakeLists.txt"))
        return problem;
    fs::recursive_directory_iterator entry(effects, error);
    for (int seen = 0; !error && entry != fs::recursive_directory_iterator() && seen < kMaxEffectsEntries; entry.increment(error), ++seen) {
        struct stat status;
        if (::lstat(entry->path().c_str(), &status) != 0)
            continue;
        const std::string named = "'" + PrintableFileName(entry->path().string()) + "'";
        if (!TrustedOwner(status.st_uid))
            return named + " is owned by another user (uid " + std::to_string(status.st_uid) + "); it must be yours or root's";
        if (!S_ISLNK(status.st_mode) && WritableByOthers(status))
            return named + " is writable by " + Writers(status) + "; only its owner may write it";
    }
    return std::nullopt;
}

// `path` shown from the top of the source tree when it lies inside it.
std::string Shortened(const std::string& path, const std::string& sourceTree, const std::string& buildFolder)
{
    fs::path full(path);
    if (full.is_relative())
        full = fs::path(buildFolder) / full;
    full = full.lexically_normal();
    const fs::path relative = full.lexically_relative(fs::path(sourceTree).lexically_normal());
    if (!relative.empty() && *relative.begin() != "..")
        return relative.string();
    return full.string();
}

// The top of the tree a module at `module` sits in when that tree is a moved (or copied) one of
// the tree its record names: the module lies where its build put it, relative to the top, and
// the top has effects/ and the project's CMakeLists.txt. Nothing for an installed copy, or where
// the build folder lay outside its tree.
std::optional<fs::path> MovedTree(const std::string& module, const TModuleBuild& record)
{
    const fs::path inTree = fs::path(record.ModuleFile).lexically_normal().lexically_relative(fs::path(record.SourceTree).lexically_normal());
    if (inTree.empty() || *inTree.begin() == "..")
        return std::nullopt;
    std::error_code error;
    const fs::path here = fs::absolute(module, error).lexically_normal();
    if (error)
        return std::nullopt;
    fs::path top = here;
    for (auto part = inTree.begin(); part != inTree.end(); ++part)
        top = top.parent_path();
    if ((top / inTree).lexically_normal() != here || fs::equivalent(top, record.SourceTree, error)
        || !fs::is_directory(top / "effects", error) || !fs::is_regular_file(top / "CMakeLists.txt", error))
        return std::nullopt;
    return top;
}

// The build of the module, in a child process of its own group: cmake, ninja and the compilers
// below it, with their output in a memory file, read once they end.
class TBuildTask : public TChildTask {
public:
    explicit TBuildTask(const TModuleBuild& record);
    TBuildTask(const TBuildTask&) = delete;
    TBuildTask& operator=(const TBuildTask&) = delete;
    ~TBuildTask() override;

    int Descriptor() const noexcept override { return ended_.Get(); }
    void Stop() noexcept override;

    struct TOutcome {
        bool Stopped = false;
        int Status = 0;  // as waitpid gives it
        std::string Output;
    };
    // Waits for the build to end (it has, once the descriptor is readable) and says how.
    TOutcome Finish();

private:
    pid_t child_ = -1;
    TDescriptor output_;
    TDescriptor ended_;
    bool stopped_ = false;
};

TBuildTask::TBuildTask(const TModuleBuild& record)
    : output_(::memfd_create("piaskownica-build-output", MFD_CLOEXEC))
{
    if (output_.Get() < 0)
        throw EEffectsRebuildError(TRebuildFault::NotRun, record.ModuleFile, "no memory file for the build's output: " + SystemMessage(errno));
    // Everything the child needs is made before the fork: after it, only calls that are safe
    // between fork and exec.
    std::vector<std::string> words { record.CMake, "--build", record.BuildFolder, "--target", record.Target };
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string cannotRun = "piaskownica: cannot run " + record.CMake + "\n";
    const std::string folder = record.BuildFolder;
    TDescriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::fflush(stdout);
    std::fflush(stderr);
    child_ = ::fork();
    if (child_ < 0)
        throw EEffectsRebuildError(TRebuildFault::NotRun, record.ModuleFile, "the build cannot be started: " + SystemMessage(errno));
    if (child_ == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int signal : { SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGXFSZ, SIGCHLD })
            ::signal(signal, SIG_DFL);
        if (nothing.Get() >= 0)
            ::dup2(nothing.Get(), 0);
        ::dup2(output_.Get(), 1);
        ::dup2(output_.Get(), 2);
        // The lock tools/watch-effects.sh takes too: one build at a time in the folder. Open
        // without close-on-exec, it is held until the build's last process ends.
        const int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (lock >= 0)
            while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
            }
        ::execve(argv[0], argv.data(), environ);
        [[maybe_unused]] const ssize_t written = ::write(2, cannotRun.data(), cannotRun.size());
        ::_exit(127);
    }
    // Both sides set the group, so that Stop reaches it whichever runs first.
    ::setpgid(child_, child_);
    ended_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, child_, 0)));
    if (ended_.Get() < 0) {
        const int error = errno;
        ::kill(-child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
        child_ = -1;
        throw EEffectsRebuildError(TRebuildFault::NotRun, record.ModuleFile, "the build cannot be waited for: " + SystemMessage(error));
    }
}

TBuildTask::~TBuildTask()
{
    if (child_ > 0) {
        ::kill(-child_, SIGKILL);
        while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void TBuildTask::Stop() noexcept
{
    // SIGTERM, not SIGKILL: ninja then removes what the commands it ran left half written, so the
    // next build does not take a cut object file for a built one.
    if (child_ > 0 && !stopped_)
        ::kill(-child_, SIGTERM);
    stopped_ = true;
}

TBuildTask::TOutcome TBuildTask::Finish()
{
    TOutcome outcome;
    outcome.Stopped = stopped_;
    if (stopped_) {
        pollfd ended { ended_.Get(), POLLIN, 0 };
        if (::poll(&ended, 1, 3000) == 0)
            ::kill(-child_, SIGKILL);
    }
    while (::waitpid(child_, &outcome.Status, 0) < 0) {
        if (errno != EINTR) {
            outcome.Status = -1;
            break;
        }
    }
    child_ = -1;
    std::string& text = outcome.Output;
    text.resize(kMaxOutputBytes);
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(output_.Get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return outcome;
}

} // namespace

std::optional<TModuleBuild> ReadModuleBuild(const std::string& path)
{
    TDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status;
    if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    if (::elf_version(EV_CURRENT) == EV_NONE)
        return std::nullopt;
    // ELF_C_READ reads with read(), not mmap: a file the linker cuts short meanwhile gives an
    // error, not a fault.
    const std::unique_ptr<Elf, decltype(&::elf_end)> elf(::elf_begin(file.Get(), ELF_C_READ, nullptr), &::elf_end);
    std::size_t names = 0;
    if (!elf || ::elf_kind(elf.get()) != ELF_K_ELF || ::elf_getshdrstrndx(elf.get(), &names) != 0)
        return std::nullopt;
    for (Elf_Scn* section = ::elf_nextscn(elf.get(), nullptr); section != nullptr; section = ::elf_nextscn(elf.get(), section)) {
        GElf_Shdr header;
        if (::gelf_getshdr(section, &header) == nullptr)
            continue;
        const char* name = ::elf_strptr(elf.get(), names, header.sh_name);
        if (name == nullptr || std::strcmp(name, kRecordSection) != 0)
            continue;
        if (header.sh_type != SHT_PROGBITS || header.sh_size > kMaxRecordBytes)
            return std::nullopt;
        const Elf_Data* data = ::elf_getdata(section, nullptr);
        if (data == nullptr || data->d_buf == nullptr)
            return std::nullopt;
        return ParseRecord(std::string(static_cast<const char*>(data->d_buf), data->d_size));
    }
    return std::nullopt;
}

EEffectsRebuildError::EEffectsRebuildError(TRebuildFault fault, const std::string& path, const std::string& reason)
    : Exception("Cannot rebuild the effects '" + PrintableFileName(path) + "': " + reason)
    , fault_(fault)
{
}

namespace {

// Whether `text` is a number of decimal digits.
bool Digits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "FILE:LINE[:COLUMN]: error: WHAT" (or "fatal error:"), taken apart, or nothing.
struct TLocatedError {
    std::string File, Line, Column, What;
};
std::optional<TLocatedError> LocatedError(const std::string& line)
{
    for (const std::string marker : { ": error: ", ": fatal error: " }) {
        const std::size_t at = line.find(marker);
        if (at == std::string::npos)
            continue;
        std::string place = line.substr(0, at);
        TLocatedError error;
        error.What = line.substr(at + marker.size());
        std::size_t colon = place.rfind(':');
        if (colon == std::string::npos)
            return std::nullopt;
        std::string last = place.substr(colon + 1);
        place.resize(colon);
        colon = place.rfind(':');
        if (colon != std::string::npos && Digits(place.substr(colon + 1))) {
            error.Line = place.substr(colon + 1);
            error.Column = last;
            place.resize(colon);
        } else {
            error.Line = last;
        }
        if (place.empty() || !Digits(error.Line) || (!error.Column.empty() && !Digits(error.Column)))
            return std::nullopt;
        error.File = place;
        return error;
    }
    return std::nullopt;
}

} // namespace

std::string FirstBuildErrors(const std::string& rawOutput, const std::string& sourceTree, const std::string& buildFolder)
{
    // Colours (ESC [ ... letter), where the compiler was told to give them anyway; gcc's quotes
    // where the locale has UTF-8 (U+2018 and U+2019).
    std::string output;
    for (std::size_t i = 0; i < rawOutput.size(); ++i) {
        if (rawOutput[i] == '\x1b' && i + 1 < rawOutput.size() && rawOutput[i + 1] == '[') {
            i += 2;
            while (i < rawOutput.size() && !std::isalpha(static_cast<unsigned char>(rawOutput[i])))
                ++i;
            continue;
        }
        output += rawOutput[i];
    }
    for (const char* quote : { "\xe2\x80\x98", "\xe2\x80\x99" })
        for (std::size_t at = output.find(quote); at != std::string::npos; at = output.find(quote, at))
            output.replace(at, 3, "'");
    std::string shown;
    int errors = 0;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::optional<TLocatedError> error = LocatedError(output.substr(start, end - start));
        start = end + 1;
        if (!error || ++errors > kErrorsShown)
            continue;
        shown += Shortened(error->File, sourceTree, buildFolder) + ":" + error->Line + (error->Column.empty() ? "" : ":" + error->Column)
            + ": error: " + error->What + "\n";
    }
    if (errors > kErrorsShown)
        shown += "(and " + std::to_string(errors - kErrorsShown) + " more)\n";
    if (!shown.empty())
        shown.pop_back();
    return shown;
}

TModuleRebuild::TModuleRebuild(std::string path)
    : path_(std::move(path))
{
}

void TModuleRebuild::Freshen(const TWaitForTask& wait)
{
    struct stat module;
    if (path_.empty() || ::stat(path_.c_str(), &module) != 0)
        return;
    const std::optional<TModuleBuild> record = ReadModuleBuild(path_);
    if (!record)
        return;
    // An installed copy is not what its build makes; a tree or build folder gone leaves nothing
    // to build with. A tree moved or copied elsewhere has sources of its own, which its build
    // folder, configured for the old place, cannot build: that is said, not run as it was.
    std::error_code error;
    if (!fs::equivalent(path_, record->ModuleFile, error)) {
        if (const std::optional<fs::path> moved = MovedTree(path_, *record)) {
            const std::optional<TNewest> newest = NewestSource(*moved / "effects");
            if (newest && Later(newest->Time, module.st_mtim))
                throw EEffectsRebuildError(TRebuildFault::NotRun, path_,
                    "it is older than '" + PrintableFileName(Shortened(newest->File.string(), moved->string(), moved->string()))
                        + "', and it is not rebuilt, since its build folder was configured for the tree at '"
                        + PrintableFileName(record->SourceTree) + "', not this one at '" + PrintableFileName(moved->string())
                        + "': remove the build folder and configure it again; no effect runs until it is rebuilt");
        }
        return;
    }
    if (!fs::is_regular_file(fs::path(record->BuildFolder) / "CMakeCache.txt", error)
        || !fs::is_directory(fs::path(record->SourceTree) / "effects", error))
        return;
    const std::optional<TNewest> newest = NewestSource(fs::path(record->SourceTree) / "effects");
    if (!newest || !Later(newest->Time, module.st_mtim))
        return;
    if (builtFor_ && !Later(newest->Time, *builtFor_))
        return;
    const std::string stale
        = "it is older than '" + PrintableFileName(Shortened(newest->File.string(), record->SourceTree, record->BuildFolder)) + "'";
    if (const std::optional<std::string> problem = UntrustedBuild(*record))
        throw EEffectsRebuildError(TRebuildFault::Untrusted, path_,
            stale + ", and it is not rebuilt, since a build runs whatever its folders hold: " + *problem + "; no effect runs until it is rebuilt");

    TBuildTask task(*record);
    if (wait)
        wait(task);
    const TBuildTask::TOutcome outcome = task.Finish();
    if (outcome.Stopped)
        throw EEffectsRebuildError(TRebuildFault::Stopped, path_, stale + ", and its build was stopped; no effect runs until it is rebuilt");
    if (!WIFEXITED(outcome.Status) || WEXITSTATUS(outcome.Status) != 0) {
        // The whole of it for whoever watches the terminal: notes and context lines say more
        // than the message can.
        std::fwrite(outcome.Output.data(), 1, outcome.Output.size(), stderr);
        std::fflush(stderr);
        std::string errors = FirstBuildErrors(outcome.Output, record->SourceTree, record->BuildFolder);
        if (errors.empty()) {
            // No compiler error (cmake itself, the linker, a missing tool): its last lines.
            std::vector<std::string> lines;
            std::size_t start = 0;
            while (start < outcome.Output.size()) {
                std::size_t end = std::min(outcome.Output.find('\n', start), outcome.Output.size());
                const std::string line = outcome.Output.substr(start, end - start);
                if (!line.empty() && !line.starts_with("FAILED:") && !line.starts_with("[") && line.size() < 300)
                    lines.push_back(line);
                start = end + 1;
            }
            for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i)
                errors += lines[i] + (i + 1 < lines.size() ? "\n" : "");
        }
        throw EEffectsRebuildError(TRebuildFault::Failed, path_,
            stale + ", and its build failed:\n" + errors + "\nNo effect runs until it builds.");
    }
    builtFor_ = newest->Time;
}
