/*
 * Answers nearest-colour queries by narrowing the palette to a short candidate list per colour
 * cell. A cache miss in Nearest reaches Search, which makes the cell table if needed, has FillCell
 * build the cell's list once, then compares exact distances. The lists lie end to end in one
 * growing vector, each cell holding its offset and count. Lookups write to these tables and the
 * cache, so threads must not share a matcher without locking.
 */
#include "TPaletteMatcher.h"

#include <algorithm>
#include <limits>

namespace {

constexpr int kCellBits = 5;
constexpr int kCellSpan = 1 << (8 - kCellBits);   // channel values per cell side
constexpr unsigned kCells = 1u << (3 * kCellBits);
constexpr unsigned kCellMask = (1u << kCellBits) - 1;

// The cell of a 0x00BBGGRR colour: the top kCellBits of each channel, red lowest.
constexpr unsigned CellOf(std::uint32_t colour) noexcept
{
    // For 0xFF8040, red 64 gives 8, green 128 gives 16 and blue 255 gives 31, so the cell is 8 +
    // 16 * 32 + 31 * 1024 = 32264.
    constexpr int drop = 8 - kCellBits;
    return ((colour >> drop) & kCellMask) | (((colour >> (8 + drop)) & kCellMask) << kCellBits)
        | (((colour >> (16 + drop)) & kCellMask) << (2 * kCellBits));
}
static_assert(CellOf(0xFFFFFF) == kCells - 1 && CellOf(0x070707) == 0);

int Channel(std::uint32_t colour, int channel) noexcept
{
    return static_cast<int>((colour >> (8 * channel)) & 0xFF);
}

// At most 3 * 255 * 255 = 195075, far inside 32 bits.
std::uint32_t Distance(std::uint32_t a, std::uint32_t b) noexcept
{
    std::uint32_t sum = 0;
    for (int channel = 0; channel < 3; ++channel) {
        const int delta = Channel(a, channel) - Channel(b, channel);
        sum += static_cast<std::uint32_t>(delta * delta);
    }
    return sum;
}

} // namespace

TPaletteMatcher::TPaletteMatcher()
    : TPaletteMatcher(std::span<const TColor>(&clBlack, 1))
{
}

TPaletteMatcher::TPaletteMatcher(std::span<const TColor> palette)
{
    cachedColours_.fill(kNoColour);
    cachedIndices_.fill(0);
    palette_.reserve(palette.size());
    for (TColor entry : palette)
        palette_.push_back(static_cast<std::uint32_t>(entry) & 0xFFFFFF);
}

unsigned TPaletteMatcher::Search(std::uint32_t colour)
{
    const unsigned cellIndex = CellOf(colour);
    if (cells_.empty())
        cells_.resize(kCells);
    // The reference survives FillCell, which grows candidates_ but not cells_.
    TCell& cell = cells_[cellIndex];
    if (!cell.ready)
        FillCell(cell, cellIndex);
    // With a non-empty palette a filled cell has at least one candidate: the entry that set the
    // bound passes its own test.
    unsigned best = candidates_[cell.first];
    std::uint32_t bestDistance = Distance(colour, palette_[best]);
    for (std::uint32_t i = 1; i < cell.count; ++i) {
        const unsigned index = candidates_[cell.first + i];
        const std::uint32_t distance = Distance(colour, palette_[index]);
        if (distance < bestDistance) {   // candidates are in index order: ties keep the lowest
            best = index;
            bestDistance = distance;
        }
    }
    return best;
}

void TPaletteMatcher::FillCell(TCell& cell, unsigned cellIndex)
{
    int low[3], high[3];
    for (int channel = 0; channel < 3; ++channel) {
        low[channel] = static_cast<int>((cellIndex >> (kCellBits * channel)) & kCellMask) * kCellSpan;
        high[channel] = low[channel] + kCellSpan - 1;
    }
    // For each entry: the least and the greatest squared distance to any colour in the cell.
    std::vector<std::uint32_t> nearest(palette_.size()), farthest(palette_.size());
    std::uint32_t bound = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t i = 0; i < palette_.size(); ++i) {
        std::uint32_t lo = 0, hi = 0;
        for (int channel = 0; channel < 3; ++channel) {
            const int value = Channel(palette_[i], channel);
            // Take a cell spanning 64 to 71 in one channel: value 80 is 9 away at least and 16 at
            // most, while value 66 lies inside, so 0 and 5.
            const int below = value < low[channel] ? low[channel] - value : value > high[channel] ? value - high[channel] : 0;
            const int across = std::max(value - low[channel], high[channel] - value);
            lo += static_cast<std::uint32_t>(below * below);
            hi += static_cast<std::uint32_t>(across * across);
        }
        nearest[i] = lo;
        farthest[i] = hi;
        bound = std::min(bound, hi);
    }
    // An offset rather than a pointer, since later cells may make the vector reallocate.
    cell.first = static_cast<std::uint32_t>(candidates_.size());
    // Entries equal to the bound stay, as one may tie for nearest and win by its lower index.
    // Ascending order gives Search its tie rule, and one-byte indices limit the palette to 256
    // entries.
    for (std::size_t i = 0; i < palette_.size(); ++i)
        if (nearest[i] <= bound)
            candidates_.push_back(static_cast<std::uint8_t>(i));
    cell.count = static_cast<std::uint16_t>(candidates_.size() - cell.first);
    cell.ready = true;
}
