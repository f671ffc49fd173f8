/*
 * Builds the text for one pixel position: PixelReport writes the coordinates and has PaneWords
 * describe that same position in each pane, source first.
 */
#include "PixelReport.h"

#include <cstdio>

#include "ColorRules.h"
#include "TCanvas.h"
#include "TImage.h"

namespace {

std::string PaneWords(const TImage& pane, int x, int y)
{
    const TBitmap* bitmap = pane.GetShownBitmap();
    const TColor colour = bitmap != nullptr ? bitmap->GetCanvas()->GetPixel(x, y) : CLR_INVALID;
    // A missing bitmap and a position outside it both arrive here as CLR_INVALID, so `bitmap` is
    // never null below this return.
    if (colour == CLR_INVALID)
        return "outside the picture";
    const TChannels channels = SplitColor(colour);
    char words[64];
    std::snprintf(words, sizeof words, "R %d G %d B %d (0x%06X)", channels.Red, channels.Green, channels.Blue,
        static_cast<unsigned>(colour));
    std::string text = words;
    const int index = bitmap->GetCanvas()->GetPixelIndex(x, y);
    if (index >= 0)
        text += ", index " + std::to_string(index);
    return text;
}

} // namespace

std::string PixelReport(int x, int y, const TImage& source, const TImage& result)
{
    return "x " + std::to_string(x) + ", y " + std::to_string(y) + " | source: " + PaneWords(source, x, y)
        + " | result: " + PaneWords(result, x, y);
}
