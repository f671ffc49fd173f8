#include "CliSteps.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "BmpComplaint.h"
#include "EffectsModule.h"
#include "Examples.h"
#include "Exception.h"
#include "OpenPicture.h"
#include "PixelReport.h"
#include "PpmWriter.h"
#include "SafeSave.h"
#include "TBitmap.h"
#include "TImage.h"

namespace {

bool EndsWith(const std::string& text, const char* suffix)
{
    const std::size_t length = std::strlen(suffix);
    if (text.size() < length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - length + i])) != suffix[i])
            return false;
    return true;
}

void SavePane(TImage& pane, const std::string& fileName)
{
    // The window's save writes the pane's bitmap; a pane still without one is blank, as in the
    // window, so it gets its blank bitmap first.
    pane.MakeBlankPicture();
    SavePicture(*pane.GetPicture()->GetBitmap(), fileName);
}

void PrintPixel(TImage& source, TImage& result, const TStep& step)
{
    // The panes start blank, as an effect finds them: a pane still without a picture gets its
    // blank one first.
    source.MakeBlankPicture();
    result.MakeBlankPicture();
    const std::string report = step.xWords.empty() ? PixelReport(step.x, step.y, source, result) : PixelReportBeyondInt(step.xWords, step.yWords);
    std::printf("%s\n", report.c_str());
}

// The start of a message about a step that failed: "Cannot save 'out.bmp': ".
std::string FailurePrefix(const TStep& step)
{
    switch (step.word) {
    case TWord::Open: return CannotOpen(step.file);
    case TWord::Save:
    case TWord::SaveSource: return CannotSave(step.file);
    case TWord::Effect: return "Cannot run " + Quoted(std::string(step.effect->Word)) + ": ";
    case TWord::Pixel: return "Cannot run 'pixel': ";
    case TWord::FreeButton: return "Cannot run " + Quoted(std::string(kFreeButtonWords[static_cast<int>(step.button)])) + ": ";
    case TWord::Example: return "Cannot run " + Quoted("example " + std::string(step.example->Name)) + ": ";
    case TWord::Info:
    case TWord::Compare: break;
    }
    return "Cannot run piaskownica-cli: ";
}

} // namespace

void SavePicture(const TBitmap& bitmap, const std::string& fileName)
{
    if (EndsWith(fileName, ".ppm"))
        WritePpmFile(bitmap, fileName);
    else
        bitmap.SaveToFile(fileName);
}

void Run(const std::vector<TStep>& steps)
{
    TImage source, result;
    source.SetAutoSize(true);
    result.SetAutoSize(true);
    TEffectsModule freeButtons(TEffectsModule::BesideProgram());
    for (const TStep& step : steps) {
        try {
            switch (step.word) {
            case TWord::Open: OpenPicture(source, result, step.file); break;
            case TWord::Effect: step.effect->Run(source, result); break;
            case TWord::Pixel: PrintPixel(source, result, step); break;
            case TWord::FreeButton: freeButtons.Run(step.button, source, result, WaitBlocking); break;
            case TWord::Example: freeButtons.RunNamed(std::string(step.example->Name), source, result, WaitBlocking); break;
            case TWord::Save: SavePane(result, step.file); break;
            case TWord::SaveSource: SavePane(source, step.file); break;
            case TWord::Info:
            case TWord::Compare: break;
            }
        } catch (const std::bad_alloc&) {
            // Opening names the file and the picture itself; any other step is named here, with
            // the picture it works on.
            const TImage& pane = step.word == TWord::Save ? result : source;
            throw EOutOfMemory(FailurePrefix(step) + NotEnoughMemoryFor(pane.GetWidth(), pane.GetHeight()));
        }
    }
}
