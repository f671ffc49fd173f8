// Effects modules for the window's tests and timings, one source built several ways
// (tests/gui/CMakeLists.txt), so that what the tests see never depends on what a user has in
// effects/FreeButtons.cpp: "empty" the fresh file's bodies, "plain" effects that work or fail by
// raising, "failing" effects that crash, loop and exit.

#include "ColorRules.h"
#include "Exception.h"
#include "FreeButtons.h"

#if defined(WINDOW_EFFECTS_FAILING)

#include <cstdlib>

// Each fails its own way, after writing to both panes, which must stay as they were.

// A write through a null pointer.
void Button3Effect(TImage& source, TImage& result)
{
    source.GetCanvas()->SetPixel(0, 0, 0x0000FF);
    result.GetCanvas()->SetPixel(0, 0, 0x0000FF);
    *static_cast<volatile int*>(nullptr) = 1;
}

// Never ends.
void Button4Effect(TImage& source, TImage& result)
{
    for (int i = 0;; ++i) {
        source.GetCanvas()->SetPixel(0, 0, static_cast<TColor>(i & 0xFFFFFF));
        result.GetCanvas()->SetPixel(0, 0, static_cast<TColor>(i & 0xFFFFFF));
    }
}

// Ends the process it runs in.
void Button5Effect(TImage& source, TImage& result)
{
    source.GetCanvas()->SetPixel(0, 0, 0x00FF00);
    result.GetCanvas()->SetPixel(0, 0, 0x00FF00);
    std::exit(3);
}

#elif defined(WINDOW_EFFECTS_EMPTY)

// The bodies of a fresh effects/FreeButtons.cpp.
void Button3Effect(TImage&, TImage&)
{
}

void Button4Effect(TImage&, TImage&)
{
}

void Button5Effect(TImage&, TImage&)
{
}

#else

// The grey of the red channel in the result: b/w's loop on another channel, one read and one
// write a pixel, which bench/window-effects times against b/w.
void Button3Effect(TImage& source, TImage& result)
{
    for (int y = 0; y < source.GetHeight(); ++y)
        for (int x = 0; x < source.GetWidth(); ++x) {
            const TChannels c = SplitColor(source.GetCanvas()->GetPixel(x, y));
            result.GetCanvas()->SetPixel(x, y, JoinColor(c.Red, c.Red, c.Red));
        }
}

// The negative of the source in the result.
void Button4Effect(TImage& source, TImage& result)
{
    for (int y = 0; y < source.GetHeight(); ++y)
        for (int x = 0; x < source.GetWidth(); ++x) {
            const TChannels c = SplitColor(source.GetCanvas()->GetPixel(x, y));
            result.GetCanvas()->SetPixel(x, y, JoinColor(255 - c.Red, 255 - c.Green, 255 - c.Blue));
        }
}

// Writes one pixel of the result, then gives up.
void Button5Effect(TImage&, TImage& result)
{
    result.GetCanvas()->SetPixel(0, 0, JoinColor(1, 2, 3));
    throw Exception("Button5Effect gives up on purpose");
}

#endif
