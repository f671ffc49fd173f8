// An edge detector on the grey picture: two 3x3 kernels give how fast the grey changes across
// (gx) and down (gy), and the length of that gradient, sqrt(gx^2 + gy^2), is the edge's strength,
// shown as grey and clamped to 255. A flat picture has no gradient and comes out black.

#include <cmath>

#include "Examples.h"
#include "Neighbours.h"

void SobelEdges(TImage& source, TImage& result)
{
    result.SetPixelFormat(TPixelFormat::Bits24);
    for (int y = 0; y < source.GetHeight(); ++y)
        for (int x = 0; x < source.GetWidth(); ++x) {
            // The greys of the 3x3 neighbourhood, g[dy + 1][dx + 1], each read once.
            std::int32_t g[3][3];
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    g[dy + 1][dx + 1] = Grey(EdgePixel(source, x + dx, y + dy));
            const std::int32_t gx = (g[0][2] + 2 * g[1][2] + g[2][2]) - (g[0][0] + 2 * g[1][0] + g[2][0]);
            const std::int32_t gy = (g[2][0] + 2 * g[2][1] + g[2][2]) - (g[0][0] + 2 * g[0][1] + g[0][2]);
            const std::int32_t edge = ClampToByte(static_cast<std::int32_t>(std::lround(std::sqrt(gx * gx + gy * gy))));
            result.GetCanvas()->SetPixel(x, y, JoinColor(edge, edge, edge));
        }
}
