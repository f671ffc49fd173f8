#pragma once

#include <string_view>

#include "GreyConversion.h"
#include "PurpleEffect.h"

// The effects that piaskownica-cli knows by word. The CLI takes its effect words, what each runs
// and its line of --help from this table alone, so a row here is all it needs to learn one.
//
// A new effect can start out in this file as an inline function above the table: then the effect
// and its word are one file (docs/adding-an-effect.md walks through it).
struct TEffectWord {
    std::string_view Word;
    // Works on the source and the result pane, as the window's button does.
    void (*Run)(TImage& source, TImage& result);
    // One line, without the word.
    std::string_view Help;
};

inline constexpr TEffectWord kEffectWords[] = {
    { "bw", ConvertToGrey, "the result pane becomes the grey of the source pane's blue channel" },
    { "purple", [](TImage& source, TImage&) { ApplyPurple(source); },
        "raises, in the source pane, each channel larger than its right neighbour's by 15" },
};

// The row of `word`, or null when no effect has that word.
constexpr const TEffectWord* FindEffectWord(std::string_view word) noexcept
{
    for (const TEffectWord& effect : kEffectWords) {
        if (effect.Word == word)
            return &effect;
    }
    return nullptr;
}
