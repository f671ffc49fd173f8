/*
 * Measures how far two pictures are apart, pixel by pixel, and puts the outcome in words. The
 * comparison fills one result structure in a single pass over both canvases and, on request,
 * paints a difference picture in the same pass. The line of text is then made from that structure
 * alone, without the pictures. Sizes are settled first, since the pass uses one pair of bounds for
 * both canvases.
 */
#include "ComparePictures.h"

#include <algorithm>
#include <cstdlib>

#include "ColorRules.h"
#include "TBitmap.h"
#include "TCanvas.h"

namespace {

// A differing pixel of the difference picture: pure red.
constexpr TColor kDiffering = JoinColor(255, 0, 0);

int LargestChannelDifference(TColor a, TColor b) noexcept
{
    const TChannels x = SplitColor(a), y = SplitColor(b);
    // The worst channel counts, not the sum: 10 200 0 against 13 190 0 gives 10, not 13.
    return std::max({ std::abs(x.Red - y.Red), std::abs(x.Green - y.Green), std::abs(x.Blue - y.Blue) });
}

// A quarter of the way from white to `colour`, each channel rounded towards white.
TColor Faded(TColor colour) noexcept
{
    const TChannels c = SplitColor(colour);
    return JoinColor(255 - (255 - c.Red) / 4, 255 - (255 - c.Green) / 4, 255 - (255 - c.Blue) / 4);
}

std::string ChannelWords(TColor colour)
{
    const TChannels channels = SplitColor(colour);
    return std::to_string(channels.Red) + " " + std::to_string(channels.Green) + " " + std::to_string(channels.Blue);
}

std::string SizeWords(int width, int height)
{
    return std::to_string(width) + " x " + std::to_string(height);
}

} // namespace

TPictureComparison ComparePictures(const TBitmap& picture, const TBitmap& other, int tolerance, TBitmap* difference)
{
    TPictureComparison c;
    c.Width = picture.GetWidth();
    c.Height = picture.GetHeight();
    c.OtherWidth = other.GetWidth();
    c.OtherHeight = other.GetHeight();
    c.Tolerance = tolerance;
    if (!c.SameSize())
        return c;
    const TCanvas& a = *picture.GetCanvas();
    const TCanvas& b = *other.GetCanvas();
    if (difference != nullptr)
        difference->SetSize(c.Width, c.Height);
    TCanvas* shown = difference != nullptr ? difference->GetCanvas() : nullptr;
    for (int y = 0; y < c.Height; ++y)
        for (int x = 0; x < c.Width; ++x) {
            const TColor colour = a.GetPixel(x, y), otherColour = b.GetPixel(x, y);
            const int channelDifference = colour == otherColour ? 0 : LargestChannelDifference(colour, otherColour);
            // Taken before the tolerance test, so a difference of 2 under a tolerance of 3 still
            // shows up here though the pixel is not counted.
            c.Largest = std::max(c.Largest, channelDifference);
            const bool differs = channelDifference > tolerance;
            if (shown != nullptr)
                shown->SetPixel(x, y, differs ? kDiffering : Faded(colour));
            if (!differs)
                continue;
            // The count is tested before it rises, so just the first differing pixel in row order
            // is recorded; later ones only add to the count.
            if (c.Differing++ == 0) {
                c.FirstX = x;
                c.FirstY = y;
                c.First = colour;
                c.FirstOther = otherColour;
            }
        }
    return c;
}

std::string ComparisonLine(const TPictureComparison& c)
{
    // Without this, unequal sizes would read as 0 of 0 pixels differing.
    if (!c.SameSize())
        return "compare: the sizes differ: " + SizeWords(c.Width, c.Height) + " against " + SizeWords(c.OtherWidth, c.OtherHeight);
    std::string line = "compare: " + std::to_string(c.Differing) + " of " + std::to_string(c.Pixels()) + " pixels differ";
    if (c.Tolerance > 0)
        line += " by more than " + std::to_string(c.Tolerance);
    line += " (largest difference " + std::to_string(c.Largest) + ")";
    if (c.Differing > 0)
        line += "; first at x " + std::to_string(c.FirstX) + ", y " + std::to_string(c.FirstY) + ": " + ChannelWords(c.First)
            + " against " + ChannelWords(c.FirstOther);
    return line;
}
