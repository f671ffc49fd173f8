/*
 * Puts one pixel of two panes into a line of text. Each pane is worded on its own, and a shared
 * layout joins the pieces; it also serves coordinates that arrive as text, for which no pane is
 * read.
 */
#include "PixelReport.h"

#include <cstdio>

#include "ColorRules.h"
#include "TCanvas.h"
#include "TImage.h"

namespace {

constexpr const char* kOutside = "outside the picture";

std::string Report(const std::string& x, const std::string& y, const std::string& source, const std::string& result)
{
    return "x " + x + ", y " + y + " | source: " + source + " | result: " + result;
}

std::string PaneWords(const TImage& pane, int x, int y)
{
    const TBitmap* bitmap = pane.GetShownBitmap();
    // A missing bitmap takes the invalid colour, so one test answers both cases and the bitmap is
    // not null after it.
    const TColor colour = bitmap != nullptr ? bitmap->GetCanvas()->GetPixel(x, y) : CLR_INVALID;
    if (colour == CLR_INVALID)
        return kOutside;
    const TChannels channels = SplitColor(colour);
    char words[64];
    std::snprintf(words, sizeof words, "R %d G %d B %d (0x%06X)", channels.Red, channels.Green, channels.Blue,
        static_cast<unsigned>(colour));
    std::string text = words;
    const int index = bitmap->GetCanvas()->GetPixelIndex(x, y);
    // Entry 0 is named too; a negative index adds nothing.
    if (index >= 0)
        text += ", index " + std::to_string(index);
    return text;
}

} // namespace

std::string PixelReport(int x, int y, const TImage& source, const TImage& result)
{
    return Report(std::to_string(x), std::to_string(y), PaneWords(source, x, y), PaneWords(result, x, y));
}

std::string PixelReportBeyondInt(const std::string& x, const std::string& y)
{
    return Report(x, y, kOutside, kOutside);
}
