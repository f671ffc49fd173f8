#include "TPixelStore.h"

#include <cstring>
#include <utility>

#include "TPixelFormat.h"

TPixelStore::TPixelStore(int width, int height, int bitsPerPixel, TPixelFill fill)
{
    if (width <= 0 || height <= 0)
        return;
    width_ = width;
    height_ = height;
    stride_ = static_cast<std::size_t>(RowStride(width, bitsPerPixel));
    bits_ = std::make_unique_for_overwrite<std::uint8_t[]>(Size());
    top_ = bits_.get() + stride_ * static_cast<std::size_t>(height - 1);
    rowStep_ = -static_cast<std::ptrdiff_t>(stride_);
    if (fill == TPixelFill::Zero)
        std::memset(bits_.get(), 0, Size());
    else if (fill == TPixelFill::White)
        std::memset(bits_.get(), 0xFF, Size());
}

TPixelStore::TPixelStore(TPixelStore&& other) noexcept
    : width_(std::exchange(other.width_, 0))
    , height_(std::exchange(other.height_, 0))
    , stride_(std::exchange(other.stride_, 0))
    , bits_(std::move(other.bits_))
    , top_(std::exchange(other.top_, nullptr))
    , rowStep_(std::exchange(other.rowStep_, 0))
{
}

TPixelStore& TPixelStore::operator=(TPixelStore&& other) noexcept
{
    TPixelStore taken(std::move(other));
    std::swap(width_, taken.width_);
    std::swap(height_, taken.height_);
    std::swap(stride_, taken.stride_);
    std::swap(bits_, taken.bits_);
    std::swap(top_, taken.top_);
    std::swap(rowStep_, taken.rowStep_);
    return *this;
}
