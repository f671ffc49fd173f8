#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class TBitmap;

// Writes `bitmap` as a BMP file in its own pixel format: bottom-up, uncompressed, with its palette
// or masks. The file is written to a temporary file in the same folder and renamed over
// `fileName`, so a failure leaves any earlier file of that name intact. An existing file that we
// may not write to is left alone too, as it would be if we wrote it in place. Raises EFCreateError
// with a message that names the file and the reason; an empty picture is refused.
//
// The temporary file has one fixed name per target (TemporaryBmpName). While a save writes it,
// the save holds an exclusive flock on it; the lock dies with the process. So a temporary file
// that nobody holds locked was left by a save that was killed, and the next save of that name
// removes it before writing its own. A temporary file that is locked belongs to a save of the
// same name that is still running: the second save fails rather than wait.
void WriteBmpFile(const TBitmap& bitmap, const std::string& fileName);

// The bytes WriteBmpFile would write (for an empty picture, which it refuses, just the headers of a
// 0 by 0 picture).
std::vector<std::uint8_t> EncodeBmp(const TBitmap& bitmap);

// Writes `bytes` as the file `fileName` the same atomic way as WriteBmpFile. Raises EFCreateError.
void WriteFileAtomically(const std::string& fileName, std::span<const std::uint8_t> bytes);

// The temporary file WriteBmpFile writes before renaming it to `fileName`: ".<name>.tmp" in the
// same folder.
std::string TemporaryBmpName(const std::string& fileName);
