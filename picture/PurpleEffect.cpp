#include "PurpleEffect.h"

#include "ColorRules.h"
#include "TImage.h"

void ApplyPurple(TImage& source)
{
    // The neighbour (x + 1, y) is read before it is rewritten one step later, so every comparison
    // sees the picture as it was before this run.
    for (int y = 0; y < source.GetHeight(); ++y) {
        for (int x = 0; x < source.GetWidth(); ++x) {
            TChannels c1 = SplitColor(source.GetCanvas()->GetPixel(x, y));
            const TChannels c2 = SplitColor(source.GetCanvas()->GetPixel(x + 1, y));
            if (c1.Blue > c2.Blue)
                c1.Blue = ClampToByte(c1.Blue + 15);
            if (c1.Green > c2.Green)
                c1.Green = ClampToByte(c1.Green + 15);
            if (c1.Red > c2.Red)
                c1.Red = ClampToByte(c1.Red + 15);
            source.GetCanvas()->SetPixel(x, y, JoinColor(c1.Red, c1.Green, c1.Blue));
        }
    }
}
