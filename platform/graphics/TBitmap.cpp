#include "TBitmap.h"

#include <cstring>

#include "Exception.h"
#include "Pieces.h"
#include "TCanvas.h"

TBitmap::TBitmap()
    : canvas_(std::make_unique<TCanvas>(*this))
{
}

// Defined here because the header only declares TCanvas, and unique_ptr needs the complete type to
// delete it.
TBitmap::~TBitmap() = default;

TBitmap::TBitmap(TBitmap&& other) noexcept
    : TBitmap()
{
    TakePicture(other);
}

TBitmap& TBitmap::operator=(TBitmap&& other)
{
    if (&other != this) {
        TakePicture(other);
        Changed();
    }
    return *this;
}

// Neither canvas_ nor onChange_ is taken: the canvas points back to its own bitmap, and the
// observer belongs to whoever set it. The other palette is cleared explicitly because a moved-from
// vector has no promised contents.
void TBitmap::TakePicture(TBitmap& other) noexcept
{
    format_ = other.format_;
    masks_ = other.masks_;
    palette_ = std::move(other.palette_);
    store_ = std::move(other.store_);
    codec_ = std::move(other.codec_);
    other.palette_.clear();
    other.codec_ = TPixelCodec();
}

TColorMasks TBitmap::CheckedLayout(int width, int height, TPixelFormat format, const TColorMasks& masks,
    std::vector<TColor>& palette)
{
    // Negative sides are refused before the casts, which would turn them into huge values; the
    // product is taken in 64 bits so that it cannot wrap.
    if (width < 0 || height < 0 || width > kMaxBitmapSide || height > kMaxBitmapSide
        || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxBitmapPixels)
        throw ERangeError("A picture of " + std::to_string(width) + " by " + std::to_string(height)
            + " pixels is larger than this program can hold");
    const int bits = BitsPerPixel(format);
    if (HasPalette(format)) {
        const std::size_t capacity = std::size_t { 1 } << bits;
        if (palette.size() > capacity)
            palette.resize(capacity);
        return {};
    }
    palette.clear();
    if (format == TPixelFormat::Bits24)
        return kMasks888;
    if (!MasksAreValid(masks, bits))
        throw ERangeError("The colour masks do not fit a " + std::to_string(bits) + "-bit pixel");
    return masks;
}

void TBitmap::SetLayout(int width, int height, TPixelFormat format, const TColorMasks& masks,
    std::vector<TColor> palette, TPixelFill fill)
{
    const TColorMasks layoutMasks = CheckedLayout(width, height, format, masks, palette);
    // White bytes are white only without a palette; a palette picture is filled with its entry
    // nearest to white below.
    const bool paletteWhite = fill == TPixelFill::White && HasPalette(format);
    TPixelStore store(width, height, BitsPerPixel(format), paletteWhite ? TPixelFill::Uninitialised : fill);
    // Built while `palette` still holds its entries, before the move below empties it.
    codec_ = store.Empty() ? TPixelCodec() : TPixelCodec(format, layoutMasks, palette);
    store_ = std::move(store);
    format_ = format;
    masks_ = layoutMasks;
    palette_ = std::move(palette);
    if (paletteWhite && !Empty()) {
        // The nearest index in every place of every byte, padding included.
        const int bits = BitsPerPixel(format);
        // Multiplying by the spread repeats an index across a byte: index 15 at 4 bits gives 15 *
        // 0x11 = 0xFF, index 2 at 2 bits gives 2 * 0x55 = 0xAA.
        const unsigned spread = bits == 1 ? 0xFF : bits == 2 ? 0x55 : bits == 4 ? 0x11 : 0x01;
        std::memset(store_.Bits(), static_cast<int>(codec_.NearestIndex(clWhite) * spread), store_.Size());
    }
    Changed();
}

void TBitmap::SetLayout(TPixelFormat format, const TColorMasks& masks, std::vector<TColor> palette, TPixelStore pixels)
{
    const TColorMasks layoutMasks = CheckedLayout(pixels.Width(), pixels.Height(), format, masks, palette);
    codec_ = pixels.Empty() ? TPixelCodec() : TPixelCodec(format, layoutMasks, palette);
    store_ = std::move(pixels);
    format_ = format;
    masks_ = layoutMasks;
    palette_ = std::move(palette);
    Changed();
}

void TBitmap::Unpack()
{
    store_.Unpack();
}

void TBitmap::Pack() const noexcept
{
    store_.Pack();
}

void TBitmap::LendRows() const noexcept
{
    store_.LendRows();
    codec_.UsePackedRows();
}

void TBitmap::SetSize(int width, int height)
{
    SetLayout(width, height, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::White);
}

void TBitmap::SetPixelFormat(TPixelFormat format)
{
    if (HasPalette(format))
        throw ERangeError("A bitmap can be given only a format without a palette (16, 24 or 32 bits), not "
            + std::to_string(BitsPerPixel(format)) + " bits");
    if (format == format_ && masks_ == DefaultMasks(format))
        return;
    TBitmap converted;
    // Zero, not uninitialised: a write leaves the fourth byte of a 32-bit pixel as it is, and it is saved.
    converted.SetLayout(GetWidth(), GetHeight(), format, DefaultMasks(format), {}, TPixelFill::Zero);
    // Through the canvases: each colour as a read gives it, stored as a write stores it.
    const TCanvas& from = *GetCanvas();
    TCanvas& to = *converted.GetCanvas();
    for (int y = 0; y < GetHeight(); ++y)
        for (int x = 0; x < GetWidth(); ++x)
            to.SetPixel(x, y, from.GetPixel(x, y));
    *this = std::move(converted);
}

void TBitmap::Assign(const TPersistent& source)
{
    const auto* other = dynamic_cast<const TBitmap*>(&source);
    if (other == nullptr)
        throw Exception("Cannot assign this object to a bitmap");
    if (other == this)
        return;
    TBitmap copy;
    copy.SetLayout(other->GetWidth(), other->GetHeight(), other->format_, other->masks_, other->palette_,
        TPixelFill::Uninitialised);
    // In pieces side by side: copying a big picture is mostly the kernel mapping in fresh pages.
    // The store's own bytes, not GetBits, which would lend the rows of both for good.
    const std::uint8_t* from = other->Packed().Bits();
    std::uint8_t* to = copy.store_.Bits();
    ForEachPiece(copy.Empty() ? 0 : other->GetBitsSize(), kMinPieceBytes,
        [=](std::size_t begin, std::size_t end) { std::memcpy(to + begin, from + begin, end - begin); });
    *this = std::move(copy);
}

void TBitmap::Changed()
{
    // Set before the call, so that an observer that acknowledges from inside its callback is not
    // overruled afterwards.
    changePending_ = true;
    if (onChange_)
        onChange_();
}
