#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// How a new store's bytes start out.
enum class TPixelFill { Zero, White, Uninitialised };

// A picture's pixel bytes, kept exactly as a BMP file stores them: rows bottom first, each padded to
// a multiple of 4 bytes. A file is read straight into this buffer and written straight from it.
// What the bytes mean is the codec's business (TPixelCodec); the store knows only sizes and rows.
class TPixelStore {
public:
    TPixelStore() = default;
    // width and height within the bitmap limits; either 0 gives an empty store without bytes.
    // White sets every byte to 0xFF, which is white in every format without a palette.
    TPixelStore(int width, int height, int bitsPerPixel, TPixelFill fill);

    TPixelStore(TPixelStore&& other) noexcept;
    TPixelStore& operator=(TPixelStore&& other) noexcept;

    int Width() const noexcept { return width_; }
    int Height() const noexcept { return height_; }
    bool Empty() const noexcept { return bits_ == nullptr; }
    bool Inside(int x, int y) const noexcept
    {
        return static_cast<unsigned>(x) < static_cast<unsigned>(width_) && static_cast<unsigned>(y) < static_cast<unsigned>(height_);
    }

    std::size_t Stride() const noexcept { return stride_; }
    std::size_t Size() const noexcept { return stride_ * static_cast<std::size_t>(height_); }
    std::uint8_t* Bits() noexcept { return bits_.get(); }
    const std::uint8_t* Bits() const noexcept { return bits_.get(); }
    // The row at `y`, counted from the top; y must be inside the store.
    std::uint8_t* Row(int y) noexcept { return top_ + static_cast<std::ptrdiff_t>(y) * rowStep_; }
    const std::uint8_t* Row(int y) const noexcept { return top_ + static_cast<std::ptrdiff_t>(y) * rowStep_; }

private:
    int width_ = 0;
    int height_ = 0;
    std::size_t stride_ = 0;
    std::unique_ptr<std::uint8_t[]> bits_;
    std::uint8_t* top_ = nullptr;   // the top row, inside bits_
    std::ptrdiff_t rowStep_ = 0;    // from one row to the one below it: -stride
};
