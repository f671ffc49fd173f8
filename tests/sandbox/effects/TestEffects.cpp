// Effects modules for the loader's tests, one source built several ways (tests/sandbox/CMakeLists.txt).

#include "ColorRules.h"
#include "Exception.h"
#include "FreeButtons.h"
#include "SnapshotName.h"

#if defined(TEST_EFFECTS_EMPTY)

// Empty bodies, as effects/FreeButtons.cpp is shipped: nothing changes, whatever a user has put in
// the real file.
void Button3Effect(TImage&, TImage&) {}
void Button4Effect(TImage&, TImage&) {}
void Button5Effect(TImage&, TImage&) {}

#else

#if defined(TEST_EFFECTS_WRONG_SIGNATURE)

// The result pane alone: another C++ name, which the loader must not take for Button3Effect.
void Button3Effect(TImage& result)
{
    result.GetCanvas()->SetPixel(0, 0, 0);
}

#elif defined(TEST_EFFECTS_UNDEFINED)

// Declared, defined nowhere: the program cannot give it to the module.
void EffectTheProgramLacks(TImage& source);

void Button3Effect(TImage& source, TImage&)
{
    EffectTheProgramLacks(source);
}

#else

// The negative of the source in the result; the second build gives its grey (blue) instead.
void Button3Effect(TImage& source, TImage& result)
{
    for (int y = 0; y < source.GetHeight(); ++y)
        for (int x = 0; x < source.GetWidth(); ++x) {
            const TChannels c = SplitColor(source.GetCanvas()->GetPixel(x, y));
#if defined(TEST_EFFECTS_SECOND_BUILD)
            result.GetCanvas()->SetPixel(x, y, JoinColor(c.Blue, c.Blue, c.Blue));
#else
            result.GetCanvas()->SetPixel(x, y, JoinColor(255 - c.Red, 255 - c.Green, 255 - c.Blue));
#endif
        }
}

#endif

// Calls a function of picture/ that the CLI does not use: the length of a snapshot's name becomes
// the red of the result's first pixel.
void Button4Effect(TImage&, TImage& result)
{
    const AnsiString name = SnapshotFileName("/", "2026-12-22", "01:02:03");
    result.GetCanvas()->SetPixel(0, 0, JoinColor(name.Length(), 0, 0));
}

// Writes one pixel, then fails: the message reaches the user, the pixel does not.
void Button5Effect(TImage& source, TImage&)
{
    source.GetCanvas()->SetPixel(0, 0, JoinColor(1, 2, 3));
    throw Exception("Button5Effect gives up on purpose");
}

// Writes the result's pixel (0, 0) white, then its pixel (1, 0) white where that write unpacked
// the result's 1-, 2- or 4-bit pixels, black where it left them packed, as it does once their
// rows are lent (TBitmap::GetBits): the panes an effect gets in its own process are its to edit
// one index a byte.
void WriteUnpacksTheResult(TImage&, TImage& result)
{
    result.GetCanvas()->SetPixel(0, 0, clWhite);
    const bool unpacked = result.GetPicture()->GetBitmap()->Unpacked();
    result.GetCanvas()->SetPixel(1, 0, unpacked ? clWhite : clBlack);
}

#endif

#if defined(TEST_EFFECTS_OTHER_INTERFACE) || defined(TEST_EFFECTS_OTHER_HEADERS)
extern "C" {
extern const TEffectsInterface PiaskownicaEffectsInterface;
const TEffectsInterface PiaskownicaEffectsInterface = [] {
    TEffectsInterface other = kEffectsInterface;
#if defined(TEST_EFFECTS_OTHER_INTERFACE)
    ++other.Version;
#else
    // Built against headers of the same sizes but another text.
    other.HeadersHash[0] = other.HeadersHash[0] == '0' ? '1' : '0';
#endif
    return other;
}();
}
#endif
