// The effects module of the CLI's scan-line test (tests/cli/ScanLineCliTest.cpp): effects that hold
// a pointer to a row of the source while they use its canvas, as effects written for the platform
// we stand in for do, on palette pictures of 1, 2, 4 or 8 bits whose row 0 holds index 0.

#include <cstdint>

#include "FreeButtons.h"
#include "TCanvas.h"

namespace {

// Pixel x of a row of `bits`-bit pixels, the first in the high bits of its byte.
struct TPlace {
    int byte;
    int shift;
};

TPlace PlaceOf(int x, int bits)
{
    return { x * bits / 8, 8 - bits - x * bits % 8 };
}

int IndexAt(const std::uint8_t* row, int x, int bits)
{
    const TPlace place = PlaceOf(x, bits);
    return (row[place.byte] >> place.shift) & ((1 << bits) - 1);
}

// Index 1 into pixel x, which held index 0.
void SetIndexOne(std::uint8_t* row, int x, int bits)
{
    const TPlace place = PlaceOf(x, bits);
    row[place.byte] = static_cast<std::uint8_t>(row[place.byte] | (1 << place.shift));
}

TBitmap& SourceBitmap(TImage& source)
{
    return *source.GetPicture()->GetBitmap();
}

} // namespace

// The canvas reads pixel 0, the pointer writes it, the canvas reads it again into the result.
void Button3Effect(TImage& source, TImage& result)
{
    const int bits = BitsPerPixel(SourceBitmap(source).GetPixelFormat());
    std::uint8_t* row = SourceBitmap(source).GetScanLine(0);
    (void)source.GetCanvas()->GetPixel(0, 0);
    SetIndexOne(row, 0, bits);
    result.GetCanvas()->SetPixel(0, 0, source.GetCanvas()->GetPixel(0, 0));
}

// The canvas writes index 1 into pixel 1 after the pointer was taken; the pointer then reads it
// and copies it into pixel 0.
void Button4Effect(TImage& source, TImage&)
{
    const int bits = BitsPerPixel(SourceBitmap(source).GetPixelFormat());
    std::uint8_t* row = SourceBitmap(source).GetScanLine(0);
    source.GetCanvas()->SetPixel(1, 0, SourceBitmap(source).GetPalette()[1]);
    if (IndexAt(row, 1, bits) == 1)
        SetIndexOne(row, 0, bits);
}

void Button5Effect(TImage&, TImage&)
{
}
