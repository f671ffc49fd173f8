#pragma once

// The command line of piaskownica-cli read into the steps it asks for.

#include <optional>
#include <string>
#include <vector>

#include "CliWords.h"

struct TExampleEffect;

// One word of the command line with what it needs: the file of open and save, the effect, the
// pixel's coordinates, the button, the example.
struct TStep {
    TWord word;
    std::string file;
    const TEffectWord* effect = nullptr;
    int x = 0, y = 0;
    TFreeButton button = TFreeButton::Button3;
    // pixel: a place given by whole numbers of which one lies beyond int, in their own words with
    // no leading zeros; "" for a place within int.
    std::string xWords {}, yWords {};
    const TExampleEffect* example = nullptr;
};

// A wrong command line: what it is about (the word, quoted) and what is wrong with it.
struct TUsageError {
    std::string subject;
    std::string reason;
};

// A word of the command line in quotes, shown as a file name is: a control character in it can
// neither split the one line of the message nor pass for other text.
std::string Quoted(const std::string& word);

// A whole number in [low, high], all of `text`; nothing otherwise.
std::optional<int> WholeNumber(const std::string& text, int low, int high);

// Help wins over every other word, wherever it stands: even in the place of a file name, and
// after `info` or a word that does not exist.
bool AsksForHelp(int argc, char** argv);

// The steps the words ask for; none when a word asks for help. Raises TUsageError.
std::vector<TStep> Parse(int argc, char** argv);
