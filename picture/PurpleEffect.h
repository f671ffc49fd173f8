#pragma once

class TImage;

// The "purple" button's work, in place on `source`: each channel of a pixel that is larger than
// the same channel of its right neighbour rises by 15, up to 255. The neighbour past the last
// column reads as the invalid colour (red -1, green 0, blue 0).
void ApplyPurple(TImage& source);
