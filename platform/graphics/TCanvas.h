#pragma once

#include <cstdint>
#include <cstring>

#include "TColor.h"
#include "TPaletteMatcher.h"
#include "TPixelData.h"

class TBitmap;

// The pixel accessors are small and called once per pixel by the effects: a call per access costs
// more than the access itself.
#define PIASKOWNICA_ALWAYS_INLINE [[gnu::always_inline]] inline

// The drawing surface of a bitmap: single pixels and rectangles.
//
// Pixel reads and writes are inline and decide the format with a few compares, because the
// effects go through them once per pixel.
class TCanvas {
public:
    explicit TCanvas(TBitmap& owner) noexcept : owner_(owner) {}
    TCanvas(const TCanvas&) = delete;
    TCanvas& operator=(const TCanvas&) = delete;

    // The pixel's colour as 0x00BBGGRR, or CLR_INVALID outside the bitmap.
    TColor GetPixel(int x, int y) const noexcept;
    // Stores the nearest colour the format can hold. Outside the bitmap nothing changes. Only the
    // low 24 bits of `colour` count. Writing the colour a pixel already reads as leaves it as it is.
    void SetPixel(int x, int y, TColor colour);
    // Fills x1 <= x < x2, y1 <= y < y2 with the default brush (white) inside a one-pixel border of
    // the default pen (black), clipped to the bitmap.
    void Rectangle(int x1, int y1, int x2, int y2);

private:
    friend class TBitmap;

    static std::uint32_t Load32(const std::uint8_t* p) noexcept
    {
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

    static bool Inside(const TPixelData& d, int x, int y) noexcept
    {
        return static_cast<unsigned>(x) < static_cast<unsigned>(d.width)
            && static_cast<unsigned>(y) < static_cast<unsigned>(d.height);
    }
    // Pixels of 1, 2 or 4 bits, `Bits` bits wide, packed from the high bits of each byte down; x
    // is inside the bitmap, so not negative, which lets the arithmetic be unsigned.
    template <int Bits>
    static unsigned PackedShift(int x) noexcept
    {
        constexpr unsigned perByte = 8 / Bits;
        return (perByte - 1 - static_cast<unsigned>(x) % perByte) * Bits;
    }
    template <int Bits>
    static unsigned PackedIndex(const std::uint8_t* row, int x) noexcept
    {
        return (row[static_cast<unsigned>(x) / (8 / Bits)] >> PackedShift<Bits>(x)) & ((1u << Bits) - 1);
    }
    template <int Bits>
    void SetPackedIndex(std::uint8_t* row, int x, std::uint32_t colour);
    // Inline: a palette write asks for the matcher every time, and a call would cost more than
    // its cached lookup.
    TPaletteMatcher& Matcher()
    {
        if (!d_.matcher) [[unlikely]]
            CreateMatcher();
        return *d_.matcher;
    }
    void CreateMatcher();
    void NotifyPixelWrite();

    TPixelData d_;
    TBitmap& owner_;
};

PIASKOWNICA_ALWAYS_INLINE TColor TCanvas::GetPixel(int x, int y) const noexcept
{
    const TPixelData& d = d_;
    if (!Inside(d, x, y))
        return CLR_INVALID;
    const std::uint8_t* row = d.top + static_cast<std::ptrdiff_t>(y) * d.rowStep;
    // The formats are tested one by one, the common ones first: B, G, R bytes in 3- or 4-byte
    // pixels, then 8-bit, 4-bit, 16-bit and 1-bit pixels. A compare costs two instructions, a jump
    // table about eight; only the rare 2-bit and odd 32-bit pixels go through the switch.
    if (d.bgrBytes != 0) [[likely]] {
        const std::uint8_t* p = row + d.bgrBytes * static_cast<std::ptrdiff_t>(x);
        return static_cast<TColor>(p[2] | (p[1] << 8) | (p[0] << 16));
    }
    // The tables hold colours of 24 bits; saying so lets the compiler take them apart with shifts
    // instead of the signed division the channel rule asks for.
    const auto known24 = [](TColor colour) { return static_cast<TColor>(static_cast<std::uint32_t>(colour) & 0xFFFFFF); };
    const TPixelCodecKind kind = d.kind;
    if (kind == TPixelCodecKind::Indexed8)
        return known24(d.indexColours[row[x]]);
    if (kind == TPixelCodecKind::Indexed4)
        return known24(d.indexColours[PackedIndex<4>(row, x)]);
    if (kind == TPixelCodecKind::Masked16)
        return known24(d.decode16[Load16(row + 2 * static_cast<std::ptrdiff_t>(x))]);
    if (kind == TPixelCodecKind::Indexed1)
        return known24(d.indexColours[PackedIndex<1>(row, x)]);
    switch (kind) {
    case TPixelCodecKind::Bgr24:   // all read above
    case TPixelCodecKind::Bgr32:
    case TPixelCodecKind::Indexed8:
    case TPixelCodecKind::Indexed4:
    case TPixelCodecKind::Masked16:
    case TPixelCodecKind::Indexed1:
        break;
    case TPixelCodecKind::Indexed2:
        return known24(d.indexColours[PackedIndex<2>(row, x)]);
    case TPixelCodecKind::Masked32:
        return known24(DecodeMasked(d, Load32(row + 4 * static_cast<std::ptrdiff_t>(x))));
    case TPixelCodecKind::Empty:
        break;
    }
    return CLR_INVALID;
}

PIASKOWNICA_ALWAYS_INLINE void TCanvas::SetPixel(int x, int y, TColor colour)
{
    TPixelData& d = d_;
    if (!Inside(d, x, y))
        return;
    const auto c = static_cast<std::uint32_t>(colour) & 0xFFFFFF;
    std::uint8_t* row = d.top + static_cast<std::ptrdiff_t>(y) * d.rowStep;
    // The channels are taken apart only where a format needs them, not for palette writes.
    const auto encoded = [&d, c] { return d.encodeRed[c & 0xFF] | d.encodeGreen[(c >> 8) & 0xFF] | d.encodeBlue[c >> 16]; };
    // In the order of GetPixel.
    if (d.bgrBytes != 0) [[likely]] {
        // The fourth byte of a 32-bit pixel (alpha or unused) is left as it is.
        std::uint8_t* p = row + d.bgrBytes * static_cast<std::ptrdiff_t>(x);
        p[0] = static_cast<std::uint8_t>(c >> 16);
        p[1] = static_cast<std::uint8_t>(c >> 8);
        p[2] = static_cast<std::uint8_t>(c);
    } else if (d.kind == TPixelCodecKind::Indexed8) {
        // As for the packed formats below: one byte is one index.
        std::uint8_t& index = row[x];
        if (static_cast<std::uint32_t>(d.indexColours[index]) == c)
            return;
        index = static_cast<std::uint8_t>(Matcher().Nearest(static_cast<TColor>(c)));
    } else if (d.kind == TPixelCodecKind::Indexed4) {
        SetPackedIndex<4>(row, x, c);
        return;
    } else if (d.kind == TPixelCodecKind::Masked16) {
        std::uint8_t* p = row + 2 * static_cast<std::ptrdiff_t>(x);
        const std::uint16_t old = Load16(p);
        if (d.lossy && static_cast<std::uint32_t>(d.decode16[old]) == c)
            return;
        Store16(p, static_cast<std::uint16_t>((old & d.keepBits) | encoded()));
    } else if (d.kind == TPixelCodecKind::Indexed1) {
        SetPackedIndex<1>(row, x, c);
        return;
    } else switch (d.kind) {
    case TPixelCodecKind::Bgr24:   // all written above
    case TPixelCodecKind::Bgr32:
    case TPixelCodecKind::Indexed8:
    case TPixelCodecKind::Indexed4:
    case TPixelCodecKind::Masked16:
    case TPixelCodecKind::Indexed1:
        break;
    case TPixelCodecKind::Masked32: {
        std::uint8_t* p = row + 4 * static_cast<std::ptrdiff_t>(x);
        const std::uint32_t old = Load32(p);
        if (d.lossy && static_cast<std::uint32_t>(DecodeMasked(d, old)) == c)
            return;
        Store32(p, (old & d.keepBits) | encoded());
        break;
    }
    case TPixelCodecKind::Indexed2:
        SetPackedIndex<2>(row, x, c);
        return;
    case TPixelCodecKind::Empty:
        return;
    }
    if (!d.changePending) [[unlikely]]
        NotifyPixelWrite();
}

template <int Bits>
PIASKOWNICA_ALWAYS_INLINE void TCanvas::SetPackedIndex(std::uint8_t* row, int x, std::uint32_t colour)
{
    constexpr unsigned mask = (1u << Bits) - 1;
    std::uint8_t& byte = row[static_cast<unsigned>(x) / (8 / Bits)];
    const unsigned shift = PackedShift<Bits>(x);
    const unsigned old = (byte >> shift) & mask;
    // A colour the pixel already reads as is left alone: a repeated palette entry or an index
    // past the palette keeps its index.
    if (static_cast<std::uint32_t>(d_.indexColours[old]) == colour)
        return;
    const unsigned index = Matcher().Nearest(static_cast<TColor>(colour)) & mask;
    byte = static_cast<std::uint8_t>(byte ^ ((old ^ index) << shift));
    if (!d_.changePending) [[unlikely]]
        NotifyPixelWrite();
}

// Most users of a canvas want its bitmap too.
#include "TBitmap.h"
