#include "TPixelStore.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <sys/mman.h>
#include <utility>

#include "Pieces.h"
#include "TPixelFormat.h"

namespace {

constexpr std::size_t kHugePage = std::size_t { 2 } << 20;

// A big picture's bytes on huge pages, where the system gives them on asking: an effect's process
// is then forked with a few hundred page entries instead of tens of thousands, and reads the
// source without faults (8192x8192 24-bit, "3" with an empty body: fork 7 ms -> 0.8, the child's
// first reads of the source 4 ms -> 0.6, its look for pages written 2.3 ms -> 0.3; one click to
// repaint 35-44 ms -> 20-26). Asked before the first touch, as pages already in stay small; only
// advice, which changes no byte.
void AskForHugePages(TPixelByte* bytes, std::size_t size) noexcept
{
    if (size < 2 * kHugePage)
        return;
    const auto from = (reinterpret_cast<std::uintptr_t>(bytes) + kHugePage - 1) / kHugePage * kHugePage;
    const auto to = (reinterpret_cast<std::uintptr_t>(bytes) + size) / kHugePage * kHugePage;
    if (to > from)
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

} // namespace

TPixelStore::TPixelStore(int width, int height, int bitsPerPixel, TPixelFill fill)
{
    if (width <= 0 || height <= 0)
        return;
    width_ = width;
    height_ = height;
    stride_ = static_cast<std::size_t>(RowStride(width, bitsPerPixel));
    bitsPerPixel_ = bitsPerPixel;
    bits_.reset(static_cast<TPixelByte*>(std::malloc(Size())));
    if (!bits_)
        throw std::bad_alloc();
    AskForHugePages(bits_.get(), Size());
    if (bitsPerPixel < 8) {
        rowCopy_ = std::make_unique_for_overwrite<TPixelByte[]>(static_cast<std::size_t>(width));
        copyRows_ = true;
    }
    SetRows(stride_);
    if (fill == TPixelFill::Zero)
        std::memset(bits_.get(), 0, Size());
    else if (fill == TPixelFill::White)
        std::memset(bits_.get(), 0xFF, Size());
}

TPixelStore::TPixelStore(TPixelStore&& other) noexcept
    : width_(std::exchange(other.width_, 0))
    , height_(std::exchange(other.height_, 0))
    , stride_(std::exchange(other.stride_, 0))
    , bitsPerPixel_(std::exchange(other.bitsPerPixel_, 0))
    , unpacked_(std::exchange(other.unpacked_, false))
    , copyRows_(std::exchange(other.copyRows_, false))
    , bits_(std::move(other.bits_))
    , top_(std::exchange(other.top_, nullptr))
    , rowStep_(std::exchange(other.rowStep_, 0))
    , keptY_(std::exchange(other.keptY_, kNoRow))
    , keptRow_(std::exchange(other.keptRow_, nullptr))
    , rowCopy_(std::move(other.rowCopy_))
    , writeY_(std::exchange(other.writeY_, kNoRow))
    , writeRow_(std::exchange(other.writeRow_, nullptr))
{
}

TPixelStore& TPixelStore::operator=(TPixelStore&& other) noexcept
{
    TPixelStore taken(std::move(other));
    std::swap(width_, taken.width_);
    std::swap(height_, taken.height_);
    std::swap(stride_, taken.stride_);
    std::swap(bitsPerPixel_, taken.bitsPerPixel_);
    std::swap(unpacked_, taken.unpacked_);
    std::swap(copyRows_, taken.copyRows_);
    std::swap(bits_, taken.bits_);
    std::swap(top_, taken.top_);
    std::swap(rowStep_, taken.rowStep_);
    std::swap(keptY_, taken.keptY_);
    std::swap(keptRow_, taken.keptRow_);
    std::swap(rowCopy_, taken.rowCopy_);
    std::swap(writeY_, taken.writeY_);
    std::swap(writeRow_, taken.writeRow_);
    return *this;
}

void TPixelStore::SetRows(std::size_t rowBytes) noexcept
{
    top_ = bits_.get() + rowBytes * static_cast<std::size_t>(height_ - 1);
    rowStep_ = -static_cast<std::ptrdiff_t>(rowBytes);
    keptY_ = kNoRow;
    writeY_ = kNoRow;
}

std::size_t TPixelStore::UnpackedRowBytes() const noexcept
{
    const std::size_t fullBytes = static_cast<std::size_t>(width_) * static_cast<std::size_t>(bitsPerPixel_) / 8;
    return static_cast<std::size_t>(width_) + (stride_ - fullBytes);
}

namespace {

// The indices of the pixels of each byte value, the first (high bits) in the lowest byte: a packed
// byte is unpacked with one load and one store of 2, 4 or 8 bytes instead of a shift and a mask
// a pixel (bench/instructions counts it in b/w on a 4-bit picture, whose result is unpacked on
// its first write).
template <unsigned Bits>
constexpr std::array<std::uint64_t, 256> kSpreadIndices = [] {
    std::array<std::uint64_t, 256> table {};
    constexpr unsigned perByte = 8 / Bits, mask = (1u << Bits) - 1;
    for (unsigned byte = 0; byte < 256; ++byte)
        for (unsigned place = 0; place < perByte; ++place)
            table[byte] |= static_cast<std::uint64_t>((byte >> ((perByte - 1 - place) * Bits)) & mask) << (8 * place);
    return table;
}();

// Bytes of 4-bit pixels are converted 64 at a time through copies of their own: with the bytes
// read kept apart from those written, the compiler splits or joins 16 bytes an instruction
// (store_bench: Unpack/Pal4 and Pack/Pal4). 1- and 2-bit bytes hold enough pixels for one table
// lookup or one byte packed at a time to keep up. Blocks of 64, not 16: a loop of 16 is unrolled
// at -O3 before it is vectorized, and comes out several times slower.
constexpr std::size_t kNibbleBlock = 64;

// kNibbleBlock packed 4-bit bytes as their indices, one a byte; `indices` may overlap `packed`.
void SpreadNibbles(const TPixelByte* packed, TPixelByte* indices) noexcept
{
    TPixelByte from[kNibbleBlock], to[2 * kNibbleBlock];
    std::memcpy(from, packed, sizeof from);
    for (std::size_t i = 0; i < kNibbleBlock; ++i) {
        to[2 * i] = static_cast<TPixelByte>(from[i] >> 4);
        to[2 * i + 1] = static_cast<TPixelByte>(from[i] & 0x0F);
    }
    std::memcpy(indices, to, sizeof to);
}

// One row, from its last byte back, so that it can be unpacked where it lies: every byte is
// written at or after the place it is read from. `fullBytes` bytes hold only pixels; `width` is
// the count of pixels. The tail of the packed row is already in place after the indices.
template <unsigned Bits>
void UnpackRow(const TPixelByte* packed, TPixelByte* unpacked, std::size_t fullBytes, std::size_t width) noexcept
{
    constexpr unsigned perByte = 8 / Bits;
    // The pixels that share their byte with padding bits, one by one, from that byte as it was
    // before the tail moved.
    const unsigned shared = fullBytes * perByte < width ? unpacked[width] : 0;
    for (std::size_t x = width; x-- > fullBytes * perByte;) {
        const unsigned shift = (perByte - 1 - static_cast<unsigned>(x % perByte)) * Bits;
        unpacked[x] = static_cast<TPixelByte>((shared >> shift) & ((1u << Bits) - 1));
    }
    std::size_t byte = fullBytes;
    if constexpr (Bits == 4) {
        for (; byte >= kNibbleBlock;) {
            byte -= kNibbleBlock;
            SpreadNibbles(packed + byte, unpacked + 2 * byte);
        }
    }
    while (byte-- > 0) {
        const std::uint64_t indices = kSpreadIndices<Bits>[packed[byte]];
        std::memcpy(unpacked + byte * perByte, &indices, perByte);
    }
}

// The indices of a packed row, one a byte, into `indices`.
template <unsigned Bits>
void CopyIndices(const TPixelByte* packed, TPixelByte* indices, std::size_t width) noexcept
{
    constexpr unsigned perByte = 8 / Bits;
    const std::size_t fullBytes = width / perByte;
    std::size_t byte = 0;
    if constexpr (Bits == 4) {
        // A 4-bit row is copied for every row a b/w job reads, and one table lookup per byte cost
        // 3 instructions a pixel (bench/instructions, Pal4).
        for (; byte + kNibbleBlock <= fullBytes; byte += kNibbleBlock)
            SpreadNibbles(packed + byte, indices + 2 * byte);
    }
    for (; byte < fullBytes; ++byte) {
        const std::uint64_t spread = kSpreadIndices<Bits>[packed[byte]];
        std::memcpy(indices + byte * perByte, &spread, perByte);
    }
    for (std::size_t x = fullBytes * perByte; x < width; ++x) {
        const unsigned shift = (perByte - 1 - static_cast<unsigned>(x % perByte)) * Bits;
        indices[x] = static_cast<TPixelByte>((packed[fullBytes] >> shift) & ((1u << Bits) - 1));
    }
}

// The byte that packs the indices of its 8 / Bits pixels, the first in the high bits.
template <unsigned Bits>
TPixelByte PackedByte(const TPixelByte* indices) noexcept
{
    if constexpr (Bits == 1) {
        // The low bits of 8 bytes gathered by one multiplication: that of byte i lands on bit
        // 63 - i, and no two products meet on one bit, so nothing carries.
        static_assert(std::endian::native == std::endian::little);
        std::uint64_t eight = 0;
        std::memcpy(&eight, indices, 8);
        return static_cast<TPixelByte>(((eight & 0x0101010101010101u) * 0x8040201008040201u) >> 56);
    } else {
        unsigned value = 0;
        for (unsigned place = 0; place < 8 / Bits; ++place)
            value = (value << Bits) | (indices[place] & ((1u << Bits) - 1));
        return static_cast<TPixelByte>(value);
    }
}

// The bytes of a row that hold only pixels, from the first on, so that they can be packed where
// they lie: every byte is written at or before the place it is read from.
template <unsigned Bits>
void PackRow(const TPixelByte* unpacked, TPixelByte* packed, std::size_t fullBytes) noexcept
{
    constexpr unsigned perByte = 8 / Bits;
    std::size_t byte = 0;
    if constexpr (Bits == 4) {
        for (; byte + kNibbleBlock <= fullBytes; byte += kNibbleBlock) {
            TPixelByte from[2 * kNibbleBlock], to[kNibbleBlock];
            std::memcpy(from, unpacked + 2 * byte, sizeof from);
            for (std::size_t i = 0; i < kNibbleBlock; ++i)
                to[i] = static_cast<TPixelByte>(from[2 * i] << 4 | (from[2 * i + 1] & 0x0F));
            std::memcpy(packed + byte, to, sizeof to);
        }
    }
    for (; byte < fullBytes; ++byte)
        packed[byte] = PackedByte<Bits>(unpacked + byte * perByte);
}

// The bytes the buffer grew by are fresh pages, which the kernel maps in on their first touch: for
// a big picture that costs more than the unpacking, and several threads map them in several times
// as fast as one (store_bench: Unpack/Pal1, Pal2, Pal4). A byte of each page is written here; the
// rows overwrite them afterwards.
void MapIn(TPixelByte* fresh, std::size_t size) noexcept
{
    constexpr std::size_t kPage = 4096;
    try {
        ForEachPiece(size, kMinPieceBytes, [fresh](std::size_t begin, std::size_t end) {
            for (std::size_t at = begin; at < end; at += kPage)
                fresh[at] = 0;
        });
    } catch (const std::exception&) {
        // Only a speed-up, and the rows are not in place yet: the writes map the pages in anyway.
    }
}

} // namespace

void TPixelStore::KeepCopy(int y) const noexcept
{
    const auto width = static_cast<std::size_t>(width_);
    if (bitsPerPixel_ == 1)
        CopyIndices<1>(PixelRow(y), rowCopy_.get(), width);
    else if (bitsPerPixel_ == 2)
        CopyIndices<2>(PixelRow(y), rowCopy_.get(), width);
    else
        CopyIndices<4>(PixelRow(y), rowCopy_.get(), width);
    keptY_ = y;
    keptRow_ = rowCopy_.get();
}

void TPixelStore::Unpack()
{
    if (Empty() || unpacked_)
        return;
    const auto bits = static_cast<unsigned>(bitsPerPixel_);
    const std::size_t rowBytes = UnpackedRowBytes();
    const auto rows = static_cast<std::size_t>(height_);
    auto* grown = static_cast<TPixelByte*>(std::realloc(bits_.get(), rowBytes * rows));
    if (grown == nullptr)
        throw std::bad_alloc();
    (void)bits_.release();
    bits_.reset(grown);
    MapIn(grown + Size(), rowBytes * rows - Size());
    // From the last row back: a row unpacked overwrites only rows below it in the buffer, which
    // have been unpacked already. Within a row the tail goes first, its bytes moving up.
    const std::size_t fullBytes = static_cast<std::size_t>(width_) * bits / 8;
    const std::size_t tail = stride_ - fullBytes;
    const auto width = static_cast<std::size_t>(width_);
    for (std::size_t row = rows; row-- > 0;) {
        const TPixelByte* packed = grown + row * stride_;
        TPixelByte* unpacked = grown + row * rowBytes;
        std::memmove(unpacked + width, packed + fullBytes, tail);
        if (bits == 1)
            UnpackRow<1>(packed, unpacked, fullBytes, width);
        else if (bits == 2)
            UnpackRow<2>(packed, unpacked, fullBytes, width);
        else
            UnpackRow<4>(packed, unpacked, fullBytes, width);
    }
    unpacked_ = true;
    copyRows_ = false;
    SetRows(rowBytes);
}

void TPixelStore::Pack() noexcept
{
    if (!unpacked_)
        return;
    const auto bits = static_cast<unsigned>(bitsPerPixel_);
    const std::size_t rowBytes = UnpackedRowBytes();
    const std::size_t fullBytes = static_cast<std::size_t>(width_) * bits / 8;
    const std::size_t tail = stride_ - fullBytes;
    const unsigned perByte = 8 / bits, mask = (1u << bits) - 1;
    TPixelByte* bytes = bits_.get();
    // From the first row and the first byte on: every byte is written at or before where it is
    // read from.
    for (std::size_t row = 0; row < static_cast<std::size_t>(height_); ++row) {
        const TPixelByte* unpacked = bytes + row * rowBytes;
        TPixelByte* packed = bytes + row * stride_;
        if (bits == 1)
            PackRow<1>(unpacked, packed, fullBytes);
        else if (bits == 2)
            PackRow<2>(unpacked, packed, fullBytes);
        else
            PackRow<4>(unpacked, packed, fullBytes);
        std::size_t x = fullBytes * perByte;
        // The byte the last pixels share with padding bits: its padding as it was.
        unsigned partial = 0;
        if (x < static_cast<std::size_t>(width_)) {
            partial = unpacked[width_];
            for (unsigned place = 0; x < static_cast<std::size_t>(width_); ++place, ++x) {
                const unsigned shift = (perByte - 1 - place) * bits;
                partial = (partial & ~(mask << shift)) | ((unpacked[x] & mask) << shift);
            }
        }
        std::memmove(packed + fullBytes, unpacked + width_, tail);
        if (tail > 0 && fullBytes * perByte < static_cast<std::size_t>(width_))
            packed[fullBytes] = static_cast<TPixelByte>(partial);
    }
    // Shrinking in place cannot fail; were it to move the bytes instead and fail, the larger
    // buffer still holds them.
    if (auto* shrunk = static_cast<TPixelByte*>(std::realloc(bytes, Size())); shrunk != nullptr) {
        (void)bits_.release();
        bits_.reset(shrunk);
    }
    unpacked_ = false;
    copyRows_ = true;
    SetRows(stride_);
}
