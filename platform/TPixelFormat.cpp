/*
 * Decides whether a set of channel masks can describe a pixel of the given width; only alpha may
 * be absent.
 */
#include "TPixelFormat.h"

#include <bit>

namespace {

bool IsContiguous(std::uint32_t mask) noexcept
{
    if (mask == 0)
        return true;
    const std::uint32_t shifted = mask >> std::countr_zero(mask);
    // A single run of ones plus one shares no bit with it: 0111 & 1000 is 0, but 0101 & 0110 is
    // not.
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
        // The width test comes first because shifting a 32-bit value by 32 is undefined.
        if (bits < 32 && (mask >> bits) != 0)
            return false;
        seen |= mask;
    }
    return true;
}
