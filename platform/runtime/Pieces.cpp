#include "Pieces.h"

#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Beyond this, more threads no longer help: the kernel's page handling becomes the limit.
constexpr unsigned kMaxPieces = 8;

} // namespace

void ForEachPiece(std::size_t total, std::size_t minPiece, const std::function<void(std::size_t, std::size_t)>& work)
{
    if (total == 0)
        return;
    // Small work, the usual case, is done right here without asking how many cores there are.
    const std::size_t wanted = total / std::max<std::size_t>(minPiece, 1);
    const std::size_t count = wanted < 2 ? 1 : std::min<std::size_t>({ wanted, std::max(1u, std::thread::hardware_concurrency()), kMaxPieces });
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
