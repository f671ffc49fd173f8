#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "TColor.h"

// Finds the palette entry nearest to a colour: the least squared RGB distance, ties to the lowest
// index. Exact, and fast enough for one lookup per pixel of a large picture.
//
// The colour cube is cut into 32x32x32 cells (kCellBits in TPaletteMatcher.cpp). For each cell, filled on first use, we keep the only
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
    // The palette's channels apart, four entries a vector, and room for each entry's distance to
    // a cell, for FillCell.
    static constexpr std::size_t kLanes = 4;
    using TLanes = float __attribute__((vector_size(kLanes * sizeof(float))));
    std::vector<TLanes> red_, green_, blue_;
    std::vector<TLanes> nearest_;
    std::vector<TCell> cells_;
    std::vector<std::uint8_t> candidates_;
    // The colours of recent searches and their nearest entries, held inline so that a hit costs a
    // compare with memory and a load. Colours and indices apart, not packed into one word: taking
    // a packed word apart costs more instructions a hit (bench/instructions, the Pal8 columns). A
    // slot holds a colour that hashes to it, or kNoColour, which no 24-bit colour equals.
    static constexpr unsigned kCacheBits = 12;
    static constexpr std::uint32_t kNoColour = 0xFFFFFFFF;
    // Knuth's multiplicative hashing (The Art of Computer Programming, vol. 3, 6.4): 2654435761 is
    // the prime nearest 2^32 divided by the golden ratio, and the top bits of the product spread
    // colours that differ only in their low bits over the whole cache.
    static constexpr std::uint32_t Slot(std::uint32_t colour) noexcept { return (colour * 2654435761u) >> (32 - kCacheBits); }
    std::array<std::uint32_t, std::size_t { 1 } << kCacheBits> cachedColours_;
    std::array<std::uint8_t, std::size_t { 1 } << kCacheBits> cachedIndices_;
};

inline unsigned TPaletteMatcher::Nearest(TColor colour)
{
    const auto c = static_cast<std::uint32_t>(colour) & 0xFFFFFF;
    const std::uint32_t slot = Slot(c);
    if (cachedColours_[slot] == c)
        return cachedIndices_[slot];
    const unsigned index = Search(c);
    cachedColours_[slot] = c;
    cachedIndices_[slot] = static_cast<std::uint8_t>(index);
    return index;
}
