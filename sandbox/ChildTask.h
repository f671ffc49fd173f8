#pragma once

#include <functional>

// Work done in a child process while the program waits for it: an effect of "3", "4" or "5", or
// the rebuild of their module. The window waits with its event loop running, so that it repaints
// and Esc can stop the work; the CLI blocks.
class TChildTask {
public:
    virtual ~TChildTask() = default;

    // Becomes readable (a byte or end of file) once the work has ended, however it ended.
    virtual int Descriptor() const noexcept = 0;

    // Ends the work at once; what it then reports is that it was stopped.
    virtual void Stop() noexcept = 0;
};

// How a caller waits: returns once the task's descriptor is readable, or after it called Stop.
using TWaitForTask = std::function<void(TChildTask&)>;

// How the CLI waits: blocks until the task's descriptor is readable. SIGINT or SIGTERM meanwhile
// (Ctrl+C, or a script ending it) stops the task, which then reports that it was stopped; the
// signals' own handling is put back afterwards.
void WaitBlocking(TChildTask& task);
