/*
 * Builds repeatable pictures for the benchmarks: a pixel's colour follows from its coordinates and
 * the picture size alone, and the random palette from a fixed seed, so repeated runs work on the
 * same colours. MakeBenchPicture first gives the bitmap its layout and palette and then fills it.
 * The 8-bit formats get palette indices written straight into their rows, the others are drawn
 * pixel by pixel through the canvas.
 */
#include "BenchPictures.h"

#include <cstdint>
#include <random>

#include "TCanvas.h"
#include "TPaletteMatcher.h"

const char* BenchFormatName(TBenchFormat format) noexcept
{
    switch (format) {
    case TBenchFormat::Bgr24: return "Bgr24";
    case TBenchFormat::Bgr32: return "Bgr32";
    case TBenchFormat::Palette8Random: return "Pal8Random";
    case TBenchFormat::Palette8Cube: return "Pal8Cube";
    case TBenchFormat::Rgb565: return "Rgb565";
    case TBenchFormat::Palette4: return "Pal4";
    case TBenchFormat::Palette1: return "Pal1";
    }
    return "?";
}

TColor PhotoColour(int x, int y, int width, int height) noexcept
{
    // Three crossing gradients give every region its own hue; a hashed noise of +-12 per channel
    // gives the grain of a photo, so neighbours differ and colours rarely repeat.
    const auto hash = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
    const std::uint32_t mixed = (hash ^ (hash >> 13)) * 0x5bd1e995u;
    // Each channel reads the hash at another shift; a remainder of 0 to 24 less 12 gives -12 to
    // 12.
    const auto noise = [mixed](int shift) { return static_cast<int>((mixed >> shift) % 25) - 12; };
    // Without the clamp a sum such as 255 + 12 = 267 would spill into the next channel's bits.
    const auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    // At least 1, so that a picture one pixel wide or high does not divide by zero.
    const int w = width > 1 ? width - 1 : 1, h = height > 1 ? height - 1 : 1;
    const int red = clamp(x * 255 / w + noise(0));
    const int green = clamp(y * 255 / h + noise(8));
    const int blue = clamp(255 - (x + y) * 255 / (w + h) + noise(16));
    return static_cast<TColor>(red | (green << 8) | (blue << 16));
}

std::vector<TColor> RandomPalette()
{
    std::mt19937 random(12345);
    std::vector<TColor> palette(256);
    for (TColor& entry : palette)
        entry = static_cast<TColor>(random() & 0xFFFFFF);
    return palette;
}

std::vector<TColor> CubePalette()
{
    std::vector<TColor> palette;
    // Blue runs fastest, so entry r * 32 + g * 4 + b holds levels r, g and b; MakeSmoothPicture in
    // the file benchmark computes its indices by this order.
    for (int r = 0; r < 8; ++r)
        for (int g = 0; g < 8; ++g)
            for (int b = 0; b < 4; ++b)
                palette.push_back(static_cast<TColor>((r * 255 / 7) | ((g * 255 / 7) << 8) | ((b * 255 / 3) << 16)));
    return palette;
}

void MakeBenchPicture(TBitmap& bitmap, TBenchFormat format, int width, int height)
{
    switch (format) {
    case TBenchFormat::Bgr24:
        bitmap.SetLayout(width, height, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::Zero);
        break;
    case TBenchFormat::Bgr32:
        bitmap.SetLayout(width, height, TPixelFormat::Bits32, kMasks888, {}, TPixelFill::Zero);
        break;
    case TBenchFormat::Rgb565:
        bitmap.SetLayout(width, height, TPixelFormat::Bits16, kMasks565, {}, TPixelFill::Zero);
        break;
    case TBenchFormat::Palette4:
    case TBenchFormat::Palette1: {
        // 16 colours of the cube, or black and white.
        std::vector<TColor> palette;
        // Entry i takes red from bit 0, green from bit 1 and blue from the bits above in steps of
        // 85: i = 6 gives green 255 and blue 85.
        if (format == TBenchFormat::Palette1)
            palette = { clBlack, clWhite };
        else
            for (int i = 0; i < 16; ++i)
                palette.push_back(static_cast<TColor>(((i & 1) * 255) | (((i >> 1) & 1) * 255 << 8) | ((i >> 2) * 85 << 16)));
        bitmap.SetLayout(width, height, format == TBenchFormat::Palette1 ? TPixelFormat::Bits1 : TPixelFormat::Bits4, {},
            palette, TPixelFill::Zero);
        break;
    }
    case TBenchFormat::Palette8Random:
    case TBenchFormat::Palette8Cube: {
        std::vector<TColor> palette = format == TBenchFormat::Palette8Random ? RandomPalette() : CubePalette();
        TPaletteMatcher matcher(palette);
        bitmap.SetLayout(width, height, TPixelFormat::Bits8, {}, palette, TPixelFill::Zero);
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = bitmap.GetScanLine(y);
            for (int x = 0; x < width; ++x)
                row[x] = static_cast<std::uint8_t>(matcher.Nearest(PhotoColour(x, y, width, height)));
        }
        // The rows already hold their indices, so the canvas loop below must not run for these
        // formats.
        return;
    }
    }
    TCanvas& canvas = *bitmap.GetCanvas();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            canvas.SetPixel(x, y, PhotoColour(x, y, width, height));
}
