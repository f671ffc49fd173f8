#include "FuzzTargets.h"

#include "BmpReader.h"
#include "EffectWords.h"
#include "EInvalidGraphic.h"
#include "Exception.h"
#include "OpenPicture.h"
#include "TImage.h"

bool FuzzEffects(const std::uint8_t* data, std::size_t size)
{
    TBmpPicture loaded;
    try {
        loaded = ReadBmp({ data, size }, "input.bmp");
    } catch (const EInvalidGraphic&) {
        return false;
    }
    // The effects are linear in the picture; pictures larger than the views' own 256 x 256 only slow
    // the search.
    if (static_cast<std::uint64_t>(loaded.Info.Width) * static_cast<std::uint64_t>(loaded.Info.Height) > 256 * 256)
        return true;
    TImage source, result;
    for (TImage* view : { &source, &result }) {
        view->SetAutoSize(true);
        view->SetStretch(true);
    }
    OpenPicture(source, result, std::move(loaded.Bitmap));
    // Every effect the CLI knows, one after the other on the same views, as a user may click them;
    // a new effect's row brings it here too.
    for (const TEffectWord& effect : kEffectWords)
        effect.Run(source, result);
    FuzzRequire(result.GetWidth() == source.GetWidth() && result.GetHeight() == source.GetHeight(), "views keep the picture's size");
    return true;
}
