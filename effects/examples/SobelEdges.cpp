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
            const auto g = [&](int dx, int dy) { return Grey(EdgePixel(source, x + dx, y + dy)); };
            const std::int32_t gx = (g(1, -1) + 2 * g(1, 0) + g(1, 1)) - (g(-1, -1) + 2 * g(-1, 0) + g(-1, 1));
            const std::int32_t gy = (g(-1, 1) + 2 * g(0, 1) + g(1, 1)) - (g(-1, -1) + 2 * g(0, -1) + g(1, -1));
            const std::int32_t edge = ClampToByte(static_cast<std::int32_t>(std::lround(std::sqrt(gx * gx + gy * gy))));
            result.GetCanvas()->SetPixel(x, y, JoinColor(edge, edge, edge));
        }
}
