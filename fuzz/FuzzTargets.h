#pragma once

#include <cstddef>
#include <cstdint>

// The fuzz targets. Each takes one input, returns whether the reader accepted it as a picture and
// aborts (through FuzzRequire) on any fault it finds; libFuzzer and the replay program call them.

// The reader on arbitrary bytes: it either reads a picture or refuses with a message naming the file.
bool FuzzBmpReader(const std::uint8_t* data, std::size_t size);
// What the reader accepts, written by the writer and read again, must come back the same.
bool FuzzBmpRoundTrip(const std::uint8_t* data, std::size_t size);
// Opening, b/w and purple on whatever the reader accepts, in views set up as the window's are.
bool FuzzEffects(const std::uint8_t* data, std::size_t size);

// Aborts with `what` when `condition` is false: a fault the fuzzer must report as a crash.
void FuzzRequire(bool condition, const char* what);
