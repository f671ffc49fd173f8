#pragma once

#include <cstdint>

#include "TColor.h"

// The three channels of a colour, as the channel rule gives them.
struct TChannels {
    std::int32_t Red;
    std::int32_t Green;
    std::int32_t Blue;

    friend bool operator==(const TChannels&, const TChannels&) = default;
};

// Takes a colour apart arithmetically, with division truncating towards zero, not by masking:
// CLR_INVALID gives red -1, green 0, blue 0, and the purple effect relies on exactly that.
constexpr TChannels SplitColor(TColor col) noexcept
{
    return TChannels { col % 256, (col / 256) % 256, ((col / 256) / 256) % 256 };
}

// Packs three channels into 0x00BBGGRR; only the low 8 bits of each count.
constexpr TColor JoinColor(std::int32_t red, std::int32_t green, std::int32_t blue) noexcept
{
    return static_cast<TColor>((static_cast<std::uint32_t>(red) & 0xFF) | ((static_cast<std::uint32_t>(green) & 0xFF) << 8)
        | ((static_cast<std::uint32_t>(blue) & 0xFF) << 16));
}

// Below 0 gives 0, above 255 gives 255, the rest is kept.
constexpr std::uint8_t ClampToByte(std::int32_t value) noexcept
{
    return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}
