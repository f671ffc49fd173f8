#include "TPixelFormat.h"

#include <bit>

namespace {

bool IsContiguous(std::uint32_t mask) noexcept
{
    if (mask == 0)
        return true;
    const std::uint32_t shifted = mask >> std::countr_zero(mask);
    return (shifted & (shifted + 1)) == 0;
}

} // namespace

bool MasksAreValid(const TColorMasks& masks, int bits) noexcept
{
    if (masks.Red == 0 || masks.Green == 0 || masks.Blue == 0)
        return false;
    const std::uint32_t all[] = { masks.Red, masks.Green, masks.Blue, masks.Alpha };
    std::uint32_t seen = 0;
    for (std::uint32_t mask : all) {
        if (!IsContiguous(mask) || (seen & mask) != 0)
            return false;
        if (bits < 32 && (mask >> bits) != 0)
            return false;
        seen |= mask;
    }
    return true;
}

unsigned WidenChannel(std::uint64_t value, int width) noexcept
{
    const std::uint64_t top = (std::uint64_t { 1 } << width) - 1;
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
