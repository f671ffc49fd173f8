#pragma once

// The words of piaskownica-cli's command line and what each asks for.

#include <string_view>
#include <utility>
#include <vector>

#include "EffectWords.h"
#include "EffectsModule.h"

// Other spellings of effect words: the window's button captions, where they differ.
inline constexpr std::pair<std::string_view, std::string_view> kCaptions[] = { { "b/w", "bw" } };

// The words of the buttons whose effects come from the effects module, in TFreeButton's order.
inline constexpr std::string_view kFreeButtonWords[] = { "3", "4", "5" };

// What a word asks for. Info and compare stand only first, where main takes them; they are never
// a step.
enum class TWord { Open, Effect, FreeButton, Example, Pixel, Save, SaveSource, Info, Compare };

// A spelling the command line knows and what it asks for.
struct TKnownWord {
    std::string_view Spelling;
    TWord Kind;
    const TEffectWord* Effect = nullptr;
    TFreeButton Button = TFreeButton::Button3;
};

// Every word of the command line, in the order a mistyped word is matched against them. The
// parser knows its words from here alone and the guess at a mistyped word reads the same list, so
// a word cannot be taken without being suggested, or suggested without being taken.
const std::vector<TKnownWord>& KnownWords();

// The known word spelt `word`, or null.
const TKnownWord* FindKnownWord(std::string_view word);
