#include "FuzzTargets.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "BmpByteSource.h"
#include "BmpReader.h"
#include "Exception.h"
#include "TBitmap.h"

namespace {

// What one way of reading gave: the picture, or the refusal's message.
struct TOutcome {
    bool read = false;
    std::string message;
    TBitmap bitmap;
};

template <typename TRead>
TOutcome Attempt(TRead read)
{
    TOutcome outcome;
    try {
        outcome.bitmap = read();
        outcome.read = true;
    } catch (const Exception& e) {
        outcome.message = e.Message();
    }
    return outcome;
}

bool SameBitmap(const TBitmap& a, const TBitmap& b)
{
    return a.GetWidth() == b.GetWidth() && a.GetHeight() == b.GetHeight() && a.GetPixelFormat() == b.GetPixelFormat()
        && a.GetMasks() == b.GetMasks() && a.GetPalette() == b.GetPalette() && a.GetBitsSize() == b.GetBitsSize()
        && std::equal(a.GetBits(), a.GetBits() + a.GetBitsSize(), b.GetBits());
}

// The input as a file in memory, named through /proc so that the reader opens it as any file.
class TMemoryFile {
public:
    TMemoryFile(const std::uint8_t* data, std::size_t size)
        : fd_(memfd_create("fuzz-input", MFD_CLOEXEC))
    {
        FuzzRequire(fd_ >= 0, "a memory file can be made");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = write(fd_, data + done, size - done);
            FuzzRequire(n > 0, "the memory file takes the input");
            done += static_cast<std::size_t>(n);
        }
    }
    ~TMemoryFile() { close(fd_); }
    TMemoryFile(const TMemoryFile&) = delete;
    TMemoryFile& operator=(const TMemoryFile&) = delete;

    std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

} // namespace

bool FuzzBmpReader(const std::uint8_t* data, std::size_t size)
{
    // Read from memory, and from a file through pread and preadv on several threads: pieces of a
    // few rows make even a small input take the threaded path. Both must agree to the byte.
    const TMemoryFile file(data, size);
    const std::string name = file.Path();
    const TOutcome fromMemory = Attempt([&] { return ReadBmp({ data, size }, name).Bitmap; });
    const TOutcome fromFile = Attempt([&] {
        TFileSource source(name, 64);
        return ReadBmp(source, name).Bitmap;
    });
    FuzzRequire(fromMemory.read == fromFile.read, "memory and file agree on whether it is a picture");
    if (!fromMemory.read) {
        FuzzRequire(fromMemory.message == fromFile.message, "memory and file give the same refusal");
        FuzzRequire(fromMemory.message.find("'" + name + "'") != std::string::npos, "a refusal names the file");
        return false;
    }
    const TBitmap& bitmap = fromMemory.bitmap;
    FuzzRequire(SameBitmap(bitmap, fromFile.bitmap), "memory and file give the same picture");
    FuzzRequire(!bitmap.Empty(), "an accepted picture has pixels");
    FuzzRequire(bitmap.GetStride() == RowStride(bitmap.GetWidth(), BitsPerPixel(bitmap.GetPixelFormat())),
        "rows are padded to 4 bytes");
    return true;
}
