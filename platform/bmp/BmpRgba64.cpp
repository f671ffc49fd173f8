#include "BmpRgba64.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

// s2.13: the 16 bits are a signed integer v standing for v / 8192, so 1.0 (full intensity) is
// 8192 and the range is -4 to just under 4.
constexpr int kOne = 8192;

// The colour levels for v = 0 .. 8192, worked out once.
//
//   c     = clamp(v / 8192, 0, 1)                   linear light
//   s     = 12.92 * c                   if c <= 0.0031308
//           1.055 * c^(1 / 2.4) - 0.055 otherwise   the sRGB transfer function (IEC 61966-2-1)
//   level = round(255 * s)
//
// Values below 0 (darker than black) are taken as 0 and values above 1.0 (brighter than white) as
// 1.0: a 32-bit bitmap holds nothing outside 0 to 255.
const std::array<std::uint8_t, kOne + 1>& ColourLevels()
{
    static const std::array<std::uint8_t, kOne + 1> levels = [] {
        std::array<std::uint8_t, kOne + 1> table {};
        for (int v = 0; v <= kOne; ++v) {
            const double c = static_cast<double>(v) / kOne;
            const double s = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
            table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(std::lround(255.0 * s));
        }
        return table;
    }();
    return levels;
}

std::int16_t Channel(const std::uint8_t* p) noexcept
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

} // namespace

std::uint8_t Rgba64ColourLevel(std::int16_t value) noexcept
{
    return ColourLevels()[static_cast<std::size_t>(std::clamp<int>(value, 0, kOne))];
}

// Alpha is a proportion, not light: round(255 * clamp(v / 8192, 0, 1)), with no transfer function.
std::uint8_t Rgba64AlphaLevel(std::int16_t value) noexcept
{
    return static_cast<std::uint8_t>((std::clamp<int>(value, 0, kOne) * 255 + kOne / 2) / kOne);
}

void ReadRgba64(TByteSource& source, const TBmpLayout& layout, TPixelStore& store, const TBmpComplaint& complain)
{
    const TBmpFileInfo& info = layout.Info;
    const auto rowBytes = static_cast<std::size_t>(layout.Stride);
    const std::size_t rowsPerBatch = std::max<std::size_t>(1, (std::size_t { 1 } << 20) / rowBytes);
    std::vector<std::uint8_t> batch(rowsPerBatch * rowBytes);
    const auto& levels = ColourLevels();
    auto colour = [&levels](const std::uint8_t* p) { return levels[static_cast<std::size_t>(std::clamp<int>(Channel(p), 0, kOne))]; };
    const auto height = static_cast<std::size_t>(info.Height);
    for (std::size_t first = 0; first < height; first += rowsPerBatch) {
        const std::size_t rows = std::min(rowsPerBatch, height - first);
        const std::uint64_t at = layout.PixelsStart + first * rowBytes;
        const std::size_t got = source.ReadAt(at, batch.data(), rows * rowBytes);
        // The size was checked against the file's at the start: only a file that shrinks while
        // it is read ends early here.
        if (got < rows * rowBytes)
            complain.EndsEarly("inside its pixel data", at + got, layout.PixelsStart + layout.ImageBytes);
        for (std::size_t i = 0; i < rows; ++i) {
            // The file's first row is the bottom one unless the height is negative.
            const std::size_t fileRow = first + i;
            const auto y = static_cast<int>(info.TopDown ? fileRow : height - 1 - fileRow);
            const std::uint8_t* from = batch.data() + i * rowBytes;
            std::uint8_t* to = store.Row(y);
            for (int x = 0; x < info.Width; ++x, from += 8, to += 4) {
                to[0] = colour(from);
                to[1] = colour(from + 2);
                to[2] = colour(from + 4);
                to[3] = Rgba64AlphaLevel(Channel(from + 6));
            }
        }
    }
}
