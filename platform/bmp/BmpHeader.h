#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "BmpByteSource.h"
#include "BmpComplaint.h"
#include "BmpReader.h"
#include "TColor.h"

// The headers of a BMP file, read in stages: the file header, the info header, the masks, then
// (from the record they give) the palette. Each stage checks what it reads and raises through the
// complaint; the record they give has every check and limit applied.
struct TBmpLayout {
    TBmpFileInfo Info;
    std::uint64_t FileSize = 0;
    // bfOffBits: where the pixel data starts.
    std::uint32_t PixelsStart = 0;
    // Where the palette starts: after the info header and any masks that follow it.
    std::uint64_t PaletteStart = 0;
    // Bytes of one palette entry: 3 (B, G, R) in the OS/2 1.x header, else 4.
    std::size_t PaletteEntrySize = 4;
    // Bytes of one stored row of an uncompressed picture, and of all of them.
    std::uint64_t Stride = 0;
    std::uint64_t ImageBytes = 0;
};

// The kinds of pixel data, by how they are read.
constexpr bool IsRle(TBmpCompression compression) noexcept
{
    return compression == TBmpCompression::Rle8 || compression == TBmpCompression::Rle4
        || compression == TBmpCompression::Os2Rle24;
}
// A whole PNG or JPEG file as the pixel data.
constexpr bool IsEmbedded(TBmpCompression compression) noexcept
{
    return compression == TBmpCompression::Png || compression == TBmpCompression::Jpeg;
}
// Pixel data of no fixed size, decoded as a stream to wherever it ends.
constexpr bool IsCoded(TBmpCompression compression) noexcept
{
    return IsRle(compression) || IsEmbedded(compression) || compression == TBmpCompression::Os2Huffman1D;
}

// All of the header stages; reads no more than the headers and masks.
TBmpLayout ReadBmpLayout(TByteSource& source, const TBmpComplaint& complain);

// The palette stage: Info.PaletteEntries colours; those that bfOffBits cuts off are black.
std::vector<TColor> ReadBmpPalette(TByteSource& source, const TBmpLayout& layout);
