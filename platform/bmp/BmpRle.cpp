#include "BmpRle.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "Pieces.h"

namespace {

// RLE4 rows hold two pixels a byte, the left one in the high half. The decoder only moves right
// and up, so the pixels it has not reached yet are still index 0: a byte it starts can be written
// whole, and a byte whose high half it wrote before takes the low half or-ed in. Whole bytes go by
// memset or memcpy, many times cheaper than a pixel at a time on a smooth picture (file_bench:
// Load/Rle4 beside Load/Smooth4).

// `n` pixels from `x` on, taking turns between `first` and `second`.
void FillNibbles(std::uint8_t* row, int x, int n, unsigned first, unsigned second) noexcept
{
    if (n <= 0)
        return;
    std::uint8_t* p = row + x / 2;
    if (x & 1) {
        *p++ |= static_cast<std::uint8_t>(first);
        std::swap(first, second);
        --n;
    }
    std::memset(p, static_cast<int>(first << 4 | second), static_cast<std::size_t>(n / 2));
    if (n & 1)
        p[n / 2] = static_cast<std::uint8_t>(first << 4);
}

// `n` pixels from `x` on, packed in `from` as in a row starting at an even x.
void CopyNibbles(std::uint8_t* row, int x, int n, const std::uint8_t* from) noexcept
{
    if (n <= 0)
        return;
    std::uint8_t* p = row + x / 2;
    if ((x & 1) == 0) {
        std::memcpy(p, from, static_cast<std::size_t>(n / 2));
        if (n & 1)
            p[n / 2] = static_cast<std::uint8_t>(from[n / 2] & 0xF0);
        return;
    }
    // From an odd x, each pixel lands in the other half of a byte than it has in `from`: byte k of
    // the row after the first holds pixels 2k - 1 and 2k.
    p[0] |= static_cast<std::uint8_t>(from[0] >> 4);
    int k = 1;
    for (; 2 * k < n; ++k)
        p[k] = static_cast<std::uint8_t>(from[k - 1] << 4 | from[k] >> 4);
    if (2 * k - 1 < n)
        p[k] = static_cast<std::uint8_t>(from[k - 1] << 4);
}

// Where a decoder stands between two codes: the stream's next byte and the next pixel.
struct TRlePlace {
    std::uint64_t At = 0;
    int X = 0;
    int Y = 0;
};

// A pass over the codes: Scan follows them without writing a pixel, to find where the bands of
// rows start; Decode writes the pixels.
enum class TRlePass { Scan, Decode };

// One RLE stream into rows of one store, from a place in the stream until row `endRow` (or the end
// of the data). `y` counts from the bottom, as the rows do. RLE8 and RLE4 runs repeat an index;
// OS/2's RLE24 follows RLE8 with a pixel of three bytes (B, G, R) in place of the index, in runs
// and literals alike.
template <int Bits, TRlePass Pass>
class TRleDecoder {
public:
    TRleDecoder(TByteStream& in, TPixelStore& store, const TRlePlace& from, int endRow)
        : in_(in)
        , store_(store)
        , width_(store.Width())
        , endRow_(endRow)
        , x_(from.X)
        , y_(from.Y)
    {
    }

    // True where the codes reach the end of the rows (or an end of bitmap), false where the data
    // ends before.
    bool Decode()
    {
        return Follow([] {});
    }

    // The place of the first code at or past the first row of each band of `bandRows` rows; none
    // for a band that the data never reaches. `complete` as Decode gives it.
    std::vector<std::optional<TRlePlace>> BandStarts(int bandRows, int bands, bool& complete)
    {
        std::vector<std::optional<TRlePlace>> starts(static_cast<std::size_t>(bands));
        int next = 0, nextRow = 0;
        complete = Follow([&] {
            for (; y_ >= nextRow && next < bands; ++next, nextRow += bandRows)
                starts[static_cast<std::size_t>(next)] = TRlePlace { in_.Position(), x_, y_ };
        });
        return starts;
    }

private:
    // The codes one by one; `atCode` is called before each. True where they reach the end of the
    // rows or an end of bitmap.
    template <typename TAtCode>
    bool Follow(TAtCode atCode)
    {
        while (y_ < endRow_) {
            atCode();
            const int count = in_.Next();
            const int value = in_.Next();
            if (value < 0)
                return RowsFilled(); // the data's end: whole only past the last row's last pixel
            if (count > 0) {
                if (!Run(count, static_cast<unsigned>(value)))
                    return false;
                continue;
            }
            switch (value) {
            case 0: // end of line
                x_ = 0;
                ++y_;
                break;
            case 1: // end of bitmap
                return true;
            case 2: { // delta: right by dx, up by dy rows
                const int dx = in_.Next();
                const int dy = in_.Next();
                if (dy < 0)
                    return false;
                x_ = std::min(x_ + dx, width_);
                y_ += dy;
                break;
            }
            default: // a literal run of `value` pixels, padded to an even number of bytes
                if (!Literal(value))
                    return false;
                break;
            }
        }
        return true;
    }

    // Every row written to its right edge: the data may end there without an end of line or of
    // bitmap.
    bool RowsFilled() const noexcept { return y_ >= endRow_ || (y_ == endRow_ - 1 && x_ >= width_); }

    std::uint8_t* Row() noexcept { return store_.Bits() + static_cast<std::size_t>(y_) * store_.Stride(); }

    // An encoded run: `count` pixels of one index (RLE4: two indices taking turns; RLE24: of the
    // pixel whose blue byte is `value`), cut at the edge. False where the data ends inside it.
    bool Run(int count, unsigned value)
    {
        const int n = std::min(count, width_ - x_);
        if constexpr (Bits == 24) {
            const int green = in_.Next();
            const int red = in_.Next();
            if (red < 0)
                return false;
            if constexpr (Pass == TRlePass::Decode) {
                std::uint8_t* row = Row();
                for (std::uint8_t* p = row + 3 * x_; p != row + 3 * (x_ + n); p += 3) {
                    p[0] = static_cast<std::uint8_t>(value);
                    p[1] = static_cast<std::uint8_t>(green);
                    p[2] = static_cast<std::uint8_t>(red);
                }
            }
        } else if constexpr (Pass == TRlePass::Decode) {
            if constexpr (Bits == 8)
                std::memset(Row() + x_, static_cast<int>(value), static_cast<std::size_t>(n));
            else
                FillNibbles(Row(), x_, n, value >> 4, value & 0x0F);
        }
        x_ += n;
        return true;
    }

    // Reads a literal run of `pixels` pixels; false where the data ends inside it.
    bool Literal(int pixels)
    {
        constexpr int kBytesPerPixel = Bits == 24 ? 3 : 1;
        const auto bytes = static_cast<std::size_t>(Bits >= 8 ? pixels * kBytesPerPixel : (pixels + 1) / 2);
        const std::size_t padding = bytes & 1;
        const int inside = std::min(pixels, width_ - x_);
        if constexpr (Pass == TRlePass::Scan) {
            if (in_.Take(nullptr, bytes + padding) < bytes + padding)
                return false;
        } else if constexpr (Bits >= 8) {
            // Straight into the row, as far as the right edge; the rest is skipped.
            const auto inRow = static_cast<std::size_t>(inside) * kBytesPerPixel;
            const std::size_t skipped = bytes - inRow + padding;
            if (in_.Take(Row() + static_cast<std::size_t>(x_) * kBytesPerPixel, inRow) < inRow
                || in_.Take(nullptr, skipped) < skipped)
                return false;
        } else {
            // Whole bytes from the stream, then into the row as far as the right edge, two pixels
            // a byte; where the data ends inside them, the pixels of the bytes there were.
            std::array<std::uint8_t, 128> packed; // 255 pixels at most
            const std::size_t got = in_.Take(packed.data(), bytes);
            CopyNibbles(Row(), x_, std::min(inside, 2 * static_cast<int>(got)), packed.data());
            if (got < bytes || in_.Take(nullptr, padding) < padding)
                return false;
        }
        x_ = std::min(x_ + pixels, width_);
        return true;
    }

    TByteStream& in_;
    TPixelStore& store_;
    const int width_;
    const int endRow_;
    int x_;
    int y_;
};

// Rows [first, end) as index 0 (black): what the pixels the data never reaches read as.
void ClearRows(TPixelStore& store, int first, int end) noexcept
{
    std::memset(store.Bits() + static_cast<std::size_t>(first) * store.Stride(), 0,
        static_cast<std::size_t>(end - first) * store.Stride());
}

template <int Bits>
bool Decode(TByteStream& in, TPixelStore& store, std::size_t minPieceBytes)
{
    const int height = store.Height();
    const TRlePlace start { in.Position(), 0, 0 };
    const auto bandRows = static_cast<int>(std::clamp<std::size_t>(minPieceBytes / store.Stride(), 1, static_cast<std::size_t>(height)));
    const int bands = (height - 1) / bandRows + 1;
    if (bands == 1) {
        ClearRows(store, 0, height);
        return TRleDecoder<Bits, TRlePass::Decode>(in, store, start, height).Decode();
    }
    // A big picture: clearing and writing its fresh pages costs most of the time, and several
    // threads do that several times as fast as one. A first pass follows the codes alone (a
    // fraction of the work) to find where each band of rows starts in the stream; then the bands
    // are cleared and decoded side by side, each from its own place with a stream of its own. A
    // band writes only its own rows: a code writes only the row it starts on, and the rows only
    // go up. This brings an RLE read of a big picture close to the same picture read uncompressed
    // (file_bench: Load/Rle8 beside Load/Smooth8).
    bool complete = false;
    const std::vector<std::optional<TRlePlace>> starts
        = TRleDecoder<Bits, TRlePass::Scan>(in, store, start, height).BandStarts(bandRows, bands, complete);
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(bands));
    ForEachPiece(static_cast<std::size_t>(bands), 1, [&](std::size_t begin, std::size_t end) {
        const int endRow = std::min(static_cast<int>(end) * bandRows, height);
        ClearRows(store, static_cast<int>(begin) * bandRows, endRow);
        if (!starts[begin])
            return; // the data ends before these rows
        // The first pass read these bytes already: only a file that changes under us, or a
        // failing disk, can make them fail now.
        try {
            TByteStream part = in.At(starts[begin]->At);
            TRleDecoder<Bits, TRlePass::Decode>(part, store, *starts[begin], endRow).Decode();
        } catch (...) {
            failures[begin] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    return complete;
}

} // namespace

bool DecodeRle8(TByteStream& in, TPixelStore& store, std::size_t minPieceBytes)
{
    return Decode<8>(in, store, minPieceBytes);
}

bool DecodeRle4(TByteStream& in, TPixelStore& store, std::size_t minPieceBytes)
{
    return Decode<4>(in, store, minPieceBytes);
}

bool DecodeRle24(TByteStream& in, TPixelStore& store, std::size_t minPieceBytes)
{
    return Decode<24>(in, store, minPieceBytes);
}
