/*
 * Checks channel masks and converts channel values between their stored width and 8 bits.
 * NearestChannelLevel inverts WidenChannel, by search for narrow channels and by direct rounding
 * for wide ones.
 */
#include "TPixelFormat.h"

#include <bit>

std::optional<TMaskFault> FindMaskFault(const TColorMasks& masks, int bits) noexcept
{
    const struct {
        TMaskChannel channel;
        std::uint32_t mask;
    } channels[] = { { TMaskChannel::Red, masks.Red }, { TMaskChannel::Green, masks.Green },
        { TMaskChannel::Blue, masks.Blue }, { TMaskChannel::Alpha, masks.Alpha } };
    std::uint32_t seen = 0;
    for (const auto& [channel, mask] : channels) {
        if (mask == 0) {
            if (channel == TMaskChannel::Alpha)
                continue; // no alpha channel
            return TMaskFault { channel, TMaskProblem::Zero, mask };
        }
        // Shifting a 32-bit value by 32 is undefined, hence the test on bits first.
        if (bits < 32 && (mask >> bits) != 0)
            return TMaskFault { channel, TMaskProblem::OutsidePixel, mask };
        // A single run moved down to bit 0 shares no bit with its successor: 0x3F & 0x40 is 0,
        // while 5 & 6 is 4.
        const std::uint32_t shifted = mask >> std::countr_zero(mask);
        if ((shifted & (shifted + 1)) != 0)
            return TMaskFault { channel, TMaskProblem::NotContiguous, mask };
        if ((seen & mask) != 0)
            return TMaskFault { channel, TMaskProblem::Overlaps, mask };
        seen |= mask;
    }
    return std::nullopt;
}

unsigned WidenChannel(std::uint64_t value, int width) noexcept
{
    // 64-bit arithmetic keeps the shift defined at width 32.
    const std::uint64_t top = (std::uint64_t { 1 } << width) - 1;
    // Adding half the divisor rounds to nearest: 5-bit level 16 gives (4080 + 15) / 31 = 132.
    return static_cast<unsigned>((value * 255 + top / 2) / top);
}

std::uint64_t NearestChannelLevel(unsigned value, int width) noexcept
{
    const std::uint64_t top = (std::uint64_t { 1 } << width) - 1;
    if (width > 8)
        return (value * top + 127) / 255;
    std::uint64_t best = 0;
    unsigned bestDistance = 256;
    for (std::uint64_t level = 0; level <= top; ++level) {
        const unsigned widened = WidenChannel(level, width);
        const unsigned distance = widened > value ? widened - value : value - widened;
        if (distance < bestDistance) {
            best = level;
            bestDistance = distance;
        }
    }
    return best;
}
