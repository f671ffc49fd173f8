#include "BmpWriter.h"

#include <span>

#include "BmpByteSink.h"
#include "TBitmap.h"

namespace {

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kInfoHeaderSize = 40;  // BITMAPINFOHEADER
constexpr std::uint32_t kV5HeaderSize = 124;   // BITMAPV5HEADER
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitFields = 3;
constexpr std::uint32_t kPixelsPerMetre = 3780; // 96 dpi
constexpr std::uint32_t kLcsSrgb = 0x73524742;  // 'sRGB'
constexpr std::uint32_t kLcsGmImages = 4;

class THeaderBuilder {
public:
    void Put16(std::uint16_t v)
    {
        bytes_.push_back(static_cast<std::uint8_t>(v));
        bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void Put32(std::uint32_t v)
    {
        for (int shift = 0; shift < 32; shift += 8)
            bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    void Zeros(std::size_t count) { bytes_.insert(bytes_.end(), count, 0); }
    std::vector<std::uint8_t> Take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// How a bitmap is stored: which header, which compression, and what follows the header.
struct TWriteLayout {
    std::uint32_t HeaderSize = kInfoHeaderSize;
    std::uint32_t Compression = kBiRgb;
    bool MasksAfterHeader = false;
    std::vector<TColor> Palette;
};

TWriteLayout LayoutOf(const TBitmap& bitmap)
{
    const TPixelFormat format = bitmap.GetPixelFormat();
    const TColorMasks& masks = bitmap.GetMasks();
    TWriteLayout layout;
    if (HasPalette(format)) {
        layout.Palette = bitmap.GetPalette();
        // clrUsed 0 would mean a full palette; a single black entry reads back as the same
        // all-black picture that indices into an empty palette give.
        if (layout.Palette.empty())
            layout.Palette.push_back(clBlack);
    } else if (format == TPixelFormat::Bits24 || (format == TPixelFormat::Bits16 && masks == kMasks555)
        || (format == TPixelFormat::Bits32 && masks == kMasks888)) {
        // The layouts BI_RGB implies.
    } else if (masks.Alpha == 0) {
        // BI_BITFIELDS after a 40-byte header: the form every decoder reads.
        layout.Compression = kBiBitFields;
        layout.MasksAfterHeader = true;
    } else {
        // Only the larger headers carry an alpha mask; V5 is the one common decoders read it from.
        layout.HeaderSize = kV5HeaderSize;
        layout.Compression = kBiBitFields;
    }
    return layout;
}

// The file header, the info header, and the masks or palette that follow it: everything up to
// the pixel rows, which are the bitmap's buffer as it is.
std::vector<std::uint8_t> EncodeHeaders(const TBitmap& bitmap)
{
    const TWriteLayout layout = LayoutOf(bitmap);
    const TColorMasks& masks = bitmap.GetMasks();
    const auto paletteBytes = static_cast<std::uint32_t>(layout.Palette.size() * 4);
    const std::uint32_t offBits = kFileHeaderSize + layout.HeaderSize + (layout.MasksAfterHeader ? 12 : 0) + paletteBytes;
    // At most 2^28 pixels of 4 bytes: the sizes fit in 32 bits.
    const auto imageSize = static_cast<std::uint32_t>(bitmap.GetBitsSize());

    THeaderBuilder out;
    // BITMAPFILEHEADER
    out.Put16(0x4D42);               // bfType "BM"
    out.Put32(offBits + imageSize);  // bfSize
    out.Put32(0);                    // bfReserved1, bfReserved2
    out.Put32(offBits);              // bfOffBits
    // BITMAPINFOHEADER, the start of every larger header too
    out.Put32(layout.HeaderSize);
    out.Put32(static_cast<std::uint32_t>(bitmap.GetWidth()));
    out.Put32(static_cast<std::uint32_t>(bitmap.GetHeight())); // positive: bottom-up rows
    out.Put16(1);                                              // biPlanes
    out.Put16(static_cast<std::uint16_t>(BitsPerPixel(bitmap.GetPixelFormat())));
    out.Put32(layout.Compression);
    out.Put32(imageSize);
    out.Put32(kPixelsPerMetre);                                // biXPelsPerMeter
    out.Put32(kPixelsPerMetre);                                // biYPelsPerMeter
    out.Put32(static_cast<std::uint32_t>(layout.Palette.size())); // biClrUsed
    out.Put32(0);                                              // biClrImportant: all
    if (layout.HeaderSize == kV5HeaderSize) {
        out.Put32(masks.Red);
        out.Put32(masks.Green);
        out.Put32(masks.Blue);
        out.Put32(masks.Alpha);
        out.Put32(kLcsSrgb); // bV5CSType
        out.Zeros(36 + 12);  // endpoints and gamma: unused with sRGB
        out.Put32(kLcsGmImages);
        out.Zeros(12);       // profile data, profile size, reserved
    }
    if (layout.MasksAfterHeader) {
        out.Put32(masks.Red);
        out.Put32(masks.Green);
        out.Put32(masks.Blue);
    }
    for (TColor colour : layout.Palette) {
        // RGBQUAD: blue, green, red, reserved
        const auto c = static_cast<std::uint32_t>(colour);
        out.Put32(((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF));
    }
    return out.Take();
}

} // namespace

void EncodeBmp(const TBitmap& bitmap, TByteSink& sink)
{
    sink.Write(EncodeHeaders(bitmap));
    if (!bitmap.Empty())
        sink.Write(bitmap.StoredBytes());
}

std::vector<std::uint8_t> EncodeBmp(const TBitmap& bitmap)
{
    TMemorySink sink;
    EncodeBmp(bitmap, sink);
    return sink.Take();
}
