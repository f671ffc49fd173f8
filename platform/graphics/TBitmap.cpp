#include "TBitmap.h"

#include <bit>
#include <cstring>

#include "BmpReader.h"
#include "BmpWriter.h"
#include "Exception.h"
#include "Pieces.h"
#include "TCanvas.h"
#include "TPaletteMatcher.h"

namespace {

struct TChannel {
    std::uint32_t mask;
    int shift;
    int width;
};

TChannel ChannelOf(std::uint32_t mask) noexcept
{
    return TChannel { mask, std::countr_zero(mask), std::popcount(mask) };
}

TPixelData::TEncodeTable EncodeTable(const TChannel& channel)
{
    TPixelData::TEncodeTable table;
    for (unsigned value = 0; value < 256; ++value)
        table[value] = static_cast<std::uint32_t>(NearestChannelLevel(value, channel.width) << channel.shift);
    return table;
}

} // namespace

TBitmap::TBitmap()
    : canvas_(*this)
    , d_(canvas_.d_)
{
}

TBitmap::~TBitmap() = default;

void TBitmap::SetLayout(int width, int height, TPixelFormat format, const TColorMasks& masks,
    std::vector<TColor> palette, TPixelFill fill)
{
    if (width < 0 || height < 0 || width > kMaxBitmapSide || height > kMaxBitmapSide
        || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxBitmapPixels)
        throw ERangeError("A picture of " + std::to_string(width) + " by " + std::to_string(height)
            + " pixels is larger than this program can hold");
    const int bits = BitsPerPixel(format);
    TColorMasks layoutMasks {};
    if (format == TPixelFormat::Bits24) {
        layoutMasks = kMasks888;
    } else if (!HasPalette(format)) {
        if (!MasksAreValid(masks, bits))
            throw ERangeError("The colour masks do not fit a " + std::to_string(bits) + "-bit pixel");
        layoutMasks = masks;
    }

    TData d;
    d.width = width;
    d.height = height;
    d.format = format;
    d.masks = layoutMasks;
    if (HasPalette(format)) {
        const std::size_t capacity = std::size_t { 1 } << bits;
        if (palette.size() > capacity)
            palette.resize(capacity);
        d.palette = std::move(palette);
    }
    if (width > 0 && height > 0) {
        d.stride = static_cast<std::size_t>(RowStride(width, bits));
        const std::size_t size = d.stride * static_cast<std::size_t>(height);
        d.bits = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        d.top = d.bits.get() + d.stride * static_cast<std::size_t>(height - 1);
        d.rowStep = -static_cast<std::ptrdiff_t>(d.stride);
        if (fill == TPixelFill::Zero)
            std::memset(d.bits.get(), 0, size);
        else if (fill == TPixelFill::White && !HasPalette(format))
            std::memset(d.bits.get(), 0xFF, size);
    }
    d_ = std::move(d);
    BuildCodec();
    if (fill == TPixelFill::White && HasPalette(format) && !Empty()) {
        // Fill with the index nearest to white, in every pixel of a row, then copy the row.
        for (int x = 0; x < width; ++x)
            canvas_.SetPixel(x, 0, clWhite);
        for (int y = 1; y < height; ++y)
            std::memcpy(GetScanLine(y), GetScanLine(0), d_.stride);
    }
    Changed();
}

void TBitmap::SetSize(int width, int height)
{
    SetLayout(width, height, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::White);
}

void TBitmap::BuildCodec()
{
    TData& d = d_;
    d.indexColours.fill(clBlack);
    d.decode16.clear();
    d.matcher.reset();
    d.keepBits = 0;
    d.bgrBytes = 0;
    d.lossy = false;
    if (d.width == 0 || d.height == 0) {
        d.kind = TCodecKind::Empty;
        return;
    }
    switch (d.format) {
    case TPixelFormat::Bits1:
    case TPixelFormat::Bits2:
    case TPixelFormat::Bits4:
    case TPixelFormat::Bits8: {
        const int bits = BitsPerPixel(d.format);
        d.kind = bits == 1 ? TCodecKind::Indexed1
            : bits == 2    ? TCodecKind::Indexed2
            : bits == 4    ? TCodecKind::Indexed4
                           : TCodecKind::Indexed8;
        // An index past the palette reads as black.
        std::copy(d.palette.begin(), d.palette.end(), d.indexColours.begin());
        d.lossy = true;
        return;
    }
    case TPixelFormat::Bits24:
        d.kind = TCodecKind::Bgr24;
        d.bgrBytes = 3;
        return;
    case TPixelFormat::Bits16:
    case TPixelFormat::Bits32:
        break;
    }

    const TChannel red = ChannelOf(d.masks.Red), green = ChannelOf(d.masks.Green), blue = ChannelOf(d.masks.Blue);
    d.red = { red.mask, red.shift, red.width };
    d.green = { green.mask, green.shift, green.width };
    d.blue = { blue.mask, blue.shift, blue.width };
    d.lossy = red.width > 8 || green.width > 8 || blue.width > 8;
    const std::uint32_t colourBits = red.mask | green.mask | blue.mask;
    if (d.format == TPixelFormat::Bits32 && red.mask == kMasks888.Red && green.mask == kMasks888.Green
        && blue.mask == kMasks888.Blue) {
        d.kind = TCodecKind::Bgr32;
        d.bgrBytes = 4;
        d.keepBits = 0xFF000000u;
        return;
    }
    d.encodeRed = EncodeTable(red);
    d.encodeGreen = EncodeTable(green);
    d.encodeBlue = EncodeTable(blue);
    if (d.format == TPixelFormat::Bits32) {
        d.kind = TCodecKind::Masked32;
        d.keepBits = ~colourBits;
        return;
    }
    d.kind = TCodecKind::Masked16;
    d.keepBits = 0xFFFFu & ~colourBits;
    d.decode16.resize(65536);
    for (std::uint32_t value = 0; value < 65536; ++value)
        d.decode16[value] = DecodeMasked(d, value);
}

TColor DecodeMasked(const TPixelData& d, std::uint32_t value) noexcept
{
    const unsigned red = WidenChannel((value & d.red.mask) >> d.red.shift, d.red.width);
    const unsigned green = WidenChannel((value & d.green.mask) >> d.green.shift, d.green.width);
    const unsigned blue = WidenChannel((value & d.blue.mask) >> d.blue.shift, d.blue.width);
    return static_cast<TColor>(red | (green << 8) | (blue << 16));
}

void TBitmap::LoadFromFile(const std::string& fileName)
{
    TBitmap fresh;
    ReadBmpFile(fileName, fresh);
    Swap(fresh);
}

void TBitmap::SaveToFile(const std::string& fileName) const
{
    WriteBmpFile(*this, fileName);
}

void TBitmap::Assign(const TPersistent& source)
{
    const auto* other = dynamic_cast<const TBitmap*>(&source);
    if (other == nullptr)
        throw Exception("Cannot assign this object to a bitmap");
    if (other == this)
        return;
    TBitmap copy;
    copy.SetLayout(other->d_.width, other->d_.height, other->d_.format, other->d_.masks, other->d_.palette,
        TPixelFill::Uninitialised);
    // In pieces side by side: copying a big picture is mostly the kernel mapping in fresh pages.
    const std::uint8_t* from = other->GetBits();
    std::uint8_t* to = copy.GetBits();
    ForEachPiece(copy.Empty() ? 0 : other->GetBitsSize(), kMinPieceBytes,
        [=](std::size_t begin, std::size_t end) { std::memcpy(to + begin, from + begin, end - begin); });
    Swap(copy);
}

void TBitmap::Swap(TBitmap& other)
{
    std::swap(d_, other.d_);
    Changed();
    other.Changed();
}

void TBitmap::Changed()
{
    d_.changePending = true;
    if (onChange_)
        onChange_();
}

void TBitmap::NotifyPixelWrite()
{
    d_.changePending = true;
    if (onChange_)
        onChange_();
}
