#pragma once

class TImage;

// The "b/w" button's work: fills `result` with the grey of `source`'s blue channel, pixel by
// pixel through both views' surfaces. `source` is only read.
void ConvertToGrey(TImage& source, TImage& result);
