#pragma once

#include <memory>

#include "BmpComplaint.h"
#include "BmpHeader.h"
#include "TPixelStore.h"

// A JPEG file stored whole as a BMP's pixel data (biCompression 4 outside OS/2 headers), decoded
// with libjpeg-turbo into a 24-bit picture.
//
// The JPEG's size must be the BMP's own: the header stage reads the JPEG's markers up to its first
// scan (no pixel data, nothing allocated for the picture) and compares. libjpeg's errors become
// "damaged" with its reason; its warnings about corrupt entropy data are tolerated, as libjpeg
// itself tolerates them, except where the data simply ends: that is "truncated". Each scan costs a
// pass over the blocks of its components, however few bytes it has (a run of empty blocks is one
// code), so the scans are bounded before each is decoded: at most kMaxJpegScans of them, and at
// most kMaxJpegScanPasses passes over every block of the picture in all, about what decoding the
// blocks into pixels costs once. Grey, YCbCr and RGB JPEGs are read; CMYK ones are not supported.
inline constexpr int kMaxJpegScans = 500;
inline constexpr int kMaxJpegScanPasses = 32;

// The library's state and what its callbacks share with us (BmpJpeg.cpp).
struct TJpegDecoding;

class TEmbeddedJpeg {
public:
    // The header stage.
    TEmbeddedJpeg(TByteSource& source, const TBmpLayout& layout, const TBmpComplaint& complain);
    ~TEmbeddedJpeg();
    TEmbeddedJpeg(const TEmbeddedJpeg&) = delete;
    TEmbeddedJpeg& operator=(const TEmbeddedJpeg&) = delete;

    // Always 24 bits: a JPEG has no alpha.
    TPixelFormat Format() const noexcept { return TPixelFormat::Bits24; }

    // The pixels stage: every row into `store`, a 24-bit store of the picture's size.
    void Decode(TPixelStore& store);

private:
    std::unique_ptr<TJpegDecoding> state_;
};
