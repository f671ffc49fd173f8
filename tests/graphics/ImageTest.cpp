/*
 * Checks how an image view gets its bitmap, its size and its change notifications, using TImage
 * directly with no window. A view starts without a picture; using its canvas, asking for a blank
 * picture or setting a pixel format makes one, while assigning a bitmap replaces it. Drawing goes
 * through the canvas to the bitmap, and a change calls the OnChange handler. Pixel writes then
 * stay quiet until AcknowledgeChange, so the notification tests depend on the order of these
 * calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "TImage.h"

TEST(Image, TheFirstUseOfAnEmptyViewsSurfaceGivesItABlankBitmapOfItsSize)
{
    // Each first use makes the bitmap before it acts, outside the picture too. Non-square views,
    // so that width and height cannot change places unseen.
    const std::pair<const char*, std::function<void(TImage&, TCanvas&)>> firstUses[] = {
        { "read", [](TImage&, TCanvas& canvas) { EXPECT_EQ(canvas.GetPixel(1, 1), clWhite); } },
        { "read outside", [](TImage&, TCanvas& canvas) { EXPECT_EQ(canvas.GetPixel(-1, 0), CLR_INVALID); } },
        { "write", [](TImage&, TCanvas& canvas) { canvas.SetPixel(1, 1, clWhite); } },
        { "write outside", [](TImage&, TCanvas& canvas) { canvas.SetPixel(0, 100000, clBlack); } },
        { "rectangle", [](TImage&, TCanvas& canvas) { canvas.Rectangle(5, 5, 5, 5); } },
        { "palette index", [](TImage&, TCanvas& canvas) { EXPECT_EQ(canvas.GetPixelIndex(0, 0), -1); } },
        { "asked for", [](TImage& image, TCanvas&) { image.MakeBlankPicture(); } },
    };
    // Three sizes by seven uses: each of the 21 rounds needs a fresh view, since a view has only
    // one first use.
    for (const auto& [width, height] : { std::pair { 256, 256 }, std::pair { 300, 20 }, std::pair { 20, 300 } })
        for (const auto& [use, firstUse] : firstUses) {
            SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + ", " + use);
            TImage image(width, height);
            TCanvas* canvas = image.GetCanvas();
            // Fetching the canvas must not make the picture by itself, or firstUse below would no
            // longer be what makes it.
            EXPECT_FALSE(image.HasPicture());
            firstUse(image, *canvas);
            // An ASSERT, not an EXPECT: it leaves the test before the bitmap of a view without a
            // picture is used.
            ASSERT_TRUE(image.HasPicture());
            const TBitmap* bitmap = image.GetShownBitmap();
            EXPECT_EQ(bitmap->GetWidth(), width);
            EXPECT_EQ(bitmap->GetHeight(), height);
            EXPECT_EQ(bitmap->GetPixelFormat(), TPixelFormat::Bits24);
            EXPECT_EQ(canvas, image.GetCanvas());
            EXPECT_EQ(canvas->GetPixel(0, 0), clWhite);
            // The last pixel, then one step past each edge. For 300 x 20, (299, 19) is white while
            // (300, 0) and (0, 20) are invalid; a bitmap of 20 x 300 would fail here.
            EXPECT_EQ(canvas->GetPixel(width - 1, height - 1), clWhite);
            EXPECT_EQ(canvas->GetPixel(width, 0), CLR_INVALID);
            EXPECT_EQ(canvas->GetPixel(0, height), CLR_INVALID);
        }
    // A view of no size stays without a picture, whatever is asked of it.
    TImage none(0, 0);
    EXPECT_EQ(none.GetCanvas()->GetPixel(0, 0), CLR_INVALID);
    none.GetCanvas()->SetPixel(0, 0, clBlack);
    EXPECT_FALSE(none.HasPicture());
}

TEST(Image, AutoSizeTakesTheSizeOfEachPictureAssigned)
{
    TImage image;
    image.SetAutoSize(true);
    TBitmap picture;
    picture.SetSize(300, 20);
    image.GetPicture()->GetBitmap()->Assign(picture);
    EXPECT_EQ(image.GetWidth(), 300);
    EXPECT_EQ(image.GetHeight(), 20);

    TImage fixed;
    fixed.GetPicture()->GetBitmap()->Assign(picture);
    // Without auto-size the view keeps its default 256 x 256, although its picture is 300 x 20.
    EXPECT_EQ(fixed.GetWidth(), 256);
    EXPECT_EQ(fixed.GetHeight(), 256);
}

TEST(Image, ARunOfPixelWritesNotifiesOnceUntilAcknowledged)
{
    TImage image;
    int notified = 0;
    image.MakeBlankPicture();
    // Clears any change left from making the picture; if one were still pending, the writes below
    // would not notify and the count would stay 0.
    image.AcknowledgeChange();
    image.SetOnChange([&] { ++notified; });
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            image.GetCanvas()->SetPixel(x, y, 0x102030);
    EXPECT_EQ(notified, 1);
    image.AcknowledgeChange();
    image.GetCanvas()->SetPixel(0, 0, 0);
    EXPECT_EQ(notified, 2);
    // Also on the row written last, which the writes found without asking again.
    image.AcknowledgeChange();
    image.GetCanvas()->SetPixel(1, 0, 0);
    EXPECT_EQ(notified, 3);
    // Replacing the picture always notifies, whether or not a redraw is pending.
    TBitmap other;
    other.SetSize(2, 2);
    image.GetPicture()->GetBitmap()->Assign(other);
    // The third notification is still unacknowledged, so another pixel write would leave the count
    // at 3.
    EXPECT_EQ(notified, 4);
}

TEST(Image, AViewWhoseBitmapIsGivenTwentyFourBitsWritesColoursItsPaletteLacked)
{
    TImage image;
    TBitmap& bitmap = *image.GetPicture()->GetBitmap();
    const TColor darkGreen = 0x004000, lightGrey = 0xC0C0C0;
    bitmap.SetLayout(4, 1, TPixelFormat::Bits8, {}, { darkGreen, lightGrey }, TPixelFill::Zero);
    image.GetCanvas()->SetPixel(0, 0, clBlack);
    // The palette has no black, so the write takes the nearest entry: darkGreen is 64 away in one
    // channel, lightGrey 192 away in all three.
    EXPECT_EQ(image.GetCanvas()->GetPixel(0, 0), darkGreen);
    image.GetCanvas()->SetPixel(1, 0, lightGrey);
    image.AcknowledgeChange();
    int notified = 0;
    image.SetOnChange([&] { ++notified; });

    image.SetPixelFormat(TPixelFormat::Bits24);
    EXPECT_EQ(notified, 1);
    image.GetCanvas()->SetPixel(2, 0, clBlack);
    image.GetCanvas()->SetPixel(3, 0, clWhite);
    // Pixel 0 stays darkGreen although black was asked for: the palette write stored only the
    // nearest colour. Pixel 2, written after the change of format, holds true black.
    EXPECT_EQ(image.GetCanvas()->GetPixel(0, 0), darkGreen);
    EXPECT_EQ(image.GetCanvas()->GetPixel(1, 0), lightGrey);
    EXPECT_EQ(image.GetCanvas()->GetPixel(2, 0), clBlack);
    EXPECT_EQ(image.GetCanvas()->GetPixel(3, 0), clWhite);
}

TEST(Image, AViewWithNoPictureGivenAFormatGetsItsBlankPictureInIt)
{
    TImage image(3, 2);
    image.SetPixelFormat(TPixelFormat::Bits32);
    ASSERT_TRUE(image.HasPicture());
    EXPECT_EQ(image.GetShownBitmap()->GetPixelFormat(), TPixelFormat::Bits32);
    EXPECT_EQ(image.GetShownBitmap()->GetWidth(), 3);
    EXPECT_EQ(image.GetCanvas()->GetPixel(2, 1), clWhite);
}
