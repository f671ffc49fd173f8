#pragma once

#include <cstddef>

#include "CoreHeadersHash.h"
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
// own. The version goes up whenever this structure, the effects' signature or the way a module is
// loaded changes, and is compared first: the rest is read only from a module of this version. The
// hash of the headers of platform/ and picture/ catches a module built against headers edited
// after the program was built, even where every size stayed (two fields of a view swapped); the
// sizes say in the message how far apart they are.
struct TEffectsInterface {
    int Version;
    std::size_t ImageSize;
    std::size_t CanvasSize;
    std::size_t BitmapSize;
    char HeadersHash[sizeof kCoreHeadersHash];

    friend bool operator==(const TEffectsInterface&, const TEffectsInterface&) = default;
};

inline constexpr TEffectsInterface kEffectsInterface = [] {
    TEffectsInterface own { 2, sizeof(TImage), sizeof(TCanvas), sizeof(TBitmap), {} };
    for (std::size_t i = 0; i < sizeof kCoreHeadersHash; ++i)
        own.HeadersHash[i] = kCoreHeadersHash[i];
    return own;
}();
