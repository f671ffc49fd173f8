#include "FuzzTargets.h"

#include "BmpReader.h"
#include "Exception.h"
#include "GreyConversion.h"
#include "PurpleEffect.h"
#include "TImage.h"

bool FuzzEffects(const std::uint8_t* data, std::size_t size)
{
    TBitmap loaded;
    try {
        ReadBmp({ data, size }, "input.bmp", loaded);
    } catch (const EInvalidGraphic&) {
        return false;
    }
    // The effects are linear in the picture; pictures larger than the views' own 256 x 256 only slow
    // the search.
    if (static_cast<std::uint64_t>(loaded.GetWidth()) * static_cast<std::uint64_t>(loaded.GetHeight()) > 256 * 256)
        return true;
    TImage source, result;
    for (TImage* view : { &source, &result }) {
        view->SetAutoSize(true);
        view->SetStretch(true);
    }
    // What the open button does: load into the source view, copy to the result, draw the frame.
    TBitmap* sourceBitmap = source.GetPicture()->GetBitmap();
    sourceBitmap->Swap(loaded);
    sourceBitmap->Changed();
    result.GetPicture()->GetBitmap()->Assign(*sourceBitmap);
    result.GetCanvas()->Rectangle(0, 0, 255, 255);
    ConvertToGrey(source, result);
    ApplyPurple(source);
    FuzzRequire(result.GetWidth() == source.GetWidth() && result.GetHeight() == source.GetHeight(), "views keep the picture's size");
    return true;
}
