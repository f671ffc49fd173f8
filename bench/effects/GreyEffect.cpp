// The effects module of bench/sandbox-runs: "3" does what b/w does, through the same function, so
// that the two jobs differ only in where the effect runs.

#include "FreeButtons.h"
#include "GreyConversion.h"

void Button3Effect(TImage& source, TImage& result)
{
    ConvertToGrey(source, result);
}

void Button4Effect(TImage&, TImage&)
{
}

void Button5Effect(TImage&, TImage&)
{
}
