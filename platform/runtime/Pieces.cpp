#include "Pieces.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <thread>

namespace {

// Beyond this, more threads no longer help: the kernel's page handling becomes the limit.
constexpr unsigned kMaxPieces = 8;
// The work is a system call or a copy: a small stack keeps a thread's footprint small too.
constexpr std::size_t kStackSize = 256 * 1024;

struct TPiece {
    const std::function<void(std::size_t, std::size_t)>* work;
    std::size_t begin;
    std::size_t end;
};

void* RunPiece(void* argument)
{
    const auto* piece = static_cast<const TPiece*>(argument);
    (*piece->work)(piece->begin, piece->end);
    return nullptr;
}

} // namespace

void ForEachPiece(std::size_t total, std::size_t minPiece, const std::function<void(std::size_t, std::size_t)>& work)
{
    if (total == 0)
        return;
    // Small work, the usual case, is done right here without asking how many cores there are.
    const std::size_t wanted = total / std::max<std::size_t>(minPiece, 1);
    const std::size_t count = wanted < 2 ? 1 : std::min<std::size_t>({ wanted, std::max(1u, std::thread::hardware_concurrency()), kMaxPieces });
    pthread_attr_t attributes;
    if (count == 1 || pthread_attr_init(&attributes) != 0) {
        work(0, total);
        return;
    }
    pthread_attr_setstacksize(&attributes, kStackSize);
    std::array<TPiece, kMaxPieces> pieces;
    std::array<pthread_t, kMaxPieces> threads;
    std::array<bool, kMaxPieces> started {};
    for (std::size_t i = 0; i < count; ++i)
        pieces[i] = { &work, total / count * i, i + 1 == count ? total : total / count * (i + 1) };
    for (std::size_t i = 1; i < count; ++i)
        started[i] = pthread_create(&threads[i], &attributes, RunPiece, &pieces[i]) == 0;
    pthread_attr_destroy(&attributes);
    RunPiece(&pieces[0]);
    for (std::size_t i = 1; i < count; ++i) {
        if (started[i])
            pthread_join(threads[i], nullptr);
        else
            RunPiece(&pieces[i]);
    }
}
