/*
 * Gathers the fixed words and the button, effect and caption tables into one list, which lookups
 * then search from the front.
 */
#include "CliWords.h"

#include <iterator>

const std::vector<TKnownWord>& KnownWords()
{
    // Built on the first call and const from then on, so the pointers FindKnownWord returns stay
    // valid.
    static const std::vector<TKnownWord> words = [] {
        std::vector<TKnownWord> known { { "open", TWord::Open }, { "save", TWord::Save }, { "save-source", TWord::SaveSource },
            { "info", TWord::Info }, { "compare", TWord::Compare }, { "pixel", TWord::Pixel },
            { "example", TWord::Example } };
        for (std::size_t i = 0; i < std::size(kFreeButtonWords); ++i)
            known.push_back({ kFreeButtonWords[i], TWord::FreeButton, nullptr, static_cast<TFreeButton>(i) });
        for (const TEffectWord& effect : kEffectWords)
            known.push_back({ effect.Word, TWord::Effect, &effect });
        // A caption borrows its effect's row: "b/w" gets what FindEffectWord gives for "bw".
        for (const auto& [caption, effectWord] : kCaptions)
            known.push_back({ caption, TWord::Effect, FindEffectWord(effectWord) });
        return known;
    }();
    return words;
}

const TKnownWord* FindKnownWord(std::string_view word)
{
    // The match is exact, case included; of two equal spellings the earlier entry wins.
    for (const TKnownWord& known : KnownWords())
        if (known.Spelling == word)
            return &known;
    return nullptr;
}
