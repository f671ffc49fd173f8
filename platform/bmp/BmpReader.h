#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "TPixelFormat.h"

class TBitmap;

// Which info header a BMP file carries, by its size in bytes.
enum class TBmpHeaderKind : std::uint8_t { Core12, Os2v2_16, Os2v2_64, Info40, Info52, Info56, V4_108, V5_124 };

// How the file stores its pixels (biCompression).
enum class TBmpCompression : std::uint8_t { None, Rle8, Rle4, BitFields, AlphaBitFields };

// What a BMP file says about itself, as read.
struct TBmpFileInfo {
    int Width = 0;
    int Height = 0;
    bool TopDown = false;
    int BitCount = 0;
    TBmpHeaderKind Header = TBmpHeaderKind::Info40;
    TBmpCompression Compression = TBmpCompression::None;
    int PaletteEntries = 0;
    TColorMasks Masks;
};

const char* HeaderKindName(TBmpHeaderKind kind) noexcept;
const char* CompressionName(TBmpCompression compression) noexcept;

// Reads the BMP file `fileName` into `bitmap`, replacing whatever it held; the pixel rows are read
// straight into the bitmap's buffer. Raises EFOpenError when the file cannot be opened and
// EInvalidGraphic when it is not a BMP, is damaged, or is a variant we do not read; each message
// names the file and says what is wrong. On failure `bitmap` may hold a partial picture: callers
// read into a fresh bitmap and keep it only on success.
TBmpFileInfo ReadBmpFile(const std::string& fileName, TBitmap& bitmap);

// The same for a file already in memory; `nameForMessages` is the name the messages use.
TBmpFileInfo ReadBmp(std::span<const std::uint8_t> bytes, const std::string& nameForMessages, TBitmap& bitmap);
