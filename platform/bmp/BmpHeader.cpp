#include "BmpHeader.h"

#include <algorithm>
#include <climits>
#include <string>

#include "BmpHeaderVariant.h"

namespace {

std::uint16_t U16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) noexcept
{
    return std::uint32_t { p[0] } | (std::uint32_t { p[1] } << 8) | (std::uint32_t { p[2] } << 16)
        | (std::uint32_t { p[3] } << 24);
}

constexpr std::size_t kFileHeader = 14;
// The file header, the largest info header and four masks after a 40-byte one.
constexpr std::size_t kHeadBytes = kFileHeader + kLargestInfoHeader + 16;

// The first bytes of the file, enough for every header stage.
struct THead {
    std::uint8_t bytes[kHeadBytes] = {};
    std::size_t got = 0;
    std::uint64_t fileSize = 0;
};

// BITMAPFILEHEADER: "BM", bfSize (ignored: often wrong), two reserved words, bfOffBits; then the
// size of the info header, which says which one follows.
struct TFileHeader {
    std::uint32_t offBits;
    std::uint32_t infoSize;
};

TFileHeader ReadFileHeader(const THead& head, const TBmpComplaint& complain)
{
    const std::uint8_t* b = head.bytes;
    if (head.got < 2 || b[0] != 'B' || b[1] != 'M') {
        static const char* const os2Kinds[] = { "BA", "CI", "CP", "IC", "PT" };
        for (const char* kind : os2Kinds)
            if (head.got >= 2 && b[0] == kind[0] && b[1] == kind[1]) // OS/2 signatures that are not "BM"
                complain.Unsupported("is an OS/2 icon, pointer or bitmap array");
        complain.NotBmp();
    }
    if (head.got < kFileHeader + 4)
        complain.EndsEarly("inside its header", head.fileSize, kFileHeader + 4);
    return { U32(b + 10), U32(b + 14) };
}

TPixelFormat FormatOf(int bits) noexcept
{
    switch (bits) {
    case 1: return TPixelFormat::Bits1;
    // 2 bits is legal only on a small-device variant of the format; those files exist, and reading
    // them costs nothing beyond what 1 and 4 bits need.
    case 2: return TPixelFormat::Bits2;
    case 4: return TPixelFormat::Bits4;
    case 8: return TPixelFormat::Bits8;
    case 16: return TPixelFormat::Bits16;
    case 24: return TPixelFormat::Bits24;
    default: return TPixelFormat::Bits32;
    }
}

// The info header's fields as stored, before they are checked.
struct TRawInfo {
    const TBmpHeaderVariant* variant = nullptr;
    std::int64_t width = 0;
    std::int64_t height = 0;
    int bits = 0;
    std::uint32_t compression = 0;
    std::uint32_t clrUsed = 0;
};

TRawInfo ReadRawInfo(const THead& head, const TFileHeader& file, const TBmpComplaint& complain)
{
    TRawInfo raw {};
    raw.variant = HeaderVariantOfSize(file.infoSize);
    if (raw.variant == nullptr)
        complain.Unsupported("has an info header of " + Grouped(file.infoSize) + " bytes");
    const std::uint64_t headerEnd = kFileHeader + file.infoSize;
    if (head.fileSize < headerEnd)
        complain.EndsEarly("inside its header", head.fileSize, headerEnd);
    const std::uint8_t* h = head.bytes + kFileHeader;
    if (raw.variant->SizeFields == TBmpSizeFields::Words) {
        // BITMAPCOREHEADER: 16-bit unsigned width and height, planes, bit count.
        raw.width = U16(h + 4);
        raw.height = U16(h + 6);
        raw.bits = U16(h + 10);
    } else {
        // biWidth, biHeight (signed), biPlanes (ignored), biBitCount.
        raw.width = static_cast<std::int32_t>(U32(h + 4));
        raw.height = static_cast<std::int32_t>(U32(h + 8));
        raw.bits = U16(h + 14);
    }
    // biCompression, biSizeImage (ignored), resolutions (ignored), biClrUsed.
    if (const std::size_t at = raw.variant->CompressionAt; at != 0) {
        raw.compression = U32(h + at);
        raw.clrUsed = U32(h + at + 16);
    }
    return raw;
}

TBmpCompression CompressionOf(const TRawInfo& raw, const TBmpComplaint& complain)
{
    const std::uint32_t compression = raw.compression;
    const bool os2 = raw.variant->Meanings == TBmpCompressionMeanings::Os2;
    if (os2) {
        if (compression == 3)
            return TBmpCompression::Os2Huffman1D;
        if (compression == 4)
            return TBmpCompression::Os2Rle24;
    } else if (compression == 4) {
        return TBmpCompression::Jpeg;
    } else if (compression == 5) {
        return TBmpCompression::Png;
    } else if (compression >= 11 && compression <= 13) {
        complain.Unsupported("is a CMYK picture");
    }
    switch (compression) {
    case 0: return TBmpCompression::None;
    case 1: return TBmpCompression::Rle8;
    case 2: return TBmpCompression::Rle4;
    case 3: return TBmpCompression::BitFields;
    case 6:
        if (!os2)
            return TBmpCompression::AlphaBitFields;
        break;
    }
    complain.Unsupported("uses compression method " + std::to_string(compression));
}

bool HasBitFields(TBmpCompression compression) noexcept
{
    return compression == TBmpCompression::BitFields || compression == TBmpCompression::AlphaBitFields;
}

// A compression method takes pixels of one size (colour masks two), and the coded ones rows from
// the bottom up only.
void CheckCompressionFits(TBmpCompression compression, int bits, bool topDown, const TBmpComplaint& complain)
{
    if (compression == TBmpCompression::Rle8 && bits != 8)
        complain.Damaged("RLE8 compression with " + std::to_string(bits) + " bits per pixel");
    if (compression == TBmpCompression::Rle4 && bits != 4)
        complain.Damaged("RLE4 compression with " + std::to_string(bits) + " bits per pixel");
    if (compression == TBmpCompression::Os2Rle24 && bits != 24)
        complain.Damaged("RLE24 compression with " + std::to_string(bits) + " bits per pixel");
    if (compression == TBmpCompression::Os2Huffman1D && bits != 1)
        complain.Damaged("Huffman 1D compression with " + std::to_string(bits) + " bits per pixel");
    if (HasBitFields(compression) && bits != 16 && bits != 32)
        complain.Damaged("colour masks with " + std::to_string(bits) + " bits per pixel");
    if (IsRle(compression) && topDown)
        complain.Damaged("its rows are RLE-compressed and top-down, which cannot be");
    if (compression == TBmpCompression::Os2Huffman1D && topDown)
        complain.Damaged("its rows are Huffman-coded and top-down, which cannot be");
}

// The info header stage: kind, size, bit count and compression, checked against each other and
// against our limits before anything is allocated.
TBmpFileInfo ReadInfoHeader(const THead& head, const TFileHeader& file, const TBmpComplaint& complain)
{
    const TRawInfo raw = ReadRawInfo(head, file, complain);
    TBmpFileInfo info;
    info.Header = raw.variant->Kind;
    info.Compression = CompressionOf(raw, complain);
    const bool embedded = IsEmbedded(info.Compression);
    const int bits = raw.bits;
    // An embedded picture says itself what it holds: biBitCount is 0 there, or whatever the writer
    // put, and is not looked at. 0 without JPEG or PNG, and anything else, is refused.
    if (!embedded && bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32
        && bits != 64)
        complain.Unsupported("has " + std::to_string(bits) + " bits per pixel");

    // biHeight < 0 means top-down rows; INT32_MIN has no positive counterpart. An embedded picture
    // keeps its rows in its own order, so there the sign means nothing and either is taken.
    std::int64_t width = raw.width;
    std::int64_t height = raw.height;
    if (height == INT32_MIN)
        complain.Damaged("its height " + GroupedSigned(height) + " is out of range");
    info.TopDown = height < 0 && !embedded;
    height = height < 0 ? -height : height;
    if (width <= 0)
        complain.Damaged("its width is " + GroupedSigned(width));
    if (height == 0)
        complain.Damaged("its height is 0");

    CheckCompressionFits(info.Compression, bits, info.TopDown, complain);

    if (width > kMaxBitmapSide || height > kMaxBitmapSide
        || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxBitmapPixels)
        complain.TooLarge(width, height);
    info.Width = static_cast<int>(width);
    info.Height = static_cast<int>(height);
    info.BitCount = bits;
    // 64 bits are read as 32 with alpha; an embedded picture's own header settles its format
    // (24 bits until then).
    info.Format = embedded ? TPixelFormat::Bits24 : FormatOf(bits);

    // The palette: min(biClrUsed, 2^bits) entries, 0 meaning 2^bits (as in the headers without
    // the field).
    if (HasPalette(info.Format)) {
        const std::uint32_t capacity = std::uint32_t { 1 } << bits;
        const bool full = raw.clrUsed == 0 || raw.clrUsed > capacity;
        info.PaletteEntries = static_cast<int>(full ? capacity : raw.clrUsed);
    }
    return info;
}

// The masks stage, where the header's row puts them. BI_RGB uses the default layout and ignores
// any masks in a V4/V5 header. Gives where the data after the headers starts.
std::uint64_t ReadMasks(const THead& head, const TFileHeader& file, TBmpFileInfo& info, const TBmpComplaint& complain)
{
    std::uint64_t end = kFileHeader + file.infoSize;
    if (!HasBitFields(info.Compression)) {
        info.Masks = info.BitCount == 64 ? kMasks8888 : DefaultMasks(info.Format);
        return end;
    }
    const TBmpHeaderVariant& variant = HeaderVariantOf(info.Header);
    const std::uint8_t* m = head.bytes + kFileHeader + 40;
    if (variant.Masks == TBmpMaskPlace::AfterHeader) {
        const std::uint64_t count = info.Compression == TBmpCompression::AlphaBitFields ? 4 : 3;
        end += 4 * count;
        if (head.fileSize < end)
            complain.EndsEarly("inside its colour masks", head.fileSize, end);
        info.Masks = { U32(m), U32(m + 4), U32(m + 8), count == 4 ? U32(m + 12) : 0 };
    } else {
        info.Masks = { U32(m), U32(m + 4), U32(m + 8), variant.AlphaInHeader ? U32(m + 12) : 0 };
    }
    if (const auto fault = FindMaskFault(info.Masks, info.BitCount))
        complain.BadMasks(*fault, info.BitCount);
    return end;
}

// Where the pixels lie: bfOffBits may leave a gap or cut the palette short, but it cannot point
// into the headers, and an uncompressed picture must fit in the file.
void CheckPixelPlacement(const TBmpLayout& layout, const TBmpComplaint& complain)
{
    const std::uint64_t offBits = layout.PixelsStart;
    if (offBits < layout.PaletteStart)
        complain.Damaged("its pixel data would start at byte " + Grouped(offBits) + ", inside its header (which ends at byte "
            + Grouped(layout.PaletteStart) + ")");
    const std::uint64_t fileSize = layout.FileSize;
    if (IsCoded(layout.Info.Compression)) {
        if (offBits >= fileSize)
            complain.Truncated("the file ends before its pixel data (" + Grouped(fileSize)
                + " bytes; the data should start at byte " + Grouped(offBits) + ")");
    } else if (fileSize < offBits + layout.ImageBytes) {
        complain.EndsEarly(offBits >= fileSize ? "before its pixel data" : "inside its pixel data", fileSize,
            offBits + layout.ImageBytes);
    }
}

} // namespace

TBmpLayout ReadBmpLayout(TByteSource& source, const TBmpComplaint& complain)
{
    THead head;
    head.got = source.ReadAt(0, head.bytes, sizeof head.bytes);
    // The size as it is once the header is read: every check from here on is against it.
    head.fileSize = source.Size();

    const TFileHeader file = ReadFileHeader(head, complain);
    TBmpLayout layout;
    layout.FileSize = head.fileSize;
    layout.PixelsStart = file.offBits;
    layout.Info = ReadInfoHeader(head, file, complain);
    layout.PaletteStart = ReadMasks(head, file, layout.Info, complain);
    layout.PaletteEntrySize = HeaderVariantOf(layout.Info.Header).PaletteEntrySize;
    layout.Stride = RowStride(layout.Info.Width, layout.Info.BitCount);
    layout.ImageBytes = layout.Stride * static_cast<std::uint64_t>(layout.Info.Height);
    CheckPixelPlacement(layout, complain);
    return layout;
}

std::vector<TColor> ReadBmpPalette(TByteSource& source, const TBmpLayout& layout)
{
    const auto entries = static_cast<std::size_t>(layout.Info.PaletteEntries);
    const std::size_t entrySize = layout.PaletteEntrySize;
    const std::uint64_t present = std::min<std::uint64_t>(entries, (layout.PixelsStart - layout.PaletteStart) / entrySize);
    std::uint8_t raw[256 * 4];
    const std::size_t read = source.ReadAt(layout.PaletteStart, raw, present * entrySize) / entrySize;
    std::vector<TColor> palette(entries, clBlack);
    for (std::size_t i = 0; i < read; ++i) {
        const std::uint8_t* e = raw + i * entrySize; // B, G, R (, reserved)
        palette[i] = static_cast<TColor>(e[2] | (e[1] << 8) | (e[0] << 16));
    }
    return palette;
}
