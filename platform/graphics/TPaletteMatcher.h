#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "TColor.h"

// Finds the palette entry nearest to a colour: the least squared RGB distance, ties to the lowest
// index. Exact, and fast enough for one lookup per pixel of a large picture.
//
// The colour cube is cut into 32x32x32 cells. For each cell, filled on first use, we keep the only
// entries that can be nearest to some colour inside it (an entry whose nearest possible distance
// to the cell exceeds the smallest farthest distance of any entry never wins), and search those
// exactly. A small cache of recent colours sits in front, since effects repeat colours a lot. The
// cells are made on the first search, so a matcher that only ever hits its cache costs little.
class TPaletteMatcher {
public:
    // A matcher of a palette of black: every colour gives index 0.
    TPaletteMatcher();
    explicit TPaletteMatcher(std::span<const TColor> palette);

    // `colour` is 0x00BBGGRR. The palette must not be empty.
    unsigned Nearest(TColor colour);

private:
    struct TCell {
        std::uint32_t first = 0;
        std::uint16_t count = 0;
        bool ready = false;
    };

    unsigned Search(std::uint32_t colour);
    void FillCell(TCell& cell, unsigned cellIndex);

    std::vector<std::uint32_t> palette_;
    std::vector<TCell> cells_;
    std::vector<std::uint8_t> candidates_;
    // Colour << 8 | index, held inline so that a hit costs one load. A slot holds a colour that
    // hashes to it, or else one that cannot (see the constructor), so no flag is needed.
    static constexpr unsigned kCacheBits = 12;
    static constexpr std::uint32_t Slot(std::uint32_t colour) noexcept { return (colour * 2654435761u) >> (32 - kCacheBits); }
    std::array<std::uint32_t, std::size_t { 1 } << kCacheBits> cache_;
};

inline unsigned TPaletteMatcher::Nearest(TColor colour)
{
    const auto c = static_cast<std::uint32_t>(colour) & 0xFFFFFF;
    std::uint32_t& entry = cache_[Slot(c)];
    if ((entry >> 8) == c)
        return entry & 0xFF;
    const unsigned index = Search(c);
    entry = c << 8 | index;
    return index;
}
