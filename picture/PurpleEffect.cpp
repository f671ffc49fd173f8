#include "PurpleEffect.h"

#include "ColorRules.h"
#include "TImage.h"

namespace {

// The value the channel takes: raised by 15, up to 255, where it is larger than the neighbour's.
// The comparison is counted in as a number, 0 or 1, not taken as a branch: on a photo it goes
// either way at random, and a branch on it mispredicts half the time. The compiler made a branch
// of a plain conditional (1.65 mispredictions a pixel in cachegrind's branch simulation of the
// purple job on bench's pixel-cost picture); this it makes into conditional moves (none). It
// equals the rule for a value from 0 to 255; the one other value a channel can have, the red -1
// of the invalid colour, comes from a pixel outside the picture, whose write changes nothing.
inline std::int32_t Raised(std::int32_t value, std::int32_t neighbour) noexcept
{
    return ClampToByte(value + 15 * static_cast<std::int32_t>(value > neighbour));
}

} // namespace

void ApplyPurple(TImage& source)
{
    // The neighbour (x + 1, y) is read before it is rewritten one step later, so every comparison
    // sees the picture as it was before this run.
    for (int y = 0; y < source.GetHeight(); ++y) {
        for (int x = 0; x < source.GetWidth(); ++x) {
            TChannels c1 = SplitColor(source.GetCanvas()->GetPixel(x, y));
            const TChannels c2 = SplitColor(source.GetCanvas()->GetPixel(x + 1, y));
            c1.Blue = Raised(c1.Blue, c2.Blue);
            c1.Green = Raised(c1.Green, c2.Green);
            c1.Red = Raised(c1.Red, c2.Red);
            source.GetCanvas()->SetPixel(x, y, JoinColor(c1.Red, c1.Green, c1.Blue));
        }
    }
}
