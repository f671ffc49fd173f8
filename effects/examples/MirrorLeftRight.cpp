// The plainest geometric effect: every pixel read from the other side of its row. It only copies
// colours, so the result may stay in any format: after open it holds the source's own palette.

#include "ColorRules.h"
#include "Examples.h"

void MirrorLeftRight(TImage& source, TImage& result)
{
    const int width = source.GetWidth();
    for (int y = 0; y < source.GetHeight(); ++y)
        for (int x = 0; x < width; ++x)
            result.GetCanvas()->SetPixel(x, y, source.GetCanvas()->GetPixel(width - 1 - x, y));
}
