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
#include "TPixelStore.h"

// How the stored bits of one pixel layout turn into colours and back. Built once per layout (the
// format with its masks or palette), so that a pixel access is a jump on the kind and a few loads;
// the canvas calls Read and Write once per pixel, which is why both are inline here.
class TPixelCodec {
public:
    // Masked16Wide is a 16-bit layout with a channel wider than 8 bits, where several stored values
    // read as one colour; Masked16 has channels of at most 8 bits, and Masked16Full is such a
    // layout whose channels use every bit, so that a write keeps none of the old value.
    // Indexed is every palette layout: the canvas hands Read and Write rows of one index a byte,
    // 1-, 2- and 4-bit rows too (see TPixelStore), except lent ones, which are read and written
    // as packed bits (PackedIndexed). The kinds of most pictures come first, in the order Read
    // and Write test for them (see Read).
    enum class TKind : std::uint8_t {
        Bgr24, Bgr32, // B, G, R bytes: 24 bits, and 32 bits with 8-8-8 masks
        Indexed,
        Masked16Full,
        Masked16, Masked16Wide, Masked32, Empty,
        PackedIndexed,
    };

    // The codec of an empty bitmap: it reads and writes nothing.
    TPixelCodec() = default;
    // `masks` counts for 16 and 32 bits only, `palette` (at most 2^bits entries) for palette formats.
    TPixelCodec(TPixelFormat format, const TColorMasks& masks, std::span<const TColor> palette);

    TPixelCodec(TPixelCodec&&) noexcept = default;
    TPixelCodec& operator=(TPixelCodec&&) noexcept = default;

    TKind Kind() const noexcept { return kind_; }

    // The colour of pixel `x` of `row` as 0x00BBGGRR; palette rows hold one index a byte.
    TColor Read(const TPixelByte* row, int x) const noexcept;
    // Stores the nearest colour the layout holds for `colour` (24 bits) in pixel `x` of `row`.
    void Write(TPixelByte* row, int x, std::uint32_t colour);

    // Writes a pixel of a packed 1-, 2- or 4-bit row as Write does one of an index a byte, for the
    // few writes not worth unpacking the picture for; whether the pixel changed.
    bool WritePacked(TPixelByte* row, int x, std::uint32_t colour);
    // Makes a 1-, 2- or 4-bit codec's Read and Write take packed rows, for rows that are lent
    // (TPixelStore::LendRows) and so never unpacked nor copied; the others are left as they are.
    void UsePackedRows() noexcept
    {
        if (packedBits_ != 0)
            kind_ = TKind::PackedIndexed;
    }
    // The index of the palette entry nearest to `colour`; palette layouts only.
    unsigned NearestIndex(TColor colour) { return matcher_.Nearest(colour); }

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

    static std::uint32_t Load32(const TPixelByte* p) noexcept
    {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static void Store32(TPixelByte* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }
    static std::uint16_t Load16(const TPixelByte* p) noexcept
    {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    static void Store16(TPixelByte* p, std::uint16_t v) noexcept { std::memcpy(p, &v, 2); }

    static TColor Bgr(const TPixelByte* p) noexcept { return static_cast<TColor>(p[2] | (p[1] << 8) | (p[0] << 16)); }
    static void SetBgr(TPixelByte* p, std::uint32_t c) noexcept
    {
        p[0] = static_cast<TPixelByte>(c >> 16);
        p[1] = static_cast<TPixelByte>(c >> 8);
        p[2] = static_cast<TPixelByte>(c);
    }
    void WriteIndex(TPixelByte& index, const TColor* colours, std::uint32_t colour);
    // Where pixel x of a packed row lies: its byte, and the shift of its bits in it (the first
    // pixel in the high bits).
    struct TPackedPlace {
        unsigned byte;
        unsigned shift;
    };
    TPackedPlace PackedPlace(unsigned x) const noexcept
    {
        const unsigned first = x * packedBits_;
        return { first / 8, 8 - packedBits_ - first % 8 };
    }
    unsigned PackedIndex(const TPixelByte* row, unsigned x) const noexcept
    {
        const TPackedPlace place = PackedPlace(x);
        return (row[place.byte] >> place.shift) & ((1u << packedBits_) - 1);
    }

    TKind kind_ = TKind::Empty;
    // Bytes per pixel of the B, G, R byte layouts; else 0.
    std::size_t bgrBytes_ = 0;
    // Bits per pixel of the 1-, 2- and 4-bit layouts, for their packed rows; else 0.
    unsigned packedBits_ = 0;
    // Palette layouts: the colour of each index, black past the palette (a 1-, 2- or 4-bit index
    // is at most 2^bits - 1, but a whole table needs no mask). Held inline, since every palette
    // access reads it and a vector would cost one more load.
    std::array<TColor, 256> indexColours_ {};
    // 16 bits: the colour of every pixel value.
    std::vector<TColor> decode16_;
    // The stored bits of the nearest level of each 8-bit channel value; inline, as indexColours_.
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

[[gnu::always_inline]] inline TColor TPixelCodec::Read(const TPixelByte* row, int x) const noexcept
{
    // B, G, R bytes are tested first, then one index a byte, then 5-6-5: each test is a compare
    // and a branch, which costs less than the jump through a table that the switch for the
    // remaining layouts is made into (bench/instructions, per format). The layouts tested later
    // pay for the tests before them, so only the layouts of most pictures are tested apart.
    // The tables hold colours of 24 bits; saying so lets the compiler take them apart with shifts
    // instead of the signed division the channel rule asks for.
    const auto known24 = [](TColor colour) { return static_cast<TColor>(static_cast<std::uint32_t>(colour) & 0xFFFFFF); };
    const auto at = static_cast<unsigned>(x);
    if (bgrBytes_ != 0) [[likely]]
        return Bgr(row + bgrBytes_ * static_cast<std::size_t>(at));
    if (kind_ == TKind::Indexed)
        return known24(indexColours_[row[at]]);
    if (kind_ == TKind::Masked16Full)
        return known24(decode16_[Load16(row + 2 * static_cast<std::size_t>(at))]);
    switch (kind_) {
    case TKind::Masked16:
    case TKind::Masked16Wide:
        return known24(decode16_[Load16(row + 2 * static_cast<std::size_t>(at))]);
    case TKind::Masked32:
        return known24(DecodeMasked(Load32(row + 4 * static_cast<std::size_t>(at))));
    case TKind::PackedIndexed:
        return known24(indexColours_[PackedIndex(row, at)]);
    case TKind::Empty:
        return CLR_INVALID;
    default:
        // Every other kind is tested above: no range check before the jump.
        __builtin_unreachable();
    }
}

[[gnu::always_inline]] inline void TPixelCodec::Write(TPixelByte* row, int x, std::uint32_t c)
{
    // The channels are taken apart only where a layout needs them, not for palette writes.
    const auto encoded = [this, c] { return encodeRed_[c & 0xFF] | encodeGreen_[(c >> 8) & 0xFF] | encodeBlue_[c >> 16]; };
    const auto at = static_cast<unsigned>(x);
    // In the order of Read.
    if (bgrBytes_ != 0) [[likely]] {
        // The fourth byte of a 32-bit pixel (alpha or unused) is left as it is.
        SetBgr(row + bgrBytes_ * static_cast<std::size_t>(at), c);
        return;
    }
    if (kind_ == TKind::Indexed)
        return WriteIndex(row[at], indexColours_.data(), c);
    if (kind_ == TKind::Masked16Full) {
        // 5-6-5 and the like: no bits to keep, so the old value is not read.
        Store16(row + 2 * static_cast<std::size_t>(at), static_cast<std::uint16_t>(encoded()));
        return;
    }
    switch (kind_) {
    case TKind::Masked16: {
        // Channels of at most 8 bits: every colour has one stored value, so no write needs skipping.
        TPixelByte* p = row + 2 * static_cast<std::size_t>(at);
        Store16(p, static_cast<std::uint16_t>((Load16(p) & keepBits_) | encoded()));
        return;
    }
    case TKind::Masked16Wide: {
        TPixelByte* p = row + 2 * static_cast<std::size_t>(at);
        const std::uint16_t old = Load16(p);
        if (static_cast<std::uint32_t>(decode16_[old]) != c)
            Store16(p, static_cast<std::uint16_t>((old & keepBits_) | encoded()));
        return;
    }
    case TKind::Masked32: {
        TPixelByte* p = row + 4 * static_cast<std::size_t>(at);
        const std::uint32_t old = Load32(p);
        if (!skipUnchangedWrites_ || static_cast<std::uint32_t>(DecodeMasked(old)) != c)
            Store32(p, (old & keepBits_) | encoded());
        return;
    }
    case TKind::PackedIndexed:
        WritePacked(row, x, c);
        return;
    case TKind::Empty:
        return;
    default:
        __builtin_unreachable();
    }
}

[[gnu::always_inline]] inline void TPixelCodec::WriteIndex(TPixelByte& index, const TColor* colours, std::uint32_t c)
{
    // A colour the pixel already reads as is left alone: a repeated palette entry or an index
    // past the palette keeps its index.
    if (static_cast<std::uint32_t>(colours[index]) != c)
        index = static_cast<TPixelByte>(matcher_.Nearest(static_cast<TColor>(c)));
}
