#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BmpBuilder.h"
#include "BmpReader.h"
#include "Exception.h"
#include "TBitmap.h"
#include "TCanvas.h"

using namespace bmptest;

namespace {

constexpr TColor kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000, kWhite = 0xFFFFFF, kBlack = 0;

// Every pixel, top row first, as the canvas reads it.
std::vector<TColor> PixelsOf(TBitmap& bitmap)
{
    std::vector<TColor> pixels;
    for (int y = 0; y < bitmap.GetHeight(); ++y)
        for (int x = 0; x < bitmap.GetWidth(); ++x)
            pixels.push_back(bitmap.GetCanvas()->GetPixel(x, y));
    return pixels;
}

TBmpFileInfo Read(const std::vector<std::uint8_t>& bytes, TBitmap& bitmap)
{
    return ReadBmp(bytes, "test.bmp", bitmap);
}

struct VariantCase {
    const char* name;
    TBmpSpec spec;
    TPixelFormat format;
    TColorMasks masks;
    std::vector<TColor> palette; // as the bitmap holds it
    std::vector<TColor> pixels;  // top row first
    TBmpHeaderKind header;
    TBmpCompression compression;
    bool topDown;
};

// A 3 by 2 picture in every variant: top row red, green, blue; bottom row white, black, white
// (palette formats index their own palettes, so their rows are given with the case).
std::vector<VariantCase> Variants()
{
    std::vector<VariantCase> cases;
    const std::vector<TColor> rgbTop = { kRed, kGreen, kBlue }, rgbBottom = { kWhite, kBlack, kWhite };
    std::vector<TColor> rgb = rgbTop;
    rgb.insert(rgb.end(), rgbBottom.begin(), rgbBottom.end());
    const std::vector<TColor> bw = { kBlack, kWhite };
    const std::vector<TColor> four = { kBlack, kRed, kGreen, kBlue };

    {
        TBmpSpec s;
        s.HeaderSize = 12; // OS/2 1.x: always 2^bits palette entries of 3 bytes
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 1;
        s.Palette = bw;
        s.Pixels = PadRows({ { 0xA0 }, { 0x40 } }); // bottom 1 0 1, top 0 1 0
        cases.push_back({ "core 1-bit", s, TPixelFormat::Bits1, {}, bw, { kBlack, kWhite, kBlack, kWhite, kBlack, kWhite },
            TBmpHeaderKind::Core12, TBmpCompression::None, false });
    }
    {
        TBmpSpec s;
        s.HeaderSize = 12;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 24;
        s.Pixels = PadRows({ { 255, 255, 255, 0, 0, 0, 255, 255, 255 }, { 0, 0, 255, 0, 255, 0, 255, 0, 0 } });
        cases.push_back({ "core 24-bit", s, TPixelFormat::Bits24, kMasks888, {}, rgb, TBmpHeaderKind::Core12,
            TBmpCompression::None, false });
    }
    {
        TBmpSpec s;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 24;
        s.Pixels = PadRows({ { 255, 255, 255, 0, 0, 0, 255, 255, 255 }, { 0, 0, 255, 0, 255, 0, 255, 0, 0 } });
        cases.push_back({ "24-bit", s, TPixelFormat::Bits24, kMasks888, {}, rgb, TBmpHeaderKind::Info40,
            TBmpCompression::None, false });
        s.Height = -2; // top-down: the first row in the file is the top one
        s.Pixels = PadRows({ { 0, 0, 255, 0, 255, 0, 255, 0, 0 }, { 255, 255, 255, 0, 0, 0, 255, 255, 255 } });
        cases.push_back({ "24-bit top-down", s, TPixelFormat::Bits24, kMasks888, {}, rgb, TBmpHeaderKind::Info40,
            TBmpCompression::None, true });
    }
    {
        TBmpSpec s;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 2;
        s.Palette = four;
        s.Pixels = PadRows({ { 0b00000000 }, { 0b01101100 } }); // top 1 2 3, bottom 0 0 0
        cases.push_back({ "2-bit", s, TPixelFormat::Bits2, {}, four, { kRed, kGreen, kBlue, kBlack, kBlack, kBlack },
            TBmpHeaderKind::Info40, TBmpCompression::None, false });
    }
    {
        // biClrUsed 3 with index 5: an index past the palette reads as black.
        TBmpSpec s;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 4;
        s.ClrUsed = 3;
        s.Palette = { kRed, kGreen, kBlue };
        s.Pixels = PadRows({ { 0x21, 0x50 }, { 0x01, 0x20 } });
        cases.push_back({ "4-bit short palette", s, TPixelFormat::Bits4, {}, { kRed, kGreen, kBlue },
            { kRed, kGreen, kBlue, kBlue, kGreen, kBlack }, TBmpHeaderKind::Info40, TBmpCompression::None, false });
    }
    {
        TBmpSpec s;
        s.Width = 3;
        s.Height = -2;
        s.BitCount = 8;
        s.ClrUsed = 4;
        s.Palette = four;
        s.Pixels = PadRows({ { 1, 2, 3 }, { 0, 3, 0 } });
        cases.push_back({ "8-bit top-down", s, TPixelFormat::Bits8, {}, four, { kRed, kGreen, kBlue, kBlack, kBlue, kBlack },
            TBmpHeaderKind::Info40, TBmpCompression::None, true });
        // bfOffBits cuts the palette after two entries: the other two are black; a gap before the
        // pixels is skipped.
        s.OffBits = 14 + 40 + 2 * 4;
        s.Palette = { kRed, kGreen };
        cases.push_back({ "8-bit palette cut by bfOffBits", s, TPixelFormat::Bits8, {}, { kRed, kGreen, kBlack, kBlack },
            { kGreen, kBlack, kBlack, kRed, kBlack, kRed }, TBmpHeaderKind::Info40, TBmpCompression::None, true });
        s.OffBits.reset();
        s.Palette = four;
        s.Gap = 6;
        cases.push_back({ "8-bit with a gap before the pixels", s, TPixelFormat::Bits8, {}, four,
            { kRed, kGreen, kBlue, kBlack, kBlue, kBlack }, TBmpHeaderKind::Info40, TBmpCompression::None, true });
    }
    const std::vector<std::uint8_t> rows555 = PadRows({ Le16({ 0x7FFF, 0, 0x7FFF }), Le16({ 0x7C00, 0x03E0, 0x001F }) });
    const std::vector<std::uint8_t> rows565 = PadRows({ Le16({ 0xFFFF, 0, 0xFFFF }), Le16({ 0xF800, 0x07E0, 0x001F }) });
    {
        TBmpSpec s;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 16;
        s.Pixels = rows555;
        cases.push_back({ "16-bit plain is 5-5-5", s, TPixelFormat::Bits16, kMasks555, {}, rgb, TBmpHeaderKind::Info40,
            TBmpCompression::None, false });
        s.Compression = kBiBitFields;
        s.MasksAfterHeader = { 0xF800, 0x07E0, 0x001F };
        s.Pixels = rows565;
        cases.push_back({ "16-bit 5-6-5 masks after the header", s, TPixelFormat::Bits16, kMasks565, {}, rgb,
            TBmpHeaderKind::Info40, TBmpCompression::BitFields, false });
        s.MasksAfterHeader.clear();
        s.HeaderSize = 52;
        s.RedMask = 0xF800;
        s.GreenMask = 0x07E0;
        s.BlueMask = 0x001F;
        cases.push_back({ "16-bit 5-6-5 in a 52-byte header", s, TPixelFormat::Bits16, kMasks565, {}, rgb,
            TBmpHeaderKind::Info52, TBmpCompression::BitFields, false });
        s.HeaderSize = 56;
        s.RedMask = 0x0F00;
        s.GreenMask = 0x00F0;
        s.BlueMask = 0x000F;
        s.AlphaMask = 0xF000;
        s.Pixels = PadRows({ Le16({ 0xFFFF, 0xF000, 0xFFFF }), Le16({ 0xFF00, 0xF0F0, 0xF00F }) });
        cases.push_back({ "16-bit 4-4-4-4 in a 56-byte header", s, TPixelFormat::Bits16, { 0x0F00, 0x00F0, 0x000F, 0xF000 },
            {}, rgb, TBmpHeaderKind::Info56, TBmpCompression::BitFields, false });
    }
    {
        TBmpSpec s;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 32;
        // The fourth byte is unused in a plain 32-bit file, whatever it holds.
        s.Pixels = PadRows({ Le32({ 0x12FFFFFF, 0x34000000, 0x56FFFFFF }), Le32({ 0x00FF0000, 0xFF00FF00, 0x800000FF }) });
        cases.push_back({ "32-bit plain", s, TPixelFormat::Bits32, kMasks888, {}, rgb, TBmpHeaderKind::Info40,
            TBmpCompression::None, false });
        // A V5 header's masks mean nothing with BI_RGB.
        s.HeaderSize = 124;
        s.RedMask = 0xFF;
        s.GreenMask = 0xFF00;
        s.BlueMask = 0xFF0000;
        s.AlphaMask = 0xFF000000;
        cases.push_back({ "32-bit plain with V5 masks", s, TPixelFormat::Bits32, kMasks888, {}, rgb, TBmpHeaderKind::V5_124,
            TBmpCompression::None, false });
        s.HeaderSize = 108;
        s.Compression = kBiBitFields;
        s.RedMask = 0x00FF0000;
        s.GreenMask = 0x0000FF00;
        s.BlueMask = 0x000000FF;
        s.AlphaMask = 0xFF000000;
        cases.push_back({ "32-bit V4 bit fields keep alpha", s, TPixelFormat::Bits32, kMasks8888, {}, rgb,
            TBmpHeaderKind::V4_108, TBmpCompression::BitFields, false });
    }
    {
        // Masks in an unusual order: red in the low byte.
        TBmpSpec s;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 32;
        s.Compression = kBiBitFields;
        s.MasksAfterHeader = { 0x000000FF, 0x0000FF00, 0x00FF0000 };
        s.Pixels = PadRows({ Le32({ 0xFFFFFF, 0, 0xFFFFFF }), Le32({ 0x0000FF, 0x00FF00, 0xFF0000 }) });
        cases.push_back({ "32-bit masks after the header", s, TPixelFormat::Bits32, { 0xFF, 0xFF00, 0xFF0000, 0 }, {}, rgb,
            TBmpHeaderKind::Info40, TBmpCompression::BitFields, false });
        s.Compression = kBiAlphaBitFields;
        s.MasksAfterHeader = { 0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000 };
        cases.push_back({ "32-bit alpha bit fields", s, TPixelFormat::Bits32, { 0xFF, 0xFF00, 0xFF0000, 0xFF000000 }, {},
            rgb, TBmpHeaderKind::Info40, TBmpCompression::AlphaBitFields, false });
    }
    {
        // OS/2 2.x: a 16-byte header stops after the bit count (no biClrUsed: 2^bits entries).
        TBmpSpec s;
        s.HeaderSize = 16;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 4;
        std::vector<TColor> palette(16, kWhite);
        palette[0] = kBlack;
        palette[1] = kRed;
        palette[2] = kGreen;
        palette[3] = kBlue;
        s.Palette = palette;
        s.Pixels = PadRows({ { 0xF0, 0xF0 }, { 0x12, 0x30 } });
        cases.push_back({ "OS/2 2.x 16-byte 4-bit", s, TPixelFormat::Bits4, {}, palette, rgb, TBmpHeaderKind::Os2v2_16,
            TBmpCompression::None, false });
        s.HeaderSize = 64;
        cases.push_back({ "OS/2 2.x 64-byte 4-bit", s, TPixelFormat::Bits4, {}, palette, rgb, TBmpHeaderKind::Os2v2_64,
            TBmpCompression::None, false });
    }
    {
        // RLE8: a run, a literal, end of line, a delta, end of bitmap. Skipped pixels are index 0.
        TBmpSpec s;
        s.Width = 4;
        s.Height = 3;
        s.BitCount = 8;
        s.ClrUsed = 4;
        s.Palette = four;
        s.Compression = kBiRle8;
        s.Pixels = TRle().Run(2, 1).Run(1, 2).Run(1, 3).EndOfLine().Delta(1, 1).Run(2, 3).EndOfBitmap();
        cases.push_back({ "RLE8", s, TPixelFormat::Bits8, {}, four,
            { kBlack, kBlue, kBlue, kBlack, kBlack, kBlack, kBlack, kBlack, kRed, kRed, kGreen, kBlue },
            TBmpHeaderKind::Info40, TBmpCompression::Rle8, false });
        s.Pixels = TRle().Literal8({ 1, 2, 3 }).Run(1, 1).EndOfLine().Run(4, 2).EndOfLine().Literal8({ 3, 3, 3, 3 });
        cases.push_back({ "RLE8 literals, no end marker", s, TPixelFormat::Bits8, {}, four,
            { kBlue, kBlue, kBlue, kBlue, kGreen, kGreen, kGreen, kGreen, kRed, kGreen, kBlue, kRed },
            TBmpHeaderKind::Info40, TBmpCompression::Rle8, false });
    }
    {
        // RLE4: a run alternates its two indices; a literal of 3 pixels is padded to 2 bytes.
        TBmpSpec s;
        s.Width = 5;
        s.Height = 2;
        s.BitCount = 4;
        s.ClrUsed = 4;
        s.Palette = four;
        s.Compression = kBiRle4;
        s.Pixels = TRle().Run(5, 0x12).EndOfLine().Literal4(3, { 0x32, 0x10 }).Delta(1, 0).Run(1, 0x30).EndOfBitmap();
        cases.push_back({ "RLE4", s, TPixelFormat::Bits4, {}, four,
            { kBlue, kGreen, kRed, kBlack, kBlue, kRed, kGreen, kRed, kGreen, kRed }, TBmpHeaderKind::Info40,
            TBmpCompression::Rle4, false });
    }
    return cases;
}

TEST(BmpReader, ReadsEveryVariant)
{
    for (const VariantCase& c : Variants()) {
        SCOPED_TRACE(c.name);
        TBitmap bitmap;
        const TBmpFileInfo info = Read(BuildBmp(c.spec), bitmap);
        EXPECT_EQ(bitmap.GetPixelFormat(), c.format);
        EXPECT_EQ(bitmap.GetMasks(), c.masks);
        EXPECT_EQ(bitmap.GetPalette(), c.palette);
        EXPECT_EQ(PixelsOf(bitmap), c.pixels);
        EXPECT_EQ(info.Width, bitmap.GetWidth());
        EXPECT_EQ(info.Height, bitmap.GetHeight());
        EXPECT_EQ(info.BitCount, BitsPerPixel(c.format));
        EXPECT_EQ(info.Header, c.header);
        EXPECT_EQ(info.Compression, c.compression);
        EXPECT_EQ(info.TopDown, c.topDown);
        EXPECT_EQ(info.PaletteEntries, static_cast<int>(c.palette.size()));
    }
}

} // namespace
