// The libFuzzer entry of one target; PIASKOWNICA_FUZZ_ENTRY names the target function.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    PIASKOWNICA_FUZZ_ENTRY(data, size);
    return 0;
}
