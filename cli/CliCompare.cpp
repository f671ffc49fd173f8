#include "CliCompare.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "CliParse.h"
#include "CliSteps.h"
#include "ComparePictures.h"
#include "TBitmap.h"

namespace {

// The value of the option `name` when `argv[i]` is it, given as `NAME VALUE` or as `NAME=VALUE`,
// with `i` moved past it; nothing when `argv[i]` is another word. An option without its value
// gives "".
std::optional<std::string> OptionValue(std::string_view name, int argc, char** argv, int& i)
{
    const std::string_view word = argv[i];
    if (word == name)
        return ++i < argc ? std::string(argv[i]) : std::string();
    if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=')
        return std::string(word.substr(name.size() + 1));
    return std::nullopt;
}

} // namespace

TCompareArguments ParseCompare(int argc, char** argv)
{
    TCompareArguments arguments;
    int files = 0;
    for (int i = 2; i < argc; ++i) {
        if (const std::optional<std::string> value = OptionValue("--tolerance", argc, argv, i)) {
            const std::optional<int> tolerance = WholeNumber(*value, 0, 255);
            if (!tolerance)
                throw TUsageError { Quoted("--tolerance"), "it needs a whole number from 0 to 255 after it" };
            arguments.tolerance = *tolerance;
        } else if (const std::optional<std::string> file = OptionValue("--diff", argc, argv, i)) {
            if (file->empty())
                throw TUsageError { Quoted("--diff"), "it needs a file name after it" };
            arguments.difference = *file;
        } else if (files < 2) {
            arguments.files[files++] = argv[i];
        } else {
            files = 3;
        }
    }
    if (files != 2)
        throw TUsageError { Quoted("compare"), "it takes two file names" };
    return arguments;
}

int Compare(const TCompareArguments& arguments)
{
    TBitmap pictures[2];
    for (int i = 0; i < 2; ++i)
        pictures[i].LoadFromFile(arguments.files[i]);
    TBitmap difference;
    const bool wanted = !arguments.difference.empty();
    const TPictureComparison comparison = ComparePictures(pictures[0], pictures[1], arguments.tolerance, wanted ? &difference : nullptr);
    // Pictures of different sizes have no pixels to show side by side: no picture is written.
    if (wanted && comparison.SameSize())
        SavePicture(difference, arguments.difference);
    std::printf("%s\n", ComparisonLine(comparison).c_str());
    return comparison.Differ() ? 1 : 0;
}
