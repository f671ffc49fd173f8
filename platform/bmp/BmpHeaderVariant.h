#pragma once

#include <cstddef>
#include <cstdint>

#include "BmpReader.h"

// How the info header of each size is read: one row a variant, in BmpHeaderVariant.cpp. A new
// variant is a row there, its kind in TBmpHeaderKind, and its tests.

enum class TBmpSizeFields : std::uint8_t {
    Words,  // 16-bit unsigned width and height at 4 and 6, the bit count at 10
    Longs,  // 32-bit signed width and height at 4 and 8, the bit count at 14
};

enum class TBmpMaskPlace : std::uint8_t {
    NoMasks,      // the header has no compression method with colour masks
    AfterHeader,  // three masks follow the header, four with BI_ALPHABITFIELDS
    InHeader,     // red, green and blue at 40, 44 and 48, and alpha at 52 where the row says so
};

// What biCompression 3 and 4 mean: bit fields and JPEG, or OS/2 2.x's Huffman 1D and RLE24 (where
// 5 and 6, PNG and alpha bit fields, do not exist).
enum class TBmpCompressionMeanings : std::uint8_t { Windows, Os2 };

struct TBmpHeaderVariant {
    std::uint32_t Size;
    TBmpHeaderKind Kind;
    const char* Name;
    TBmpSizeFields SizeFields;
    // Where biCompression is, with biClrUsed 16 bytes after it; 0 in a header that ends before
    // them, where both count as 0.
    std::uint8_t CompressionAt;
    TBmpMaskPlace Masks;
    bool AlphaInHeader;
    // 3 (B, G, R) or 4 (B, G, R, reserved)
    std::uint8_t PaletteEntrySize;
    TBmpCompressionMeanings Meanings;
};

// The largest Size of any row (checked against them).
constexpr std::size_t kLargestInfoHeader = 124;

// The row of an info header of `size` bytes; nullptr for a size no variant has.
const TBmpHeaderVariant* HeaderVariantOfSize(std::uint32_t size) noexcept;
const TBmpHeaderVariant& HeaderVariantOf(TBmpHeaderKind kind) noexcept;
