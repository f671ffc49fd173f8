#pragma once

#include <cstddef>

#include "TImage.h"

// The effects of the free buttons "3", "4" and "5". They are written in effects/FreeButtons.cpp
// and built as a module of their own, piaskownica-effects.so beside the program, which the window
// and the CLI load anew whenever it has been rebuilt. Each works on the source and the result
// pane, as b/w does. The module leaves every function of picture/ and platform/ that it calls to
// the program, so it runs the program's own canvas code.
void Button3Effect(TImage& source, TImage& result);
void Button4Effect(TImage& source, TImage& result);
void Button5Effect(TImage& source, TImage& result);

// What a module was built against: the program loads only a module whose interface equals its
// own. The version goes up whenever the effects' signature or the way a module is loaded changes;
// the sizes catch a module built against other headers of the views it is handed.
struct TEffectsInterface {
    int Version;
    std::size_t ImageSize;
    std::size_t CanvasSize;
    std::size_t BitmapSize;

    friend bool operator==(const TEffectsInterface&, const TEffectsInterface&) = default;
};

inline constexpr TEffectsInterface kEffectsInterface { 1, sizeof(TImage), sizeof(TCanvas), sizeof(TBitmap) };
