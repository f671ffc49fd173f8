#include "BmpReader.h"

#include <new>
#include <utility>

#include "BmpByteSource.h"
#include "BmpComplaint.h"
#include "BmpHeader.h"
#include "BmpHuffman.h"
#include "BmpJpeg.h"
#include "BmpPng.h"
#include "BmpRgba64.h"
#include "BmpRle.h"
#include "TBitmap.h"

namespace {

// The pixels stage for a stream of coded data from bfOffBits to the end of the file, into a store
// whose pixels the data never reaches are index 0 (or black). The RLE decoders clear the store
// themselves, band by band on several threads for a big picture. Coded data that ends before the
// rows are complete, with no end of bitmap, is cut short, as an embedded picture's is; an end of
// bitmap may end the pixels early, as the format allows, and the rest is index 0.
TPixelStore DecodePixels(TByteSource& source, const TBmpLayout& layout, const TBmpComplaint& complain)
{
    const TBmpFileInfo& info = layout.Info;
    const TPixelFill fill = IsRle(info.Compression) ? TPixelFill::Uninitialised : TPixelFill::Zero;
    TPixelStore store(info.Width, info.Height, BitsPerPixel(info.Format), fill);
    TByteStream in(source, layout.PixelsStart, layout.FileSize);
    bool complete = true;
    switch (info.Compression) {
    case TBmpCompression::Rle8: complete = DecodeRle8(in, store, source.MinPieceBytes()); break;
    case TBmpCompression::Rle4: complete = DecodeRle4(in, store, source.MinPieceBytes()); break;
    case TBmpCompression::Os2Rle24: complete = DecodeRle24(in, store, source.MinPieceBytes()); break;
    case TBmpCompression::Os2Huffman1D: complete = DecodeHuffman1D(in, store); break;
    default: break;
    }
    if (!complete)
        complain.Truncated(std::string("the file ends inside its ") + CompressionName(info.Compression) + " data");
    return store;
}

// The pixels stage: the rows straight into a store of the picture's size, uncompressed, decoded or
// converted.
TPixelStore ReadPixels(TByteSource& source, const TBmpLayout& layout, const TBmpComplaint& complain)
{
    const TBmpFileInfo& info = layout.Info;
    if (IsCoded(info.Compression))
        return DecodePixels(source, layout, complain);
    TPixelStore store(info.Width, info.Height, BitsPerPixel(info.Format), TPixelFill::Uninitialised);
    if (info.BitCount == 64) {
        ReadRgba64(source, layout, store, complain);
        return store;
    }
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

// An embedded picture's own header settles the format the bitmap gets.
void TakeFormat(TBmpFileInfo& info, TPixelFormat format)
{
    info.Format = format;
    info.Masks = format == TPixelFormat::Bits32 ? kMasks8888 : kMasks888;
}

// The whole of a picture embedded as a PNG or JPEG: its header, then its pixels.
template <typename TEmbedded>
TBmpPicture ReadEmbedded(TByteSource& source, TBmpLayout& layout, const TBmpComplaint& complain)
{
    TEmbedded embedded(source, layout, complain);
    TakeFormat(layout.Info, embedded.Format());
    TPixelStore pixels(layout.Info.Width, layout.Info.Height, BitsPerPixel(layout.Info.Format), TPixelFill::Uninitialised);
    embedded.Decode(pixels);
    TBmpPicture picture { layout.Info, {} };
    picture.Bitmap.SetLayout(layout.Info.Format, layout.Info.Masks, {}, std::move(pixels));
    return picture;
}

// The header stages, with an embedded picture's own header for the format it holds.
TBmpFileInfo ReadInfo(TByteSource& source, const std::string& name)
{
    const TBmpComplaint complain(name);
    TBmpLayout layout = ReadBmpLayout(source, complain);
    if (layout.Info.Compression == TBmpCompression::Png)
        TakeFormat(layout.Info, TEmbeddedPng(source, layout, complain).Format());
    else if (layout.Info.Compression == TBmpCompression::Jpeg)
        TakeFormat(layout.Info, TEmbeddedJpeg(source, layout, complain).Format());
    return layout.Info;
}

} // namespace

TBmpPicture ReadBmp(TByteSource& source, const std::string& name)
{
    const TBmpComplaint complain(name);
    TBmpLayout layout = ReadBmpLayout(source, complain);
    // Past the headers the picture's memory is taken (and a decoder's): a failure to get it
    // names the file and the picture's size.
    try {
        if (layout.Info.Compression == TBmpCompression::Png)
            return ReadEmbedded<TEmbeddedPng>(source, layout, complain);
        if (layout.Info.Compression == TBmpCompression::Jpeg)
            return ReadEmbedded<TEmbeddedJpeg>(source, layout, complain);
        std::vector<TColor> palette = HasPalette(layout.Info.Format) ? ReadBmpPalette(source, layout) : std::vector<TColor>();
        TPixelStore pixels = ReadPixels(source, layout, complain);
        TBmpPicture picture { layout.Info, {} };
        picture.Bitmap.SetLayout(layout.Info.Format, layout.Info.Masks, std::move(palette), std::move(pixels));
        return picture;
    } catch (const std::bad_alloc&) {
        complain.OutOfMemory(layout.Info.Width, layout.Info.Height);
    }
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
    return ReadInfo(source, fileName);
}

TBmpFileInfo ReadBmpInfo(std::span<const std::uint8_t> bytes, const std::string& nameForMessages)
{
    TMemorySource source(bytes);
    return ReadInfo(source, nameForMessages);
}

const char* CompressionName(TBmpCompression compression) noexcept
{
    switch (compression) {
    case TBmpCompression::None: return "none";
    case TBmpCompression::Rle8: return "RLE8";
    case TBmpCompression::Rle4: return "RLE4";
    case TBmpCompression::BitFields: return "bit fields";
    case TBmpCompression::AlphaBitFields: return "alpha bit fields";
    case TBmpCompression::Jpeg: return "JPEG";
    case TBmpCompression::Png: return "PNG";
    case TBmpCompression::Os2Rle24: return "OS/2 RLE24";
    case TBmpCompression::Os2Huffman1D: return "OS/2 Huffman 1D";
    }
    return "unknown";
}
