#include "CliInfo.h"

#include <cstdio>

#include "BmpReader.h"

namespace {

const char* FormatName(TPixelFormat format)
{
    switch (format) {
    case TPixelFormat::Bits1: return "1 bit, palette";
    case TPixelFormat::Bits2: return "2 bits, palette";
    case TPixelFormat::Bits4: return "4 bits, palette";
    case TPixelFormat::Bits8: return "8 bits, palette";
    case TPixelFormat::Bits16: return "16 bits";
    case TPixelFormat::Bits24: return "24 bits";
    case TPixelFormat::Bits32: return "32 bits";
    }
    return "?";
}

} // namespace

void PrintInfo(const std::string& fileName)
{
    // The headers only: a picture of any size is described without reading its pixels.
    const TBmpFileInfo info = ReadBmpFileInfo(fileName);
    std::printf("file: %s\n", fileName.c_str());
    std::printf("size: %d x %d\n", info.Width, info.Height);
    std::printf("pixel format: %s", FormatName(info.Format));
    // Four 16-bit channels are read as 32 bits: say what the file held. An embedded picture's
    // format is its own, whatever the bit count says.
    const bool embedded = info.Compression == TBmpCompression::Png || info.Compression == TBmpCompression::Jpeg;
    if (!embedded && info.BitCount > BitsPerPixel(info.Format))
        std::printf(" (read from %d bits per pixel)", info.BitCount);
    std::printf("\n");
    if (HasPalette(info.Format))
        std::printf("palette entries: %d\n", info.PaletteEntries);
    else
        std::printf("masks: red %08X, green %08X, blue %08X, alpha %08X\n", info.Masks.Red, info.Masks.Green,
            info.Masks.Blue, info.Masks.Alpha);
    std::printf("compression: %s\n", CompressionName(info.Compression));
    std::printf("header: %s\n", HeaderKindName(info.Header));
    if (embedded)
        std::printf("rows: top-down, the %s picture's own\n", CompressionName(info.Compression));
    else
        std::printf("rows: %s\n", info.TopDown ? "top-down" : "bottom-up");
}
