#pragma once

#include "BmpByteSource.h"
#include "TPixelStore.h"

// Decode RLE8 and RLE4 pixel data (biCompression 1 and 2) from `in` into `store`, an 8-bit or 4-bit
// store cleared to index 0, and OS/2 RLE24 (4 in an OS/2 2.x header) into a 24-bit store cleared to
// black. Rows are bottom-up, as in the store. Pixels the data skips or never reaches keep index 0
// (or black); runs and deltas past the right edge are cut off there, and anything after the last
// row is ignored, so no data can write outside the store.
void DecodeRle8(TByteStream& in, TPixelStore& store);
void DecodeRle4(TByteStream& in, TPixelStore& store);
void DecodeRle24(TByteStream& in, TPixelStore& store);
