#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "ChildTask.h"

// Writes all of `data` to `socket`, however few bytes each send takes; false when the other end
// is gone. Async-signal-safe, so a child's signal handler may send its report with it.
bool SendWhole(int socket, const void* data, std::size_t size) noexcept;

// How a child process ended, from waitpid.
struct TChildEnding {
    bool Exited = false;  // by _exit or exit, with Status
    int Status = 0;       // the exit status, or the signal that ended it
    bool Stopped = false; // by Stop
};

// A child forked to do work apart from the caller, with a stream socket between the two.
//
// The child is a process group of its own, so that Stop and the ending also end what it forked,
// and dies with its parent (PR_SET_PDEATHSIG). What it forks and leaves outside the group (after
// setsid()) is handed to this process, its reaper while the child runs, and ended and reaped with
// the child: nothing it started outlives the run. Descriptor() watches both the socket and the
// process itself (an epoll descriptor over the two), so the work counts as ended when the child
// has said so on the socket or when it is gone, even while something it forked still holds the
// socket open.
class TChildProcess final : public TChildTask {
public:
    // Forks; the child runs `body` with its end of the socket and must never return (it leaves
    // with _exit). Raises Exception with `what` in its message where no child can be had.
    TChildProcess(const std::function<void(int socket)>& body, const std::string& what);
    ~TChildProcess() override;
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    int Descriptor() const noexcept override { return watch_; }
    void Stop() noexcept override;

    pid_t Pid() const noexcept { return pid_; }
    bool StopRequested() const noexcept { return stopped_; }

    // Reads exactly `size` bytes from the child; false when it is gone (or has closed its end)
    // before they came. Blocks while the child lives and says nothing.
    bool Receive(void* data, std::size_t size);
    // Writes all of `data`; false when the child is gone.
    bool Send(const void* data, std::size_t size);

    // Whether the child ends within `milliseconds` (a poll of its process, no reaping): tells one
    // that closed its end of the socket as it died from one that lives on without it.
    bool EndsWithin(int milliseconds);
    // Ends the child and what it forked, and waits for them: how the child ended.
    TChildEnding End() noexcept;
    // Waits for a child that is already ending (it crashed, exited, or was stopped), then ends
    // what it forked.
    TChildEnding Wait() noexcept;
    // Ends a child that leaves nothing behind (no thread but the one that said so, no process of
    // its own) without waiting for it: it is reaped at the next child's start.
    void Abandon() noexcept;

private:
    pid_t pid_ = -1;
    int socket_ = -1;
    int pidfd_ = -1;
    int watch_ = -1;
    bool stopped_ = false;
    unsigned long long since_ = 0;  // clock ticks since boot, just before the fork
    std::optional<TChildEnding> ending_;
};
