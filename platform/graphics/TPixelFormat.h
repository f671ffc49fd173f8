#pragma once

#include <cstdint>
#include <optional>

// How a bitmap stores one pixel. The palette formats index a palette; 16 and 32 bits use colour
// masks; 24 bits are B, G, R bytes.
enum class TPixelFormat : std::uint8_t { Bits1, Bits2, Bits4, Bits8, Bits16, Bits24, Bits32 };

constexpr int BitsPerPixel(TPixelFormat format) noexcept
{
    switch (format) {
    case TPixelFormat::Bits1: return 1;
    case TPixelFormat::Bits2: return 2;
    case TPixelFormat::Bits4: return 4;
    case TPixelFormat::Bits8: return 8;
    case TPixelFormat::Bits16: return 16;
    case TPixelFormat::Bits24: return 24;
    case TPixelFormat::Bits32: return 32;
    }
    return 0;
}

constexpr bool HasPalette(TPixelFormat format) noexcept { return BitsPerPixel(format) <= 8; }

// Where each channel sits in a 16- or 32-bit pixel. Alpha is 0 where the picture has none.
// Each mask is contiguous, the masks do not overlap, and they fit in the pixel's bits.
struct TColorMasks {
    std::uint32_t Red = 0;
    std::uint32_t Green = 0;
    std::uint32_t Blue = 0;
    std::uint32_t Alpha = 0;

    friend bool operator==(const TColorMasks&, const TColorMasks&) = default;
};

inline constexpr TColorMasks kMasks555 { 0x7C00, 0x03E0, 0x001F, 0 };
inline constexpr TColorMasks kMasks565 { 0xF800, 0x07E0, 0x001F, 0 };
inline constexpr TColorMasks kMasks888 { 0x00FF0000, 0x0000FF00, 0x000000FF, 0 };
inline constexpr TColorMasks kMasks8888 { 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000 };

// The masks a format uses when none are given: 5-5-5 for 16 bits, 8-8-8 for 24 and 32 bits.
constexpr TColorMasks DefaultMasks(TPixelFormat format) noexcept
{
    switch (format) {
    case TPixelFormat::Bits16: return kMasks555;
    case TPixelFormat::Bits24:
    case TPixelFormat::Bits32: return kMasks888;
    default: return {};
    }
}

// What can be wrong with a set of masks, for a reader to put into words.
enum class TMaskChannel : std::uint8_t { Red, Green, Blue, Alpha };
enum class TMaskProblem : std::uint8_t { Zero, OutsidePixel, NotContiguous, Overlaps };
struct TMaskFault {
    TMaskChannel Channel;
    TMaskProblem Problem;
    std::uint32_t Mask;
};

// The one rule for masks of a pixel of `bits` bits: red, green and blue non-zero (alpha may be
// zero: no alpha), every mask one run of bits inside the pixel, none overlapping. Gives the first
// fault, channel by channel in the order red, green, blue, alpha, or nothing when they are usable.
std::optional<TMaskFault> FindMaskFault(const TColorMasks& masks, int bits) noexcept;
inline bool MasksAreValid(const TColorMasks& masks, int bits) noexcept { return !FindMaskFault(masks, bits); }

// The largest picture we hold: each side at most 65,535 pixels and at most 2^28 pixels in all, so
// that every size computed from them fits comfortably and no file can make us allocate wildly.
inline constexpr int kMaxBitmapSide = 65535;
inline constexpr std::uint64_t kMaxBitmapPixels = std::uint64_t { 1 } << 28;

// Widens a channel of `width` bits (1 to 32) to 8 bits, rounding to the nearest level; channels
// wider than 8 bits are narrowed the same way.
unsigned WidenChannel(std::uint64_t value, int width) noexcept;

// The level of a `width`-bit channel whose widened value is nearest to `value` (0..255), ties to
// the lower level. Since WidenChannel is one-to-one for up to 8 bits, a level read and written back
// stays the same level.
std::uint64_t NearestChannelLevel(unsigned value, int width) noexcept;

// Bytes in one stored row: BMP rows are padded to a multiple of 4 bytes.
constexpr std::uint64_t RowStride(int width, int bits) noexcept
{
    return ((static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bits) + 31) / 32) * 4;
}
