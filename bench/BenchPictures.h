#pragma once

#include <string>
#include <vector>

#include "TBitmap.h"

// The pictures the benchmarks work on: photo-like (smooth gradients with fine noise, so nearly every
// pixel has its own colour), in the formats users open.
enum class TBenchFormat { Bgr24, Bgr32, Palette8Random, Palette8Cube, Rgb565, Palette4, Palette1 };

// Every format, in the order the benchmarks report them.
inline constexpr TBenchFormat kBenchFormats[] = { TBenchFormat::Bgr24, TBenchFormat::Bgr32, TBenchFormat::Palette8Random,
    TBenchFormat::Palette8Cube, TBenchFormat::Rgb565, TBenchFormat::Palette4, TBenchFormat::Palette1 };

const char* BenchFormatName(TBenchFormat format) noexcept;

// The photo-like colour (0x00BBGGRR) of pixel (x, y) of a picture of the given size.
TColor PhotoColour(int x, int y, int width, int height) noexcept;

// 256 colours drawn at random (fixed seed), or a uniform 8x8x4 cube of red, green and blue levels.
std::vector<TColor> RandomPalette();
std::vector<TColor> CubePalette();

// Fills `bitmap` with a photo-like picture of the given size and format; palette pictures hold the
// nearest entry of each photo colour.
void MakeBenchPicture(TBitmap& bitmap, TBenchFormat format, int width, int height);
