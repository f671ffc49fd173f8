#include "ReadFaultShim.h"

#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using TPread = ssize_t (*)(int, void*, std::size_t, off_t);
using TPreadv = ssize_t (*)(int, const iovec*, int, off_t);

// The definitions these shadow: the C library's, or a sanitizer's interceptor in front of it.
// Looked up before main, so that no reading thread races to do it.
const auto realPread = reinterpret_cast<TPread>(dlsym(RTLD_NEXT, "pread"));
const auto realPreadv = reinterpret_cast<TPreadv>(dlsym(RTLD_NEXT, "preadv"));

// Written by the scope before it sets `active` (release) and read after loading it (acquire).
TReadFaultPlan plan;
std::thread::id planOwner;
std::atomic<bool> active { false };
// Starts each scope afresh for Interrupted, whose state is per thread.
std::atomic<int> generation { 0 };
std::atomic<int> changed { 0 };
std::atomic<int> changedElsewhere { 0 };

void NoteChange()
{
    changed.fetch_add(1);
    if (std::this_thread::get_id() != planOwner)
        changedElsewhere.fetch_add(1);
}

// How many of the `count` bytes at `offset` the call may read, or -1 (with errno set) where it
// must fail.
ssize_t Allowed(off_t offset, std::size_t count)
{
    if (!active.load(std::memory_order_acquire))
        return static_cast<ssize_t>(count);
    const auto at = static_cast<std::uint64_t>(offset);
    switch (plan.Kind) {
    case TReadFault::Error:
        if (at >= plan.From) {
            NoteChange();
            errno = plan.Error;
            return -1;
        }
        if (at + count > plan.From) {
            NoteChange();
            return static_cast<ssize_t>(plan.From - at);
        }
        break;
    case TReadFault::Interrupted: {
        thread_local int seen = -1;
        thread_local bool interruptNext = true;
        if (seen != generation.load()) {
            seen = generation.load();
            interruptNext = true;
        }
        if (interruptNext) {
            interruptNext = false;
            NoteChange();
            errno = EINTR;
            return -1;
        }
        interruptNext = true;
        break;
    }
    case TReadFault::Short:
        if (count > plan.Most) {
            NoteChange();
            return static_cast<ssize_t>(plan.Most);
        }
        break;
    }
    return static_cast<ssize_t>(count);
}

} // namespace

extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset)
{
    const ssize_t allowed = Allowed(offset, count);
    if (allowed < 0)
        return -1;
    return realPread(fd, buffer, static_cast<std::size_t>(allowed), offset);
}

extern "C" ssize_t preadv(int fd, const iovec* vectors, int vectorCount, off_t offset)
{
    std::size_t total = 0;
    for (int i = 0; i < vectorCount; ++i)
        total += vectors[i].iov_len;
    const ssize_t allowed = Allowed(offset, total);
    if (allowed < 0)
        return -1;
    if (static_cast<std::size_t>(allowed) == total)
        return realPreadv(fd, vectors, vectorCount, offset);
    // The same buffers, cut off after `allowed` bytes.
    std::vector<iovec> shorter;
    for (std::size_t left = static_cast<std::size_t>(allowed); left > 0 && shorter.size() < static_cast<std::size_t>(vectorCount);) {
        iovec piece = vectors[shorter.size()];
        piece.iov_len = std::min(piece.iov_len, left);
        left -= piece.iov_len;
        shorter.push_back(piece);
    }
    if (shorter.empty())
        return 0;
    return realPreadv(fd, shorter.data(), static_cast<int>(shorter.size()), offset);
}

TReadFaultScope::TReadFaultScope(const TReadFaultPlan& wanted)
{
    plan = wanted;
    planOwner = std::this_thread::get_id();
    changed = 0;
    changedElsewhere = 0;
    generation.fetch_add(1);
    active.store(true, std::memory_order_release);
}

TReadFaultScope::~TReadFaultScope()
{
    active.store(false, std::memory_order_release);
}

int TReadFaultScope::Changed() const noexcept
{
    return changed.load();
}

int TReadFaultScope::ChangedOnOtherThreads() const noexcept
{
    return changedElsewhere.load();
}
