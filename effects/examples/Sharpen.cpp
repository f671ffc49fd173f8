// Unsharp masking: a blurred copy (here the 3x3 mean) is what the eye takes for the picture without
// its detail, so the difference of a pixel from it is the detail, and adding that difference once
// more doubles it. Where the picture is flat the difference is 0 and nothing changes.

#include "Examples.h"
#include "Neighbours.h"

namespace {

// How much of the detail is added again: 1 doubles it.
constexpr int kAmount = 1;

std::int32_t Sharpened(std::int32_t value, std::int32_t neighbourhoodSum)
{
    // value - mean, with the mean's ninth kept exact until the end.
    return ClampToByte(value + kAmount * (9 * value - neighbourhoodSum) / 9);
}

} // namespace

void Sharpen(TImage& source, TImage& result)
{
    result.SetPixelFormat(TPixelFormat::Bits24);
    for (int y = 0; y < source.GetHeight(); ++y)
        for (int x = 0; x < source.GetWidth(); ++x) {
            TChannels sum { 0, 0, 0 };
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const TChannels c = SplitColor(EdgePixel(source, x + dx, y + dy));
                    sum.Red += ClampToByte(c.Red);
                    sum.Green += c.Green;
                    sum.Blue += c.Blue;
                }
            const TChannels c = SplitColor(EdgePixel(source, x, y));
            result.GetCanvas()->SetPixel(x, y,
                JoinColor(Sharpened(ClampToByte(c.Red), sum.Red), Sharpened(c.Green, sum.Green), Sharpened(c.Blue, sum.Blue)));
        }
}
