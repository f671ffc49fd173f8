#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "ChildTask.h"
#include "Exception.h"

// What an effects module records of the build it came from, in a section of its own file
// (.piaskownica.build, effects/CMakeLists.txt writes it), read without loading the module.
struct TModuleBuild {
    std::string SourceTree;   // the top of the tree; the effects are its effects/ folder
    std::string BuildFolder;  // the folder configured from it
    std::string ModuleFile;   // where that build puts the module
    std::string CMake;        // the cmake that configured it
    std::string Target;       // the module's target
};

// The record of the module file at `path`, or nothing when it has none (a module of an older
// tree, a test's own, a file that is no shared object) or cannot be read.
std::optional<TModuleBuild> ReadModuleBuild(const std::string& path);

// Why an effects module could not be brought up to date with its sources.
enum class TRebuildFault : std::uint8_t {
    Untrusted,  // its source or build folder is one another user could write
    Failed,     // the build ran and failed (the compiler's errors)
    Stopped,    // the build was stopped before it ended (Esc in the window)
    NotRun,     // the build could not be started
};

// "Cannot rebuild the effects 'PATH': REASON".
class EEffectsRebuildError : public Exception {
public:
    EEffectsRebuildError(TRebuildFault fault, const std::string& path, const std::string& reason);

    TRebuildFault Fault() const noexcept { return fault_; }

private:
    TRebuildFault fault_;
};

// The compiler's first errors in the output of a failed build, one a line, each with its
// `file:line`, paths inside `sourceTree` shortened to it and relative ones taken from
// `buildFolder`; gcc's UTF-8 quotes become plain ones. Nothing when the output has none.
std::string FirstBuildErrors(const std::string& output, const std::string& sourceTree, const std::string& buildFolder);

// Keeps the effects module at one path as new as its sources: when a .cpp or .h file under its
// tree's effects/ (folders below included) is newer than the module, Freshen rebuilds it with the
// build tools/watch-effects.sh runs (`cmake --build BUILD --target piaskownica-effects`), in a
// child process the caller waits for.
//
// Only the module its build folder puts there is rebuilt: an installed copy, or one whose source
// or build folder is gone, is taken as it is. The build runs whatever its folders hold, so it
// runs only where those folders and their files pass the checks the module itself passes
// (ModuleTrust.h).
class TModuleRebuild {
public:
    explicit TModuleRebuild(std::string path);

    // Rebuilds the module when it is older than its sources, waiting with `wait`. Raises
    // EEffectsRebuildError when it is older and cannot be rebuilt: the build failed (with its
    // first errors), was stopped, or its folders are not to be trusted; a module older than its
    // sources is then not to be run. The whole output of a failed build goes to standard error.
    void Freshen(const TWaitForTask& wait);

private:
    std::string path_;
    // The newest source a build succeeded for: a file no build uses (a header nothing includes)
    // stays newer than the module, and starts no build at every click.
    std::optional<timespec> builtFor_;
};
