#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TBitmap;

// Writes `bitmap` as a BMP file in its own pixel format: bottom-up, uncompressed, with its palette
// or masks. The file is written to a temporary file in the same folder and renamed over
// `fileName`, so a failure leaves any earlier file of that name intact. Raises EFCreateError.
void WriteBmpFile(const TBitmap& bitmap, const std::string& fileName);

// The bytes WriteBmpFile would write.
std::vector<std::uint8_t> EncodeBmp(const TBitmap& bitmap);
