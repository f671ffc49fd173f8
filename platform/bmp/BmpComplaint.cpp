/*
 * Puts the reader's failures into words and throws them. A complaint object holds a prefix built
 * once by CannotOpen, and each raising method adds its own ending, so a caller passes only what is
 * specific to the fault. EndsEarly words its byte counts and goes through Truncated, and BadMasks
 * goes through Damaged, so both take their fault kind from there. OutOfMemory differs from the
 * rest: it throws EOutOfMemory, not EInvalidGraphic.
 */
#include "BmpComplaint.h"

#include <cstdio>

#include "SysUtils.h"

std::string CannotOpen(const std::string& fileName)
{
    // Escaped as the save messages are, so that a name with a newline keeps the message one line.
    return "Cannot open '" + PrintableFileName(fileName) + "': ";
}

std::string NotEnoughMemoryFor(std::int64_t width, std::int64_t height)
{
    return "there is not enough memory for a " + std::to_string(width) + "x" + std::to_string(height) + " picture";
}

// Both built by appending: inserting into a string makes GCC 12 warn wrongly (-Wrestrict) in
// Release builds.
std::string Grouped(std::uint64_t value)
{
    const std::string digits = std::to_string(value);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the number of digits still to come is a multiple of three: for
        // 196662 that is at i = 3. The i > 0 test keeps such a six-digit number from starting with
        // a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

std::string GroupedSigned(std::int64_t value)
{
    if (value >= 0)
        return Grouped(static_cast<std::uint64_t>(value));
    std::string text = "-";
    // Negating after the cast to unsigned gives the magnitude even for the lowest int64 value,
    // where -value would overflow.
    text += Grouped(0 - static_cast<std::uint64_t>(value));
    return text;
}

namespace {

std::string Hex(std::uint32_t value)
{
    // The prefix, at most eight digits and the terminator take 11 of these 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

const char* ChannelName(TMaskChannel channel) noexcept
{
    switch (channel) {
    case TMaskChannel::Red: return "red";
    case TMaskChannel::Green: return "green";
    case TMaskChannel::Blue: return "blue";
    case TMaskChannel::Alpha: return "alpha";
    }
    return "?";
}

} // namespace

void TBmpComplaint::NotBmp() const
{
    throw EInvalidGraphic(TGraphicFault::NotBmp, prefix_ + "it is not a BMP file");
}

void TBmpComplaint::Damaged(const std::string& what) const
{
    throw EInvalidGraphic(TGraphicFault::Damaged, prefix_ + "it is damaged: " + what);
}

void TBmpComplaint::Truncated(const std::string& what) const
{
    // The wording is the same as in Damaged; only the fault kind tells a caller the two apart.
    throw EInvalidGraphic(TGraphicFault::Truncated, prefix_ + "it is damaged: " + what);
}

void TBmpComplaint::Unsupported(const std::string& what) const
{
    throw EInvalidGraphic(TGraphicFault::Unsupported, prefix_ + "it " + what + ", which is not supported");
}

void TBmpComplaint::TooLarge(std::int64_t width, std::int64_t height) const
{
    throw EInvalidGraphic(TGraphicFault::TooLarge, prefix_ + "it is too large: " + GroupedSigned(width) + " by "
            + GroupedSigned(height) + " pixels (at most " + Grouped(kMaxBitmapSide) + " per side and "
            + Grouped(kMaxBitmapPixels) + " in all)");
}

void TBmpComplaint::EndsEarly(const std::string& where, std::uint64_t have, std::uint64_t need) const
{
    Truncated("the file ends " + where + " (" + Grouped(have) + " of " + Grouped(need) + " bytes)");
}

void TBmpComplaint::OutOfMemory(std::int64_t width, std::int64_t height) const
{
    throw EOutOfMemory(prefix_ + NotEnoughMemoryFor(width, height));
}

void TBmpComplaint::BadMasks(const TMaskFault& fault, int bits) const
{
    const std::string mask = std::string(ChannelName(fault.Channel)) + " colour mask";
    // No case needs a break, because Damaged does not return; the call after the switch covers a
    // Problem that matches none of them.
    switch (fault.Problem) {
    case TMaskProblem::Zero: Damaged("its " + mask + " is zero");
    case TMaskProblem::OutsidePixel:
        Damaged("its " + mask + " " + Hex(fault.Mask) + " does not fit in " + std::to_string(bits) + " bits");
    case TMaskProblem::NotContiguous: Damaged("its " + mask + " " + Hex(fault.Mask) + " is not one run of bits");
    case TMaskProblem::Overlaps: Damaged("its colour masks overlap (" + mask + " " + Hex(fault.Mask) + ")");
    }
    Damaged("its " + mask + " is not usable");
}
