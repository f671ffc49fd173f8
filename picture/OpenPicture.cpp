#include "OpenPicture.h"

#include <filesystem>

#include "Exception.h"
#include "SysUtils.h"
#include "TCanvas.h"
#include "TImage.h"

namespace {

void FrameACopy(TImage& source, TImage& result)
{
    result.GetPicture()->GetBitmap()->Assign(*source.GetPicture()->GetBitmap());
    // 255, not 256: a 256 by 256 picture keeps its own last row and column.
    result.GetCanvas()->Rectangle(0, 0, 255, 255);
}

} // namespace

void OpenPicture(TImage& source, TImage& result, const std::string& fileName)
{
    source.GetPicture()->GetBitmap()->LoadFromFile(fileName);
    FrameACopy(source, result);
}

void OpenPicture(TImage& source, TImage& result, TBitmap picture)
{
    *source.GetPicture()->GetBitmap() = std::move(picture);
    FrameACopy(source, result);
}

const std::string& OnePictureFile(const std::vector<std::string>& names)
{
    const std::string expected = "One picture file is expected: ";
    if (names.size() != 1)
        throw Exception(expected + std::to_string(names.size()) + " were dropped");
    std::error_code ignored;
    if (std::filesystem::is_directory(names.front(), ignored))
        throw Exception(expected + "'" + PrintableFileName(names.front()) + "' is a folder");
    return names.front();
}
