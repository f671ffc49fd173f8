#include "BmpReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "Exception.h"
#include "Pieces.h"
#include "TBitmap.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Where the bytes come from: an open file (read with pread, never buffered whole) or memory.

class TByteSource {
public:
    virtual ~TByteSource() = default;
    virtual std::uint64_t Size() const noexcept = 0;
    // Reads up to `count` bytes at `offset`; fewer only where the data ends.
    virtual std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dest, std::size_t count) = 0;
    // Reads `rows` consecutive rows of `rowBytes` bytes from `offset`, the first into `first`,
    // each next one `step` bytes further on in memory (negative for a top-down file). Returns
    // false when the data ends first.
    virtual bool ReadRows(std::uint64_t offset, std::size_t rowBytes, std::uint8_t* first, std::ptrdiff_t step,
        std::size_t rows) = 0;
};

class TMemorySource final : public TByteSource {
public:
    explicit TMemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t Size() const noexcept override { return bytes_.size(); }

    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dest, std::size_t count) override
    {
        if (offset >= bytes_.size())
            return 0;
        const std::size_t n = std::min<std::uint64_t>(count, bytes_.size() - offset);
        std::memcpy(dest, bytes_.data() + offset, n);
        return n;
    }

    bool ReadRows(std::uint64_t offset, std::size_t rowBytes, std::uint8_t* first, std::ptrdiff_t step,
        std::size_t rows) override
    {
        if (offset > bytes_.size() || (bytes_.size() - offset) / rowBytes < rows)
            return false;
        const std::uint8_t* from = bytes_.data() + offset;
        for (std::size_t i = 0; i < rows; ++i, from += rowBytes)
            std::memcpy(first + static_cast<std::ptrdiff_t>(i) * step, from, rowBytes);
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

class TFileSource final : public TByteSource {
public:
    TFileSource(int fd, std::uint64_t size, const std::string& name) : fd_(fd), size_(size), name_(name) {}
    ~TFileSource() override { ::close(fd_); }
    TFileSource(const TFileSource&) = delete;
    TFileSource& operator=(const TFileSource&) = delete;

    std::uint64_t Size() const noexcept override { return size_; }

    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dest, std::size_t count) override
    {
        int error = 0;
        const std::size_t done = ReadAt(offset, dest, count, error);
        if (error != 0)
            Fail(error);
        return done;
    }

    bool ReadRows(std::uint64_t offset, std::size_t rowBytes, std::uint8_t* first, std::ptrdiff_t step,
        std::size_t rows) override
    {
        // A big picture is read in pieces side by side: most of the time goes into the kernel
        // mapping in the bitmap's fresh pages, which threads do in parallel. The pieces keep
        // their failures, raised here on the caller's thread.
        std::atomic<bool> complete { true };
        std::atomic<int> failure { 0 };
        ForEachPiece(rows, std::max<std::size_t>(1, kMinPieceBytes / rowBytes), [&](std::size_t begin, std::size_t end) {
            int error = 0;
            if (ReadRowRange(offset + begin * rowBytes, rowBytes, first + static_cast<std::ptrdiff_t>(begin) * step, step,
                    end - begin, error))
                return;
            complete = false;
            int none = 0;
            if (error != 0)
                failure.compare_exchange_strong(none, error);
        });
        if (failure != 0)
            Fail(failure);
        return complete;
    }

private:
    static constexpr std::size_t kChunk = std::size_t { 1 } << 30;

    // As ReadAt, but a failure is left in `error` (and what was read before it is counted).
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dest, std::size_t count, int& error) const noexcept
    {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd_, dest + done, std::min<std::size_t>(count - done, kChunk),
                static_cast<off_t>(offset + done));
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

    // As ReadRows, on this thread; false with `error` set where reading failed.
    bool ReadRowRange(std::uint64_t offset, std::size_t rowBytes, std::uint8_t* first, std::ptrdiff_t step,
        std::size_t rows, int& error) const noexcept
    {
        // Bottom-up rows lie in the file as in memory: one read straight into the bitmap.
        if (step == static_cast<std::ptrdiff_t>(rowBytes))
            return ReadAt(offset, first, rowBytes * rows, error) == rowBytes * rows && error == 0;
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
                return false;
            }
            const std::size_t got = static_cast<std::size_t>(n);
            const std::size_t whole = got / rowBytes;
            if (got < want) {
                // A short read: finish the row it stopped in, then carry on from the next one.
                if (got == 0)
                    return false;
                const std::size_t part = got % rowBytes;
                if (part != 0) {
                    std::uint8_t* dest = first + static_cast<std::ptrdiff_t>(row + whole) * step;
                    const std::size_t rest = rowBytes - part;
                    if (ReadAt(at + got, dest + part, rest, error) != rest || error != 0)
                        return false;
                    row += whole + 1;
                } else {
                    row += whole;
                }
                continue;
            }
            row += batch;
        }
        return true;
    }

    [[noreturn]] void Fail(int error) const
    {
        throw EFOpenError("Cannot open '" + name_ + "': reading it failed: " + std::strerror(error));
    }

    int fd_;
    std::uint64_t size_;
    const std::string& name_;
};

// Reads a stretch of the source byte by byte through a small buffer (RLE data).
class TByteStream {
public:
    TByteStream(TByteSource& source, std::uint64_t from, std::uint64_t to) : source_(source), pos_(from), end_(to) {}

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

private:
    bool Refill()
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

    TByteSource& source_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(std::size_t { 64 } << 10);
    std::size_t at_ = 0;
    std::size_t len_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Messages.

// 196662 -> "196,662"
// Both built by appending: inserting into a string makes GCC 12 warn wrongly (-Wrestrict) in
// Release builds.
std::string Grouped(std::uint64_t value)
{
    const std::string digits = std::to_string(value);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

std::string GroupedSigned(std::int64_t value)
{
    if (value >= 0)
        return Grouped(static_cast<std::uint64_t>(value));
    std::string text = "-";
    text += Grouped(0 - static_cast<std::uint64_t>(value));
    return text;
}

std::string Hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

class TComplaint {
public:
    explicit TComplaint(const std::string& name) : prefix_("Cannot open '" + name + "': ") {}

    [[noreturn]] void NotBmp() const { throw EInvalidGraphic(prefix_ + "it is not a BMP file"); }
    [[noreturn]] void Damaged(const std::string& what) const { throw EInvalidGraphic(prefix_ + "it is damaged: " + what); }
    [[noreturn]] void Unsupported(const std::string& what) const
    {
        throw EInvalidGraphic(prefix_ + "it " + what + ", which is not supported");
    }
    [[noreturn]] void TooLarge(std::int64_t width, std::int64_t height) const
    {
        throw EInvalidGraphic(prefix_ + "it is too large: " + GroupedSigned(width) + " by " + GroupedSigned(height)
            + " pixels (at most " + Grouped(kMaxBitmapSide) + " per side and " + Grouped(kMaxBitmapPixels)
            + " in all)");
    }
    [[noreturn]] void EndsEarly(const std::string& where, std::uint64_t have, std::uint64_t need) const
    {
        Damaged("the file ends " + where + " (" + Grouped(have) + " of " + Grouped(need) + " bytes)");
    }

private:
    std::string prefix_;
};

// ---------------------------------------------------------------------------------------------
// Headers.

std::uint16_t U16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) noexcept
{
    return std::uint32_t { p[0] } | (std::uint32_t { p[1] } << 8) | (std::uint32_t { p[2] } << 16)
        | (std::uint32_t { p[3] } << 24);
}

constexpr std::size_t kFileHeader = 14;
constexpr std::size_t kLargestInfoHeader = 124;
// The file header, the largest info header and four masks after a 40-byte one.
constexpr std::size_t kHeadBytes = kFileHeader + kLargestInfoHeader + 16;

bool HeaderKindOf(std::uint32_t size, TBmpHeaderKind& kind) noexcept
{
    switch (size) {
    case 12: kind = TBmpHeaderKind::Core12; return true;
    case 16: kind = TBmpHeaderKind::Os2v2_16; return true;
    case 40: kind = TBmpHeaderKind::Info40; return true;
    case 52: kind = TBmpHeaderKind::Info52; return true;
    case 56: kind = TBmpHeaderKind::Info56; return true;
    case 64: kind = TBmpHeaderKind::Os2v2_64; return true;
    case 108: kind = TBmpHeaderKind::V4_108; return true;
    case 124: kind = TBmpHeaderKind::V5_124; return true;
    default: return false;
    }
}

bool IsOs2v2(TBmpHeaderKind kind) noexcept { return kind == TBmpHeaderKind::Os2v2_16 || kind == TBmpHeaderKind::Os2v2_64; }

TPixelFormat FormatOf(int bits) noexcept
{
    switch (bits) {
    case 1: return TPixelFormat::Bits1;
    case 2: return TPixelFormat::Bits2;
    case 4: return TPixelFormat::Bits4;
    case 8: return TPixelFormat::Bits8;
    case 16: return TPixelFormat::Bits16;
    case 24: return TPixelFormat::Bits24;
    default: return TPixelFormat::Bits32;
    }
}

// Says which rule `masks` break, in the words of the message.
void CheckMasks(const TColorMasks& masks, int bits, const TComplaint& complain)
{
    const struct {
        const char* name;
        std::uint32_t mask;
    } channels[] = { { "red", masks.Red }, { "green", masks.Green }, { "blue", masks.Blue }, { "alpha", masks.Alpha } };
    std::uint32_t seen = 0;
    for (const auto& channel : channels) {
        const std::string what = std::string("its ") + channel.name + " colour mask ";
        if (channel.mask == 0) {
            if (channel.name[0] == 'a')
                continue; // no alpha channel
            complain.Damaged(what + "is zero");
        }
        if (bits < 32 && (channel.mask >> bits) != 0)
            complain.Damaged(what + Hex(channel.mask) + " does not fit in " + std::to_string(bits) + " bits");
        const std::uint32_t shifted = channel.mask >> std::countr_zero(channel.mask);
        if ((shifted & (shifted + 1)) != 0)
            complain.Damaged(what + Hex(channel.mask) + " is not one run of bits");
        if ((seen & channel.mask) != 0)
            complain.Damaged("its colour masks overlap (" + what.substr(4) + Hex(channel.mask) + ")");
        seen |= channel.mask;
    }
}

// ---------------------------------------------------------------------------------------------
// RLE. Rows are bottom-up; `x` and `y` start at the bottom left. Pixels the stream skips or never
// reaches keep the index 0 the bitmap was cleared to; runs and deltas past the right edge are cut
// off there, and anything after the last row is ignored.

template <int Bits>
void DecodeRle(TByteStream& in, std::uint8_t* bits, std::size_t stride, int width, int height)
{
    auto put = [&](std::uint8_t* row, int x, unsigned index) {
        if constexpr (Bits == 8) {
            row[x] = static_cast<std::uint8_t>(index);
        } else {
            std::uint8_t& byte = row[x >> 1];
            byte = (x & 1) ? static_cast<std::uint8_t>((byte & 0xF0) | index)
                           : static_cast<std::uint8_t>((byte & 0x0F) | (index << 4));
        }
    };
    int x = 0;
    int y = 0;
    while (y < height) {
        const int count = in.Next();
        const int value = in.Next();
        if (value < 0)
            return; // cut short: the rest stays index 0
        std::uint8_t* row = bits + static_cast<std::size_t>(y) * stride;
        if (count > 0) {
            // An encoded run: `count` pixels of one index (RLE4: two alternating indices).
            const int n = std::min(count, width - x);
            if constexpr (Bits == 8) {
                std::memset(row + x, value, static_cast<std::size_t>(n));
            } else {
                for (int i = 0; i < n; ++i)
                    put(row, x + i, (i & 1) ? (value & 0x0F) : (value >> 4));
            }
            x += n;
            continue;
        }
        switch (value) {
        case 0: // end of line
            x = 0;
            ++y;
            break;
        case 1: // end of bitmap
            return;
        case 2: { // delta: right by dx, up by dy rows
            const int dx = in.Next();
            const int dy = in.Next();
            if (dy < 0)
                return;
            x = std::min(x + dx, width);
            y += dy;
            break;
        }
        default: { // a literal run of `value` pixels, padded to an even number of bytes
            const int pixels = value;
            const int bytes = Bits == 8 ? pixels : (pixels + 1) / 2;
            if constexpr (Bits == 8) {
                // Straight into the row, as far as the right edge; the rest is skipped.
                const std::size_t inside = static_cast<std::size_t>(std::min(pixels, width - x));
                if (in.Take(row + x, inside) < inside || in.Take(nullptr, static_cast<std::size_t>(pixels) - inside + (bytes & 1))
                        < static_cast<std::size_t>(pixels) - inside + (bytes & 1))
                    return;
            } else {
                int pixel = 0;
                for (int b = 0; b < bytes; ++b) {
                    const int v = in.Next();
                    if (v < 0)
                        return;
                    for (int half = 0; half < 2 && pixel < pixels; ++half, ++pixel)
                        if (x + pixel < width)
                            put(row, x + pixel, half == 0 ? (static_cast<unsigned>(v) >> 4) : (static_cast<unsigned>(v) & 0x0F));
                }
                if ((bytes & 1) != 0 && in.Next() < 0)
                    return;
            }
            x = std::min(x + pixels, width);
            break;
        }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The parser, shared by files and memory.

TBmpFileInfo Parse(TByteSource& source, const std::string& name, TBitmap& bitmap)
{
    const TComplaint complain(name);
    const std::uint64_t fileSize = source.Size();
    std::uint8_t head[kHeadBytes] = {};
    const std::size_t got = source.ReadAt(0, head, sizeof head);

    // BITMAPFILEHEADER: "BM", bfSize (ignored: often wrong), two reserved words, bfOffBits.
    if (got < 2 || head[0] != 'B' || head[1] != 'M') {
        static const char* const os2Kinds[] = { "BA", "CI", "CP", "IC", "PT" };
        for (const char* kind : os2Kinds)
            if (got >= 2 && head[0] == kind[0] && head[1] == kind[1]) // OS/2 signatures that are not "BM"
                complain.Unsupported("is an OS/2 icon, pointer or bitmap array");
        complain.NotBmp();
    }
    if (got < kFileHeader + 4)
        complain.EndsEarly("inside its header", fileSize, kFileHeader + 4);
    const std::uint32_t offBits = U32(head + 10);
    const std::uint32_t headerSize = U32(head + 14);

    TBmpFileInfo info;
    if (!HeaderKindOf(headerSize, info.Header))
        complain.Unsupported("has an info header of " + Grouped(headerSize) + " bytes");
    const std::uint64_t headerEnd = kFileHeader + headerSize;
    if (fileSize < headerEnd)
        complain.EndsEarly("inside its header", fileSize, headerEnd);
    const std::uint8_t* h = head + kFileHeader;

    std::int64_t width = 0;
    std::int64_t height = 0;
    int bits = 0;
    std::uint32_t compression = 0;
    std::uint32_t clrUsed = 0;
    if (info.Header == TBmpHeaderKind::Core12) {
        // BITMAPCOREHEADER: 16-bit unsigned width and height, planes, bit count.
        width = U16(h + 4);
        height = U16(h + 6);
        bits = U16(h + 10);
    } else {
        // biWidth, biHeight (signed), biPlanes (ignored), biBitCount, then from 40 bytes on
        // biCompression, biSizeImage (ignored), resolutions (ignored), biClrUsed. A 16-byte
        // OS/2 2.x header stops after the bit count; the rest counts as zero.
        width = static_cast<std::int32_t>(U32(h + 4));
        height = static_cast<std::int32_t>(U32(h + 8));
        bits = U16(h + 14);
        if (headerSize >= 40) {
            compression = U32(h + 16);
            clrUsed = U32(h + 32);
        }
    }

    // The kinds of compression we do not read come first: bit count 0 goes with JPEG and PNG.
    if (IsOs2v2(info.Header)) {
        if (compression == 3)
            complain.Unsupported("uses OS/2 Huffman compression");
        if (compression == 4)
            complain.Unsupported("uses OS/2 24-bit RLE compression");
    } else if (compression == 4) {
        complain.Unsupported("holds a JPEG picture");
    } else if (compression == 5) {
        complain.Unsupported("holds a PNG picture");
    } else if (compression >= 11 && compression <= 13) {
        complain.Unsupported("is a CMYK picture");
    }
    switch (compression) {
    case 0: info.Compression = TBmpCompression::None; break;
    case 1: info.Compression = TBmpCompression::Rle8; break;
    case 2: info.Compression = TBmpCompression::Rle4; break;
    case 3: info.Compression = TBmpCompression::BitFields; break;
    case 6:
        if (!IsOs2v2(info.Header)) {
            info.Compression = TBmpCompression::AlphaBitFields;
            break;
        }
        [[fallthrough]];
    default: complain.Unsupported("uses compression method " + std::to_string(compression));
    }

    // 64 bits (a high-depth variant), 0 without JPEG or PNG, and anything else.
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        complain.Unsupported("has " + std::to_string(bits) + " bits per pixel");

    // biHeight < 0 means top-down rows; INT32_MIN has no positive counterpart.
    if (height == INT32_MIN)
        complain.Damaged("its height " + GroupedSigned(height) + " is out of range");
    info.TopDown = height < 0;
    height = height < 0 ? -height : height;
    if (width <= 0)
        complain.Damaged("its width is " + GroupedSigned(width));
    if (height == 0)
        complain.Damaged("its height is 0");

    const bool rle = info.Compression == TBmpCompression::Rle8 || info.Compression == TBmpCompression::Rle4;
    const bool bitFields = info.Compression == TBmpCompression::BitFields
        || info.Compression == TBmpCompression::AlphaBitFields;
    if (info.Compression == TBmpCompression::Rle8 && bits != 8)
        complain.Damaged("RLE8 compression with " + std::to_string(bits) + " bits per pixel");
    if (info.Compression == TBmpCompression::Rle4 && bits != 4)
        complain.Damaged("RLE4 compression with " + std::to_string(bits) + " bits per pixel");
    if (bitFields && bits != 16 && bits != 32)
        complain.Damaged("colour masks with " + std::to_string(bits) + " bits per pixel");
    if (rle && info.TopDown)
        complain.Damaged("its rows are RLE-compressed and top-down, which cannot be");

    // Our limits, before anything is allocated.
    if (width > kMaxBitmapSide || height > kMaxBitmapSide
        || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxBitmapPixels)
        complain.TooLarge(width, height);
    info.Width = static_cast<int>(width);
    info.Height = static_cast<int>(height);
    info.BitCount = bits;
    const TPixelFormat format = FormatOf(bits);

    // Masks: after a 40-byte header (three, or four with BI_ALPHABITFIELDS) or inside a larger
    // one (alpha from 56 bytes on). BI_RGB uses the default layout and ignores any masks in a
    // V4/V5 header.
    std::uint64_t dataStart = headerEnd;
    if (bitFields) {
        const std::uint8_t* m = h + 40;
        if (info.Header == TBmpHeaderKind::Info40) {
            const std::uint64_t count = info.Compression == TBmpCompression::AlphaBitFields ? 4 : 3;
            dataStart += 4 * count;
            if (fileSize < dataStart)
                complain.EndsEarly("inside its colour masks", fileSize, dataStart);
            info.Masks = { U32(m), U32(m + 4), U32(m + 8), count == 4 ? U32(m + 12) : 0 };
        } else {
            info.Masks = { U32(m), U32(m + 4), U32(m + 8), headerSize >= 56 ? U32(m + 12) : 0 };
        }
        CheckMasks(info.Masks, bits, complain);
    } else {
        info.Masks = DefaultMasks(format);
    }

    // bfOffBits says where the pixels are; it may leave a gap or cut the palette short, but it
    // cannot point into the headers.
    if (offBits < dataStart)
        complain.Damaged("its pixel data would start at byte " + Grouped(offBits) + ", inside its header (which ends at byte "
            + Grouped(dataStart) + ")");
    const std::uint64_t stride = RowStride(info.Width, bits);
    const std::uint64_t imageBytes = stride * static_cast<std::uint64_t>(height);
    if (rle && offBits >= fileSize)
        complain.Damaged("the file ends before its pixel data (" + Grouped(fileSize) + " bytes; the data should start at byte "
            + Grouped(offBits) + ")");
    if (!rle && fileSize < offBits + imageBytes)
        complain.EndsEarly(offBits >= fileSize ? "before its pixel data" : "inside its pixel data", fileSize,
            offBits + imageBytes);

    // The palette: 2^bits entries of 3 bytes in the OS/2 1.x header; otherwise min(biClrUsed,
    // 2^bits) of 4 bytes, 0 meaning 2^bits. Entries that bfOffBits cuts off are black.
    std::vector<TColor> palette;
    if (HasPalette(format)) {
        const std::uint32_t capacity = std::uint32_t { 1 } << bits;
        const std::uint32_t entries = (clrUsed == 0 || clrUsed > capacity || info.Header == TBmpHeaderKind::Core12)
            ? capacity
            : clrUsed;
        const std::size_t entrySize = info.Header == TBmpHeaderKind::Core12 ? 3 : 4;
        const std::uint64_t present = std::min<std::uint64_t>(entries, (offBits - dataStart) / entrySize);
        std::uint8_t raw[256 * 4];
        const std::size_t read = source.ReadAt(dataStart, raw, present * entrySize) / entrySize;
        palette.assign(entries, clBlack);
        for (std::size_t i = 0; i < read; ++i) {
            const std::uint8_t* e = raw + i * entrySize; // B, G, R (, reserved)
            palette[i] = static_cast<TColor>(e[2] | (e[1] << 8) | (e[0] << 16));
        }
        info.PaletteEntries = static_cast<int>(entries);
    }

    if (rle) {
        bitmap.SetLayout(info.Width, info.Height, format, info.Masks, std::move(palette), TPixelFill::Zero);
        TByteStream in(source, offBits, fileSize);
        if (bits == 8)
            DecodeRle<8>(in, bitmap.GetBits(), bitmap.GetStride(), info.Width, info.Height);
        else
            DecodeRle<4>(in, bitmap.GetBits(), bitmap.GetStride(), info.Width, info.Height);
    } else {
        bitmap.SetLayout(info.Width, info.Height, format, info.Masks, std::move(palette), TPixelFill::Uninitialised);
        std::uint8_t* first = info.TopDown ? bitmap.GetScanLine(0) : bitmap.GetBits();
        const std::ptrdiff_t step = info.TopDown ? -static_cast<std::ptrdiff_t>(stride) : static_cast<std::ptrdiff_t>(stride);
        if (!source.ReadRows(offBits, stride, first, step, static_cast<std::size_t>(height)))
            complain.EndsEarly("inside its pixel data", source.Size(), offBits + imageBytes);
    }
    return info;
}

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

} // namespace

TBmpFileInfo ReadBmpFile(const std::string& fileName, TBitmap& bitmap)
{
    // O_NONBLOCK so that a named pipe cannot hang the open; it is refused below.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw EFOpenError("Cannot open '" + fileName + "': " + OpenFailure(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        throw EFOpenError("Cannot open '" + fileName + "': " + OpenFailure(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw EFOpenError("Cannot open '" + fileName + "': "
            + (S_ISDIR(st.st_mode) ? OpenFailure(EISDIR) : std::string("it is not a regular file")));
    }
    TFileSource source(fd, static_cast<std::uint64_t>(st.st_size), fileName);
    return Parse(source, fileName, bitmap);
}

TBmpFileInfo ReadBmp(std::span<const std::uint8_t> bytes, const std::string& nameForMessages, TBitmap& bitmap)
{
    TMemorySource source(bytes);
    return Parse(source, nameForMessages, bitmap);
}

const char* HeaderKindName(TBmpHeaderKind kind) noexcept
{
    switch (kind) {
    case TBmpHeaderKind::Core12: return "OS/2 1.x BITMAPCOREHEADER (12 bytes)";
    case TBmpHeaderKind::Os2v2_16: return "OS/2 2.x header (16 bytes)";
    case TBmpHeaderKind::Os2v2_64: return "OS/2 2.x header (64 bytes)";
    case TBmpHeaderKind::Info40: return "BITMAPINFOHEADER (40 bytes)";
    case TBmpHeaderKind::Info52: return "BITMAPV2INFOHEADER (52 bytes)";
    case TBmpHeaderKind::Info56: return "BITMAPV3INFOHEADER (56 bytes)";
    case TBmpHeaderKind::V4_108: return "BITMAPV4HEADER (108 bytes)";
    case TBmpHeaderKind::V5_124: return "BITMAPV5HEADER (124 bytes)";
    }
    return "unknown";
}

const char* CompressionName(TBmpCompression compression) noexcept
{
    switch (compression) {
    case TBmpCompression::None: return "none";
    case TBmpCompression::Rle8: return "RLE8";
    case TBmpCompression::Rle4: return "RLE4";
    case TBmpCompression::BitFields: return "bit fields";
    case TBmpCompression::AlphaBitFields: return "alpha bit fields";
    }
    return "unknown";
}
