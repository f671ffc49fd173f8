#pragma once

#include <algorithm>
#include <cstdint>

#include "ColorRules.h"
#include "TImage.h"

// What the examples that read neighbours share.

// The pixel at (x, y) with the edge repeated past the border: a coordinate outside the view is
// moved to its nearest edge, so a filter sees the border pixel again instead of CLR_INVALID.
// Forced inline: left a call, a 3x3 filter took 2.5 times as long (bench/results-examples.md).
[[gnu::always_inline]] inline TColor EdgePixel(TImage& view, int x, int y)
{
    return view.GetCanvas()->GetPixel(std::clamp(x, 0, view.GetWidth() - 1), std::clamp(y, 0, view.GetHeight() - 1));
}

// The grey of a colour, by the usual weights for how bright each channel looks (0.299, 0.587,
// 0.114), rounded; a grey stays itself. The red -1 of CLR_INVALID counts as 0.
inline std::int32_t Grey(TColor colour)
{
    const TChannels c = SplitColor(colour);
    return ClampToByte((299 * c.Red + 587 * c.Green + 114 * c.Blue + 500) / 1000);
}
