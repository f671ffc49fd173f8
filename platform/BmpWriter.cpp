/*
 * Saving raises EFCreateError naming the file before anything touches the disk; encoding returns
 * an empty vector.
 */
#include "BmpWriter.h"

#include "Exception.h"
#include "TBitmap.h"

// Placeholder until the writer lands.
void WriteBmpFile(const TBitmap&, const std::string& fileName)
{
    throw EFCreateError("Cannot save '" + fileName + "': writing BMP files is not built yet");
}

std::vector<std::uint8_t> EncodeBmp(const TBitmap&)
{
    return {};
}
