#include "OpenPicture.h"

#include "TImage.h"

void OpenPicture(TImage& source, TImage& result, const std::string& fileName)
{
    TBitmap* sourceBitmap = source.GetPicture()->GetBitmap();
    sourceBitmap->LoadFromFile(fileName);
    result.GetPicture()->GetBitmap()->Assign(*sourceBitmap);
    // 255, not 256: a 256 by 256 picture keeps its own last row and column.
    result.GetCanvas()->Rectangle(0, 0, 255, 255);
}
