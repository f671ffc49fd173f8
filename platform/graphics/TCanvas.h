#pragma once

#include <cstdint>

#include "TBitmap.h"
#include "TColor.h"

// The drawing surface of a bitmap: single pixels and rectangles. A view over the bitmap's pixel
// store and codec; it owns nothing.
//
// Pixel reads and writes are inline, because the effects go through them once per pixel and a call
// per access would cost more than the access itself.
class TCanvas {
public:
    explicit TCanvas(TBitmap& bitmap) noexcept : bitmap_(bitmap) {}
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
    void NotifyPixelWrite();

    TBitmap& bitmap_;
};

[[gnu::always_inline]] inline TColor TCanvas::GetPixel(int x, int y) const noexcept
{
    const TBitmap& b = bitmap_;
    if (!b.store_.Inside(x, y))
        return CLR_INVALID;
    return b.codec_.Read(b.store_.Row(y), x);
}

[[gnu::always_inline]] inline void TCanvas::SetPixel(int x, int y, TColor colour)
{
    TBitmap& b = bitmap_;
    if (!b.store_.Inside(x, y))
        return;
    if (b.codec_.Write(b.store_.Row(y), x, static_cast<std::uint32_t>(colour) & 0xFFFFFF) && !b.changePending_) [[unlikely]]
        NotifyPixelWrite();
}
