// A separable kernel in two passes: the 5x5 binomial kernel is the row (1 4 6 4 1) times the same
// column, so blurring each row and then each column of that gives it with 10 reads a pixel
// instead of 25. The first pass goes into a bitmap of its own, through its canvas, rounded to
// bytes (each pass divides by 16, so a flat picture stays exactly flat).

#include "Examples.h"
#include "Neighbours.h"
#include "TCanvas.h"

namespace {

constexpr int kWeights[5] = { 1, 4, 6, 4, 1 };

} // namespace

void GaussianBlur5x5(TImage& source, TImage& result)
{
    const int width = source.GetWidth(), height = source.GetHeight();
    result.SetPixelFormat(TPixelFormat::Bits24);
    // The rows blurred, 24 bits, the size of the source view.
    TBitmap rows;
    rows.SetSize(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            TChannels sum { 0, 0, 0 };
            for (int i = 0; i < 5; ++i) {
                const TChannels c = SplitColor(EdgePixel(source, x + i - 2, y));
                sum.Red += kWeights[i] * ClampToByte(c.Red);
                sum.Green += kWeights[i] * c.Green;
                sum.Blue += kWeights[i] * c.Blue;
            }
            rows.GetCanvas()->SetPixel(x, y, JoinColor((sum.Red + 8) / 16, (sum.Green + 8) / 16, (sum.Blue + 8) / 16));
        }
    // Then the columns of those rows; the edge repeated as in the first pass.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            TChannels sum { 0, 0, 0 };
            for (int i = 0; i < 5; ++i) {
                const TChannels c = SplitColor(rows.GetCanvas()->GetPixel(x, std::clamp(y + i - 2, 0, height - 1)));
                sum.Red += kWeights[i] * c.Red;
                sum.Green += kWeights[i] * c.Green;
                sum.Blue += kWeights[i] * c.Blue;
            }
            result.GetCanvas()->SetPixel(x, y, JoinColor((sum.Red + 8) / 16, (sum.Green + 8) / 16, (sum.Blue + 8) / 16));
        }
}
