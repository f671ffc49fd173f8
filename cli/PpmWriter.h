#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TBitmap;

// The bitmap's pixels, as its canvas reads them, as a binary PPM (P6, maxval 255).
std::vector<std::uint8_t> EncodePpm(const TBitmap& bitmap);

// Saves EncodePpm's bytes as `fileName` with a TSafeSave. Raises EFCreateError.
void WritePpmFile(const TBitmap& bitmap, const std::string& fileName);
