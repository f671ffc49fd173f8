#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "EInvalidGraphic.h"
#include "TBitmap.h"
#include "TPixelFormat.h"

// Which info header a BMP file carries, by its size in bytes.
enum class TBmpHeaderKind : std::uint8_t { Core12, Os2v2_16, Os2v2_64, Info40, Info52, Info56, V4_108, V5_124 };

// How the file stores its pixels (biCompression, read with the header kind: OS/2 2.x gives 3 and 4
// meanings of its own).
enum class TBmpCompression : std::uint8_t {
    None,
    Rle8,
    Rle4,
    BitFields,
    AlphaBitFields,
    Jpeg,          // 4: a whole JPEG file as the pixel data
    Png,           // 5: a whole PNG file as the pixel data
    Os2Rle24,      // 4 in an OS/2 2.x header: RLE of B, G, R pixels
    Os2Huffman1D,  // 3 in an OS/2 2.x header: the fax code, 1 bit per pixel
};

// What a BMP file says about itself, every field checked against the file and our limits.
struct TBmpFileInfo {
    int Width = 0;
    int Height = 0;
    bool TopDown = false;
    // biBitCount as the file gives it: 64 for four 16-bit channels, often 0 for an embedded JPEG
    // or PNG picture.
    int BitCount = 0;
    // The format the picture has once read: what an embedded picture holds, 32 bits for 64.
    TPixelFormat Format = TPixelFormat::Bits24;
    TBmpHeaderKind Header = TBmpHeaderKind::Info40;
    TBmpCompression Compression = TBmpCompression::None;
    int PaletteEntries = 0;
    TColorMasks Masks;
};

const char* HeaderKindName(TBmpHeaderKind kind) noexcept;
const char* CompressionName(TBmpCompression compression) noexcept;

// A picture read from a BMP file, with what the file said about itself.
struct TBmpPicture {
    TBmpFileInfo Info;
    TBitmap Bitmap;
};

// Reads the BMP file `fileName`; the pixel rows go straight into the bitmap's store. Raises
// EFOpenError when the file cannot be opened or read and EInvalidGraphic (with its fault kind) when
// it is not a BMP, is damaged or cut short, is a variant we do not read, or is beyond our limits;
// each message names the file and says what is wrong.
TBmpPicture ReadBmpFile(const std::string& fileName);
// The same for a file already in memory; `nameForMessages` is the name the messages use.
TBmpPicture ReadBmp(std::span<const std::uint8_t> bytes, const std::string& nameForMessages);

// The same from any source of bytes (BmpByteSource.h).
class TByteSource;
TBmpPicture ReadBmp(TByteSource& source, const std::string& nameForMessages);

// Only the headers: what ReadBmpFile would report, without reading the palette or any pixel (for
// an embedded PNG or JPEG picture, its own header is read too: it settles the format). It raises
// what ReadBmpFile raises for the headers, and everything that can be told from them and the
// file's size; only faults inside the pixel data itself go unseen.
TBmpFileInfo ReadBmpFileInfo(const std::string& fileName);
TBmpFileInfo ReadBmpInfo(std::span<const std::uint8_t> bytes, const std::string& nameForMessages);
