#pragma once

#include <string>
#include <vector>

class TBitmap;
class TImage;

// The open button's picture work once a file is chosen: loads `fileName` into the source view,
// gives the result view a copy, and draws the framed white square (0, 0)-(255, 255) over it.
// A file that cannot be read, or a picture whose copy finds no memory, raises before either view
// changes; for memory, EOutOfMemory "Cannot open 'F': there is not enough memory for a WxH picture".
void OpenPicture(TImage& source, TImage& result, const std::string& fileName);
// The same with a picture already read (the fuzzer's way in).
void OpenPicture(TImage& source, TImage& result, TBitmap picture);

// Where the names of files to open came from, for the message about them.
enum class TNamedBy { Drop, CommandLine };

// The one file of what was dropped onto the window or named on the program's command line, to
// open as the open button opens a file. Raises an Exception saying that one picture file is
// expected for several names, none, or a folder.
const std::string& OnePictureFile(const std::vector<std::string>& names, TNamedBy namedBy);
