#pragma once

#include <cstdint>
#include <string>

#include "TColor.h"

class TBitmap;

// How two pictures differ, read pixel by pixel through their canvases: a palette picture and a
// 24-bit one of the same colours do not differ.
struct TPictureComparison {
    int Width = 0, Height = 0;            // the first picture's size
    int OtherWidth = 0, OtherHeight = 0;  // the second's
    int Tolerance = 0;                    // a channel differs when it is off by more than this
    // The rest is counted only for pictures of one size.
    std::uint64_t Differing = 0;          // pixels with at least one channel that differs
    int Largest = 0;                      // the largest channel difference of all, within tolerance or not
    // The first differing pixel, rows from the top, each from the left; -1 when none differs.
    int FirstX = -1, FirstY = -1;
    TColor First = CLR_INVALID, FirstOther = CLR_INVALID;

    bool SameSize() const noexcept { return Width == OtherWidth && Height == OtherHeight; }
    // The pixels compared: none for pictures of different sizes.
    std::uint64_t Pixels() const noexcept
    {
        return SameSize() ? static_cast<std::uint64_t>(Width) * static_cast<std::uint64_t>(Height) : 0;
    }
    // Pictures of different sizes differ.
    bool Differ() const noexcept { return !SameSize() || Differing > 0; }
};

// `tolerance` is 0 to 255. Where `difference` is given and the sizes are the same, it becomes a
// 24-bit picture of that size that shows where they differ: pure red at each differing pixel, and
// elsewhere the first picture's pixel faded to a quarter of its distance from white, so that the
// red stands out and the picture still shows where it is. Sizes that differ leave it as it was.
TPictureComparison ComparePictures(const TBitmap& picture, const TBitmap& other, int tolerance, TBitmap* difference = nullptr);

// The comparison in one line, as piaskownica-cli's `compare` prints it:
//   compare: 3 of 65536 pixels differ (largest difference 1); first at x 0, y 2: 28 28 28 against 27 27 27
// with the first pixel's red, green and blue in each picture; a tolerance says "differ by more
// than N", and pictures of different sizes give both sizes instead.
std::string ComparisonLine(const TPictureComparison& comparison);
