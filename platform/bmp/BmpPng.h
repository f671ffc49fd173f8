#pragma once

#include <memory>

#include "BmpComplaint.h"
#include "BmpHeader.h"
#include "TPixelStore.h"

// A PNG file stored whole as a BMP's pixel data (biCompression 5), decoded with libpng.
//
// The PNG's size must be the BMP's own: the header stage reads it from the PNG's first chunk
// before libpng sees a byte, so our limits hold before anything is allocated for the picture.
// Every libpng error becomes "damaged" with libpng's reason; data that ends early, "truncated".
// Gamma and colour-space chunks are not applied (the stored levels are taken as they are, as most
// decoders of files do), and nothing after the last row is looked at: not even the rest of the
// compressed data, which a hostile file can make endless.
// The library's state and what its callbacks share with us (BmpPng.cpp).
struct TPngDecoding;

class TEmbeddedPng {
public:
    // The header stage: the PNG's signature and its chunks up to the first image data.
    TEmbeddedPng(TByteSource& source, const TBmpLayout& layout, const TBmpComplaint& complain);
    ~TEmbeddedPng();
    TEmbeddedPng(const TEmbeddedPng&) = delete;
    TEmbeddedPng& operator=(const TEmbeddedPng&) = delete;

    // 32 bits (B, G, R, A; masks 8-8-8-8) where the PNG has alpha, an alpha channel or a tRNS
    // chunk; 24 bits otherwise. 16-bit channels are narrowed to 8 bits, rounding to the nearest
    // level; palettes and grey levels become colours.
    TPixelFormat Format() const noexcept;

    // The pixels stage: every row into `store`, which has the picture's size and Format()'s bits.
    void Decode(TPixelStore& store);

private:
    std::unique_ptr<TPngDecoding> state_;
};
