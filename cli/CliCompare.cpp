#include "CliCompare.h"

#include <cstdio>
#include <optional>

#include "CliParse.h"
#include "ComparePictures.h"
#include "TBitmap.h"

TCompareArguments ParseCompare(int argc, char** argv)
{
    TCompareArguments arguments;
    int files = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--tolerance") {
            const std::optional<int> tolerance = i + 1 < argc ? WholeNumber(argv[i + 1], 0, 255) : std::nullopt;
            if (!tolerance)
                throw TUsageError { Quoted(word), "it needs a whole number from 0 to 255 after it" };
            arguments.tolerance = *tolerance;
            ++i;
        } else if (files < 2) {
            arguments.files[files++] = word;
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
    const TPictureComparison comparison = ComparePictures(pictures[0], pictures[1], arguments.tolerance);
    std::printf("%s\n", ComparisonLine(comparison).c_str());
    return comparison.Differ() ? 1 : 0;
}
