#include "CliParse.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <string_view>
#include <system_error>

#include "Examples.h"
#include "SysUtils.h"

namespace {

bool IsHelp(const std::string& word)
{
    return word == "--help" || word == "-h";
}

// A whole number of any length, all of `text`: an optional minus and digits, without the leading
// zeros; nothing otherwise.
std::optional<std::string> WholeNumberWords(const std::string& text)
{
    const std::size_t sign = text.starts_with('-') ? 1 : 0;
    if (text.size() == sign || text.find_first_not_of("0123456789", sign) != std::string::npos)
        return std::nullopt;
    const std::size_t digits = std::min(text.find_first_not_of('0', sign), text.size() - 1);
    return text.substr(0, sign) + text.substr(digits);
}

// `pixel X Y`, with `i` at the word; moves `i` past its numbers. A number too big for an int is
// still a place, outside every picture, that the report names as it was given.
TStep PixelStep(int argc, char** argv, int& i)
{
    TStep step { TWord::Pixel, {} };
    std::string words[2];
    bool beyondInt = false;
    for (int k = 0; k < 2; ++k) {
        const std::optional<std::string> number = i + 1 + k < argc ? WholeNumberWords(argv[i + 1 + k]) : std::nullopt;
        if (!number)
            throw TUsageError { Quoted("pixel"), "it needs two whole numbers after it, X and Y" };
        const std::optional<int> value = WholeNumber(*number, INT_MIN, INT_MAX);
        (k == 0 ? step.x : step.y) = value.value_or(0);
        beyondInt = beyondInt || !value;
        words[k] = *number;
    }
    if (beyondInt) {
        step.xWords = words[0];
        step.yWords = words[1];
    }
    i += 2;
    return step;
}

// `example NAME`, with `i` at the word; moves `i` past the name.
TStep ExampleStep(int argc, char** argv, int& i)
{
    if (i + 1 >= argc)
        throw TUsageError { Quoted("example"), "it needs the name of an example after it (see --help)" };
    const std::string name = argv[++i];
    const TExampleEffect* example = FindExampleEffect(name);
    if (example == nullptr)
        throw TUsageError { Quoted("example " + name), "there is no example of that name (see --help)" };
    TStep step { TWord::Example, {} };
    step.example = example;
    return step;
}

// Levenshtein's distance: the fewest letters put in, left out or changed that make `a` into `b`.
std::size_t Distance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1) });
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The reason a word is refused: no such word, with the known word it most likely means, if any.
// A word that starts a known one means that one; otherwise the nearest within two letters, and
// closer than the word is long. A word is never taken for another: the user says which.
std::string NoSuchWord(const std::string& word)
{
    std::string_view best;
    for (const TKnownWord& candidate : KnownWords())
        if (!word.empty() && best.empty() && candidate.Spelling.starts_with(word))
            best = candidate.Spelling;
    std::size_t bestDistance = 3;
    for (const TKnownWord& candidate : KnownWords()) {
        const std::size_t distance = Distance(word, candidate.Spelling);
        if (best.empty() && distance < bestDistance && distance < word.size()) {
            bestDistance = distance;
            best = candidate.Spelling;
        }
    }
    if (best.empty())
        return "there is no such word (see --help)";
    return "there is no such word; did you mean " + Quoted(std::string(best)) + "? (see --help)";
}

} // namespace

std::string Quoted(const std::string& word)
{
    return "'" + PrintableFileName(word) + "'";
}

std::optional<int> WholeNumber(const std::string& text, int low, int high)
{
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < low || value > high)
        return std::nullopt;
    return value;
}

bool AsksForHelp(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (IsHelp(argv[i]))
            return true;
    return false;
}

std::vector<TStep> Parse(int argc, char** argv)
{
    if (AsksForHelp(argc, argv))
        return {};
    std::vector<TStep> steps;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const auto fileFor = [&](TWord kind) {
            if (i + 1 >= argc)
                throw TUsageError { Quoted(word), "it needs a file name after it" };
            steps.push_back({ kind, argv[++i] });
        };
        const TKnownWord* known = FindKnownWord(word);
        if (known == nullptr)
            throw TUsageError { Quoted(word), NoSuchWord(word) };
        switch (known->Kind) {
        case TWord::Open:
        case TWord::Save:
        case TWord::SaveSource: fileFor(known->Kind); break;
        case TWord::Pixel: steps.push_back(PixelStep(argc, argv, i)); break;
        case TWord::Effect: steps.push_back({ TWord::Effect, {}, known->Effect }); break;
        case TWord::FreeButton: steps.push_back({ TWord::FreeButton, {}, nullptr, 0, 0, known->Button }); break;
        case TWord::Example: steps.push_back(ExampleStep(argc, argv, i)); break;
        // Past the first word these are no step; being known words, they are not said to be none.
        case TWord::Info:
        case TWord::Compare: throw TUsageError { Quoted(word), "it stands only first, on a line of its own (see --help)" };
        }
    }
    if (steps.empty())
        throw TUsageError { "piaskownica-cli", "no words given (see --help)" };
    return steps;
}
