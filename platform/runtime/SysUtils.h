#pragma once

#include <string>
#include <string_view>

#include "AnsiString.h"

// A moment on the local clock, to the second.
struct TDateTime {
    int Year = 1970, Month = 1, Day = 1;
    int Hour = 0, Minute = 0, Second = 0;
};

// Each call reads the local clock afresh. Date() and Time() give the whole moment like Now(); their
// callers use only its date or only its time part, so a save that reads both at a minute's turn may
// take its date and time from neighbouring moments, as it would on any platform.
TDateTime Now();
inline TDateTime Date() { return Now(); }
inline TDateTime Time() { return Now(); }

// YYYY-MM-DD and hh:mm:ss (two-digit, 24-hour hour) whatever the locale: the names built from them
// must be valid file names and sort by time.
AnsiString DateToStr(const TDateTime& moment);
AnsiString TimeToStr(const TDateTime& moment);

// The folder part of a file name, with its trailing separator; "" when there is none.
std::string ExtractFilePath(const std::string& fileName);

// A file name as a message shows it: control characters (newline, tab, escape, DEL ...) and the
// backslash written as C writes them ("\n", "\x1b", "\\"), so that a name can neither split a
// message's line nor pass for other text. Every other byte stays as it is.
std::string PrintableFileName(std::string_view fileName);

// The running program's own file, as the kernel names it (/proc/self/exe); "" when that cannot
// be read.
std::string ProgramFileName();

// Opens /dev/null as whichever of standard input, output and error is closed, first thing at
// start-up: otherwise the next files opened take those numbers (the effects module's copy, the
// socket of an effect's process), and a write meant for the terminal reaches them.
void KeepStandardStreamsOpen() noexcept;

// Makes `folder` the working directory; false when it cannot.
bool SetCurrentDir(const std::string& folder);
