#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "Pieces.h"

// Where the reader's bytes come from: an open file (read with pread, never buffered whole) or
// memory. A failure to read raises EFOpenError; data that ends early is not an error here, the
// reader says what it means.
class TByteSource {
public:
    virtual ~TByteSource() = default;
    // The size of the data as it is now.
    virtual std::uint64_t Size() const noexcept = 0;
    // Reads up to `count` bytes at `offset`; fewer only where the data ends.
    virtual std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dest, std::size_t count) = 0;
    // Reads `rows` consecutive rows of `rowBytes` bytes from `offset`, the first into `first`, each
    // next one `step` bytes further on in memory (negative for a top-down file). Returns where the
    // data ended: offset + rows * rowBytes when every row was there.
    virtual std::uint64_t ReadRows(std::uint64_t offset, std::size_t rowBytes, std::uint8_t* first, std::ptrdiff_t step,
        std::size_t rows) = 0;
    // The least bulk work worth a thread of its own when reading from this source (ReadRows, and
    // the decoding of compressed rows).
    virtual std::size_t MinPieceBytes() const noexcept { return kMinPieceBytes; }
};

class TMemorySource final : public TByteSource {
public:
    explicit TMemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t Size() const noexcept override { return bytes_.size(); }
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dest, std::size_t count) override;
    std::uint64_t ReadRows(std::uint64_t offset, std::size_t rowBytes, std::uint8_t* first, std::ptrdiff_t step,
        std::size_t rows) override;

private:
    std::span<const std::uint8_t> bytes_;
};

class TFileSource final : public TByteSource {
public:
    // Opens `fileName` for reading; raises EFOpenError, naming the file and the reason, when it
    // cannot be opened or is not a regular file. Rows are read (and RLE rows decoded) on several
    // threads in pieces of at least `minPieceBytes`; the fuzzer and the tests ask for small pieces
    // to reach that path with small files.
    explicit TFileSource(const std::string& fileName, std::size_t minPieceBytes = kMinPieceBytes);
    ~TFileSource() override;
    TFileSource(const TFileSource&) = delete;
    TFileSource& operator=(const TFileSource&) = delete;

    // The file's size as it is now, not as it was at the open: a file may shrink in between.
    std::uint64_t Size() const noexcept override;
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dest, std::size_t count) override;
    std::uint64_t ReadRows(std::uint64_t offset, std::size_t rowBytes, std::uint8_t* first, std::ptrdiff_t step,
        std::size_t rows) override;
    std::size_t MinPieceBytes() const noexcept override { return minPieceBytes_; }

private:
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dest, std::size_t count, int& error) const noexcept;
    std::uint64_t ReadRowRange(std::uint64_t offset, std::size_t rowBytes, std::uint8_t* first, std::ptrdiff_t step,
        std::size_t rows, int& error) const noexcept;
    [[noreturn]] void Fail(int error) const;

    std::string name_;
    std::size_t minPieceBytes_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Reads a stretch of a source byte by byte through a small buffer (compressed pixel data).
class TByteStream {
public:
    TByteStream(TByteSource& source, std::uint64_t from, std::uint64_t to) : source_(source), pos_(from), end_(to) {}

    // Where the next byte lies in the source.
    std::uint64_t Position() const noexcept { return pos_ - len_ + at_; }
    // A stream of the same source and end starting at `position`, for another thread.
    TByteStream At(std::uint64_t position) const { return TByteStream(source_, position, end_); }

    // The next byte, or -1 where the data ends.
    int Next()
    {
        if (at_ == len_ && !Refill())
            return -1;
        return buffer_[at_++];
    }

    // Copies up to `count` bytes to `dest` (skips them where `dest` is null); returns how many
    // there were.
    std::size_t Take(std::uint8_t* dest, std::size_t count)
    {
        // Most takes are the few bytes of a literal run, which the buffer holds already.
        if (count > len_ - at_)
            return TakeAcrossRefills(dest, count);
        if (dest != nullptr)
            std::memcpy(dest, buffer_.data() + at_, count);
        at_ += count;
        return count;
    }

private:
    std::size_t TakeAcrossRefills(std::uint8_t* dest, std::size_t count);
    bool Refill();

    TByteSource& source_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(std::size_t { 64 } << 10);
    std::size_t at_ = 0;
    std::size_t len_ = 0;
};
