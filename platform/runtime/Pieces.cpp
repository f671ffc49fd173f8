#include "Pieces.h"

#include <algorithm>
#include <functional>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The CPUs this process may run on (taskset, cgroups' cpusets), fewer than the machine has maybe.
unsigned UsableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

void ForEachPiece(std::size_t total, std::size_t minPiece, const std::function<void(std::size_t, std::size_t)>& work, unsigned maxPieces)
{
    if (total == 0)
        return;
    // Small work, the usual case, is done right here without asking how many cores there are.
    const std::size_t wanted = total / std::max<std::size_t>(minPiece, 1);
    const std::size_t count = wanted < 2 ? 1 : std::min<std::size_t>({ wanted, UsableCpus(), std::max(1u, maxPieces) });
    const auto begin = [&](std::size_t i) { return total / count * i; };
    const auto end = [&](std::size_t i) { return i + 1 == count ? total : total / count * (i + 1); };

    std::vector<std::thread> threads;
    threads.reserve(count - 1);
    std::size_t started = 1;
    for (; started < count; ++started) {
        try {
            threads.emplace_back(std::cref(work), begin(started), end(started));
        } catch (const std::system_error&) {
            break; // no more threads to be had: the rest runs here
        }
    }
    work(begin(0), end(0));
    for (std::size_t i = started; i < count; ++i)
        work(begin(i), end(i));
    for (std::thread& thread : threads)
        thread.join();
}
