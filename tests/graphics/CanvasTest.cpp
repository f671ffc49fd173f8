#include <gtest/gtest.h>

#include <cstring>

#include <random>
#include <span>
#include <string>
#include <utility>

#include "Exception.h"
#include "TCanvas.h"

namespace {

struct FormatCase {
    const char* name;
    TPixelFormat format;
    TColorMasks masks;
    std::vector<TColor> palette;
};

std::vector<TColor> GreyRamp(int entries)
{
    std::vector<TColor> palette;
    for (int i = 0; i < entries; ++i) {
        const int v = entries == 1 ? 0 : i * 255 / (entries - 1);
        palette.push_back(v | (v << 8) | (v << 16));
    }
    return palette;
}

std::vector<FormatCase> AllFormats()
{
    return {
        { "1-bit", TPixelFormat::Bits1, {}, { 0x000000, 0xFFFFFF } },
        { "2-bit", TPixelFormat::Bits2, {}, { 0x000000, 0x0000FF, 0x00FF00, 0xFF0000 } },
        { "4-bit", TPixelFormat::Bits4, {}, GreyRamp(16) },
        { "8-bit", TPixelFormat::Bits8, {}, GreyRamp(256) },
        { "16-bit 5-5-5", TPixelFormat::Bits16, kMasks555, {} },
        { "16-bit 5-6-5", TPixelFormat::Bits16, kMasks565, {} },
        { "16-bit 4-4-4-4", TPixelFormat::Bits16, { 0x0F00, 0x00F0, 0x000F, 0xF000 }, {} },
        // Red wider than 8 bits: several stored values read as one colour.
        { "16-bit 10-5-1", TPixelFormat::Bits16, { 0xFFC0, 0x003E, 0x0001, 0 }, {} },
        { "24-bit", TPixelFormat::Bits24, kMasks888, {} },
        { "32-bit", TPixelFormat::Bits32, kMasks888, {} },
        { "32-bit with alpha", TPixelFormat::Bits32, kMasks8888, {} },
        { "32-bit 10-10-10", TPixelFormat::Bits32, { 0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000 }, {} },
        { "32-bit R-G-B bytes", TPixelFormat::Bits32, { 0x000000FF, 0x0000FF00, 0x00FF0000, 0 }, {} },
    };
}

// Fills every byte of the pixel buffer with noise, so each stored value occurs. The bytes are
// handed over as a reader hands over a file's: a pointer from GetBits would lend 1-, 2- and 4-bit
// rows for good, and keep the canvas from ever unpacking them.
void FillWithNoise(TBitmap& bitmap, unsigned seed)
{
    TPixelStore noise(bitmap.GetWidth(), bitmap.GetHeight(), BitsPerPixel(bitmap.GetPixelFormat()), TPixelFill::Uninitialised);
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < noise.Size(); ++i)
        noise.Bits()[i] = static_cast<std::uint8_t>(random());
    bitmap.SetLayout(bitmap.GetPixelFormat(), bitmap.GetMasks(), bitmap.GetPalette(), std::move(noise));
}

// The stored bytes as they are now, read without lending the rows (see TBitmap::GetBits), so that
// looking does not change how the canvas goes on.
std::vector<std::uint8_t> AllBits(const TBitmap& bitmap)
{
    const std::span<const std::uint8_t> bytes = bitmap.StoredBytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Whether a test asks for a scan line first, which lends 1-, 2- and 4-bit rows for good.
enum class TRows { Kept, Lent };

} // namespace

TEST(Canvas, OutsideTheBitmapReadsInvalidAndWritesNothing)
{
    for (const FormatCase& c : AllFormats()) {
        SCOPED_TRACE(c.name);
        TBitmap bitmap;
        bitmap.SetLayout(5, 3, c.format, c.masks, c.palette, TPixelFill::Zero);
        FillWithNoise(bitmap, 1);
        const std::vector<std::uint8_t> before = AllBits(bitmap);
        TCanvas& canvas = *bitmap.GetCanvas();
        const int outside[][2] = { { 5, 0 }, { -1, 0 }, { 0, 3 }, { 0, -1 }, { 5, 3 }, { INT32_MIN, 0 }, { 0, INT32_MAX } };
        for (const auto& xy : outside) {
            EXPECT_EQ(canvas.GetPixel(xy[0], xy[1]), CLR_INVALID);
            canvas.SetPixel(xy[0], xy[1], 0x123456);
        }
        EXPECT_EQ(AllBits(bitmap), before);
    }
}

TEST(Canvas, WritingBackTheColourJustReadChangesNoBit)
{
    // The purple effect rewrites every pixel: any drift would slowly corrupt pictures. Noise covers
    // alpha and unused bits, and padding. Palettes come full and distinct (no index needs guarding),
    // one entry short (indices past the palette) and with an entry repeated. Packed pixels are
    // written unpacked, or packed where a scan line has been asked for first.
    enum class TPaletteCase { Full, OneShort, Repeated };
    for (const FormatCase& c : AllFormats())
        for (const TPaletteCase paletteCase : { TPaletteCase::Full, TPaletteCase::OneShort, TPaletteCase::Repeated })
            for (const TRows rows : { TRows::Kept, TRows::Lent }) {
                SCOPED_TRACE(std::string(c.name) + " palette case " + std::to_string(static_cast<int>(paletteCase))
                    + (rows == TRows::Lent ? ", rows lent" : ""));
                std::vector<TColor> palette = c.palette;
                if (paletteCase == TPaletteCase::OneShort && !palette.empty())
                    palette.pop_back();
                if (paletteCase == TPaletteCase::Repeated && !palette.empty())
                    palette.back() = palette.front();
                TBitmap bitmap;
                bitmap.SetLayout(37, 11, c.format, c.masks, palette, TPixelFill::Zero);
                FillWithNoise(bitmap, 7);
                if (rows == TRows::Lent)
                    (void)bitmap.GetScanLine(0);
                const std::vector<std::uint8_t> before = AllBits(bitmap);
                TCanvas& canvas = *bitmap.GetCanvas();
                for (int y = 0; y < bitmap.GetHeight(); ++y)
                    for (int x = 0; x < bitmap.GetWidth(); ++x)
                        canvas.SetPixel(x, y, canvas.GetPixel(x, y));
                EXPECT_EQ(AllBits(bitmap), before);
            }
}

TEST(Canvas, ExactColoursSurviveInFormatsThatHoldThem)
{
    for (TColor colour : { 0x000000, 0xFFFFFF, 0x123456, 0xFF8040, 0x0000FF }) {
        for (const FormatCase& c : AllFormats()) {
            if (c.format != TPixelFormat::Bits24 && c.format != TPixelFormat::Bits32)
                continue;
            SCOPED_TRACE(c.name);
            TBitmap bitmap;
            bitmap.SetLayout(2, 2, c.format, c.masks, {}, TPixelFill::Zero);
            bitmap.GetCanvas()->SetPixel(1, 1, colour);
            EXPECT_EQ(bitmap.GetCanvas()->GetPixel(1, 1), colour);
            EXPECT_EQ(bitmap.GetCanvas()->GetPixel(0, 1), 0);
        }
    }
}

TEST(Canvas, SixteenBitsRoundEachChannelToItsNearestLevel)
{
    TBitmap bitmap;
    bitmap.SetLayout(1, 1, TPixelFormat::Bits16, kMasks565, {}, TPixelFill::Zero);
    TCanvas& canvas = *bitmap.GetCanvas();
    // Levels of 5 bits are round(v * 255 / 31): 0, 8, 16, ...; of 6 bits round(v * 255 / 63): 0, 4, 8, ...
    struct Row { TColor written; TColor read; };
    const Row rows[] = {
        { 0xFFFFFF, 0xFFFFFF },
        { 0x000003, 0x000000 },   // red 3 is nearer 0 than 8
        { 0x000005, 0x000008 },   // red 5 is nearer 8
        { 0x000200, 0x000000 },   // green 2: halfway between 0 and 4, ties to the lower level
        { 0x000300, 0x000400 },
        { 0x7F0000, 0x7B0000 },   // blue 127: level 15 is 123, level 16 is 132
    };
    for (const Row& row : rows) {
        canvas.SetPixel(0, 0, row.written);
        EXPECT_EQ(canvas.GetPixel(0, 0), row.read) << std::hex << row.written;
    }
}

TEST(Canvas, PaletteWritesTakeTheNearestEntryWithTiesToTheLowestIndex)
{
    TBitmap bitmap;
    const std::vector<TColor> palette { 0x000000, 0x0000FF, 0x0000FE, 0x0000FF, 0xFFFFFF, 0x808080 };
    bitmap.SetLayout(1, 1, TPixelFormat::Bits8, {}, palette, TPixelFill::Zero);
    TCanvas& canvas = *bitmap.GetCanvas();
    struct Row { TColor written; int index; };
    const Row rows[] = {
        { 0x0000FF, 1 },   // exact, and the lower of two equal entries
        { 0x000080, 2 },   // red 128: 128^2 to black, 127^2 to red 255, 126^2 to red 254
        { 0x7F7F7F, 5 },
        { 0xF0F0F0, 4 },
        { 0x404040, 0 },   // 3*64^2 to black ties 3*64^2 to grey 128: lowest index
    };
    for (const Row& row : rows) {
        bitmap.GetBits()[0] = 0;
        canvas.SetPixel(0, 0, row.written);
        EXPECT_EQ(bitmap.GetBits()[0], row.index) << std::hex << row.written;
    }
}

TEST(Canvas, PixelIndexIsTheEntryThePixelReadsAsAndMinusOneWithoutAPalette)
{
    for (const FormatCase& format : AllFormats()) {
        SCOPED_TRACE(format.name);
        TBitmap bitmap;
        // 13 pixels a row: packed rows end inside a byte.
        bitmap.SetLayout(13, 3, format.format, format.masks, format.palette, TPixelFill::Zero);
        FillWithNoise(bitmap, 7);
        const TCanvas& canvas = *bitmap.GetCanvas();
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 13; ++x) {
                const int index = canvas.GetPixelIndex(x, y);
                if (!HasPalette(format.format)) {
                    EXPECT_EQ(index, -1);
                    continue;
                }
                ASSERT_GE(index, 0);
                ASSERT_LT(index, 1 << BitsPerPixel(format.format));
                // An index past the palette reads as black.
                const TColor entry = static_cast<std::size_t>(index) < format.palette.size() ? format.palette[static_cast<std::size_t>(index)] : clBlack;
                EXPECT_EQ(canvas.GetPixel(x, y), entry) << x << "," << y;
            }
        for (const auto& [x, y] : { std::pair { -1, 0 }, { 13, 0 }, { 0, -1 }, { 0, 3 } })
            EXPECT_EQ(canvas.GetPixelIndex(x, y), -1) << x << "," << y;
    }
    // The bits of each place, from the high bits of a byte down: 4 bits, pixels 0 and 1 of byte 0x5A.
    TBitmap packed;
    packed.SetLayout(2, 1, TPixelFormat::Bits4, {}, GreyRamp(16), TPixelFill::Zero);
    packed.GetScanLine(0)[0] = 0x5A;
    EXPECT_EQ(packed.GetCanvas()->GetPixelIndex(0, 0), 5);
    EXPECT_EQ(packed.GetCanvas()->GetPixelIndex(1, 0), 10);
}

TEST(Canvas, SetPixelIndexStoresTheIndexItselfAndNothingOutsideThePalette)
{
    for (const FormatCase& format : AllFormats()) {
        if (!HasPalette(format.format))
            continue;
        SCOPED_TRACE(format.name);
        // One entry fewer than the format could index, and the first colour repeated last: the
        // index is stored as given, where a colour write would keep the first of the two.
        std::vector<TColor> palette(format.palette.begin(), format.palette.end() - 1);
        palette.back() = palette.front();
        const int entries = static_cast<int>(palette.size());
        TBitmap bitmap;
        bitmap.SetLayout(13, 3, format.format, {}, palette, TPixelFill::Zero);
        TCanvas& canvas = *bitmap.GetCanvas();
        const auto indexAt = [&](int x, int y) { return (x * 7 + y * 3 + 1) % entries; };
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 13; ++x)
                canvas.SetPixelIndex(x, y, indexAt(x, y));
        canvas.SetPixelIndex(0, 0, entries);
        canvas.SetPixelIndex(1, 0, -1);
        for (const auto& [x, y] : { std::pair { -1, 0 }, { 13, 0 }, { 0, -1 }, { 0, 3 } })
            canvas.SetPixelIndex(x, y, 0);
        // Read back from a copy too, which takes the rows packed again.
        TBitmap copy;
        copy.Assign(bitmap);
        for (const TBitmap* b : { &bitmap, &copy })
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 13; ++x) {
                    EXPECT_EQ(b->GetCanvas()->GetPixelIndex(x, y), indexAt(x, y)) << x << "," << y;
                    EXPECT_EQ(b->GetCanvas()->GetPixel(x, y), palette[static_cast<std::size_t>(indexAt(x, y))]);
                }
    }
    TBitmap trueColour;
    trueColour.SetLayout(2, 1, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::White);
    trueColour.GetCanvas()->SetPixelIndex(0, 0, 0);
    EXPECT_EQ(trueColour.GetCanvas()->GetPixel(0, 0), clWhite);
}

TEST(Bitmap, SetPixelFormatKeepsEveryColourInATrueColourFormatAndRefusesPaletteOnes)
{
    // The colour a 5-5-5 pixel holds for `colour`.
    TBitmap level;
    level.SetLayout(1, 1, TPixelFormat::Bits16, kMasks555, {}, TPixelFill::Zero);
    const auto in555 = [&](TColor colour) {
        level.GetCanvas()->SetPixel(0, 0, colour);
        return level.GetCanvas()->GetPixel(0, 0);
    };
    for (const FormatCase& format : AllFormats()) {
        SCOPED_TRACE(format.name);
        TBitmap original;
        original.SetLayout(13, 3, format.format, format.masks, format.palette, TPixelFill::Zero);
        FillWithNoise(original, 11);
        for (const TPixelFormat target : { TPixelFormat::Bits24, TPixelFormat::Bits32, TPixelFormat::Bits16 }) {
            SCOPED_TRACE(BitsPerPixel(target));
            TBitmap bitmap;
            bitmap.Assign(original);
            int notified = 0;
            bitmap.SetOnChange([&] { ++notified; });
            bitmap.SetPixelFormat(target);
            EXPECT_EQ(bitmap.GetPixelFormat(), target);
            EXPECT_EQ(bitmap.GetMasks(), DefaultMasks(target));
            EXPECT_TRUE(bitmap.GetPalette().empty());
            ASSERT_EQ(bitmap.GetWidth(), 13);
            ASSERT_EQ(bitmap.GetHeight(), 3);
            const bool same = format.format == target && format.masks == DefaultMasks(target);
            EXPECT_EQ(notified, same ? 0 : 1);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 13; ++x) {
                    const TColor before = original.GetCanvas()->GetPixel(x, y);
                    EXPECT_EQ(bitmap.GetCanvas()->GetPixel(x, y), target == TPixelFormat::Bits16 ? in555(before) : before)
                        << x << "," << y;
                }
            if (same) {
                EXPECT_EQ(std::memcmp(bitmap.GetBits(), original.GetBits(), original.GetBitsSize()), 0);
            }
        }
        for (const TPixelFormat target : { TPixelFormat::Bits1, TPixelFormat::Bits4, TPixelFormat::Bits8 }) {
            TBitmap bitmap;
            bitmap.Assign(original);
            EXPECT_THROW(bitmap.SetPixelFormat(target), ERangeError);
            EXPECT_EQ(bitmap.GetPixelFormat(), format.format);
            EXPECT_EQ(std::memcmp(bitmap.GetBits(), original.GetBits(), original.GetBitsSize()), 0);
        }
    }
    TBitmap empty;
    empty.SetLayout(0, 0, TPixelFormat::Bits8, {}, GreyRamp(4), TPixelFill::Zero);
    empty.SetPixelFormat(TPixelFormat::Bits32);
    EXPECT_TRUE(empty.Empty());
    EXPECT_EQ(empty.GetPixelFormat(), TPixelFormat::Bits32);
}

TEST(Canvas, AlphaIsKeptWhenAColourIsWritten)
{
    TBitmap bitmap;
    bitmap.SetLayout(1, 1, TPixelFormat::Bits32, kMasks8888, {}, TPixelFill::Zero);
    const std::uint8_t stored[4] = { 0x10, 0x20, 0x30, 0xC8 };   // B, G, R, A
    std::copy(std::begin(stored), std::end(stored), bitmap.GetBits());
    bitmap.GetCanvas()->SetPixel(0, 0, 0x0000FF);
    EXPECT_EQ(bitmap.GetBits()[3], 0xC8);
    EXPECT_EQ(bitmap.GetCanvas()->GetPixel(0, 0), 0x0000FF);
}

TEST(Canvas, RectangleHasABlackBorderAWhiteInsideAndLeavesOutRightAndBottomEdges)
{
    TBitmap bitmap;
    bitmap.SetLayout(6, 5, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::Zero);
    TCanvas& canvas = *bitmap.GetCanvas();
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            canvas.SetPixel(x, y, 0x336699);
    canvas.Rectangle(1, 1, 5, 4);
    const char* expected[] = {
        "......",
        ".####.",
        ".#  #.",
        ".####.",
        "......",
    };
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            const char c = expected[y][x];
            const TColor colour = c == '.' ? 0x336699 : c == '#' ? clBlack : clWhite;
            EXPECT_EQ(canvas.GetPixel(x, y), colour) << x << "," << y;
        }
}

TEST(Canvas, RectangleIsClippedToTheBitmapWithItsBorderWhereTheWholeRectanglesIs)
{
    // '#' border, ' ' inside, '.' untouched. A side beyond the bitmap shows no border at the clip.
    struct Row {
        const char* what;
        int x1, y1, x2, y2;
        std::vector<const char*> expected;
    };
    const Row rows[] = {
        // The open button's square over a picture smaller than it.
        { "beyond the right and bottom", 0, 0, 255, 255, { "#####", "#    ", "#    ", "#    " } },
        { "beyond the left and top", -2, -1, 3, 3, { "  #..", "  #..", "###..", "....." } },
        { "beyond the right and bottom, not at 0", 2, 1, 9, 7, { ".....", "..###", "..#  ", "..#  " } },
        { "beyond every side", -1, -1, 6, 5, { "     ", "     ", "     ", "     " } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TBitmap bitmap;
        bitmap.SetLayout(5, 4, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::Zero);
        TCanvas& canvas = *bitmap.GetCanvas();
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x)
                canvas.SetPixel(x, y, 0x336699);
        canvas.Rectangle(row.x1, row.y1, row.x2, row.y2);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x) {
                const char c = row.expected[static_cast<std::size_t>(y)][x];
                const TColor colour = c == '.' ? 0x336699 : c == '#' ? clBlack : clWhite;
                EXPECT_EQ(canvas.GetPixel(x, y), colour) << x << "," << y;
            }
    }
}

TEST(Bitmap, RefusesSizesBeyondItsLimitsAndStaysAsItWas)
{
    TBitmap bitmap;
    bitmap.SetSize(4, 4);
    EXPECT_THROW(bitmap.SetLayout(65536, 1, TPixelFormat::Bits8, {}, {}, TPixelFill::Zero), ERangeError);
    EXPECT_THROW(bitmap.SetLayout(65535, 65535, TPixelFormat::Bits1, {}, {}, TPixelFill::Zero), ERangeError);
    EXPECT_THROW(bitmap.SetLayout(-1, 5, TPixelFormat::Bits24, {}, {}, TPixelFill::Zero), ERangeError);
    EXPECT_THROW(bitmap.SetLayout(4, 4, TPixelFormat::Bits16, { 0xF800, 0x0FE0, 0x1F, 0 }, {}, TPixelFill::Zero), ERangeError);
    EXPECT_EQ(bitmap.GetWidth(), 4);
    EXPECT_EQ(bitmap.GetCanvas()->GetPixel(3, 3), clWhite);
}

TEST(Bitmap, AssignCopiesABigPictureExactly)
{
    // Big enough to be copied in several pieces side by side; a width whose rows are padded.
    TBitmap a, b;
    a.SetLayout(3001, 2000, TPixelFormat::Bits24, {}, {}, TPixelFill::Uninitialised);
    std::uint8_t* bits = a.GetBits();
    for (std::size_t i = 0; i < a.GetBitsSize(); ++i)
        bits[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    b.Assign(a);
    ASSERT_EQ(b.GetBitsSize(), a.GetBitsSize());
    EXPECT_EQ(std::memcmp(b.GetBits(), a.GetBits(), a.GetBitsSize()), 0);
}

TEST(Bitmap, AssignMakesAnIndependentCopy)
{
    TBitmap a, b;
    a.SetLayout(3, 2, TPixelFormat::Bits4, {}, { 0x000000, 0x0000FF, 0xFFFFFF }, TPixelFill::Zero);
    a.GetCanvas()->SetPixel(1, 1, 0x0000FF);
    b.Assign(a);
    EXPECT_EQ(b.GetWidth(), 3);
    EXPECT_EQ(b.GetHeight(), 2);
    EXPECT_EQ(b.GetPixelFormat(), TPixelFormat::Bits4);
    EXPECT_EQ(b.GetPalette(), a.GetPalette());
    EXPECT_EQ(b.GetCanvas()->GetPixel(1, 1), 0x0000FF);
    b.GetCanvas()->SetPixel(1, 1, clWhite);
    a.GetCanvas()->SetPixel(0, 0, clWhite);
    EXPECT_EQ(a.GetCanvas()->GetPixel(1, 1), 0x0000FF);
    EXPECT_EQ(b.GetCanvas()->GetPixel(0, 0), clBlack);
}

namespace {

// A 1-, 2- or 4-bit picture with noise in every byte, padding included, and the same pixel
// writes done twice: through the canvas, which unpacks the pixels, and with bit arithmetic of
// our own on a copy of the packed bytes.
struct TPackedCase {
    int bits;
    int width;
};

// The wide rows take the paths that convert many bytes at a time, with bytes and pixels left over.
constexpr TPackedCase kPackedCases[] = {
    { 1, 1 }, { 1, 7 }, { 1, 8 }, { 1, 9 }, { 1, 33 }, { 1, 301 },
    { 2, 1 }, { 2, 3 }, { 2, 5 }, { 2, 17 }, { 2, 301 },
    { 4, 1 }, { 4, 2 }, { 4, 3 }, { 4, 9 }, { 4, 67 }, { 4, 128 }, { 4, 301 },
};

TPixelFormat PackedFormat(int bits)
{
    return bits == 1 ? TPixelFormat::Bits1 : bits == 2 ? TPixelFormat::Bits2 : TPixelFormat::Bits4;
}

// The index written at (x, y): every index of the palette occurs.
unsigned IndexAt(int x, int y, int bits)
{
    return static_cast<unsigned>(x * 3 + y) % (1u << bits);
}

// Puts `index` into pixel x of a packed row: the first pixel in the high bits.
void SetPackedIndex(std::uint8_t* row, int x, int bits, unsigned index)
{
    const int perByte = 8 / bits;
    const int shift = (perByte - 1 - x % perByte) * bits;
    const unsigned mask = ((1u << bits) - 1) << shift;
    row[x / perByte] = static_cast<std::uint8_t>((row[x / perByte] & ~mask) | (index << shift));
}

// Writes every other pixel through the canvas and gives the packed bytes that must result.
std::vector<std::uint8_t> EditEveryOtherPixel(TBitmap& bitmap, int bits)
{
    std::vector<std::uint8_t> expected = AllBits(bitmap);
    TCanvas& canvas = *bitmap.GetCanvas();
    const std::vector<TColor>& palette = bitmap.GetPalette();
    for (int y = 0; y < bitmap.GetHeight(); ++y)
        for (int x = y % 2; x < bitmap.GetWidth(); x += 2) {
            const unsigned index = IndexAt(x, y, bits);
            canvas.SetPixel(x, y, palette[index]);
            // Rows bottom first, as stored.
            const std::size_t stored = static_cast<std::size_t>(bitmap.GetHeight() - 1 - y) * bitmap.GetStride();
            SetPackedIndex(expected.data() + stored, x, bits, index);
        }
    return expected;
}

TBitmap NoisyPackedBitmap(const TPackedCase& c)
{
    TBitmap bitmap;
    bitmap.SetLayout(c.width, 5, PackedFormat(c.bits), {}, GreyRamp(1 << c.bits), TPixelFill::Zero);
    FillWithNoise(bitmap, static_cast<unsigned>(c.width * 16 + c.bits));
    return bitmap;
}

} // namespace

TEST(Bitmap, EditedPackedPixelsGiveTheirPackedRowsBackWithThePaddingAsItWas)
{
    for (const TPackedCase& c : kPackedCases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, width " + std::to_string(c.width));
        TBitmap bitmap = NoisyPackedBitmap(c);
        const std::vector<std::uint8_t> expected = EditEveryOtherPixel(bitmap, c.bits);
        // The indices as the canvas gives them while the pixels are unpacked.
        for (int x = 0; x < bitmap.GetWidth(); x += 2)
            EXPECT_EQ(bitmap.GetCanvas()->GetPixelIndex(x, 0), static_cast<int>(IndexAt(x, 0, c.bits)));
        // Row by row, before the whole buffer is asked for.
        for (int y = 0; y < bitmap.GetHeight(); ++y) {
            const std::size_t stored = static_cast<std::size_t>(bitmap.GetHeight() - 1 - y) * bitmap.GetStride();
            EXPECT_EQ(std::memcmp(bitmap.GetScanLine(y), expected.data() + stored, bitmap.GetStride()), 0) << "row " << y;
        }
        EXPECT_EQ(AllBits(bitmap), expected);
        // Read back, packed, every pixel shows what was written or what the noise held.
        const TCanvas& canvas = *bitmap.GetCanvas();
        for (int y = 0; y < bitmap.GetHeight(); ++y)
            for (int x = y % 2; x < bitmap.GetWidth(); x += 2)
                EXPECT_EQ(canvas.GetPixel(x, y), bitmap.GetPalette()[IndexAt(x, y, c.bits)]);
    }
}

// The index of pixel x in a packed row.
unsigned PackedIndex(const std::uint8_t* row, int x, int bits)
{
    const int perByte = 8 / bits;
    return (row[x / perByte] >> ((perByte - 1 - x % perByte) * bits)) & ((1u << bits) - 1);
}

TEST(Bitmap, PackedPixelsReadAsTheirIndicesAlsoAfterTheirRowsChange)
{
    // Packed rows are read through an unpacked copy of the row: every pixel, then again after a
    // rectangle and a write through the scan line changed the row just read.
    for (const TPackedCase& c : kPackedCases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, width " + std::to_string(c.width));
        TBitmap bitmap = NoisyPackedBitmap(c);
        const std::vector<TColor> palette = bitmap.GetPalette();
        const auto readsAsStored = [&] {
            const std::vector<std::uint8_t> stored = AllBits(bitmap);
            for (int y = 0; y < bitmap.GetHeight(); ++y) {
                const std::uint8_t* row = stored.data() + static_cast<std::size_t>(bitmap.GetHeight() - 1 - y) * bitmap.GetStride();
                for (int x = 0; x < bitmap.GetWidth(); ++x)
                    ASSERT_EQ(bitmap.GetCanvas()->GetPixel(x, y), palette[PackedIndex(row, x, c.bits)]) << x << ", " << y;
            }
        };
        readsAsStored();
        // Each change comes while row 1 is the row read last.
        bitmap.GetCanvas()->GetPixel(0, 1);
        bitmap.GetCanvas()->Rectangle(0, 1, 1, 2);
        EXPECT_EQ(bitmap.GetCanvas()->GetPixel(0, 1), clBlack);
        SetPackedIndex(bitmap.GetScanLine(1), 0, c.bits, 1);
        EXPECT_EQ(bitmap.GetCanvas()->GetPixel(0, 1), palette[1]);
        readsAsStored();
    }
}

TEST(Bitmap, PackedPixelsStayPackedWhileTheyAreOnlyReadAndDrawnOn)
{
    // A picture that is only read is not held one byte a pixel: reads and rectangles work on the
    // packed rows; the first write unpacks, and asking for the rows packs again.
    for (const TPackedCase& c : kPackedCases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, width " + std::to_string(c.width));
        TBitmap bitmap = NoisyPackedBitmap(c);
        const TCanvas& reading = *bitmap.GetCanvas();
        for (int y = 0; y < bitmap.GetHeight(); ++y)
            for (int x = 0; x < bitmap.GetWidth(); ++x) {
                (void)reading.GetPixel(x, y);
                (void)reading.GetPixelIndex(x, y);
            }
        EXPECT_FALSE(bitmap.Unpacked());
        bitmap.GetCanvas()->Rectangle(0, 0, c.width, 3);
        EXPECT_FALSE(bitmap.Unpacked());
        bitmap.GetCanvas()->SetPixel(0, 4, bitmap.GetPalette()[1]);
        EXPECT_TRUE(bitmap.Unpacked());
        // Saving reads the stored bytes without lending them: the next write unpacks again.
        (void)bitmap.StoredBytes();
        EXPECT_FALSE(bitmap.Unpacked());
        bitmap.GetCanvas()->SetPixel(1 % c.width, 4, bitmap.GetPalette()[1]);
        EXPECT_TRUE(bitmap.Unpacked());
        // A scan line packs the rows and lends them: writes leave them packed from then on, until
        // the bitmap gets a new layout. A copy of it does not borrow its lending.
        (void)bitmap.GetScanLine(0);
        EXPECT_FALSE(bitmap.Unpacked());
        bitmap.GetCanvas()->SetPixel(0, 3, bitmap.GetPalette()[1]);
        EXPECT_FALSE(bitmap.Unpacked());
        TBitmap copy;
        copy.Assign(bitmap);
        copy.GetCanvas()->SetPixel(0, 3, copy.GetPalette()[0]);
        EXPECT_TRUE(copy.Unpacked());
        bitmap.SetLayout(c.width, 5, PackedFormat(c.bits), {}, GreyRamp(1 << c.bits), TPixelFill::Zero);
        bitmap.GetCanvas()->SetPixel(0, 3, bitmap.GetPalette()[1]);
        EXPECT_TRUE(bitmap.Unpacked());
    }
}

namespace {

// How an effect takes its pointers into the rows, one a row: a const pointer only reads.
enum class TPointerFrom { ScanLine, ConstScanLine, Bits };

struct TPointerCase {
    int bits;
    int width;
    TPointerFrom from;
};

// 8 bits as the control: their rows are always used where they lie.
constexpr TPointerCase kPointerCases[] = {
    { 1, 9, TPointerFrom::ScanLine }, { 1, 301, TPointerFrom::Bits }, { 1, 33, TPointerFrom::ConstScanLine },
    { 2, 5, TPointerFrom::Bits }, { 2, 17, TPointerFrom::ScanLine }, { 2, 301, TPointerFrom::ConstScanLine },
    { 4, 3, TPointerFrom::ScanLine }, { 4, 67, TPointerFrom::Bits }, { 4, 301, TPointerFrom::ConstScanLine },
    { 4, 128, TPointerFrom::ScanLine },
    { 8, 13, TPointerFrom::ScanLine }, { 8, 7, TPointerFrom::Bits }, { 8, 9, TPointerFrom::ConstScanLine },
};

// Whether the canvas has written the picture (and so unpacked 1-, 2- and 4-bit pixels) before
// the pointers are taken.
enum class TBefore { Nothing, CanvasWrite };

unsigned IndexThrough(const std::uint8_t* row, int x, int bits)
{
    return bits == 8 ? row[x] : PackedIndex(row, x, bits);
}

void SetIndexThrough(std::uint8_t* row, int x, int bits, unsigned index)
{
    if (bits == 8)
        row[x] = static_cast<std::uint8_t>(index);
    else
        SetPackedIndex(row, x, bits, index);
}

} // namespace

TEST(Bitmap, ScanLinePointersAndTheCanvasSeeEachOthersWrites)
{
    // An effect holds a pointer to every row while it also uses the canvas: each sees what the
    // other wrote, in every order, and the pointers stay where they were (ASan tells a pointer
    // into a buffer that moved or was freed).
    for (const TPointerCase& c : kPointerCases)
        for (const TBefore before : { TBefore::Nothing, TBefore::CanvasWrite }) {
            const char* const from[] = { "GetScanLine", "const GetScanLine", "GetBits" };
            SCOPED_TRACE(std::to_string(c.bits) + " bits, width " + std::to_string(c.width) + ", pointers from "
                + from[static_cast<int>(c.from)] + (before == TBefore::CanvasWrite ? ", written before" : ""));
            const int height = 5, entries = 1 << c.bits;
            TBitmap bitmap;
            bitmap.SetLayout(c.width, height, c.bits == 8 ? TPixelFormat::Bits8 : PackedFormat(c.bits), {},
                GreyRamp(entries), TPixelFill::Zero);
            FillWithNoise(bitmap, static_cast<unsigned>(c.width + c.bits));
            const std::vector<TColor> palette = bitmap.GetPalette();
            TCanvas& canvas = *bitmap.GetCanvas();
            if (before == TBefore::CanvasWrite)
                canvas.SetPixel(0, 0, palette[1]);
            std::vector<std::uint8_t*> writable(height, nullptr);
            std::vector<const std::uint8_t*> rows(height);
            for (int y = 0; y < height; ++y) {
                if (c.from == TPointerFrom::ScanLine)
                    writable[y] = bitmap.GetScanLine(y);
                else if (c.from == TPointerFrom::Bits)
                    writable[y] = bitmap.GetBits() + static_cast<std::size_t>(height - 1 - y) * bitmap.GetStride();
                rows[y] = c.from == TPointerFrom::ConstScanLine ? std::as_const(bitmap).GetScanLine(y) : writable[y];
            }
            int notices = 0;
            bitmap.SetOnChange([&notices] { ++notices; });
            bitmap.AcknowledgeChange();

            // Pointer, then canvas read, pointer write, canvas read of the same pixel.
            const int x0 = c.width - 1;
            const unsigned old = IndexThrough(rows[1], x0, c.bits);
            EXPECT_EQ(canvas.GetPixel(x0, 1), palette[old]);
            if (writable[1] != nullptr) {
                const unsigned next = (old + 1) % static_cast<unsigned>(entries);
                SetIndexThrough(writable[1], x0, c.bits, next);
                EXPECT_EQ(canvas.GetPixel(x0, 1), palette[next]);
                EXPECT_EQ(canvas.GetPixelIndex(x0, 1), static_cast<int>(next));
            }

            // Canvas writes of every pixel, read through the pointers; one notice for the run.
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < c.width; ++x)
                    canvas.SetPixel(x, y, palette[IndexAt(x, y, c.bits)]);
            EXPECT_EQ(notices, 1);
            for (int y = 0; y < height; ++y) {
                EXPECT_EQ(std::as_const(bitmap).GetScanLine(y), rows[y]) << "row " << y;
                for (int x = 0; x < c.width; ++x)
                    ASSERT_EQ(IndexThrough(rows[y], x, c.bits), IndexAt(x, y, c.bits)) << x << ", " << y;
            }
            EXPECT_FALSE(bitmap.Unpacked());

            // Writes through the pointers, read back through the canvas, whose rows were just read.
            if (writable[0] == nullptr)
                continue;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < c.width; ++x)
                    SetIndexThrough(writable[y], x, c.bits, IndexAt(x + 1, y, c.bits));
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < c.width; ++x)
                    ASSERT_EQ(canvas.GetPixel(x, y), palette[IndexAt(x + 1, y, c.bits)]) << x << ", " << y;
            // And the canvas goes on writing where the pointers look, after its notice is taken.
            bitmap.AcknowledgeChange();
            canvas.SetPixel(0, height - 1, palette[entries - 1]);
            EXPECT_EQ(IndexThrough(rows[height - 1], 0, c.bits), static_cast<unsigned>(entries - 1));
            EXPECT_EQ(notices, 2);
        }
}

TEST(Bitmap, EveryTwoBitEntryLandsAtEveryPlaceOfARow)
{
    // Each of the four entries written at each of the four places of a byte, in two bytes and a
    // part of a third, over noise: that pixel's two bits change, and no other bit.
    const std::vector<TColor> palette = { 0x000000, 0x0000FF, 0x00FF00, 0xFF0000 };
    for (int x = 0; x < 10; ++x) {
        for (unsigned entry = 0; entry < 4; ++entry) {
            SCOPED_TRACE("x " + std::to_string(x) + ", entry " + std::to_string(entry));
            TBitmap bitmap;
            bitmap.SetLayout(10, 1, TPixelFormat::Bits2, {}, palette, TPixelFill::Zero);
            FillWithNoise(bitmap, static_cast<unsigned>(x * 4 + entry));
            std::vector<std::uint8_t> expected = AllBits(bitmap);
            SetPackedIndex(expected.data(), x, 2, entry);
            bitmap.GetCanvas()->SetPixel(x, 0, palette[entry]);
            EXPECT_EQ(bitmap.GetCanvas()->GetPixel(x, 0), palette[entry]);
            EXPECT_EQ(AllBits(bitmap), expected);
        }
    }
}

TEST(Bitmap, PackedPixelsCanBeEditedAgainAfterTheirRowsWereAskedFor)
{
    for (const TPackedCase& c : kPackedCases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, width " + std::to_string(c.width));
        TBitmap bitmap = NoisyPackedBitmap(c);
        EditEveryOtherPixel(bitmap, c.bits);
        // Written straight into the packed rows, then through the canvas again: both count.
        bitmap.GetScanLine(0)[0] = 0;
        std::vector<std::uint8_t> expected = AllBits(bitmap);
        TCanvas& canvas = *bitmap.GetCanvas();
        canvas.SetPixel(c.width - 1, 4, bitmap.GetPalette()[1]);
        SetPackedIndex(expected.data(), c.width - 1, c.bits, 1);
        EXPECT_EQ(canvas.GetPixel(0, 0), bitmap.GetPalette()[0]);
        EXPECT_EQ(AllBits(bitmap), expected);
    }
}

TEST(Bitmap, AssignOfAnEditedPackedPictureCopiesItsPackedRows)
{
    for (const TPackedCase& c : kPackedCases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, width " + std::to_string(c.width));
        TBitmap edited = NoisyPackedBitmap(c);
        const std::vector<std::uint8_t> expected = EditEveryOtherPixel(edited, c.bits);
        TBitmap copy;
        copy.Assign(edited);
        EXPECT_EQ(AllBits(copy), expected);
        for (int y = 0; y < copy.GetHeight(); ++y)
            for (int x = 0; x < copy.GetWidth(); ++x)
                EXPECT_EQ(copy.GetCanvas()->GetPixel(x, y), edited.GetCanvas()->GetPixel(x, y));
    }
}

TEST(Canvas, RectangleOnPackedPixelsDrawsWhatItDrawsOnUnpackedOnes)
{
    // Drawn into the packed pixels as they are, or after a write has unpacked them: the same bytes,
    // padding included, for rectangles inside, across and beyond the edges.
    const int rectangles[][4] = { { 1, 1, 6, 4 }, { -2, -1, 40, 3 }, { 0, 0, 255, 255 }, { 3, 2, 4, 3 } };
    for (const TPackedCase& c : kPackedCases)
        for (const auto& r : rectangles) {
            SCOPED_TRACE(std::to_string(c.bits) + " bits, width " + std::to_string(c.width) + ", x1 " + std::to_string(r[0]));
            TBitmap packed = NoisyPackedBitmap(c);
            TBitmap unpacked = NoisyPackedBitmap(c);
            // A write of the colour a pixel already reads as changes no bit, but unpacks.
            unpacked.GetCanvas()->SetPixel(0, 0, unpacked.GetCanvas()->GetPixel(0, 0));
            packed.GetCanvas()->Rectangle(r[0], r[1], r[2], r[3]);
            unpacked.GetCanvas()->Rectangle(r[0], r[1], r[2], r[3]);
            EXPECT_EQ(AllBits(packed), AllBits(unpacked));
        }
}
