#pragma once

#include "BmpComplaint.h"
#include "BmpHeader.h"
#include "TPixelStore.h"

// Reads the pixels of a 64-bit BI_RGB file (four 16-bit channels B, G, R, A, each a signed s2.13
// fixed-point number, the colours in linear light) into `store`, a 32-bit store of the picture's
// size with masks 8-8-8-8. The file must hold every row (the header stage checked it); a file that
// shrinks while it is read raises through `complain`.
void ReadRgba64(TByteSource& source, const TBmpLayout& layout, TPixelStore& store, const TBmpComplaint& complain);

// One channel value as read: the sRGB level of a colour channel, and the level of alpha.
std::uint8_t Rgba64ColourLevel(std::int16_t value) noexcept;
std::uint8_t Rgba64AlphaLevel(std::int16_t value) noexcept;
