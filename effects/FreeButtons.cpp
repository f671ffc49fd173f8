// Your own effects for the buttons "3", "4" and "5". Save this file with tools/watch-effects.sh
// running and click the button: the window runs the new code, with no restart
// (docs/adding-an-effect.md).
//
// To start, put b/w's loop into Button3Effect, with red instead of blue:
//
//     for (int y = 0; y < source.GetHeight(); ++y)
//         for (int x = 0; x < source.GetWidth(); ++x) {
//             const TChannels c = SplitColor(source.GetCanvas()->GetPixel(x, y));
//             result.GetCanvas()->SetPixel(x, y, JoinColor(c.Red, c.Red, c.Red));
//         }
//
// Or start from one of the examples of Examples.h (a blur, edges, sepia, a dither, ...), whose code
// is in examples/: `SobelEdges(source, result);` as the body of Button4Effect runs it on "4".

#include "ColorRules.h"
#include "Examples.h"
#include "FreeButtons.h"

void Button3Effect(TImage& source, TImage& result)
{
}

void Button4Effect(TImage& source, TImage& result)
{
}

void Button5Effect(TImage& source, TImage& result)
{
}
