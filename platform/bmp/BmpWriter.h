#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TBitmap;

// Writes `bitmap` as a BMP file in its own pixel format: bottom-up, uncompressed, with its palette
// or masks, saved with a TSafeSave (which says what happens to links and to files that are not
// regular). Raises EFCreateError with a message that names the file and the reason; an empty
// picture is refused.
void WriteBmpFile(const TBitmap& bitmap, const std::string& fileName);

// The bytes WriteBmpFile would write (for an empty picture, which it refuses, just the headers of a
// 0 by 0 picture).
std::vector<std::uint8_t> EncodeBmp(const TBitmap& bitmap);
