#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "TColor.h"
#include "TPaletteMatcher.h"
#include "TPixelFormat.h"

// A bitmap's pixels and what its canvas needs to read and write them. Owned by the bitmap (through
// its canvas); only TBitmap and TCanvas touch it.

// How the canvas turns stored bits into colours and back; decided once per layout so that a
// pixel access is one switch and a few loads.
enum class TPixelCodecKind : std::uint8_t { Empty, Indexed1, Indexed2, Indexed4, Indexed8, Masked16, Bgr24, Bgr32, Masked32 };

struct TChannelCodec {
    std::uint32_t mask = 0;
    int shift = 0;
    int width = 0;
};

struct TPixelData {
    int width = 0;
    int height = 0;
    TPixelFormat format = TPixelFormat::Bits24;
    TColorMasks masks = kMasks888;
    std::vector<TColor> palette;
    std::size_t stride = 0;
    std::unique_ptr<std::uint8_t[]> bits;
    std::uint8_t* top = nullptr;        // the top row, inside `bits`
    std::ptrdiff_t rowStep = 0;          // from one row to the one below it: -stride
    TPixelCodecKind kind = TPixelCodecKind::Empty;
    // Bytes per pixel of the B, G, R byte formats (24 bits, and 32 bits with 8-8-8 masks); else 0.
    int bgrBytes = 0;
    // The colour of each index: an index past the palette reads as black. Held inline, since
    // every palette access reads it and a vector would cost one more load each time.
    std::array<TColor, 256> indexColours {};
    // 16 bits: the colour of every pixel value; 32 bits with odd masks: unused.
    std::vector<TColor> decode16;
    // The stored bits of the nearest level of each 8-bit channel value; inline, as indexColours.
    using TEncodeTable = std::array<std::uint32_t, 256>;
    TEncodeTable encodeRed {}, encodeGreen {}, encodeBlue {};
    // 32 bits with masks other than 8-8-8.
    TChannelCodec red, green, blue;
    // The bits a write leaves as they were: alpha and unused bits.
    std::uint32_t keepBits = 0;
    // Whether a write of the colour a pixel already reads as must be skipped to leave it
    // unchanged: palettes (repeated entries, indices past the palette) and channels wider
    // than 8 bits.
    bool lossy = false;
    std::unique_ptr<TPaletteMatcher> matcher;
    // Whether a pixel write since the observer's last AcknowledgeChange has notified it.
    bool changePending = false;
};

// The colour of a 16- or 32-bit pixel value under the data's channel masks.
TColor DecodeMasked(const TPixelData& data, std::uint32_t value) noexcept;
