#pragma once

#include <cstdint>

#include "TBitmap.h"
#include "TColor.h"

// The drawing surface of a bitmap: single pixels and rectangles. A view over the bitmap's pixel
// store and codec that owns nothing; it stays valid as long as the bitmap lives, whatever picture
// the bitmap takes on. A const canvas only reads.
//
// Pixel reads and writes are inline, because the effects go through them once per pixel and a call
// per access would cost more than the access itself. A view kept inside its user (as TImage keeps
// one) is one pointer away from the store, the codec and the change flag, which all sit in the
// bitmap: a view that held the canvas one pointer further off, or a pointer to each, made the
// effects slower than this (canvas_bench times them, bench/instructions counts them).
class TImage;

class TCanvas {
public:
    explicit TCanvas(TBitmap& bitmap) noexcept : bitmap_(&bitmap) {}

    // The pixel's colour as 0x00BBGGRR, or CLR_INVALID outside the bitmap.
    TColor GetPixel(int x, int y) const;
    // The palette index the pixel holds, or -1 outside the bitmap and for formats without a palette.
    // An index past the palette is given as it is stored (GetPixel reads it as black).
    int GetPixelIndex(int x, int y) const;
    // Stores `index` in a palette pixel as it is, with no search for a colour: for effects that
    // work on indices (a dither to a palette of their own). Outside the bitmap, for formats without
    // a palette, and for an index outside the palette (0 to its entries less one), nothing changes.
    void SetPixelIndex(int x, int y, int index);
    // Stores the nearest colour the format can hold. Outside the bitmap nothing changes. Only the
    // low 24 bits of `colour` count. Writing the colour a pixel already reads as leaves it as it is.
    void SetPixel(int x, int y, TColor colour);
    // Fills x1 <= x < x2, y1 <= y < y2 with the default brush (white) inside a one-pixel border of
    // the default pen (black), clipped to the bitmap.
    void Rectangle(int x1, int y1, int x2, int y2);

private:
    // TImage keeps a view of its own. While the image has no picture the view shows an empty
    // bitmap, and its first use makes the image's blank picture (see TImage::GetCanvas): the
    // bounds check every pixel access makes anyway catches that case, so no access tests for it.
    friend class TImage;
    TCanvas() noexcept = default;

    // Makes the image's blank picture, where this view is an image's and it has no picture yet;
    // whether it was made.
    [[gnu::cold]] bool MakeImagePicture() const;

    // Keeps row y, inside the bitmap, of packed 1-, 2- or 4-bit pixels for reading, as a copy (see
    // TPixelStore::KeptRow). Out of line and given the bitmap, as KeepWriteRow below.
    [[gnu::cold]] static void KeepCopiedRow(const TBitmap& bitmap, int y) noexcept;
    // Keeps row y of the bitmap for writing, once a write there needs nothing more: packed 1-, 2-
    // and 4-bit pixels are unpacked, and the bitmap's observer is told of the writes to come,
    // once until it acknowledges them (which forgets the row). False for a y outside the bitmap.
    // Out of line, given the bitmap rather than the view, so that the view's address need not be
    // kept across the pixel loop for it.
    [[gnu::cold]] static bool KeepWriteRow(TBitmap& bitmap, int y);

    TBitmap* bitmap_ = nullptr;
    TImage* image_ = nullptr;
};

// The row is found through the store's kept row, which a run of pixels of one row finds with one
// compare; x is checked unsigned, which takes a negative x too.
[[gnu::always_inline]] inline TColor TCanvas::GetPixel(int x, int y) const
{
    const TBitmap* b = bitmap_;
    // Outside the bitmap, or the first use of an image's view without a picture, which makes the
    // picture and looks again. The colour comes from the code below or is CLR_INVALID, never from
    // a call, so that the effect's arithmetic on it need not allow for any other value.
    while (static_cast<unsigned>(x) >= static_cast<unsigned>(b->store_.Width())) [[unlikely]] {
        if (!MakeImagePicture())
            return CLR_INVALID;
        b = bitmap_;
    }
    const TPixelStore& store = b->store_;
    if (y != store.KeptY()) [[unlikely]] {
        if (!store.Inside(0, y))
            return CLR_INVALID;
        if (store.CopiesRows())
            KeepCopiedRow(*b, y);
        else
            store.KeepRow(y);
    }
    return b->codec_.Read(store.KeptRow(), x);
}

// A write finds its row as a read does, through a row of its own, kept only where nothing more is
// to be done before writing: neither the change notice nor the unpacking is tested per pixel.
[[gnu::always_inline]] inline void TCanvas::SetPixel(int x, int y, TColor colour)
{
    TBitmap* b = bitmap_;
    while (static_cast<unsigned>(x) >= static_cast<unsigned>(b->store_.Width())) [[unlikely]] {
        if (!MakeImagePicture())
            return;
        b = bitmap_;
    }
    const TPixelStore& store = b->store_;
    if (y != store.WriteY() && !KeepWriteRow(*b, y)) [[unlikely]]
        return;
    b->codec_.Write(store.WriteRow(), x, static_cast<std::uint32_t>(colour) & 0xFFFFFF);
}
