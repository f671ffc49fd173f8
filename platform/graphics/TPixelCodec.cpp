/*
 * Builds what the inline Read and Write of the header look up: palette colours by index, stored
 * bits by channel value, and colours by 16-bit pixel value. The constructor picks the kind once;
 * palette and 24-bit layouts return early, while the others derive their channels from the masks
 * first, since the tables are computed from them. WritePacked and DecodeMasked do the per-pixel
 * work that no table covers.
 */
#include "TPixelCodec.h"

#include <algorithm>
#include <bit>

TPixelCodec::TChannel TPixelCodec::ChannelOf(std::uint32_t mask) noexcept
{
    // Counting set bits gives the width only because a mask is one unbroken run: 0x07E0 gives
    // shift 5 and width 6.
    return TChannel { mask, std::countr_zero(mask), std::popcount(mask) };
}

TPixelCodec::TEncodeTable TPixelCodec::EncodeTable(const TChannel& channel)
{
    TEncodeTable table;
    // Levels are shifted into place here, so a write only ORs three entries. With mask 0xF800,
    // value 255 becomes level 31, stored as 0xF800.
    for (unsigned value = 0; value < 256; ++value)
        table[value] = static_cast<std::uint32_t>(NearestChannelLevel(value, channel.width) << channel.shift);
    return table;
}

TPixelCodec::TPixelCodec(TPixelFormat format, const TColorMasks& masks, std::span<const TColor> palette)
{
    switch (format) {
    case TPixelFormat::Bits1:
    case TPixelFormat::Bits2:
    case TPixelFormat::Bits4:
    case TPixelFormat::Bits8: {
        const int bits = BitsPerPixel(format);
        kind_ = TKind::Indexed;
        if (bits < 8)
            packedBits_ = static_cast<unsigned>(bits);
        // An index past the palette reads as black.
        const std::size_t entries = std::min(palette.size(), std::size_t { 1 } << bits);
        indexColours_.fill(clBlack);
        std::copy_n(palette.begin(), entries, indexColours_.begin());
        // A palette without entries still holds indices; they all read as black, so match against
        // a palette of black.
        if (entries > 0)
            matcher_ = TPaletteMatcher(std::span<const TColor>(indexColours_.data(), entries));
        return;
    }
    case TPixelFormat::Bits24:
        kind_ = TKind::Bgr24;
        bgrBytes_ = 3;
        return;
    case TPixelFormat::Bits16:
    case TPixelFormat::Bits32:
        break;
    }

    red_ = ChannelOf(masks.Red);
    green_ = ChannelOf(masks.Green);
    blue_ = ChannelOf(masks.Blue);
    const bool wide = red_.width > 8 || green_.width > 8 || blue_.width > 8;
    // Alpha is left out, so its bits fall into keepBits_ and survive a write.
    const std::uint32_t colourBits = masks.Red | masks.Green | masks.Blue;
    // The alpha mask is not compared: 8-8-8 with or without alpha takes this path.
    if (format == TPixelFormat::Bits32 && masks.Red == kMasks888.Red && masks.Green == kMasks888.Green
        && masks.Blue == kMasks888.Blue) {
        kind_ = TKind::Bgr32;
        bgrBytes_ = 4;
        keepBits_ = 0xFF000000u;
        return;
    }
    encodeRed_ = EncodeTable(red_);
    encodeGreen_ = EncodeTable(green_);
    encodeBlue_ = EncodeTable(blue_);
    if (format == TPixelFormat::Bits32) {
        kind_ = TKind::Masked32;
        skipUnchangedWrites_ = wide;
        keepBits_ = ~colourBits;
        return;
    }
    keepBits_ = 0xFFFFu & ~colourBits;
    // Wide is tested first, as such a layout must look at the old value even when no bits are
    // kept. 5-6-5 keeps none; 5-5-5 keeps 0x8000.
    kind_ = wide ? TKind::Masked16Wide : keepBits_ == 0 ? TKind::Masked16Full : TKind::Masked16;
    decode16_.resize(65536);
    // Needs red_, green_ and blue_ set above.
    for (std::uint32_t value = 0; value < 65536; ++value)
        decode16_[value] = DecodeMasked(value);
}

bool TPixelCodec::WritePacked(TPixelByte* row, int x, std::uint32_t colour)
{
    const unsigned mask = (1u << packedBits_) - 1;
    const TPackedPlace place = PackedPlace(static_cast<unsigned>(x));
    TPixelByte& byte = row[place.byte];
    // As for one index a byte: a colour the pixel already reads as keeps its index.
    if (static_cast<std::uint32_t>(indexColours_[(byte >> place.shift) & mask]) == colour)
        return false;
    const unsigned index = matcher_.Nearest(static_cast<TColor>(colour)) & mask;
    // Only this pixel's bits change: at 4 bits, x = 1 has shift 0, so index 3 turns 0xAB into
    // 0xA3.
    byte = static_cast<TPixelByte>((byte & ~(mask << place.shift)) | (index << place.shift));
    return true;
}

TColor TPixelCodec::DecodeMasked(std::uint32_t value) const noexcept
{
    const unsigned red = WidenChannel((value & red_.mask) >> red_.shift, red_.width);
    const unsigned green = WidenChannel((value & green_.mask) >> green_.shift, green_.width);
    const unsigned blue = WidenChannel((value & blue_.mask) >> blue_.shift, blue_.width);
    return static_cast<TColor>(red | (green << 8) | (blue << 16));
}
