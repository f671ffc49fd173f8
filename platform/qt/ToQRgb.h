#pragma once

#include <cstdint>

#include <QColor>

#include "TColor.h"

// A pixel colour (0x00BBGGRR) as Qt draws it.
inline QRgb ToQRgb(TColor colour)
{
    const auto c = static_cast<std::uint32_t>(colour);
    return qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}
