#pragma once

#include <cstdint>

// A colour as 0x00BBGGRR: red in the low byte. Pixel reads outside a bitmap give CLR_INVALID.
using TColor = std::int32_t;

inline constexpr TColor CLR_INVALID = -1;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;
