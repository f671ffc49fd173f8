#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>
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

// How an effect run failed.
enum class TEffectFailure : std::uint8_t {
    Crashed,          // a fatal signal: a bad address, abort() or a failed assert, a stack overflow, ...
    Threw,            // an exception left the effect (or the module's start-up code)
    OutOfMemory,      // it wanted more memory than it may have
    Exited,           // it ended its process: exit(), _exit(), quick_exit()
    Stopped,          // the program stopped it (TChildTask::Stop: Esc, Ctrl+C)
    Killed,           // something else ended its process (a signal from outside)
    NotHandedBack,    // its pictures could not be taken back: bad records, or it closed its socket
};

// An effect that did not return normally: "Cannot run '3': Button3Effect crashed (segmentation
// fault, a write to address 0x0) at effects/FreeButtons.cpp:27". Both panes are as they were.
class EEffectFailed : public Exception {
public:
    EEffectFailed(TEffectFailure failure, const std::string& message) : Exception(message), failure_(failure) {}

    TEffectFailure Failure() const noexcept { return failure_; }

private:
    TEffectFailure failure_;
};

// Which function of the module a run calls, and the word the user knows it by.
struct TEffectCall {
    // A function `void Function(TImage& source, TImage& result)` at namespace scope.
    std::string Function;
    // What messages call the run: "Cannot run '3': ...".
    std::string Word;

    static TEffectCall Of(TFreeButton button);
};

// How the pixels go back and forth between the program and an effect's process.
enum class TPixelPassing : std::uint8_t {
    Memory,  // read and written straight in the other process's memory, where the system allows it
    Socket,  // written to their socket, as where it does not (the fallback; tests force it)
};

// The effects module at one path. Each effect runs in a process of its own, a child forked for the
// run, so that nothing the effect does (a crash, an endless loop, exit(), all of memory, a write
// past a row, closed descriptors) reaches the program: the program takes both pictures back when
// the effect returned normally and otherwise raises one message, with its panes as they were.
//
// The program itself never loads the module. It checks the file (whom it trusts, below; that it
// holds everything the system loader maps) and copies it into an anonymous memory file, sealed;
// the child loads that copy, so that a module whose loading crashes crashes the child, and the
// program holds one descriptor of it at most. A new build is taken whenever the file has changed
// (device, inode, size, modification and change time, mode and owner), so the newest build runs
// without a restart; nothing is written to disk.
//
// It takes the module only when it is a regular file owned by the user running the program or by
// root and not writable by group or others, as ssh checks its key files, and when so is every
// folder from its own up to /, except that a sticky folder (/tmp) may be writable by all, since
// others cannot remove or rename a file of ours in it (a module there must have a single hard
// link); it opens the file that was checked and no other that took its name meanwhile
// (ModuleTrust). The child compares the interface the module was built against with the
// program's and looks the effects up by their C++ names, which carry the signature.
class TEffectsModule {
public:
    explicit TEffectsModule(std::string path);
    ~TEffectsModule();
    TEffectsModule(const TEffectsModule&) = delete;
    TEffectsModule& operator=(const TEffectsModule&) = delete;

    // piaskownica-effects.so in the running program's own folder: the only place the window and
    // the CLI take a module from (never the working folder or a path from the environment).
    static std::string BesideProgram();

    // Runs `call` from the newest module, after Update, in a process of its own: starts it, calls
    // wait(task), then takes back both panes as the effect left them, or raises EEffectFailed
    // with both panes as they were. An effect runs only from a module that is as new as its
    // sources and loaded; with no module at all and none loaded before, nothing happens.
    void Run(const TEffectCall& call, TImage& source, TImage& result, const TWaitForTask& wait);
    void Run(TFreeButton button, TImage& source, TImage& result, const TWaitForTask& wait)
    {
        Run(TEffectCall::Of(button), source, result, wait);
    }

    // Makes the newest module the one in use: rebuilds it first when a file of its effects is
    // newer (TModuleRebuild, waiting with `wait`), then takes it when the file has changed. Raises
    // EEffectsRebuildError when it is older than its sources and cannot be rebuilt, and
    // EEffectsModuleError when it cannot be loaded, on this call and every later one until a good
    // build is there; the build taken before is not run meanwhile. A module the program's checks
    // pass but the system loader refuses is found so only in the effect's process, at the run.
    void Update(const TWaitForTask& wait);

    // Runs `void NAME(TImage& source, TImage& result)` of the newest module (one of the examples,
    // say), found by its C++ name as the buttons' effects are, as Run runs them; messages call it
    // 'example NAME'. Raises EEffectsModuleError when there is no module and when it has no such
    // function, and what Update raises, running nothing then.
    void RunNamed(const std::string& name, TImage& source, TImage& result, const TWaitForTask& wait);

    // Whether a build of this file has been loaded and run.
    bool Loaded() const noexcept { return good_.has_value(); }

    void SetPixelPassing(TPixelPassing passing) noexcept { passing_ = passing; }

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
    // A build's bytes, in a sealed memory file the child loads.
    struct TModuleCopy {
        TFileIdentity File;
        int Memory;
    };
    enum class TOutcome : std::uint8_t { Done, Refused };

    // Takes the file when it has changed since the last build taken or refused; the failure, if
    // it cannot be taken (also the remembered one of an unchanged file).
    std::optional<EEffectsModuleError> Refresh();
    // One run of `copy`: Done with both panes taken back, or Refused with refused_ set; raises
    // EEffectFailed. `loaded` says whether the child got as far as the effect.
    TOutcome RunOnce(const TModuleCopy& copy, const TEffectCall& call, TImage& source, TImage& result, const TWaitForTask& wait,
        bool& loaded);
    void Forget(std::optional<TModuleCopy>& copy) noexcept;
    // Run after Update.
    void RunUpdated(const TEffectCall& call, TImage& source, TImage& result, const TWaitForTask& wait);

    std::string path_;
    TModuleRebuild rebuild_;
    // The build that last got as far as its effect, and a newer one not yet tried.
    std::optional<TModuleCopy> good_;
    std::optional<TModuleCopy> fresh_;
    // The file of the last refused build and why it was refused, until a build is taken.
    struct TFailure {
        TFileIdentity File;
        EEffectsModuleError Error;
    };
    std::optional<TFailure> failed_;
    std::optional<EEffectsModuleError> refused_;
    TPixelPassing passing_ = TPixelPassing::Memory;
};
