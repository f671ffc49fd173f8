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
    // Whole vectors: the last one padded with copies of the first entry, which change no minimum.
    const std::size_t vectors = (palette_.size() + kLanes - 1) / kLanes;
    red_.assign(vectors, TLanes {});
    green_.assign(vectors, TLanes {});
    blue_.assign(vectors, TLanes {});
    nearest_.assign(vectors, TLanes {});
    for (std::size_t i = 0; i < vectors * kLanes; ++i) {
        const std::uint32_t entry = palette_[i < palette_.size() ? i : 0];
        red_[i / kLanes][i % kLanes] = static_cast<float>(Channel(entry, 0));
        green_[i / kLanes][i % kLanes] = static_cast<float>(Channel(entry, 1));
        blue_[i / kLanes][i % kLanes] = static_cast<float>(Channel(entry, 2));
    }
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
    // A picture of many colours fills a thousand cells and more, each over the whole palette
    // (purple on a 1024x1024 photo of 256 colours by ImageMagick: 1,235 cells, 26.5 instructions
    // a pixel in filling them an entry at a time, 7.9 so; bench/pixel-cost with the picture).
    int low[3], high[3];
    for (int channel = 0; channel < 3; ++channel) {
        low[channel] = static_cast<int>((cellIndex >> (kCellBits * channel)) & kCellMask) * kCellSpan;
        high[channel] = low[channel] + kCellSpan - 1;
    }
    const std::size_t n = palette_.size();
    // Four entries at a time, in the vectors of GCC and Clang (SSE2 on x86-64): distances are
    // whole numbers below 2^18, which floats hold exactly, and SSE2 has no multiplication of
    // 32-bit integers. The channels are padded to whole vectors with copies of the first entry.
    const auto splat = [](int value) noexcept { const float v = static_cast<float>(value); return TLanes { v, v, v, v }; };
    const TLanes lowR = splat(low[0]), lowG = splat(low[1]), lowB = splat(low[2]);
    const TLanes highR = splat(high[0]), highG = splat(high[1]), highB = splat(high[2]);
    const TLanes zero = splat(0);
    const auto max = [](TLanes a, TLanes b) noexcept { return a > b ? a : b; };
    // The greatest squared distance of each entry to any colour in the cell; the least of those
    // bounds the distance of the nearest entry to every colour inside.
    TLanes bounds = splat(std::numeric_limits<int>::max());
    for (std::size_t v = 0; v < red_.size(); ++v) {
        const TLanes r = max(red_[v] - lowR, highR - red_[v]);
        const TLanes g = max(green_[v] - lowG, highG - green_[v]);
        const TLanes b = max(blue_[v] - lowB, highB - blue_[v]);
        const TLanes far = r * r + g * g + b * b;
        bounds = far < bounds ? far : bounds;
    }
    const float bound = std::min({ bounds[0], bounds[1], bounds[2], bounds[3] });
    // The least squared distance of each entry to the cell: an entry farther than the bound can
    // never be nearest inside it.
    for (std::size_t v = 0; v < red_.size(); ++v) {
        const TLanes r = max(max(lowR - red_[v], red_[v] - highR), zero);
        const TLanes g = max(max(lowG - green_[v], green_[v] - highG), zero);
        const TLanes b = max(max(lowB - blue_[v], blue_[v] - highB), zero);
        nearest_[v] = r * r + g * g + b * b;
    }
    cell.first = static_cast<std::uint32_t>(candidates_.size());
    for (std::size_t i = 0; i < n; ++i)
        if (nearest_[i / kLanes][i % kLanes] <= bound)
            candidates_.push_back(static_cast<std::uint8_t>(i));
    cell.count = static_cast<std::uint16_t>(candidates_.size() - cell.first);
    cell.ready = true;
}
