#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <sys/types.h>

#include "ChildTask.h"
#include "Exception.h"
#include "FreeButtons.h"
#include "ModuleRebuild.h"

// The buttons whose effects come from the effects module.
enum class TFreeButton : std::uint8_t { Button3, Button4, Button5 };

// What is wrong with an effects module that cannot be loaded.
enum class TEffectsFault : std::uint8_t {
    Unreadable,      // it cannot be opened or read
    Unsafe,          // not a regular file, another user's, writable by group or others, or in a
                     // folder that another user could put another file into
    NotModule,       // not a shared object of this machine
    Truncated,       // it ends inside what the loader would map: still being written
    Unloadable,      // the system loader refuses it (a symbol the program lacks, ...)
    OtherInterface,  // built against other headers, or another version of this interface
    MissingEffect,   // an effect missing or with another signature
};

// An effects module that cannot be loaded: "Cannot load the effects 'PATH': REASON", the path
// shown with its control characters escaped (PrintableFileName).
class EEffectsModuleError : public Exception {
public:
    EEffectsModuleError(TEffectsFault fault, const std::string& path, const std::string& reason);

    TEffectsFault Fault() const noexcept { return fault_; }

private:
    TEffectsFault fault_;
};

// The effects module at one path, loaded anew whenever its file has changed (device, inode, size,
// modification and change time, mode and owner), so the newest build runs without a restart.
//
// Each build is loaded from a copy in an anonymous memory file, under a name of its own: the
// system loader knows a module by its name and file, and opening the same path again (or dlclose
// and reopen) may hand back the old code, since a C++ module often cannot be unloaded. Nothing is
// written to disk.
//
// Before it loads, it takes the module only when it is a regular file owned by the user running
// the program or by root and not writable by group or others, as ssh checks its key files, and
// when so is every folder from its own up to /, except that a sticky folder (/tmp) may be
// writable by all, since others cannot remove or rename a file of ours in it (a module there
// must have a single hard link); opens the file that was checked and no other that took its name
// meanwhile (ModuleTrust); checks that the file holds everything the system loader maps (a file cut short there makes it fault
// instead of fail); and afterwards looks the effects up by their C++ names, which carry the
// signature, and compares the interface the module was built against with the program's.
class TEffectsModule {
public:
    explicit TEffectsModule(std::string path);
    TEffectsModule(const TEffectsModule&) = delete;
    TEffectsModule& operator=(const TEffectsModule&) = delete;

    // piaskownica-effects.so in the running program's own folder: the only place the window and
    // the CLI take a module from (never the working folder or a path from the environment).
    static std::string BesideProgram();

    // Runs the effect of `button` from the newest module, after Update. An effect runs only from a
    // module that is as new as its sources and loaded; with no module at all and none loaded
    // before, nothing happens.
    void Run(TFreeButton button, TImage& source, TImage& result, const TWaitForTask& wait);

    // Makes the newest module the one in use: rebuilds it first when a file of its effects is
    // newer (TModuleRebuild, waiting with `wait`), then loads it when the file has changed. Raises
    // EEffectsRebuildError when it is older than its sources and cannot be rebuilt, and
    // EEffectsModuleError when it cannot be loaded, on this call and every later one until a good
    // build is there; the effects loaded before stay loaded but are not to be run meanwhile.
    void Update(const TWaitForTask& wait);

    // Runs `void NAME(TImage& source, TImage& result)` of the newest module (one of the examples,
    // say), found by its C++ name as the buttons' effects are, after Update as Run. Raises
    // EEffectsModuleError when there is no module and when it has no such function, and what
    // Update raises, running nothing then.
    void RunNamed(const std::string& name, TImage& source, TImage& result, const TWaitForTask& wait);

    // Whether a module has been loaded, from this file or an earlier build of it.
    bool Loaded() const noexcept { return effects_[0] != nullptr; }

private:
    struct TFileIdentity {
        dev_t Device;
        ino_t Inode;
        off_t Size;
        timespec Modified;
        timespec Changed;
        mode_t Mode;
        uid_t Owner;
        gid_t Group;
        bool operator==(const TFileIdentity&) const noexcept;
    };
    using TEffect = void (*)(TImage& source, TImage& result);

    // Loads the file when it has changed since the last load or failed attempt; the failure, if
    // it cannot be loaded (also the remembered one of an unchanged file).
    std::optional<EEffectsModuleError> Refresh();

    std::string path_;
    TModuleRebuild rebuild_;
    TEffect effects_[3] = {};
    // The module the effects above come from, for functions looked up by name.
    void* handle_ = nullptr;
    std::optional<TFileIdentity> loaded_;
    // The file of the last failed attempt and why it failed, until a load succeeds.
    struct TFailure {
        TFileIdentity File;
        EEffectsModuleError Error;
    };
    std::optional<TFailure> failed_;
};
