// A convolution read straight from the source: the nine pixels around each one are added up per
// channel and divided by nine, rounded. Every pixel reads nine neighbours; a wider box would be
// done as two passes, as GaussianBlur5x5 is.

#include "Examples.h"
#include "Neighbours.h"

void BoxBlur3x3(TImage& source, TImage& result)
{
    result.SetPixelFormat(TPixelFormat::Bits24);
    for (int y = 0; y < source.GetHeight(); ++y)
        for (int x = 0; x < source.GetWidth(); ++x) {
            TChannels sum { 0, 0, 0 };
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const TChannels c = SplitColor(EdgePixel(source, x + dx, y + dy));
                    sum.Red += c.Red;
                    sum.Green += c.Green;
                    sum.Blue += c.Blue;
                }
            result.GetCanvas()->SetPixel(x, y, JoinColor(ClampToByte((sum.Red + 4) / 9), ClampToByte((sum.Green + 4) / 9),
                ClampToByte((sum.Blue + 4) / 9)));
        }
}
