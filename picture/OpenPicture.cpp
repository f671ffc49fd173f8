#include "OpenPicture.h"

#include <filesystem>
#include <new>

#include "BmpComplaint.h"
#include "Exception.h"
#include "SysUtils.h"
#include "TBitmap.h"
#include "TCanvas.h"
#include "TImage.h"

namespace {

// The result pane's copy is made before either pane changes, so that a copy that finds no memory
// leaves both as they were.
void ShowWithAFramedCopy(TImage& source, TImage& result, TBitmap picture, const std::string& failurePrefix)
{
    TBitmap copy;
    try {
        copy.Assign(picture);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory(failurePrefix + NotEnoughMemoryFor(picture.GetWidth(), picture.GetHeight()));
    }
    *source.GetPicture()->GetBitmap() = std::move(picture);
    *result.GetPicture()->GetBitmap() = std::move(copy);
    // 255, not 256: a 256 by 256 picture keeps its own last row and column.
    result.GetCanvas()->Rectangle(0, 0, 255, 255);
}

} // namespace

void OpenPicture(TImage& source, TImage& result, const std::string& fileName)
{
    TBitmap picture;
    picture.LoadFromFile(fileName);
    ShowWithAFramedCopy(source, result, std::move(picture), CannotOpen(fileName));
}

void OpenPicture(TImage& source, TImage& result, TBitmap picture)
{
    ShowWithAFramedCopy(source, result, std::move(picture), "Cannot show the picture: ");
}

const std::string& OnePictureFile(const std::vector<std::string>& names, TNamedBy namedBy)
{
    const std::string expected = "One picture file is expected: ";
    if (names.size() != 1)
        throw Exception(expected + std::to_string(names.size()) + (namedBy == TNamedBy::Drop ? " were dropped" : " were named on the command line"));
    std::error_code ignored;
    if (std::filesystem::is_directory(names.front(), ignored))
        throw Exception(expected + "'" + PrintableFileName(names.front()) + "' is a folder");
    return names.front();
}
