#pragma once

#include <cstddef>
#include <functional>

// The least bulk work, in bytes, worth a thread of its own: below it, starting the thread costs
// about what it saves.
inline constexpr std::size_t kMinPieceBytes = std::size_t { 4 } << 20;

// Runs work(begin, end) over [0, total), cut into at most a few pieces of at least `minPiece`
// each, side by side on threads of their own. Meant for bulk work on a big picture, reading its
// pixels or copying them, whose cost is mostly the kernel mapping in fresh pages: several threads
// do that several times as fast as one.
//
// `work` must not throw; each piece keeps its own outcome for the caller to look at afterwards.
// Returns when every piece is done. A piece whose thread cannot be started runs on the calling
// thread, so the work always gets done.
//
// `maxPieces` bounds the threads; the CPUs this process may run on bound them too. Beyond the
// usual 8, more threads help little most work here: the kernel's page handling becomes the limit.
inline constexpr unsigned kMaxPieces = 8;
void ForEachPiece(std::size_t total, std::size_t minPiece, const std::function<void(std::size_t, std::size_t)>& work,
    unsigned maxPieces = kMaxPieces);
