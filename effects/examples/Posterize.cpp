// Fewer levels a channel: 0..255 cut into four equal bands, each shown as one of 0, 85, 170 and
// 255, so smooth gradients become flat steps.

#include "ColorRules.h"
#include "Examples.h"

namespace {

constexpr int kLevels = 4;

std::int32_t Level(std::int32_t value)
{
    const std::int32_t band = ClampToByte(value) * kLevels / 256;
    return band * 255 / (kLevels - 1);
}

} // namespace

void Posterize(TImage& source, TImage& result)
{
    result.SetPixelFormat(TPixelFormat::Bits24);
    for (int y = 0; y < source.GetHeight(); ++y)
        for (int x = 0; x < source.GetWidth(); ++x) {
            const TChannels c = SplitColor(source.GetCanvas()->GetPixel(x, y));
            result.GetCanvas()->SetPixel(x, y, JoinColor(Level(c.Red), Level(c.Green), Level(c.Blue)));
        }
}
