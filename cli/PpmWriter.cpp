/*
 * Turns a bitmap into a complete PPM in memory, header first and then three bytes a pixel from the
 * top row down, and hands it over for saving only when finished.
 */
#include "PpmWriter.h"

#include <string>

#include "SafeSave.h"
#include "TCanvas.h"

std::vector<std::uint8_t> EncodePpm(const TBitmap& bitmap)
{
    const std::string header = "P6\n" + std::to_string(bitmap.GetWidth()) + " " + std::to_string(bitmap.GetHeight()) + "\n255\n";
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    // Widened before multiplying: 30000 by 30000 pixels need 2.7 billion bytes, too many for an
    // int.
    bytes.reserve(header.size() + 3 * static_cast<std::size_t>(bitmap.GetWidth()) * static_cast<std::size_t>(bitmap.GetHeight()));
    const TCanvas& canvas = *bitmap.GetCanvas();
    for (int y = 0; y < bitmap.GetHeight(); ++y)
        for (int x = 0; x < bitmap.GetWidth(); ++x) {
            // Red is the lowest byte: 0xFF8040 is written as 40, 80, FF.
            const auto colour = static_cast<std::uint32_t>(canvas.GetPixel(x, y));
            bytes.push_back(static_cast<std::uint8_t>(colour));
            bytes.push_back(static_cast<std::uint8_t>(colour >> 8));
            bytes.push_back(static_cast<std::uint8_t>(colour >> 16));
        }
    return bytes;
}

void WritePpmFile(const TBitmap& bitmap, const std::string& fileName)
{
    SaveFileSafely(fileName, EncodePpm(bitmap));
}
