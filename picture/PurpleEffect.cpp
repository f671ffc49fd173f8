#include "PurpleEffect.h"

#include "ColorRules.h"
#include "TImage.h"

namespace {

// The value the channel takes: raised by 15, up to 255, where it is larger than the neighbour's.
// The raised value is worked out either way and then chosen, which compiles to a select: on a
// photo the comparison goes either way at random, and a branch on it mispredicts half the time.
inline std::int32_t Raised(std::int32_t value, std::int32_t neighbour) noexcept
{
    const std::int32_t raised = ClampToByte(value + 15);
    return value > neighbour ? raised : value;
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
