#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// A stored pixel byte.
using TPixelByte = std::uint8_t;

// How a new store's bytes start out.
enum class TPixelFill { Zero, White, Uninitialised };

// A picture's pixel bytes, kept as a BMP file stores them: rows bottom first, each padded to a
// multiple of 4 bytes. A file is read straight into this buffer and written straight from it.
// What the bytes mean is the codec's business (TPixelCodec); the store knows only sizes and rows.
//
// Pixels of 1, 2 or 4 bits can be held unpacked instead, one index a byte, while they are edited:
// a write then stores a byte instead of merging bits into one. Each unpacked row is the row's
// indices followed by the bytes of the packed row from the first byte that holds padding bits (the
// last pixels' byte where they do not fill it, then the padding bytes), so that packing again gives
// back the padding exactly as the file had it. Both conversions happen in place, in one buffer that
// grows or shrinks, so a picture never needs room for both forms at once.
class TPixelStore {
public:
    TPixelStore() = default;
    // width and height within the bitmap limits; either 0 gives an empty store without bytes.
    // White sets every byte to 0xFF, which is white in every format without a palette.
    TPixelStore(int width, int height, int bitsPerPixel, TPixelFill fill);

    // A row number no int equals.
    static constexpr std::int64_t kNoRow = std::int64_t { INT32_MIN } - 1;

    TPixelStore(TPixelStore&& other) noexcept;
    TPixelStore& operator=(TPixelStore&& other) noexcept;

    int Width() const noexcept { return width_; }
    int Height() const noexcept { return height_; }
    bool Empty() const noexcept { return bits_ == nullptr; }
    bool Inside(int x, int y) const noexcept
    {
        return static_cast<unsigned>(x) < static_cast<unsigned>(width_) && static_cast<unsigned>(y) < static_cast<unsigned>(height_);
    }

    // The packed form: the rows as a BMP file has them. Only while not unpacked.
    std::size_t Stride() const noexcept { return stride_; }
    std::size_t Size() const noexcept { return stride_ * static_cast<std::size_t>(height_); }
    std::uint8_t* Bits() noexcept { return bits_.get(); }
    const std::uint8_t* Bits() const noexcept { return bits_.get(); }
    // The row at `y`, counted from the top; y must be inside the store.
    std::uint8_t* Row(int y) noexcept { return PixelRow(y); }
    const std::uint8_t* Row(int y) const noexcept { return PixelRow(y); }

    // The row at `y` in the form the store has now, packed or unpacked; y inside the store.
    TPixelByte* PixelRow(int y) const noexcept { return top_ + static_cast<std::ptrdiff_t>(y) * rowStep_; }
    // The last row asked for is kept: the canvas asks for one row many times over, and a kept row
    // costs a compare and a load instead of the bounds check and the multiplication, for every
    // format (bench/instructions counts the instructions a pixel of b/w and purple). KeptY is
    // kNoRow until a row is kept, and again after every change of form, so a y equal to it needs
    // no bounds check. Not for use from two threads at once.
    //
    // The kept row holds one index a byte for 1-, 2- and 4-bit pixels: while they are packed it
    // is a copy of the row, unpacked when it is kept, so that reading a pixel costs the same as
    // in an 8-bit picture. Anything that writes packed rows must forget it. Lent rows (below) are
    // kept where they lie, packed, as rows of 8 bits and more are.
    std::int64_t KeptY() const noexcept { return keptY_; }
    TPixelByte* KeptRow() const noexcept { return keptRow_; }
    // Keeps row y, inside the store: KeepRow where CopiesRows is false, KeepCopy where it is true.
    bool CopiesRows() const noexcept { return copyRows_; }
    void KeepRow(int y) const noexcept
    {
        keptY_ = y;
        keptRow_ = PixelRow(y);
    }
    void KeepCopy(int y) const noexcept;
    void ForgetKeptRow() noexcept { keptY_ = kNoRow; }
    // The row the canvas writes, kept apart from the one it reads: the canvas keeps a row for
    // writing only once a write there needs no more checks (see TCanvas::KeepWriteRow), and none
    // is kept after a change of form or when the writer forgets it: WriteY is then kNoRow.
    std::int64_t WriteY() const noexcept { return writeY_; }
    TPixelByte* WriteRow() const noexcept { return writeRow_; }
    void KeepForWriting(int y) noexcept
    {
        writeY_ = y;
        writeRow_ = PixelRow(y);
    }
    void ForgetWriteRow() noexcept { writeY_ = kNoRow; }

    // Whether the pixels are held one index a byte.
    bool Unpacked() const noexcept { return unpacked_; }
    // Converts 1-, 2- or 4-bit rows to one index a byte and back. Unpack raises std::bad_alloc
    // where the larger buffer cannot be had, leaving the store packed. Never for lent rows (see
    // LendRows).
    void Unpack();
    void Pack() noexcept;

    // Packed 1-, 2- and 4-bit rows handed out as pointers (TBitmap::GetScanLine, GetBits) are lent
    // for as long as the store lives: never unpacked, which would move them, nor read through a
    // copy, which a write through such a pointer would leave stale. Their kept rows are then
    // the rows where they lie, as for 8 bits and more, which the canvas reads and writes as
    // packed bits (TPixelCodec::UsePackedRows). Only while CopiesRows.
    void LendRows() noexcept
    {
        copyRows_ = false;
        keptY_ = kNoRow;
        rowCopy_.reset();
    }

private:
    struct TFreeBytes {
        void operator()(TPixelByte* bytes) const noexcept { std::free(bytes); }
    };

    // Sets the row pointers for rows of `rowBytes` bytes; keeps no row.
    void SetRows(std::size_t rowBytes) noexcept;
    // Bytes of an unpacked row: the indices, then the packed row's bytes from the first one
    // holding padding bits.
    std::size_t UnpackedRowBytes() const noexcept;

    int width_ = 0;
    int height_ = 0;
    std::size_t stride_ = 0;
    int bitsPerPixel_ = 0;
    bool unpacked_ = false;
    // Whether the kept row is a copy: 1-, 2- and 4-bit rows while they are packed and not lent. A
    // flag of its own, so that the canvas tests one byte for it.
    bool copyRows_ = false;
    // Held with malloc, so that realloc can grow and shrink it in place.
    std::unique_ptr<TPixelByte[], TFreeBytes> bits_;
    TPixelByte* top_ = nullptr;   // the top row, inside bits_
    std::ptrdiff_t rowStep_ = 0;  // from one row to the one below it: minus the row's bytes
    mutable std::int64_t keptY_ = kNoRow;
    mutable TPixelByte* keptRow_ = nullptr;
    // 1-, 2- and 4-bit stores: the kept row's indices while the rows are packed.
    std::unique_ptr<TPixelByte[]> rowCopy_;
    std::int64_t writeY_ = kNoRow;
    TPixelByte* writeRow_ = nullptr;
};
