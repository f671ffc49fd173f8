#pragma once

#include <cstdint>
#include <string>

#include "Exception.h"

// What is wrong with a file that cannot be read as a picture, for callers that act on it.
enum class TGraphicFault : std::uint8_t {
    NotBmp,       // not a BMP file at all
    Damaged,      // a BMP whose headers or data contradict themselves
    Truncated,    // a BMP that ends before all it announces
    Unsupported,  // a valid BMP of a variant we do not read
    TooLarge,     // a valid BMP beyond our size limits
};

// A file that cannot be read as a picture; the message names the file and says why.
class EInvalidGraphic : public Exception {
public:
    EInvalidGraphic(TGraphicFault fault, std::string message) : Exception(std::move(message)), fault_(fault) {}

    TGraphicFault Fault() const noexcept { return fault_; }

private:
    TGraphicFault fault_;
};
