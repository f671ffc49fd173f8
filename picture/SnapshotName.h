#pragma once

#include <string>

#include "AnsiString.h"

// The full name of a snapshot: folder, "Image-", the date text, "-", the hour digits, "-", the
// minute digits, ".bmp". The digits are the characters at positions 1, 2, 4 and 5 of the time
// text, so a time text shorter than five characters raises ERangeError. A date text or one of those
// characters that would put a path separator or a character a file name cannot portably hold into
// the name raises an Exception: nothing may be written into a subfolder or under a mangled name.
// `folder` is used as it is and must end with its separator.
AnsiString SnapshotFileName(const std::string& folder, const AnsiString& dateText, const AnsiString& timeText);
