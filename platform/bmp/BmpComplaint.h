#pragma once

#include <cstdint>
#include <string>

#include "EInvalidGraphic.h"
#include "Exception.h"
#include "TPixelFormat.h"

// The words of the BMP reader's messages, in one place. Every message starts "Cannot open 'NAME': ".

std::string CannotOpen(const std::string& fileName);

// "there is not enough memory for a 16384x16384 picture": the end of a message naming the file or
// the step that needed it.
std::string NotEnoughMemoryFor(std::int64_t width, std::int64_t height);

// 196662 -> "196,662"
std::string Grouped(std::uint64_t value);
std::string GroupedSigned(std::int64_t value);

// Raises the reader's errors for one file, each with its fault kind.
class TBmpComplaint {
public:
    explicit TBmpComplaint(const std::string& fileName) : prefix_(CannotOpen(fileName)) {}

    [[noreturn]] void NotBmp() const;
    [[noreturn]] void Damaged(const std::string& what) const;
    // Damaged in one particular way: the file ends before all it announces.
    [[noreturn]] void Truncated(const std::string& what) const;
    // `what` completes "it ... , which is not supported".
    [[noreturn]] void Unsupported(const std::string& what) const;
    [[noreturn]] void TooLarge(std::int64_t width, std::int64_t height) const;
    // The file ends `where` ("inside its header"), after `have` of the `need` bytes it announces.
    [[noreturn]] void EndsEarly(const std::string& where, std::uint64_t have, std::uint64_t need) const;
    // Raises EOutOfMemory: the picture's memory could not be had.
    [[noreturn]] void OutOfMemory(std::int64_t width, std::int64_t height) const;
    // Puts a mask fault into words.
    [[noreturn]] void BadMasks(const TMaskFault& fault, int bits) const;

private:
    std::string prefix_;
};
