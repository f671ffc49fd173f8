#include "GreyConversion.h"

#include "ColorRules.h"
#include "TImage.h"

void ConvertToGrey(TImage& source, TImage& result)
{
    // The bounds are the source view's, read afresh each time, and each access asks the view for
    // its surface: a view with no picture gets its blank bitmap on the first one.
    for (int y = 0; y < source.GetHeight(); ++y) {
        for (int x = 0; x < source.GetWidth(); ++x) {
            const TColor col = source.GetCanvas()->GetPixel(x, y);
            const std::int32_t grey = SplitColor(col).Blue;
            result.GetCanvas()->SetPixel(x, y, JoinColor(grey, grey, grey));
        }
    }
}
