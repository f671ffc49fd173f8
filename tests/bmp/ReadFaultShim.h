#pragma once

// Read calls that fail or fall short on request, for testing how the BMP reader copes with them on
// real files. The test program that links ReadFaultShim.cpp gets its own pread and preadv in front
// of the C library's; they pass every call straight through unless a TReadFaultScope is alive.

#include <cerrno>
#include <cstddef>
#include <cstdint>

enum class TReadFault {
    // The call fails with `Error` where it would read at or past `From`; a call that starts before
    // `From` gives the bytes up to it, as a disk gives the sectors before a bad one.
    Error,
    // Every other call on each thread fails with EINTR, as if a signal had arrived.
    Interrupted,
    // A call gives at most `Most` bytes.
    Short,
};

struct TReadFaultPlan {
    TReadFault Kind = TReadFault::Error;
    std::uint64_t From = 0;
    int Error = EIO;
    std::size_t Most = 1;
};

// The plan holds while the scope lives; one scope at a time.
class TReadFaultScope {
public:
    explicit TReadFaultScope(const TReadFaultPlan& plan);
    ~TReadFaultScope();
    TReadFaultScope(const TReadFaultScope&) = delete;
    TReadFaultScope& operator=(const TReadFaultScope&) = delete;

    // Calls the plan changed so far, and how many of them another thread than the scope's made:
    // a test can tell that its fault was met, and met where it meant it to be.
    int Changed() const noexcept;
    int ChangedOnOtherThreads() const noexcept;
};
