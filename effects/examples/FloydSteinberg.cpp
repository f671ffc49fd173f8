// Error diffusion: each grey pixel becomes black or white, whichever is nearer, and what that
// choice got wrong is handed on to the neighbours not yet done (7/16 to the right, 3/16, 5/16 and
// 1/16 to the row below), so the picture keeps its brightness on average. The errors of the row
// being done and of the next are kept in two rows of numbers.
//
// The result must really be black and white: written into a palette picture, black and white
// would become the palette's nearest entries, so the result is held in 24 bits first.

#include <utility>
#include <vector>

#include "Examples.h"
#include "Neighbours.h"

void FloydSteinberg(TImage& source, TImage& result)
{
    const int width = source.GetWidth();
    result.SetPixelFormat(TPixelFormat::Bits24);
    // Errors in sixteenths, one place either side of the row so that no neighbour needs a test.
    std::vector<int> here(static_cast<std::size_t>(width) + 2), below(static_cast<std::size_t>(width) + 2);
    for (int y = 0; y < source.GetHeight(); ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t at = static_cast<std::size_t>(x) + 1;
            const int wanted = 16 * Grey(source.GetCanvas()->GetPixel(x, y)) + here[at];
            const int shown = wanted >= 16 * 128 ? 255 : 0;
            const int error = wanted - 16 * shown;
            here[at + 1] += error * 7 / 16;
            below[at - 1] += error * 3 / 16;
            below[at] += error * 5 / 16;
            below[at + 1] += error / 16;
            result.GetCanvas()->SetPixel(x, y, shown == 255 ? clWhite : clBlack);
        }
        std::swap(here, below);
        std::fill(below.begin(), below.end(), 0);
    }
}
