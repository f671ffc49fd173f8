#pragma once

#include <cstddef>

#include "BmpByteSource.h"
#include "TPixelStore.h"

// Decode RLE8 and RLE4 pixel data (biCompression 1 and 2) from `in` into `store`, an 8-bit or 4-bit
// store, and OS/2 RLE24 (4 in an OS/2 2.x header) into a 24-bit store. Rows are bottom-up, as in
// the store. Every byte of the store is written, whatever it held: pixels the data skips or never
// reaches, and the rows' padding, become index 0 (or black). Runs and deltas past the right edge
// are cut off there, and anything after the last row is ignored, so no data can write outside the
// store. A store of more rows than `minPieceBytes` holds is decoded in bands of rows on several
// threads; a read that fails on one of them is raised here. False where the data ends before the
// rows are complete (every row to its right edge, or an end of bitmap): the caller decides.
[[nodiscard]] bool DecodeRle8(TByteStream& in, TPixelStore& store, std::size_t minPieceBytes);
[[nodiscard]] bool DecodeRle4(TByteStream& in, TPixelStore& store, std::size_t minPieceBytes);
[[nodiscard]] bool DecodeRle24(TByteStream& in, TPixelStore& store, std::size_t minPieceBytes);
