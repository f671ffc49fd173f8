#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TBitmap;

// The bitmap's pixels, as its canvas reads them, as a binary PPM (P6, maxval 255).
std::vector<std::uint8_t> EncodePpm(const TBitmap& bitmap);

// Writes EncodePpm's bytes to `fileName`, replacing it atomically. Raises EFCreateError.
void WritePpmFile(const TBitmap& bitmap, const std::string& fileName);
