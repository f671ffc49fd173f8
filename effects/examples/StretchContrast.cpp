// A point operation fitted to the picture, in two passes: the first finds the darkest and the
// lightest grey, the second maps every channel linearly so that the first becomes 0 and the
// second 255. A flat picture has nothing to stretch and is copied as it is.

#include <algorithm>

#include "Examples.h"
#include "Neighbours.h"

void StretchContrast(TImage& source, TImage& result)
{
    result.SetPixelFormat(TPixelFormat::Bits24);
    std::int32_t darkest = 255, lightest = 0;
    for (int y = 0; y < source.GetHeight(); ++y)
        for (int x = 0; x < source.GetWidth(); ++x) {
            const std::int32_t grey = Grey(source.GetCanvas()->GetPixel(x, y));
            darkest = std::min(darkest, grey);
            lightest = std::max(lightest, grey);
        }
    const std::int32_t range = lightest - darkest;
    const auto stretched = [&](std::int32_t value) {
        if (range <= 0)
            return ClampToByte(value);
        // Rounded to the nearest level; channels beyond the grey range are clamped.
        return ClampToByte(((ClampToByte(value) - darkest) * 255 * 2 + range) / (2 * range));
    };
    for (int y = 0; y < source.GetHeight(); ++y)
        for (int x = 0; x < source.GetWidth(); ++x) {
            const TChannels c = SplitColor(source.GetCanvas()->GetPixel(x, y));
            result.GetCanvas()->SetPixel(x, y, JoinColor(stretched(c.Red), stretched(c.Green), stretched(c.Blue)));
        }
}
