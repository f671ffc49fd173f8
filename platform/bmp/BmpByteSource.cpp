#include "BmpByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "BmpComplaint.h"
#include "Exception.h"
#include "Pieces.h"

std::size_t TMemorySource::ReadAt(std::uint64_t offset, std::uint8_t* dest, std::size_t count)
{
    if (offset >= bytes_.size())
        return 0;
    const std::size_t n = std::min<std::uint64_t>(count, bytes_.size() - offset);
    std::memcpy(dest, bytes_.data() + offset, n);
    return n;
}

std::uint64_t TMemorySource::ReadRows(std::uint64_t offset, std::size_t rowBytes, std::uint8_t* first, std::ptrdiff_t step,
    std::size_t rows)
{
    if (offset > bytes_.size() || (bytes_.size() - offset) / rowBytes < rows)
        return bytes_.size();
    const std::uint8_t* from = bytes_.data() + offset;
    for (std::size_t i = 0; i < rows; ++i, from += rowBytes)
        std::memcpy(first + static_cast<std::ptrdiff_t>(i) * step, from, rowBytes);
    return offset + rows * rowBytes;
}

namespace {

std::string OpenFailure(int error)
{
    switch (error) {
    case ENOENT: return "the file does not exist";
    case ENOTDIR: return "a folder in its path does not exist";
    case EACCES:
    case EPERM: return "permission to read it is denied";
    case EISDIR: return "it is a folder, not a file";
    default: return std::strerror(error);
    }
}

// Reads go to the kernel in pieces of at most this, whatever the caller asks for.
constexpr std::size_t kChunk = std::size_t { 1 } << 30;

} // namespace

TFileSource::TFileSource(const std::string& fileName, std::size_t minPieceBytes)
    : name_(fileName)
    , minPieceBytes_(minPieceBytes)
{
    // What is not a regular file is refused by its name before it is opened: opening a device or
    // a named pipe can do something (wake a pipe's writer, rewind a tape, take a terminal). The
    // check is made again on the descriptor, for what the name names by the time it is opened.
    const auto refusalFor = [](const struct stat& st) -> std::string {
        if (S_ISDIR(st.st_mode))
            return OpenFailure(EISDIR);
        if (!S_ISREG(st.st_mode))
            return "it is not a regular file";
        return {};
    };
    struct stat st {};
    if (::stat(fileName.c_str(), &st) == 0) {
        if (const std::string refusal = refusalFor(st); !refusal.empty())
            throw EFOpenError(CannotOpen(fileName) + refusal);
    }
    // O_NONBLOCK so that a named pipe put in its place since cannot hang the open; O_NOCTTY so that
    // a terminal cannot become ours.
    fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0)
        throw EFOpenError(CannotOpen(fileName) + OpenFailure(errno));
    std::string refusal;
    if (::fstat(fd_, &st) != 0)
        refusal = OpenFailure(errno);
    else
        refusal = refusalFor(st);
    if (!refusal.empty()) {
        ::close(fd_);
        throw EFOpenError(CannotOpen(fileName) + refusal);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t TFileSource::Size() const noexcept
{
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : size_;
}

TFileSource::~TFileSource()
{
    ::close(fd_);
}

std::size_t TFileSource::ReadAt(std::uint64_t offset, std::uint8_t* dest, std::size_t count)
{
    int error = 0;
    const std::size_t done = ReadAt(offset, dest, count, error);
    if (error != 0)
        Fail(error);
    return done;
}

std::uint64_t TFileSource::ReadRows(std::uint64_t offset, std::size_t rowBytes, std::uint8_t* first, std::ptrdiff_t step,
    std::size_t rows)
{
    // A big picture is read in pieces side by side: most of the time goes into the kernel mapping
    // in the bitmap's fresh pages, which threads do in parallel. The pieces keep their outcomes,
    // raised here on the caller's thread: the first failure, and where the data ended (the
    // earliest end any piece saw, since the file may have shrunk under us).
    const std::uint64_t want = offset + rows * rowBytes;
    std::atomic<std::uint64_t> dataEnd { want };
    std::atomic<int> failure { 0 };
    ForEachPiece(rows, std::max<std::size_t>(1, minPieceBytes_ / rowBytes), [&](std::size_t begin, std::size_t end) {
        int error = 0;
        const std::uint64_t from = offset + begin * rowBytes;
        const std::uint64_t reached = ReadRowRange(from, rowBytes, first + static_cast<std::ptrdiff_t>(begin) * step, step,
            end - begin, error);
        std::uint64_t seen = dataEnd.load();
        while (reached < from + (end - begin) * rowBytes && reached < seen && !dataEnd.compare_exchange_weak(seen, reached)) {
        }
        int none = 0;
        if (error != 0)
            failure.compare_exchange_strong(none, error);
    });
    if (failure != 0)
        Fail(failure);
    return dataEnd;
}

// As ReadAt, but a failure is left in `error` (and what was read before it is counted).
std::size_t TFileSource::ReadAt(std::uint64_t offset, std::uint8_t* dest, std::size_t count, int& error) const noexcept
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd_, dest + done, std::min(count - done, kChunk), static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// As ReadRows, on this thread, with a failure left in `error`.
std::uint64_t TFileSource::ReadRowRange(std::uint64_t offset, std::size_t rowBytes, std::uint8_t* first, std::ptrdiff_t step,
    std::size_t rows, int& error) const noexcept
{
    // Bottom-up rows lie in the file as in memory: one read straight into the bitmap.
    if (step == static_cast<std::ptrdiff_t>(rowBytes))
        return offset + ReadAt(offset, first, rowBytes * rows, error);
    // Top-down rows: scatter them with preadv, many rows per call.
    std::array<iovec, 512> vec;
    std::size_t row = 0;
    while (row < rows) {
        const std::size_t batch = std::min(vec.size(), rows - row);
        for (std::size_t i = 0; i < batch; ++i)
            vec[i] = { first + static_cast<std::ptrdiff_t>(row + i) * step, rowBytes };
        const std::size_t want = batch * rowBytes;
        const std::uint64_t at = offset + row * rowBytes;
        const ssize_t n = ::preadv(fd_, vec.data(), static_cast<int>(batch), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            return at;
        }
        const std::size_t got = static_cast<std::size_t>(n);
        if (got == want) {
            row += batch;
            continue;
        }
        // A short read: finish the row it stopped in, then carry on from the next one.
        if (got == 0)
            return at;
        const std::size_t whole = got / rowBytes;
        const std::size_t part = got % rowBytes;
        if (part != 0) {
            std::uint8_t* dest = first + static_cast<std::ptrdiff_t>(row + whole) * step;
            const std::size_t rest = rowBytes - part;
            const std::size_t more = ReadAt(at + got, dest + part, rest, error);
            if (more != rest || error != 0)
                return at + got + more;
            row += whole + 1;
        } else {
            row += whole;
        }
    }
    return offset + rows * rowBytes;
}

void TFileSource::Fail(int error) const
{
    throw EFOpenError(CannotOpen(name_) + "reading it failed: " + std::strerror(error));
}

std::size_t TByteStream::TakeAcrossRefills(std::uint8_t* dest, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        if (at_ == len_ && !Refill())
            break;
        const std::size_t n = std::min(count - done, len_ - at_);
        if (dest != nullptr)
            std::memcpy(dest + done, buffer_.data() + at_, n);
        at_ += n;
        done += n;
    }
    return done;
}

bool TByteStream::Refill()
{
    if (pos_ >= end_)
        return false;
    const std::size_t want = std::min<std::uint64_t>(buffer_.size(), end_ - pos_);
    len_ = source_.ReadAt(pos_, buffer_.data(), want);
    at_ = 0;
    pos_ += len_;
    if (len_ < want)
        end_ = pos_; // the file shrank under us: treat it as ending here
    return len_ > 0;
}
