#include "TCanvas.h"

#include <algorithm>

void TCanvas::Rectangle(int x1, int y1, int x2, int y2)
{
    const int width = bitmap_->GetWidth(), height = bitmap_->GetHeight();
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

void TCanvas::NotifyPixelWrite()
{
    bitmap_->Changed();
}
