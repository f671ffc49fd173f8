// A colour matrix: each new channel is a weighted sum of the old three, the usual sepia weights,
// in thousandths so the arithmetic stays whole numbers. The rows add up to more than 1 for red and
// green, so bright pixels go past 255 and are clamped.

#include "ColorRules.h"
#include "Examples.h"

namespace {

constexpr int kMatrix[3][3] = {
    { 393, 769, 189 },  // red from red, green, blue
    { 349, 686, 168 },  // green
    { 272, 534, 131 },  // blue
};

std::int32_t Row(const int (&weights)[3], const TChannels& c)
{
    return ClampToByte((weights[0] * ClampToByte(c.Red) + weights[1] * c.Green + weights[2] * c.Blue + 500) / 1000);
}

} // namespace

void Sepia(TImage& source, TImage& result)
{
    result.SetPixelFormat(TPixelFormat::Bits24);
    for (int y = 0; y < source.GetHeight(); ++y)
        for (int x = 0; x < source.GetWidth(); ++x) {
            const TChannels c = SplitColor(source.GetCanvas()->GetPixel(x, y));
            result.GetCanvas()->SetPixel(x, y, JoinColor(Row(kMatrix[0], c), Row(kMatrix[1], c), Row(kMatrix[2], c)));
        }
}
