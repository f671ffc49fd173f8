/*
 * Prints the failed check to stderr, then aborts the process.
 */
#include "FuzzTargets.h"

#include <cstdio>
#include <cstdlib>

void FuzzRequire(bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
