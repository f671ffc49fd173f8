#pragma once

// The steps of piaskownica-cli run in order on a source and a result pane.

#include <string>
#include <vector>

#include "CliParse.h"

class TBitmap;

// Writes `bitmap` as `fileName`: a binary PPM for a name ending in .ppm, a BMP in the bitmap's own
// pixel format for any other. Raises EFCreateError.
void SavePicture(const TBitmap& bitmap, const std::string& fileName);

// Runs `steps` on a source pane and a result pane that start as the window's do (blank, 256 by
// 256). Raises the Exception of the first step that fails; the steps after it do not run.
void Run(const std::vector<TStep>& steps);
