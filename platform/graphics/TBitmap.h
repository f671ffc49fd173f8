#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "TCanvas.h"
#include "TColor.h"
#include "TPersistent.h"
#include "TPixelData.h"
#include "TPixelFormat.h"

// Whether a new layout's pixels are set or left for the caller to fill.
enum class TPixelFill { Zero, White, Uninitialised };

// A picture in memory: size, pixel format, palette or masks, and its pixels.
//
// The pixels are kept exactly as a BMP file stores them: rows bottom first, each padded to a
// multiple of 4 bytes. A file is read straight into this buffer and written straight from it, and
// every pixel keeps the bits of its own format, so saving writes back what was loaded.
class TBitmap : public TPersistent {
public:
    TBitmap();
    ~TBitmap() override;
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    int GetWidth() const noexcept { return d_.width; }
    int GetHeight() const noexcept { return d_.height; }
    bool Empty() const noexcept { return d_.kind == TPixelCodecKind::Empty; }
    TPixelFormat GetPixelFormat() const noexcept { return d_.format; }
    // The channel masks of a 16-, 24- or 32-bit bitmap; all zero for palette formats.
    const TColorMasks& GetMasks() const noexcept { return d_.masks; }
    // The palette entries the picture has (at most 2^bits); empty for the other formats.
    const std::vector<TColor>& GetPalette() const noexcept { return d_.palette; }

    // Makes this a new picture of the given layout, or an empty one for a size of 0. Raises
    // ERangeError for a size beyond our limits or masks that do not fit the format; the
    // bitmap is unchanged then. `masks` is ignored for palette formats, `palette` for the others
    // (its entries beyond 2^bits are dropped).
    void SetLayout(int width, int height, TPixelFormat format, const TColorMasks& masks,
        std::vector<TColor> palette, TPixelFill fill);
    // A blank picture: 24 bits, every pixel white.
    void SetSize(int width, int height);

    // The stored rows, bottom row first, as in a BMP file.
    std::size_t GetStride() const noexcept { return d_.stride; }
    std::uint8_t* GetBits() noexcept { return d_.bits.get(); }
    const std::uint8_t* GetBits() const noexcept { return d_.bits.get(); }
    std::size_t GetBitsSize() const noexcept { return d_.stride * static_cast<std::size_t>(d_.height); }
    // The row of pixels at `y`, counted from the top; y must be inside the bitmap.
    std::uint8_t* GetScanLine(int y) noexcept { return d_.top + static_cast<std::ptrdiff_t>(y) * d_.rowStep; }
    const std::uint8_t* GetScanLine(int y) const noexcept { return d_.top + static_cast<std::ptrdiff_t>(y) * d_.rowStep; }

    // Reads a BMP file. On failure raises an Exception naming the file and leaves this bitmap as
    // it was.
    void LoadFromFile(const std::string& fileName);
    // Writes the bitmap as a BMP file in its own pixel format, replacing the file atomically.
    void SaveToFile(const std::string& fileName) const;

    // Becomes an independent copy of another bitmap.
    void Assign(const TPersistent& source) override;
    // Exchanges pictures with `other`; each keeps its own observer, and both are notified.
    void Swap(TBitmap& other);

    TCanvas* GetCanvas() noexcept { return &canvas_; }

    // Called after every change of size or content. A run of pixel writes notifies once, on its
    // first write, until the observer calls AcknowledgeChange (after redrawing, say).
    void SetOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
    void AcknowledgeChange() noexcept { d_.changePending = false; }
    void Changed();

private:
    friend class TCanvas;
    using TCodecKind = TPixelCodecKind;
    using TData = TPixelData;

    void BuildCodec();
    void NotifyPixelWrite();

    // The canvas holds the pixel data itself, so that a pixel access from a view's canvas is one
    // pointer away from the bytes.
    TCanvas canvas_;
    TData& d_;
    std::function<void()> onChange_;
};
