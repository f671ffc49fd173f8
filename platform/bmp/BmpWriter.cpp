#include "BmpWriter.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Exception.h"
#include "TBitmap.h"

namespace {

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kInfoHeaderSize = 40;  // BITMAPINFOHEADER
constexpr std::uint32_t kV5HeaderSize = 124;   // BITMAPV5HEADER
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitFields = 3;
constexpr std::uint32_t kPixelsPerMetre = 3780; // 96 dpi
constexpr std::uint32_t kLcsSrgb = 0x73524742;  // 'sRGB'
constexpr std::uint32_t kLcsGmImages = 4;
// A file name may be at most NAME_MAX (255) bytes; the temporary name adds 5 to the target's.
constexpr std::size_t kMaxTemporaryBase = 250;
constexpr std::size_t kWriteChunk = 512 * 1024;

class THeaderBuilder {
public:
    void Put16(std::uint16_t v)
    {
        bytes_.push_back(static_cast<std::uint8_t>(v));
        bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void Put32(std::uint32_t v)
    {
        for (int shift = 0; shift < 32; shift += 8)
            bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    void Zeros(std::size_t count) { bytes_.insert(bytes_.end(), count, 0); }
    std::vector<std::uint8_t> Take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// The file header, the info header, and the masks or palette that follow it: everything up to
// the pixel rows, which are the bitmap's buffer as it is.
std::vector<std::uint8_t> EncodeHeaders(const TBitmap& bitmap)
{
    const TPixelFormat format = bitmap.GetPixelFormat();
    const int bits = BitsPerPixel(format);
    const TColorMasks& masks = bitmap.GetMasks();

    std::uint32_t headerSize = kInfoHeaderSize;
    std::uint32_t compression = kBiRgb;
    bool masksAfterHeader = false;
    std::vector<TColor> palette;
    if (HasPalette(format)) {
        palette = bitmap.GetPalette();
        // clrUsed 0 would mean a full palette; a single black entry reads back as the same
        // all-black picture that indices into an empty palette give.
        if (palette.empty())
            palette.push_back(clBlack);
    } else if (format == TPixelFormat::Bits24 || (format == TPixelFormat::Bits16 && masks == kMasks555)
        || (format == TPixelFormat::Bits32 && masks == kMasks888)) {
        // The layouts BI_RGB implies.
    } else if (masks.Alpha == 0) {
        // BI_BITFIELDS after a 40-byte header: the form every decoder reads.
        compression = kBiBitFields;
        masksAfterHeader = true;
    } else {
        // Only the larger headers carry an alpha mask; V5 is the one common decoders read it from.
        headerSize = kV5HeaderSize;
        compression = kBiBitFields;
    }

    const std::uint32_t paletteBytes = static_cast<std::uint32_t>(palette.size() * 4);
    const std::uint32_t offBits = kFileHeaderSize + headerSize + (masksAfterHeader ? 12 : 0) + paletteBytes;
    // At most 2^28 pixels of 4 bytes: the sizes fit in 32 bits.
    const auto imageSize = static_cast<std::uint32_t>(bitmap.GetBitsSize());

    THeaderBuilder out;
    // BITMAPFILEHEADER
    out.Put16(0x4D42);               // bfType "BM"
    out.Put32(offBits + imageSize);  // bfSize
    out.Put32(0);                    // bfReserved1, bfReserved2
    out.Put32(offBits);              // bfOffBits
    // BITMAPINFOHEADER, the start of every larger header too
    out.Put32(headerSize);
    out.Put32(static_cast<std::uint32_t>(bitmap.GetWidth()));
    out.Put32(static_cast<std::uint32_t>(bitmap.GetHeight())); // positive: bottom-up rows
    out.Put16(1);                                              // biPlanes
    out.Put16(static_cast<std::uint16_t>(bits));
    out.Put32(compression);
    out.Put32(imageSize);
    out.Put32(kPixelsPerMetre);                                // biXPelsPerMeter
    out.Put32(kPixelsPerMetre);                                // biYPelsPerMeter
    out.Put32(static_cast<std::uint32_t>(palette.size()));     // biClrUsed
    out.Put32(0);                                              // biClrImportant: all
    if (headerSize == kV5HeaderSize) {
        out.Put32(masks.Red);
        out.Put32(masks.Green);
        out.Put32(masks.Blue);
        out.Put32(masks.Alpha);
        out.Put32(kLcsSrgb); // bV5CSType
        out.Zeros(36 + 12);  // endpoints and gamma: unused with sRGB
        out.Put32(kLcsGmImages);
        out.Zeros(12);       // profile data, profile size, reserved
    }
    if (masksAfterHeader) {
        out.Put32(masks.Red);
        out.Put32(masks.Green);
        out.Put32(masks.Blue);
    }
    for (TColor colour : palette) {
        // RGBQUAD: blue, green, red, reserved
        const auto c = static_cast<std::uint32_t>(colour);
        out.Put32(((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF));
    }
    return out.Take();
}

[[noreturn]] void Fail(const std::string& fileName, const std::string& reason)
{
    throw EFCreateError("Cannot save '" + fileName + "': " + reason);
}

[[noreturn]] void FailErrno(const std::string& fileName, int error)
{
    Fail(fileName, std::generic_category().message(error));
}

// Whether `fd` is still the file named `path`: another save may have removed it or put a new
// file there between our open and our lock.
bool IsFileAt(int fd, const std::string& path)
{
    struct stat opened {}, named {};
    return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev
        && opened.st_ino == named.st_ino;
}

// Locks `fd` for this save. A file system without flock gives no protection against a second
// save of the same name, but saving still works there.
enum class TLockResult { Locked, Busy };

TLockResult TryLock(int fd)
{
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return TLockResult::Busy;
        if (errno != EINTR)
            return TLockResult::Locked;
    }
    return TLockResult::Locked;
}

void CloseQuietly(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
}

// Removes the temporary file at `tempName` if the save that wrote it is gone (nobody holds its
// lock). Raises when a save of the same name is running.
void RemoveStaleTemporary(const std::string& fileName, const std::string& tempName)
{
    const int fd = open(tempName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == EINTR)
            return; // gone already: try to create it again
        FailErrno(fileName, errno);
    }
    if (TryLock(fd) == TLockResult::Busy) {
        CloseQuietly(fd);
        Fail(fileName, "another save of that file is in progress");
    }
    if (IsFileAt(fd, tempName) && unlink(tempName.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        CloseQuietly(fd);
        FailErrno(fileName, error);
    }
    close(fd);
}

// The temporary file of one save: created and locked, removed again unless committed.
class TTemporaryFile {
public:
    explicit TTemporaryFile(const std::string& fileName)
        : fileName_(fileName)
        , tempName_(TemporaryBmpName(fileName))
    {
        // A few rounds are enough: a round fails only when another save removes or replaces the
        // file at the same moment.
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int fd = open(tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                if (TryLock(fd) == TLockResult::Locked && IsFileAt(fd, tempName_)) {
                    fd_ = fd;
                    return;
                }
                // Another save took it for a stale file between our open and our lock.
                close(fd);
                continue;
            }
            if (errno == EEXIST)
                RemoveStaleTemporary(fileName_, tempName_);
            else if (errno != EINTR)
                FailErrno(fileName_, errno);
        }
        Fail(fileName_, "its temporary file keeps being replaced by another program");
    }

    TTemporaryFile(const TTemporaryFile&) = delete;
    TTemporaryFile& operator=(const TTemporaryFile&) = delete;

    ~TTemporaryFile()
    {
        if (fd_ >= 0) {
            // Unlink while still holding the lock, so no other save mistakes it for its own.
            unlink(tempName_.c_str());
            close(fd_);
        }
    }

    void Write(const std::uint8_t* data, std::size_t size)
    {
        while (size > 0) {
            // In pieces of 512 KiB: for one large write the kernel caches the new file in 2 MiB
            // blocks, which a machine whose free memory is fragmented or handed back to its
            // virtual machine host can be slow to find (a 192 MiB picture took 2 s instead of 0.1 s).
            const ssize_t written = write(fd_, data, std::min(size, kWriteChunk));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                FailErrno(fileName_, errno);
            }
            if (written == 0)
                FailErrno(fileName_, ENOSPC);
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }

    // Puts the written file in place of `fileName`. No fsync: a crashed or killed program, a full
    // disk and a refused folder are what we guard against, and the rename already makes those
    // safe; a sync would make saving a big picture two to three times slower than writing it.
    void Commit()
    {
        // A file that is replaced keeps its permissions, as it would if it were overwritten.
        struct stat target {};
        if (stat(fileName_.c_str(), &target) == 0 && S_ISREG(target.st_mode))
            fchmod(fd_, target.st_mode & 0777);
        // Rename while the lock is held: once it is released, a file at the temporary name is fair
        // game for the next save's clean-up.
        if (rename(tempName_.c_str(), fileName_.c_str()) != 0)
            FailErrno(fileName_, errno);
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0)
            FailErrno(fileName_, errno);
    }

private:
    std::string fileName_;
    std::string tempName_;
    int fd_ = -1;
};

} // namespace

std::string TemporaryBmpName(const std::string& fileName)
{
    const std::size_t slash = fileName.rfind('/');
    const std::size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    std::string base = fileName.substr(baseStart);
    if (base.size() > kMaxTemporaryBase)
        base.resize(kMaxTemporaryBase);
    return fileName.substr(0, baseStart) + "." + base + ".tmp";
}

std::vector<std::uint8_t> EncodeBmp(const TBitmap& bitmap)
{
    std::vector<std::uint8_t> bytes = EncodeHeaders(bitmap);
    if (!bitmap.Empty())
        bytes.insert(bytes.end(), bitmap.GetBits(), bitmap.GetBits() + bitmap.GetBitsSize());
    return bytes;
}

namespace {

// Writes the pieces one after the other into the temporary file, then renames it over `fileName`.
void WritePieces(const std::string& fileName, std::initializer_list<std::span<const std::uint8_t>> pieces)
{
    const std::size_t slash = fileName.rfind('/');
    const std::string base = fileName.substr(slash == std::string::npos ? 0 : slash + 1);
    if (base.empty() || base == "." || base == "..")
        FailErrno(fileName, EISDIR);

    // A file we could not overwrite in place is not replaced either: read-only means keep it.
    if (access(fileName.c_str(), W_OK) != 0 && errno != ENOENT)
        FailErrno(fileName, errno);

    TTemporaryFile file(fileName);
    for (std::span<const std::uint8_t> piece : pieces)
        file.Write(piece.data(), piece.size());
    file.Commit();
}

} // namespace

void WriteFileAtomically(const std::string& fileName, std::span<const std::uint8_t> bytes)
{
    WritePieces(fileName, { bytes });
}

void WriteBmpFile(const TBitmap& bitmap, const std::string& fileName)
{
    if (bitmap.Empty())
        Fail(fileName, "the picture is empty");
    const std::vector<std::uint8_t> headers = EncodeHeaders(bitmap);
    // The rows straight from the bitmap's buffer, in one go.
    WritePieces(fileName, { headers, std::span<const std::uint8_t>(bitmap.GetBits(), bitmap.GetBitsSize()) });
}
