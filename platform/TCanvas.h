/*
 * Reads and writes single pixels directly in the memory of a TBitmap, whose layout fields say
 * where rows lie and how colours are coded. GetPixel and SetPixel both check the bounds, find the
 * row and then switch on the codec kind. SetPixel also calls GetPixel to skip needless writes in
 * lossy formats, and leaves packed palette indexes to SetIndex. A write that gets through ends by
 * making sure the bitmap knows its pixels changed.
 */
#pragma once

#include <cstdint>
#include <cstring>

#include "TBitmap.h"
#include "TColor.h"
#include "TPaletteMatcher.h"

// The drawing surface of a bitmap: single pixels and rectangles.
//
// Pixel reads and writes are inline and decide the format with one switch, because the effects
// go through them once per pixel.
class TCanvas {
public:
    explicit TCanvas(TBitmap& bitmap) noexcept : bitmap_(bitmap) {}

    // The pixel's colour as 0x00BBGGRR, or CLR_INVALID outside the bitmap.
    TColor GetPixel(int x, int y) const noexcept;
    // Stores the nearest colour the format can hold. Outside the bitmap nothing changes. Only the
    // low 24 bits of `colour` count. Writing the colour a pixel already reads as leaves it as it is.
    void SetPixel(int x, int y, TColor colour);
    // Fills x1 <= x < x2, y1 <= y < y2 with the default brush (white) inside a one-pixel border of
    // the default pen (black), clipped to the bitmap.
    void Rectangle(int x1, int y1, int x2, int y2);

private:
    static std::uint32_t Load32(const std::uint8_t* p) noexcept
    {
        // memcpy rather than a pointer cast: `p` need not be aligned for a 32-bit value, and the
        // access breaks no aliasing rule.
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static void Store32(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }
    static std::uint16_t Load16(const std::uint8_t* p) noexcept
    {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    static void Store16(std::uint8_t* p, std::uint16_t v) noexcept { std::memcpy(p, &v, 2); }

    static bool Inside(const TBitmap::TData& d, int x, int y) noexcept
    {
        // The casts fold the test for negatives into the upper bound: x = -1 becomes 4294967295,
        // which is not below any width.
        return static_cast<unsigned>(x) < static_cast<unsigned>(d.width)
            && static_cast<unsigned>(y) < static_cast<unsigned>(d.height);
    }
    // `index` must fit the format's bits per pixel, since it is not masked: a larger one would
    // spill into a neighbouring pixel of the same byte.
    void SetIndex(std::uint8_t* row, int x, unsigned index) noexcept;

    // Not owned: the bitmap must outlive its canvas.
    TBitmap& bitmap_;
};

inline TColor TCanvas::GetPixel(int x, int y) const noexcept
{
    const TBitmap::TData& d = bitmap_.d_;
    if (!Inside(d, x, y))
        return CLR_INVALID;
    // Widened before the multiplication, so that the offset of a far row in a big bitmap does not
    // overflow int.
    const std::uint8_t* row = d.top + static_cast<std::ptrdiff_t>(y) * d.rowStep;
    switch (d.kind) {
    case TBitmap::TCodecKind::Bgr24: {
        const std::uint8_t* p = row + 3 * static_cast<std::ptrdiff_t>(x);
        return static_cast<TColor>(p[2] | (p[1] << 8) | (p[0] << 16));
    }
    case TBitmap::TCodecKind::Bgr32: {
        const std::uint32_t v = Load32(row + 4 * static_cast<std::ptrdiff_t>(x));
        // Swaps the outer bytes: a stored 0x004080FF reads as 0x00FF8040. The top byte is dropped.
        return static_cast<TColor>(((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16));
    }
    case TBitmap::TCodecKind::Indexed8:
        return d.indexColours[row[x]];
    case TBitmap::TCodecKind::Masked16:
        return d.decode16[Load16(row + 2 * static_cast<std::ptrdiff_t>(x))];
    case TBitmap::TCodecKind::Indexed4:
        // The left pixel of a pair sits in the high half: x = 4 takes the upper four bits of byte
        // 2, x = 5 the lower four.
        return d.indexColours[(row[x >> 1] >> ((~x & 1) * 4)) & 0x0F];
    case TBitmap::TCodecKind::Indexed2:
        // Four pixels to a byte, leftmost highest: x = 6 is in byte 1, shifted down by 2.
        return d.indexColours[(row[x >> 2] >> ((3 - (x & 3)) * 2)) & 0x03];
    case TBitmap::TCodecKind::Indexed1:
        // Eight pixels to a byte, leftmost highest: x = 10 is bit 5 of byte 1.
        return d.indexColours[(row[x >> 3] >> (7 - (x & 7))) & 0x01];
    case TBitmap::TCodecKind::Masked32:
        return TBitmap::DecodeMasked32(d, Load32(row + 4 * static_cast<std::ptrdiff_t>(x)));
    case TBitmap::TCodecKind::Empty:
        break;
    }
    return CLR_INVALID;
}

inline void TCanvas::SetPixel(int x, int y, TColor colour)
{
    TBitmap::TData& d = bitmap_.d_;
    if (!Inside(d, x, y))
        return;
    const auto c = static_cast<std::uint32_t>(colour) & 0xFFFFFF;
    // Encoding again could change the stored value though the colour is the same, for instance by
    // picking another palette entry of equal colour. Returning here also skips the change notice.
    if (d.lossy && static_cast<std::uint32_t>(GetPixel(x, y)) == c)
        return;
    std::uint8_t* row = d.top + static_cast<std::ptrdiff_t>(y) * d.rowStep;
    const unsigned red = c & 0xFF, green = (c >> 8) & 0xFF, blue = c >> 16;
    switch (d.kind) {
    case TBitmap::TCodecKind::Bgr24: {
        std::uint8_t* p = row + 3 * static_cast<std::ptrdiff_t>(x);
        p[0] = static_cast<std::uint8_t>(blue);
        p[1] = static_cast<std::uint8_t>(green);
        p[2] = static_cast<std::uint8_t>(red);
        break;
    }
    case TBitmap::TCodecKind::Bgr32: {
        std::uint8_t* p = row + 4 * static_cast<std::ptrdiff_t>(x);
        // The top byte is not part of the colour, so it is carried over from the old pixel.
        Store32(p, (Load32(p) & 0xFF000000u) | (red << 16) | (green << 8) | blue);
        break;
    }
    case TBitmap::TCodecKind::Masked16: {
        std::uint8_t* p = row + 2 * static_cast<std::ptrdiff_t>(x);
        // `keepBits` selects what survives of the old pixel; each channel table already holds its
        // bits in place, so OR joins them.
        Store16(p, static_cast<std::uint16_t>((Load16(p) & d.keepBits) | d.encodeRed[red] | d.encodeGreen[green] | d.encodeBlue[blue]));
        break;
    }
    case TBitmap::TCodecKind::Masked32: {
        std::uint8_t* p = row + 4 * static_cast<std::ptrdiff_t>(x);
        Store32(p, (Load32(p) & d.keepBits) | d.encodeRed[red] | d.encodeGreen[green] | d.encodeBlue[blue]);
        break;
    }
    case TBitmap::TCodecKind::Indexed8:
    case TBitmap::TCodecKind::Indexed4:
    case TBitmap::TCodecKind::Indexed2:
    case TBitmap::TCodecKind::Indexed1:
        SetIndex(row, x, bitmap_.Matcher().Nearest(static_cast<TColor>(c)));
        break;
    case TBitmap::TCodecKind::Empty:
        return;
    }
    // Tested inline so that a run of writes skips the call while a change is already pending.
    if (!bitmap_.changePending_)
        bitmap_.NotifyPixelWrite();
}

inline void TCanvas::SetIndex(std::uint8_t* row, int x, unsigned index) noexcept
{
    switch (bitmap_.d_.kind) {
    case TBitmap::TCodecKind::Indexed8:
        row[x] = static_cast<std::uint8_t>(index);
        break;
    case TBitmap::TCodecKind::Indexed4: {
        const int shift = (~x & 1) * 4;
        std::uint8_t& b = row[x >> 1];
        // Clears this pixel's four bits, then puts the index there; the other pixel stays. With
        // byte 0xAB, x = 0 and index 3 the result is 0x3B.
        b = static_cast<std::uint8_t>((b & ~(0x0F << shift)) | (index << shift));
        break;
    }
    case TBitmap::TCodecKind::Indexed2: {
        const int shift = (3 - (x & 3)) * 2;
        std::uint8_t& b = row[x >> 2];
        b = static_cast<std::uint8_t>((b & ~(0x03 << shift)) | (index << shift));
        break;
    }
    case TBitmap::TCodecKind::Indexed1: {
        const int shift = 7 - (x & 7);
        std::uint8_t& b = row[x >> 3];
        b = static_cast<std::uint8_t>((b & ~(0x01 << shift)) | (index << shift));
        break;
    }
    default:
        break;
    }
}
