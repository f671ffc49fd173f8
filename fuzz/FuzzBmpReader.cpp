#include "FuzzTargets.h"

#include "BmpReader.h"
#include "Exception.h"
#include "TBitmap.h"

bool FuzzBmpReader(const std::uint8_t* data, std::size_t size)
{
    TBitmap bitmap;
    try {
        ReadBmp({ data, size }, "input.bmp", bitmap);
    } catch (const EInvalidGraphic& e) {
        FuzzRequire(e.Message().find("'input.bmp'") != std::string::npos, "a refusal names the file");
        return false;
    }
    FuzzRequire(!bitmap.Empty(), "an accepted picture has pixels");
    FuzzRequire(bitmap.GetStride() == RowStride(bitmap.GetWidth(), BitsPerPixel(bitmap.GetPixelFormat())),
        "rows are padded to 4 bytes");
    return true;
}
