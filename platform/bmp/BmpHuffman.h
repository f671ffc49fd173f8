#pragma once

#include "BmpByteSource.h"
#include "TPixelStore.h"

// Decodes OS/2 Huffman 1D pixel data (biCompression 3 in an OS/2 2.x header, 1 bit per pixel) from
// `in` into `store`, a 1-bit store cleared to index 0.
//
// The code is the fax code of ITU-T T.4 (modified Huffman, one dimension): each row is a run of
// white, then runs of black and white taking turns, each run one or more make-up codes and a
// terminating code, most significant bit first, with no byte alignment between rows. An EOL code
// (eleven or more zero bits, then a 1) may stand before each row, or end a row early.
//
// Bit sense: white runs are palette index 0, black runs index 1. T.4 names only black and white
// runs (foreground and background); no BMP documentation says which index each takes, and the
// readers that take this code agree on this one.
//
// Tolerance, as for RLE: a run past the right edge is cut there; a row ended early by an EOL keeps
// index 0 where it is not drawn; an invalid code ends its row, and decoding resumes
// after the next EOL. Rows are bottom-up, as in the store. False where the data ends before the
// last row is complete (the caller refuses such a file as cut short).
[[nodiscard]] bool DecodeHuffman1D(TByteStream& in, TPixelStore& store);
