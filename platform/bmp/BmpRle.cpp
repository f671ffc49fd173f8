#include "BmpRle.h"

#include <algorithm>
#include <cstring>

namespace {

// One RLE stream into one store. `x` and `y` start at the bottom left, as the rows do. RLE8 and
// RLE4 runs repeat an index; OS/2's RLE24 follows RLE8 with a pixel of three bytes (B, G, R) in
// place of the index, in runs and literals alike.
template <int Bits>
class TRleDecoder {
public:
    TRleDecoder(TByteStream& in, TPixelStore& store)
        : in_(in)
        , store_(store)
        , width_(store.Width())
        , height_(store.Height())
    {
    }

    void Decode()
    {
        while (y_ < height_) {
            const int count = in_.Next();
            const int value = in_.Next();
            if (value < 0)
                return; // cut short: the rest stays index 0
            if (count > 0) {
                if (!Run(count, static_cast<unsigned>(value)))
                    return;
                continue;
            }
            switch (value) {
            case 0: // end of line
                x_ = 0;
                ++y_;
                break;
            case 1: // end of bitmap
                return;
            case 2: { // delta: right by dx, up by dy rows
                const int dx = in_.Next();
                const int dy = in_.Next();
                if (dy < 0)
                    return;
                x_ = std::min(x_ + dx, width_);
                y_ += dy;
                break;
            }
            default: // a literal run of `value` pixels, padded to an even number of bytes
                if (!Literal(value))
                    return;
                break;
            }
        }
    }

private:
    std::uint8_t* Row() noexcept { return store_.Bits() + static_cast<std::size_t>(y_) * store_.Stride(); }

    static void Put(std::uint8_t* row, int x, unsigned index) noexcept
    {
        if constexpr (Bits == 8) {
            row[x] = static_cast<std::uint8_t>(index);
        } else {
            std::uint8_t& byte = row[x >> 1];
            byte = (x & 1) ? static_cast<std::uint8_t>((byte & 0xF0) | index) : static_cast<std::uint8_t>((byte & 0x0F) | (index << 4));
        }
    }

    // An encoded run: `count` pixels of one index (RLE4: two indices taking turns; RLE24: of the
    // pixel whose blue byte is `value`), cut at the edge. False where the data ends inside it.
    bool Run(int count, unsigned value)
    {
        const int n = std::min(count, width_ - x_);
        std::uint8_t* row = Row();
        if constexpr (Bits == 24) {
            const int green = in_.Next();
            const int red = in_.Next();
            if (red < 0)
                return false;
            for (std::uint8_t* p = row + 3 * x_; p != row + 3 * (x_ + n); p += 3) {
                p[0] = static_cast<std::uint8_t>(value);
                p[1] = static_cast<std::uint8_t>(green);
                p[2] = static_cast<std::uint8_t>(red);
            }
        } else if constexpr (Bits == 8) {
            std::memset(row + x_, static_cast<int>(value), static_cast<std::size_t>(n));
        } else {
            for (int i = 0; i < n; ++i)
                Put(row, x_ + i, (i & 1) ? (value & 0x0F) : (value >> 4));
        }
        x_ += n;
        return true;
    }

    // Reads a literal run of `pixels` pixels; false where the data ends inside it.
    bool Literal(int pixels)
    {
        constexpr int kBytesPerPixel = Bits == 24 ? 3 : 1;
        const int bytes = Bits >= 8 ? pixels * kBytesPerPixel : (pixels + 1) / 2;
        const auto padding = static_cast<std::size_t>(bytes & 1);
        std::uint8_t* row = Row();
        if constexpr (Bits >= 8) {
            // Straight into the row, as far as the right edge; the rest is skipped.
            const auto inside = static_cast<std::size_t>(std::min(pixels, width_ - x_)) * kBytesPerPixel;
            const std::size_t skipped = static_cast<std::size_t>(bytes) - inside + padding;
            if (in_.Take(row + static_cast<std::size_t>(x_) * kBytesPerPixel, inside) < inside
                || in_.Take(nullptr, skipped) < skipped)
                return false;
        } else {
            int pixel = 0;
            for (int b = 0; b < bytes; ++b) {
                const int v = in_.Next();
                if (v < 0)
                    return false;
                for (int half = 0; half < 2 && pixel < pixels; ++half, ++pixel)
                    if (x_ + pixel < width_)
                        Put(row, x_ + pixel, half == 0 ? (static_cast<unsigned>(v) >> 4) : (static_cast<unsigned>(v) & 0x0F));
            }
            if (padding != 0 && in_.Next() < 0)
                return false;
        }
        x_ = std::min(x_ + pixels, width_);
        return true;
    }

    TByteStream& in_;
    TPixelStore& store_;
    const int width_;
    const int height_;
    int x_ = 0;
    int y_ = 0;
};

} // namespace

void DecodeRle8(TByteStream& in, TPixelStore& store)
{
    TRleDecoder<8>(in, store).Decode();
}

void DecodeRle4(TByteStream& in, TPixelStore& store)
{
    TRleDecoder<4>(in, store).Decode();
}

void DecodeRle24(TByteStream& in, TPixelStore& store)
{
    TRleDecoder<24>(in, store).Decode();
}
