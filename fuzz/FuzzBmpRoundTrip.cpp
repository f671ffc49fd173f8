/*
 * Decodes the input, encodes the picture, decodes that again and requires size, format, palette,
 * masks and pixels to match. Input that the first read refuses with EInvalidGraphic ends the run
 * with false; a later mismatch aborts through FuzzRequire. Size and format are checked before the
 * pixels, because SamePixelBits takes both from its first picture alone.
 */
#include "FuzzTargets.h"

#include <cstring>

#include "BmpReader.h"
#include "BmpWriter.h"
#include "EInvalidGraphic.h"
#include "Exception.h"
#include "TBitmap.h"

namespace {

// Whether every pixel keeps its stored bits; the padding after a row's last pixel does not count.
bool SamePixelBits(const TBitmap& a, const TBitmap& b)
{
    const std::size_t usedBits = static_cast<std::size_t>(a.GetWidth()) * BitsPerPixel(a.GetPixelFormat());
    const std::size_t fullBytes = usedBits / 8;
    // Keeps the used high bits of a partly filled last byte: 3 pixels of 1 bit give 0xFF00 >> 3 =
    // 0x1FE0, cut to 0xE0.
    const auto lastByteMask = static_cast<std::uint8_t>(0xFF00 >> (usedBits % 8));
    for (int y = 0; y < a.GetHeight(); ++y) {
        const std::uint8_t* rowA = a.GetScanLine(y);
        const std::uint8_t* rowB = b.GetScanLine(y);
        if (std::memcmp(rowA, rowB, fullBytes) != 0)
            return false;
        // When the pixels end on a whole byte, rowA[fullBytes] is no longer pixel data, so the
        // remainder is tested first.
        if (usedBits % 8 != 0 && ((rowA[fullBytes] ^ rowB[fullBytes]) & lastByteMask) != 0)
            return false;
    }
    return true;
}

} // namespace

bool FuzzBmpRoundTrip(const std::uint8_t* data, std::size_t size)
{
    TBitmap loaded;
    try {
        loaded = ReadBmp({ data, size }, "input.bmp").Bitmap;
    } catch (const EInvalidGraphic&) {
        return false;
    }
    const std::vector<std::uint8_t> saved = EncodeBmp(loaded);
    // What we write must load: an exception here is a crash.
    const TBitmap reloaded = std::move(ReadBmp(saved, "saved.bmp").Bitmap);
    FuzzRequire(reloaded.GetWidth() == loaded.GetWidth() && reloaded.GetHeight() == loaded.GetHeight(), "same size");
    FuzzRequire(reloaded.GetPixelFormat() == loaded.GetPixelFormat(), "same pixel format");
    FuzzRequire(reloaded.GetPalette() == loaded.GetPalette(), "same palette");
    FuzzRequire(reloaded.GetMasks() == loaded.GetMasks(), "same masks");
    FuzzRequire(SamePixelBits(loaded, reloaded), "same pixels");
    return true;
}
