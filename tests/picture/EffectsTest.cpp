#include <gtest/gtest.h>

#include "ColorRules.h"
#include "GreyConversion.h"
#include "OpenPicture.h"
#include "PictureRows.h"
#include "PurpleEffect.h"
#include "TImage.h"

namespace {

// Rows are indexed [y][x] and sized by the bitmap, not by the view. The image must already hold a
// picture, as the bitmap is used without a check.
std::vector<std::vector<TColor>> Pixels(TImage& image)
{
    const TBitmap* bitmap = image.GetShownBitmap();
    std::vector<std::vector<TColor>> rows(static_cast<std::size_t>(bitmap->GetHeight()));
    for (int y = 0; y < bitmap->GetHeight(); ++y)
        for (int x = 0; x < bitmap->GetWidth(); ++x)
            rows[static_cast<std::size_t>(y)].push_back(image.GetCanvas()->GetPixel(x, y));
    return rows;
}

TColor Rgb(int r, int g, int b) { return JoinColor(r, g, b); }

} // namespace

TEST(ConvertToGrey, TakesTheBlueChannelAlone)
{
    TImage source, result;
    Fill(source, { { Rgb(64, 128, 192), Rgb(255, 0, 0), Rgb(0, 0, 255), Rgb(10, 20, 30) } });
    Fill(result, { { 0, 0, 0, 0 } });
    ConvertToGrey(source, result);
    // Multiplying by 0x010101 copies one byte into all three channels: blue 192 gives 0xC0C0C0.
    // Pure red has no blue and turns black.
    EXPECT_EQ(Pixels(result), (std::vector<std::vector<TColor>> { { 192 * 0x010101, 0, 0xFFFFFF, 30 * 0x010101 } }));
    EXPECT_EQ(Pixels(source)[0][0], Rgb(64, 128, 192));   // the source is only read
}

TEST(ConvertToGrey, BeforeAnyPictureBothViewsGetBlankBitmapsAndTheResultIsWhite)
{
    TImage source, result;
    ConvertToGrey(source, result);
    ASSERT_TRUE(result.HasPicture());
    EXPECT_EQ(result.GetShownBitmap()->GetWidth(), 256);
    // The blank source is white, so its blue of 255 gives white; the far corner shows that the
    // whole 256 by 256 area was covered.
    EXPECT_EQ(result.GetCanvas()->GetPixel(255, 255), clWhite);
    EXPECT_TRUE(source.HasPicture());
}

TEST(ConvertToGrey, ASourceViewLargerThanItsBitmapGivesBlackOutsideIt)
{
    TImage source, result;
    Fill(source, { { Rgb(1, 2, 200) } });
    // The view is now 2 by 2 over a bitmap of one pixel, and it is the view that sets how far the
    // conversion runs.
    source.SetSize(2, 2);
    Fill(result, { { 7, 7, 7 }, { 7, 7, 7 } });
    ConvertToGrey(source, result);
    // Outside the source bitmap the invalid colour's blue channel is 0; the third column lies
    // outside the source view and keeps its colour.
    EXPECT_EQ(Pixels(result), (std::vector<std::vector<TColor>> { { 200 * 0x010101, 0, 7 }, { 0, 0, 7 } }));
}

TEST(ConvertToGrey, APaletteResultTakesTheNearestEntry)
{
    TImage source, result;
    Fill(source, { { Rgb(0, 0, 200), Rgb(0, 0, 20) } });
    // The palette holds only red and white. Grey 200 is 55 from white in each channel. Grey 20 is
    // 235, 20 and 20 from red but 235 in every channel from white, so it turns red.
    result.GetPicture()->GetBitmap()->SetLayout(2, 1, TPixelFormat::Bits8, {}, { 0x0000FF, 0xFFFFFF }, TPixelFill::Zero);
    ConvertToGrey(source, result);
    EXPECT_EQ(Pixels(result), (std::vector<std::vector<TColor>> { { 0xFFFFFF, 0x0000FF } }));
}

TEST(ApplyPurple, RaisesChannelsLargerThanTheRightNeighbourAndTheLastColumnMeetsTheInvalidColour)
{
    struct Row { const char* what; std::vector<TColor> before, after; };
    // A channel larger than the same channel of the pixel to its right rises by 15, up to 255: 240
    // gives 255, 241 stops at 255 and 239 gives 254. The last column compares with -1, 0, 0, so
    // its red rises even from 0, while green and blue rise only from above 0.
    const Row rows[] = {
        { "all 100 beside black", { Rgb(100, 100, 100), Rgb(0, 0, 0) }, { Rgb(115, 115, 115), Rgb(15, 0, 0) } },
        { "ceiling", { Rgb(240, 241, 239), Rgb(0, 0, 0), Rgb(255, 255, 255) }, { Rgb(255, 255, 254), Rgb(0, 0, 0), Rgb(255, 255, 255) } },
        { "equal neighbours keep", { Rgb(9, 9, 9), Rgb(9, 9, 9), Rgb(9, 9, 9) }, { Rgb(9, 9, 9), Rgb(9, 9, 9), Rgb(24, 24, 24) } },
        { "channels decided apart", { Rgb(5, 50, 1), Rgb(6, 40, 1) }, { Rgb(5, 65, 1), Rgb(21, 55, 16) } },
        // Each channel lies between the neighbour's same channel and its other two, so comparing
        // with any other channel of the neighbour gives another result.
        { "each channel against the same channel only", { Rgb(15, 0, 28), Rgb(10, 25, 30), Rgb(10, 30, 20) },
            { Rgb(30, 0, 28), Rgb(10, 25, 45), Rgb(25, 45, 35) } },
        { "uniform pure colours stay", { Rgb(255, 0, 255), Rgb(255, 0, 255) }, { Rgb(255, 0, 255), Rgb(255, 0, 255) } },
        { "uniform black gets red in the last column", { 0, 0, 0 }, { 0, 0, Rgb(15, 0, 0) } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TImage source;
        Fill(source, { row.before });
        ApplyPurple(source);
        EXPECT_EQ(Pixels(source)[0], row.after);
    }
}

TEST(ApplyPurple, EachRunComparesWithTheNeighboursAsTheyStoodBeforeIt)
{
    TImage source;
    Fill(source, { { Rgb(100, 0, 0), Rgb(90, 0, 0), Rgb(80, 0, 0) } });
    ApplyPurple(source);
    // Every comparison uses the old neighbour. Working in place from right to left, 80 would
    // become 95 first, and the middle 90 would then no longer be larger and would stay.
    EXPECT_EQ(Pixels(source)[0], (std::vector<TColor> { Rgb(115, 0, 0), Rgb(105, 0, 0), Rgb(95, 0, 0) }));
    ApplyPurple(source);
    // A second run starts from the first one's output, so the rises add up: 100, 115, 130.
    EXPECT_EQ(Pixels(source)[0], (std::vector<TColor> { Rgb(130, 0, 0), Rgb(120, 0, 0), Rgb(110, 0, 0) }));
}

TEST(ApplyPurple, ViewAndBitmapOfDifferentSizes)
{
    // Wider view: the bitmap's own last column follows the last-column rule.
    TImage wide;
    Fill(wide, { { Rgb(50, 50, 50), Rgb(40, 40, 40) } });
    wide.SetSize(4, 2);
    ApplyPurple(wide);
    EXPECT_EQ(Pixels(wide)[0], (std::vector<TColor> { Rgb(65, 65, 65), Rgb(55, 55, 55) }));

    // Narrower view: its last column compares with the real pixel beside it, left unchanged.
    TImage narrow;
    Fill(narrow, { { Rgb(50, 50, 50), Rgb(60, 40, 40) } });
    narrow.SetSize(1, 1);
    ApplyPurple(narrow);
    // Red 50 is below the neighbour's 60 and stays. Were the view's edge treated as the picture's
    // last column, red would rise to 65 too.
    EXPECT_EQ(Pixels(narrow)[0], (std::vector<TColor> { Rgb(50, 65, 65), Rgb(60, 40, 40) }));
}

TEST(ApplyPurple, BeforeAnyPictureTheViewGetsABlankBitmap)
{
    TImage source;
    ApplyPurple(source);
    ASSERT_TRUE(source.HasPicture());
    // White everywhere; the last column is already at the ceiling.
    EXPECT_EQ(source.GetCanvas()->GetPixel(255, 0), clWhite);
    // Away from the last column each white pixel equals its neighbour, so nothing rises there.
    EXPECT_EQ(source.GetCanvas()->GetPixel(0, 255), clWhite);
}

TEST(ApplyPurple, APaletteSourceTakesTheNearestEntry)
{
    TImage source;
    TBitmap* bitmap = source.GetPicture()->GetBitmap();
    bitmap->SetLayout(2, 1, TPixelFormat::Bits8, {}, { 0x000000, Rgb(100, 100, 100), Rgb(110, 110, 110), Rgb(200, 200, 200) },
        TPixelFill::Zero);
    // The first pixel becomes entry 1, grey 100; the zero fill leaves the second at entry 0,
    // black.
    bitmap->GetBits()[0] = 1;
    source.SetSize(2, 1);
    ApplyPurple(source);
    // 115 grey is nearest entry 2 (110); the black last pixel would be red 15: nearest is black.
    EXPECT_EQ(Pixels(source)[0], (std::vector<TColor> { Rgb(110, 110, 110), 0 }));
}

TEST(OpenPicture, FramesTheCopyUpTo254AndKeepsTheLastRowAndColumnOfA256By256Picture)
{
    TBitmap picture;
    picture.SetLayout(256, 256, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::Zero);
    // With blue at 7 throughout, no pixel of the picture is black or white, so the frame and its
    // inside cannot be mistaken for the picture.
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            picture.GetCanvas()->SetPixel(x, y, Rgb(x, y, 7));
    TImage source, result;
    OpenPicture(source, result, std::move(picture));
    struct Pixel { int x, y; TColor colour; };
    // The points lie on both sides of each edge: the frame runs along 0 and 254, 1 and 253 are
    // already inside it, and 255 is beyond it.
    const Pixel pixels[] = {
        { 0, 0, clBlack }, { 254, 0, clBlack }, { 0, 254, clBlack }, { 254, 254, clBlack }, { 254, 100, clBlack },
        { 100, 254, clBlack }, { 1, 1, clWhite }, { 253, 253, clWhite },
        { 255, 0, Rgb(255, 0, 7) }, { 255, 100, Rgb(255, 100, 7) }, { 100, 255, Rgb(100, 255, 7) },
        { 255, 255, Rgb(255, 255, 7) },
    };
    for (const Pixel& p : pixels)
        EXPECT_EQ(result.GetCanvas()->GetPixel(p.x, p.y), p.colour) << p.x << "," << p.y;
    EXPECT_EQ(source.GetCanvas()->GetPixel(0, 0), Rgb(0, 0, 7)); // the source keeps its picture
}

TEST(Effects, PackedPanesThatAreOnlyReadStayPacked)
{
    // 1- and 4-bit pictures are held one byte a pixel only once written: b/w unpacks its result
    // alone, purple its source alone, and the framed copy that opening makes stays packed.
    for (const TPixelFormat format : { TPixelFormat::Bits1, TPixelFormat::Bits4 }) {
        SCOPED_TRACE(BitsPerPixel(format));
        const auto open = [format](TImage& source, TImage& result) {
            // Bytes handed over as a reader does: GetBits would lend the rows, which are then
            // never unpacked.
            TPixelStore pixels(300, 4, BitsPerPixel(format), TPixelFill::Uninitialised);
            for (std::size_t i = 0; i < pixels.Size(); ++i)
                pixels.Bits()[i] = static_cast<std::uint8_t>(i * 37);
            TBitmap picture;
            picture.SetLayout(format, {}, { 0x000000, 0xFFFFFF, Rgb(90, 90, 90) }, std::move(pixels));
            OpenPicture(source, result, std::move(picture));
        };
        TImage source, result;
        open(source, result);
        const TBitmap& sourceBitmap = *source.GetShownBitmap();
        const TBitmap& resultBitmap = *result.GetShownBitmap();
        EXPECT_FALSE(resultBitmap.Unpacked());
        ConvertToGrey(source, result);
        EXPECT_FALSE(sourceBitmap.Unpacked());
        EXPECT_TRUE(resultBitmap.Unpacked());

        TImage purpleSource, purpleResult;
        open(purpleSource, purpleResult);
        ApplyPurple(purpleSource);
        EXPECT_TRUE(purpleSource.GetShownBitmap()->Unpacked());
        EXPECT_FALSE(purpleResult.GetShownBitmap()->Unpacked());
    }
}
