#pragma once

#include <cstdint>
#include <vector>

class TBitmap;
class TByteSink;

// Encodes `bitmap` as a BMP file in its own pixel format: bottom-up, uncompressed, with its palette
// or masks; the headers, then the rows straight from the bitmap's store. An empty picture gives
// just the headers of a 0 by 0 picture (saving refuses it: TBitmap::SaveToFile).
void EncodeBmp(const TBitmap& bitmap, TByteSink& sink);
// The same into memory.
std::vector<std::uint8_t> EncodeBmp(const TBitmap& bitmap);
