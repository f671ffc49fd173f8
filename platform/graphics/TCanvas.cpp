#include "TCanvas.h"

#include <algorithm>

#include "TBitmap.h"

void TCanvas::Rectangle(int x1, int y1, int x2, int y2)
{
    const int width = d_.width, height = d_.height;
    if (x2 <= x1 || y2 <= y1)
        return;
    // Only the part inside the bitmap is drawn; the border is where the full rectangle's is.
    const int left = std::max(x1, 0), right = std::min(x2, width);
    const int top = std::max(y1, 0), bottom = std::min(y2, height);
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) {
            const bool border = x == x1 || x == x2 - 1 || y == y1 || y == y2 - 1;
            SetPixel(x, y, border ? clBlack : clWhite);
        }
}

void TCanvas::CreateMatcher()
{
    // A palette bitmap without entries still holds indices; they all read as black, so match
    // against a palette of black.
    const std::vector<TColor> fallback { clBlack };
    d_.matcher = std::make_unique<TPaletteMatcher>(d_.palette.empty() ? std::span<const TColor>(fallback)
                                                                      : std::span<const TColor>(d_.palette));
}

void TCanvas::NotifyPixelWrite()
{
    owner_.NotifyPixelWrite();
}
