#pragma once

// `piaskownica-cli compare A B`: two BMP files compared pixel by pixel.

#include <string>

struct TCompareArguments {
    std::string files[2];
    int tolerance = 0;
    std::string difference;  // where to write the difference picture; "" for none
};

// The words after `compare`. Raises TUsageError.
TCompareArguments ParseCompare(int argc, char** argv);

// Prints how the pictures differ, after writing the difference picture where one is asked for and
// the sizes are the same; the exit status: 0 when they do not differ, 1 when they do.
int Compare(const TCompareArguments& arguments);
