/*
 * Checks a 1-based index, then shifts it to std::string's 0-based one; empty text always throws.
 */
#include "AnsiString.h"

#include "Exception.h"

char AnsiString::operator[](int index) const
{
    if (index < 1 || index > Length())
        throw ERangeError();
    return text_[static_cast<std::size_t>(index - 1)];
}
