#pragma once

#include <cstddef>
#include <vector>

#include "TImage.h"

// A picture as rows of colours, top row first.
using TRows = std::vector<std::vector<TColor>>;

// Gives the view a 24-bit picture of `rows`, sized to it.
inline void Fill(TImage& image, const TRows& rows)
{
    TBitmap* bitmap = image.GetPicture()->GetBitmap();
    bitmap->SetLayout(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), TPixelFormat::Bits24, kMasks888, {},
        TPixelFill::Zero);
    for (std::size_t y = 0; y < rows.size(); ++y)
        for (std::size_t x = 0; x < rows[y].size(); ++x)
            bitmap->GetCanvas()->SetPixel(static_cast<int>(x), static_cast<int>(y), rows[y][x]);
    image.SetSize(bitmap->GetWidth(), bitmap->GetHeight());
}
