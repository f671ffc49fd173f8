#include "BmpReader.h"

#include <utility>

#include "BmpByteSource.h"
#include "BmpComplaint.h"
#include "BmpHeader.h"
#include "BmpRle.h"
#include "TBitmap.h"

namespace {

// The pixels stage: the rows straight into a store of the picture's size, uncompressed or decoded.
TPixelStore ReadPixels(TByteSource& source, const TBmpLayout& layout, const TBmpComplaint& complain)
{
    const TBmpFileInfo& info = layout.Info;
    if (info.Compression == TBmpCompression::Rle8 || info.Compression == TBmpCompression::Rle4) {
        TPixelStore store(info.Width, info.Height, info.BitCount, TPixelFill::Zero);
        TByteStream in(source, layout.PixelsStart, layout.FileSize);
        if (info.Compression == TBmpCompression::Rle8)
            DecodeRle8(in, store);
        else
            DecodeRle4(in, store);
        return store;
    }
    TPixelStore store(info.Width, info.Height, info.BitCount, TPixelFill::Uninitialised);
    const auto stride = static_cast<std::ptrdiff_t>(store.Stride());
    std::uint8_t* first = info.TopDown ? store.Row(0) : store.Bits();
    const std::uint64_t need = layout.PixelsStart + layout.ImageBytes;
    const std::uint64_t end = source.ReadRows(layout.PixelsStart, store.Stride(), first, info.TopDown ? -stride : stride,
        static_cast<std::size_t>(info.Height));
    // The size was checked against the file's at the start: only a file that shrinks while it is
    // read ends early here.
    if (end < need)
        complain.EndsEarly("inside its pixel data", end, need);
    return store;
}

} // namespace

TBmpPicture ReadBmp(TByteSource& source, const std::string& name)
{
    const TBmpComplaint complain(name);
    const TBmpLayout layout = ReadBmpLayout(source, complain);
    std::vector<TColor> palette = HasPalette(layout.Info.Format) ? ReadBmpPalette(source, layout) : std::vector<TColor>();
    TPixelStore pixels = ReadPixels(source, layout, complain);
    TBmpPicture picture { layout.Info, {} };
    picture.Bitmap.SetLayout(layout.Info.Format, layout.Info.Masks, std::move(palette), std::move(pixels));
    return picture;
}

TBmpPicture ReadBmpFile(const std::string& fileName)
{
    TFileSource source(fileName);
    return ReadBmp(source, fileName);
}

TBmpPicture ReadBmp(std::span<const std::uint8_t> bytes, const std::string& nameForMessages)
{
    TMemorySource source(bytes);
    return ReadBmp(source, nameForMessages);
}

TBmpFileInfo ReadBmpFileInfo(const std::string& fileName)
{
    TFileSource source(fileName);
    return ReadBmpLayout(source, TBmpComplaint(fileName)).Info;
}

TBmpFileInfo ReadBmpInfo(std::span<const std::uint8_t> bytes, const std::string& nameForMessages)
{
    TMemorySource source(bytes);
    return ReadBmpLayout(source, TBmpComplaint(nameForMessages)).Info;
}

const char* HeaderKindName(TBmpHeaderKind kind) noexcept
{
    switch (kind) {
    case TBmpHeaderKind::Core12: return "OS/2 1.x BITMAPCOREHEADER (12 bytes)";
    case TBmpHeaderKind::Os2v2_16: return "OS/2 2.x header (16 bytes)";
    case TBmpHeaderKind::Os2v2_64: return "OS/2 2.x header (64 bytes)";
    case TBmpHeaderKind::Info40: return "BITMAPINFOHEADER (40 bytes)";
    case TBmpHeaderKind::Info52: return "BITMAPV2INFOHEADER (52 bytes)";
    case TBmpHeaderKind::Info56: return "BITMAPV3INFOHEADER (56 bytes)";
    case TBmpHeaderKind::V4_108: return "BITMAPV4HEADER (108 bytes)";
    case TBmpHeaderKind::V5_124: return "BITMAPV5HEADER (124 bytes)";
    }
    return "unknown";
}

const char* CompressionName(TBmpCompression compression) noexcept
{
    switch (compression) {
    case TBmpCompression::None: return "none";
    case TBmpCompression::Rle8: return "RLE8";
    case TBmpCompression::Rle4: return "RLE4";
    case TBmpCompression::BitFields: return "bit fields";
    case TBmpCompression::AlphaBitFields: return "alpha bit fields";
    }
    return "unknown";
}
