#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "TColor.h"
#include "TPaletteMatcher.h"
#include "TPixelFormat.h"

// How the stored bits of one pixel layout turn into colours and back. Built once per layout (the
// format with its masks or palette), so that a pixel access is a few compares and a few loads; the
// canvas calls Read and Write once per pixel, which is why both are inline here.
class TPixelCodec {
public:
    // Masked16Wide is a 16-bit layout with a channel wider than 8 bits, where several stored values
    // read as one colour; Masked16 has channels of at most 8 bits.
    enum class TKind : std::uint8_t { Empty, Indexed1, Indexed2, Indexed4, Indexed8, Masked16, Masked16Wide, Bgr24, Bgr32, Masked32 };

    // The codec of an empty bitmap: it reads and writes nothing.
    TPixelCodec() = default;
    // `masks` counts for 16 and 32 bits only, `palette` (at most 2^bits entries) for palette formats.
    TPixelCodec(TPixelFormat format, const TColorMasks& masks, std::span<const TColor> palette);

    TPixelCodec(TPixelCodec&&) noexcept = default;
    TPixelCodec& operator=(TPixelCodec&&) noexcept = default;

    TKind Kind() const noexcept { return kind_; }

    // The colour of pixel `x` of `row` as 0x00BBGGRR.
    TColor Read(const std::uint8_t* row, int x) const noexcept;
    // Stores the nearest colour the layout holds for `colour` (24 bits) in pixel `x` of `row`, and
    // says whether it stored anything: a write of the colour the pixel already reads as is skipped
    // where storing could change its bits (see skipUnchangedWrites_).
    bool Write(std::uint8_t* row, int x, std::uint32_t colour);

    // The colour of a 16- or 32-bit pixel value under the layout's masks.
    TColor DecodeMasked(std::uint32_t value) const noexcept;

private:
    struct TChannel {
        std::uint32_t mask = 0;
        int shift = 0;
        int width = 0;
    };
    static TChannel ChannelOf(std::uint32_t mask) noexcept;

    using TEncodeTable = std::array<std::uint32_t, 256>;
    static TEncodeTable EncodeTable(const TChannel& channel);

    static std::uint32_t Load32(const std::uint8_t* p) noexcept
    {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static void Store32(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }
    static std::uint16_t Load16(const std::uint8_t* p) noexcept
    {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    static void Store16(std::uint8_t* p, std::uint16_t v) noexcept { std::memcpy(p, &v, 2); }

    // Pixels of 1, 2 or 4 bits, `Bits` bits wide, packed from the high bits of each byte down; x
    // is inside the bitmap, so not negative, which lets the arithmetic be unsigned.
    template <int Bits>
    static constexpr unsigned kPerByte = 8 / Bits;
    template <int Bits>
    static unsigned PackedPlace(int x) noexcept { return static_cast<unsigned>(x) % kPerByte<Bits>; }
    // The colour of the pixel at `place` of a byte holding `byte`: one load, with no shifting out of
    // the index (see byteColours_).
    template <int Bits>
    TColor PackedColour(unsigned place, unsigned byte) const noexcept { return byteColours_[byte * kPerByte<Bits> + place]; }
    template <int Bits>
    bool WritePacked(std::uint8_t* row, int x, std::uint32_t colour);

    TKind kind_ = TKind::Empty;
    // Bytes per pixel of the B, G, R byte layouts (24 bits, and 32 bits with 8-8-8 masks); else 0.
    int bgrBytes_ = 0;
    // Palette formats: the colour of the pixel at each place of a byte, for every byte value: entry
    // `byte * (pixels a byte) + place`, one address computation; for 8 bits that is the colour of
    // each index. An index past the palette reads as black. A packed pixel is then read with one
    // load and no shift by a variable amount (with the place in the high bits of the entry's
    // number instead, b/w cost 5 instructions a pixel more on 1- and 4-bit pictures). Held inline,
    // since every palette access reads it and a vector would cost one more load.
    std::array<TColor, 8 * 256> byteColours_ {};
    // Packed palette formats: the bits of a byte outside each place.
    std::array<std::uint8_t, 8> otherPlaces_ {};
    // 16 bits: the colour of every pixel value.
    std::vector<TColor> decode16_;
    // The stored bits of the nearest level of each 8-bit channel value; inline, as byteColours_.
    TEncodeTable encodeRed_ {}, encodeGreen_ {}, encodeBlue_ {};
    // 16 bits and 32 bits with masks other than 8-8-8.
    TChannel red_, green_, blue_;
    // The bits a write leaves as they were: alpha and unused bits.
    std::uint32_t keepBits_ = 0;
    // 32 bits with masks: whether a write of the colour a pixel already reads as is skipped, to
    // leave its bits as they are. It must be where a channel is wider than 8 bits, since several
    // stored values then read as one colour. 16 bits have a kind of their own for that
    // (Masked16Wide). Palette writes always skip such writes (repeated entries, indices past the
    // palette), which also spares them the search for the nearest entry.
    bool skipUnchangedWrites_ = false;
    // Held here, not made on the first write: a palette write then costs no check and no pointer
    // to follow (2 of about 68 instructions a pixel for b/w on 8-bit pictures).
    TPaletteMatcher matcher_;
};

[[gnu::always_inline]] inline TColor TPixelCodec::Read(const std::uint8_t* row, int x) const noexcept
{
    // The layouts are tested one by one, the common ones first: B, G, R bytes in 3- or 4-byte
    // pixels, then 8-bit, 16-bit, 1-bit and 4-bit pixels. A compare costs two instructions, a jump
    // table about eight; only the rare 2-bit and odd 16- and 32-bit pixels go through the switch.
    // Each place further down costs about 4 instructions a pixel for b/w, which is why 16 bits
    // (67 a pixel) and 1 bit (66) come before 4 bits (86); 24 bits take 47.
    if (bgrBytes_ != 0) [[likely]] {
        const std::uint8_t* p = row + bgrBytes_ * static_cast<std::ptrdiff_t>(x);
        return static_cast<TColor>(p[2] | (p[1] << 8) | (p[0] << 16));
    }
    // The tables hold colours of 24 bits; saying so lets the compiler take them apart with shifts
    // instead of the signed division the channel rule asks for.
    const auto known24 = [](TColor colour) { return static_cast<TColor>(static_cast<std::uint32_t>(colour) & 0xFFFFFF); };
    const TKind kind = kind_;
    if (kind == TKind::Indexed8)
        return known24(byteColours_[row[x]]);
    if (kind == TKind::Masked16)
        return known24(decode16_[Load16(row + 2 * static_cast<std::ptrdiff_t>(x))]);
    if (kind == TKind::Indexed1)
        return known24(PackedColour<1>(PackedPlace<1>(x), row[static_cast<unsigned>(x) / 8]));
    if (kind == TKind::Indexed4)
        return known24(PackedColour<4>(PackedPlace<4>(x), row[static_cast<unsigned>(x) / 2]));
    switch (kind) {
    case TKind::Bgr24: // all read above
    case TKind::Bgr32:
    case TKind::Indexed8:
    case TKind::Masked16:
    case TKind::Indexed4:
    case TKind::Indexed1:
        break;
    case TKind::Indexed2:
        return known24(PackedColour<2>(PackedPlace<2>(x), row[static_cast<unsigned>(x) / 4]));
    case TKind::Masked16Wide:
        return known24(decode16_[Load16(row + 2 * static_cast<std::ptrdiff_t>(x))]);
    case TKind::Masked32:
        return known24(DecodeMasked(Load32(row + 4 * static_cast<std::ptrdiff_t>(x))));
    case TKind::Empty:
        break;
    }
    return CLR_INVALID;
}

[[gnu::always_inline]] inline bool TPixelCodec::Write(std::uint8_t* row, int x, std::uint32_t c)
{
    // The channels are taken apart only where a layout needs them, not for palette writes.
    const auto encoded = [this, c] { return encodeRed_[c & 0xFF] | encodeGreen_[(c >> 8) & 0xFF] | encodeBlue_[c >> 16]; };
    // In the order of Read.
    if (bgrBytes_ != 0) [[likely]] {
        // The fourth byte of a 32-bit pixel (alpha or unused) is left as it is.
        std::uint8_t* p = row + bgrBytes_ * static_cast<std::ptrdiff_t>(x);
        p[0] = static_cast<std::uint8_t>(c >> 16);
        p[1] = static_cast<std::uint8_t>(c >> 8);
        p[2] = static_cast<std::uint8_t>(c);
        return true;
    }
    const TKind kind = kind_;
    if (kind == TKind::Indexed8) {
        // A colour the pixel already reads as is left alone: a repeated palette entry or an index
        // past the palette keeps its index.
        std::uint8_t& index = row[x];
        if (static_cast<std::uint32_t>(byteColours_[index]) == c)
            return false;
        index = static_cast<std::uint8_t>(matcher_.Nearest(static_cast<TColor>(c)));
        return true;
    }
    if (kind == TKind::Masked16) {
        // Channels of at most 8 bits: every colour has one stored value, so no write needs skipping.
        std::uint8_t* p = row + 2 * static_cast<std::ptrdiff_t>(x);
        Store16(p, static_cast<std::uint16_t>((Load16(p) & keepBits_) | encoded()));
        return true;
    }
    if (kind == TKind::Indexed1)
        return WritePacked<1>(row, x, c);
    if (kind == TKind::Indexed4)
        return WritePacked<4>(row, x, c);
    switch (kind) {
    case TKind::Bgr24: // all written above
    case TKind::Bgr32:
    case TKind::Indexed8:
    case TKind::Masked16:
    case TKind::Indexed4:
    case TKind::Indexed1:
        break;
    case TKind::Masked16Wide: {
        std::uint8_t* p = row + 2 * static_cast<std::ptrdiff_t>(x);
        const std::uint16_t old = Load16(p);
        if (static_cast<std::uint32_t>(decode16_[old]) == c)
            return false;
        Store16(p, static_cast<std::uint16_t>((old & keepBits_) | encoded()));
        return true;
    }
    case TKind::Masked32: {
        std::uint8_t* p = row + 4 * static_cast<std::ptrdiff_t>(x);
        const std::uint32_t old = Load32(p);
        if (skipUnchangedWrites_ && static_cast<std::uint32_t>(DecodeMasked(old)) == c)
            return false;
        Store32(p, (old & keepBits_) | encoded());
        return true;
    }
    case TKind::Indexed2:
        return WritePacked<2>(row, x, c);
    case TKind::Empty:
        break;
    }
    return false;
}

template <int Bits>
[[gnu::always_inline]] inline bool TPixelCodec::WritePacked(std::uint8_t* row, int x, std::uint32_t colour)
{
    const unsigned place = PackedPlace<Bits>(x);
    std::uint8_t& byte = row[static_cast<unsigned>(x) / kPerByte<Bits>];
    // As for 8 bits: a colour the pixel already reads as keeps its index.
    if (static_cast<std::uint32_t>(PackedColour<Bits>(place, byte)) == colour)
        return false;
    // The index in every place of a byte, and the bits of the other places: merging the two takes
    // no shift by a variable amount, which would tie up a register the loop needs (about 4
    // instructions a pixel for b/w). The matcher holds at most 2^Bits entries, so the index fits.
    constexpr unsigned spread = Bits == 1 ? 0xFF : Bits == 2 ? 0x55 : 0x11;
    const unsigned everywhere = matcher_.Nearest(static_cast<TColor>(colour)) * spread;
    byte = static_cast<std::uint8_t>(((byte ^ everywhere) & otherPlaces_[place]) ^ everywhere);
    return true;
}
