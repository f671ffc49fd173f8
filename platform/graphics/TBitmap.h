#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "TColor.h"
#include "TPersistent.h"
#include "TPixelCodec.h"
#include "TPixelFormat.h"
#include "TPixelStore.h"

class TCanvas;

// A picture in memory: its layout (size, pixel format, palette or masks), the pixel store that holds
// its bytes, the codec that reads and writes them, and the canvas to draw on it.
//
// Every pixel keeps the bits of its own format, so saving writes back what was loaded. A bitmap can
// be moved: the new one takes the picture, the old one is left empty. Moving a picture into a
// bitmap keeps that bitmap's observer and notifies it.
class TBitmap : public TPersistent {
public:
    TBitmap();
    ~TBitmap() override;
    TBitmap(TBitmap&& other) noexcept;
    TBitmap& operator=(TBitmap&& other);
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    int GetWidth() const noexcept { return store_.Width(); }
    int GetHeight() const noexcept { return store_.Height(); }
    bool Empty() const noexcept { return store_.Empty(); }
    TPixelFormat GetPixelFormat() const noexcept { return format_; }
    // The channel masks of a 16-, 24- or 32-bit bitmap; all zero for palette formats.
    const TColorMasks& GetMasks() const noexcept { return masks_; }
    // The palette entries the picture has (at most 2^bits); empty for the other formats.
    const std::vector<TColor>& GetPalette() const noexcept { return palette_; }

    // Makes this a new picture of the given layout, or an empty one for a size of 0. Raises
    // ERangeError for a size beyond our limits or masks that do not fit the format; the bitmap is
    // unchanged then. `masks` is ignored for palette formats, `palette` for the others (its entries
    // beyond 2^bits are dropped).
    void SetLayout(int width, int height, TPixelFormat format, const TColorMasks& masks, std::vector<TColor> palette,
        TPixelFill fill);
    // The same with bytes already made: `pixels` becomes the store, its size the picture's (a
    // reader fills a store and hands it over). `pixels` must have the rows the format needs.
    void SetLayout(TPixelFormat format, const TColorMasks& masks, std::vector<TColor> palette, TPixelStore pixels);
    // A blank picture: 24 bits, every pixel white.
    void SetSize(int width, int height);
    // Holds the picture in `format`, a true-colour one (16 bits with 5-5-5 masks, 24 or 32 bits),
    // every pixel keeping its colour (16 bits: the nearest level of each channel), so that an
    // effect can write colours a palette lacks. The size stays; an empty bitmap only takes the
    // format. The same format, with its default masks, leaves the bitmap as it is. A palette
    // format would need a palette chosen: ERangeError, the bitmap unchanged.
    void SetPixelFormat(TPixelFormat format);

    // The stored rows, bottom row first, as in a BMP file. 1-, 2- and 4-bit pixels that have been
    // unpacked for editing are packed again first, their padding bits as they were loaded.
    //
    // A pointer from GetBits or GetScanLine stays valid until the bitmap's layout is set again
    // (SetLayout, SetSize, LoadFromFile) or the bitmap takes another picture (Assign, a move):
    // the canvas sees every write through it, and it sees every canvas write. So that this holds
    // for 1-, 2- and 4-bit pixels, a bitmap that has handed out a pointer works on their packed
    // rows from then on until its next layout, which makes its pixel accesses slower; pictures of
    // 8 bits and more are not affected.
    std::size_t GetStride() const noexcept { return store_.Stride(); }
    std::uint8_t* GetBits() noexcept { return Lent().Bits(); }
    const std::uint8_t* GetBits() const noexcept { return Lent().Bits(); }
    std::size_t GetBitsSize() const noexcept { return store_.Size(); }
    // The row of pixels at `y`, counted from the top; y must be inside the bitmap.
    std::uint8_t* GetScanLine(int y) noexcept { return Lent().Row(y); }
    const std::uint8_t* GetScanLine(int y) const noexcept { return Lent().Row(y); }
    // The stored rows for a reader or writer done with them before the bitmap is used again
    // (saving, handing a picture to an effect's process and taking it back): as GetBits, but
    // lending nothing, so that the canvas goes on working on unpacked pixels.
    std::span<const std::uint8_t> StoredBytes() const noexcept
    {
        const TPixelStore& store = Packed();
        return { store.Bits(), store.Size() };
    }
    std::span<std::uint8_t> StoredBytes() noexcept
    {
        // The canvas's kept row may be a copy, which a write into the rows would leave stale.
        store_.ForgetKeptRow();
        TPixelStore& store = Packed();
        return { store.Bits(), store.Size() };
    }
    // Whether 1-, 2- or 4-bit pixels are held one index a byte: from the first pixel write until
    // their rows are asked for, and never once a pointer to them has been handed out. Reads and
    // Rectangle leave them packed.
    bool Unpacked() const noexcept { return store_.Unpacked(); }

    // Reads a BMP file. On failure raises an Exception naming the file and leaves this bitmap as
    // it was.
    void LoadFromFile(const std::string& fileName);
    // Writes the bitmap as a BMP file in its own pixel format, replacing the file atomically (a
    // TSafeSave); an empty picture is refused with EFCreateError.
    void SaveToFile(const std::string& fileName) const;
    // These two are defined by the BMP library (platform/bmp/BmpFile.cpp), which sits above this
    // one: the bitmap knows no file format, no registry of formats has to be filled at start-up,
    // and a program that loads or saves without linking the format fails to build, not to run.

    // Becomes an independent copy of another bitmap.
    void Assign(const TPersistent& source) override;

    // The drawing surface; a const bitmap gives one that only reads.
    TCanvas* GetCanvas() noexcept { return canvas_.get(); }
    const TCanvas* GetCanvas() const noexcept { return canvas_.get(); }

    // Called after every change of size or content. A run of pixel writes notifies once, on its
    // first write (even one that leaves the pixel as it was), until the observer calls
    // AcknowledgeChange (after redrawing, say).
    void SetOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
    void AcknowledgeChange() noexcept
    {
        changePending_ = false;
        store_.ForgetWriteRow();
    }
    void Changed();

private:
    // The canvas reads and writes the store through the codec, and notes pixel writes.
    friend class TCanvas;

    void TakePicture(TBitmap& other) noexcept;
    // 1-, 2- and 4-bit pixels are written one index a byte, a store instead of a merge of bits
    // (bench/instructions: b/w and purple on 1- and 4-bit pictures, the unpacking included). A
    // bitmap unpacks on its first SetPixel (Rectangle draws packed), so a picture that is only
    // read stays packed, and packs again when its rows are asked for; both in place, so a picture
    // is never held twice. Rows that have been lent are never unpacked (see GetBits).
    void Unpack();
    TPixelStore& Packed() const noexcept
    {
        if (store_.Unpacked()) [[unlikely]]
            Pack();
        return store_;
    }
    void Pack() const noexcept;
    // The packed rows, for a caller that keeps pointers into them (see GetBits).
    TPixelStore& Lent() const noexcept
    {
        TPixelStore& store = Packed();
        if (store.CopiesRows()) [[unlikely]]
            LendRows();
        return store;
    }
    void LendRows() const noexcept;
    // Whether the pixels are 1-, 2- or 4-bit ones held packed, their rows not lent: those whose
    // kept rows the store copies.
    bool PackedPixels() const noexcept { return store_.CopiesRows(); }
    // Checks a layout as SetLayout promises; gives the masks the bitmap keeps.
    static TColorMasks CheckedLayout(int width, int height, TPixelFormat format, const TColorMasks& masks,
        std::vector<TColor>& palette);

    TPixelFormat format_ = TPixelFormat::Bits24;
    TColorMasks masks_ = kMasks888;
    std::vector<TColor> palette_;
    // Mutable for packing again, which changes how the pixels are held, not what they are.
    mutable TPixelStore store_;
    mutable TPixelCodec codec_;
    // Whether a change since the observer's last AcknowledgeChange has notified it.
    bool changePending_ = false;
    std::function<void()> onChange_;
    // Its own, never moved: it refers to this bitmap.
    std::unique_ptr<TCanvas> canvas_;
};
