#pragma once

// `piaskownica-cli compare A B`: two BMP files compared pixel by pixel.

#include <string>

struct TCompareArguments {
    std::string files[2];
    int tolerance = 0;
};

// The words after `compare`. Raises TUsageError.
TCompareArguments ParseCompare(int argc, char** argv);

// Prints how the pictures differ; the exit status: 0 when they do not, 1 when they do.
int Compare(const TCompareArguments& arguments);
