#include "TCanvas.h"

#include <algorithm>

#include "TImage.h"

void TCanvas::Rectangle(int x1, int y1, int x2, int y2)
{
    MakeImagePicture();
    const int width = bitmap_->GetWidth(), height = bitmap_->GetHeight();
    if (x2 <= x1 || y2 <= y1)
        return;
    // Only the part inside the bitmap is drawn; the border is where the full rectangle's is.
    const int left = std::max(x1, 0), right = std::min(x2, width);
    const int top = std::max(y1, 0), bottom = std::min(y2, height);
    // Packed 1-, 2- and 4-bit pixels are drawn into as they are, not unpacked: the open button
    // draws a rectangle on every result, and a result that is then only read (the purple job's,
    // which works on the source) would otherwise be held one byte a pixel (bench/compare's peak
    // memory of the purple job on 1- and 4-bit pictures).
    TBitmap& b = *bitmap_;
    const bool packed = b.PackedPixels();
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) {
            const bool border = x == x1 || x == x2 - 1 || y == y1 || y == y2 - 1;
            const TColor colour = border ? clBlack : clWhite;
            if (!packed)
                SetPixel(x, y, colour);
            else if (b.codec_.WritePacked(b.store_.PixelRow(y), x, static_cast<std::uint32_t>(colour)) && !b.changePending_)
                b.Changed();
        }
    if (packed)
        b.store_.ForgetKeptRow();
}

int TCanvas::GetPixelIndex(int x, int y) const
{
    MakeImagePicture();
    const TBitmap& b = *bitmap_;
    if (!HasPalette(b.format_) || !b.store_.Inside(x, y))
        return -1;
    // Unpacked pixels being edited hold one index a byte.
    if (b.store_.Unpacked())
        return b.store_.PixelRow(y)[x];
    // Pixels of fewer than 8 bits fill each byte from its high bits down.
    const unsigned bits = static_cast<unsigned>(BitsPerPixel(b.format_));
    const unsigned first = static_cast<unsigned>(x) * bits;
    const unsigned shift = 8 - bits - first % 8;
    return (b.store_.Row(y)[first / 8] >> shift) & ((1u << bits) - 1);
}

void TCanvas::SetPixelIndex(int x, int y, int index)
{
    MakeImagePicture();
    TBitmap& b = *bitmap_;
    if (!HasPalette(b.format_) || index < 0 || static_cast<std::size_t>(index) >= b.palette_.size()
        || static_cast<unsigned>(x) >= static_cast<unsigned>(b.store_.Width()))
        return;
    // The row a colour write would take: unpacked, so every palette layout holds one index a byte,
    // and the change noticed.
    if (y != b.store_.WriteY() && !KeepWriteRow(b, y))
        return;
    b.store_.WriteRow()[x] = static_cast<TPixelByte>(index);
}

bool TCanvas::MakeImagePicture() const
{
    if (image_ == nullptr || image_->HasPicture())
        return false;
    image_->CreateBlankPicture();
    // A view of no size gets no picture, and its view stays as it was.
    return image_->HasPicture();
}

void TCanvas::KeepCopiedRow(const TBitmap& bitmap, int y) noexcept
{
    bitmap.store_.KeepCopy(y);
}

bool TCanvas::KeepWriteRow(TBitmap& bitmap, int y)
{
    if (!bitmap.store_.Inside(0, y))
        return false;
    if (bitmap.PackedPixels())
        bitmap.Unpack();
    if (!bitmap.changePending_)
        bitmap.Changed();
    bitmap.store_.KeepForWriting(y);
    return true;
}
