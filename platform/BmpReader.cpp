/*
 * Both read functions raise EInvalidGraphic with the given name in the message and leave the
 * bitmap untouched; the two name functions give the same text for every value.
 */
#include "BmpReader.h"

#include "Exception.h"
#include "TBitmap.h"

// Placeholder until the reader lands.
TBmpFileInfo ReadBmpFile(const std::string& fileName, TBitmap&)
{
    throw EInvalidGraphic("Cannot open '" + fileName + "': reading BMP files is not built yet");
}

TBmpFileInfo ReadBmp(std::span<const std::uint8_t>, const std::string& nameForMessages, TBitmap&)
{
    throw EInvalidGraphic("Cannot open '" + nameForMessages + "': reading BMP files is not built yet");
}

const char* HeaderKindName(TBmpHeaderKind) noexcept { return "?"; }
const char* CompressionName(TBmpCompression) noexcept { return "?"; }
