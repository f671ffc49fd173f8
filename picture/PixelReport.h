#pragma once

#include <string>

class TImage;

// One pixel of both panes in words, as the window's pixel inspector and the CLI's `pixel` word
// give it: the bitmap coordinates, then the source and the result pixel there, read through each
// pane's canvas as an effect reads them:
//
//   x 12, y 40 | source: R 64 G 128 B 255 (0xFF8040) | result: R 255 G 255 B 255 (0xFFFFFF)
//
// The number in brackets is the colour value, 0x00BBGGRR. A palette bitmap adds its entry
// (", index 3"). A pane without a picture, or one whose picture does not reach (x, y) (its canvas
// reads CLR_INVALID there), says "outside the picture". Reads only: a pane without a picture
// stays without one.
std::string PixelReport(int x, int y, const TImage& source, const TImage& result);

// The same for a place whose coordinates, in words ("99999999999"), lie beyond int, where no
// picture reaches: both panes are outside the picture.
std::string PixelReportBeyondInt(const std::string& x, const std::string& y);
