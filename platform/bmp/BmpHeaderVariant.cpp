/*
 * Describes the info headers the reader accepts as rows of one constant table, and finds a row by
 * the size a file states or by its kind. The size comes from the file and may match nothing, so
 * that lookup searches and can give null; the kind is used directly as an index. That index is
 * right only while the rows keep the order of the enumerators, which is checked at compile time
 * along with the mask places and the largest size.
 */
#include "BmpHeaderVariant.h"

#include <algorithm>
#include <iterator>

namespace {

using enum TBmpSizeFields;
using enum TBmpMaskPlace;
using enum TBmpCompressionMeanings;

// Rows follow the kinds, not the sizes, so 64 stands before 40. A compression offset of 0 means
// the header has no such field, and the reader then leaves compression and colour count at 0.
constexpr TBmpHeaderVariant kHeaderVariants[] = {
    // size, kind, name, fields, compression at, masks, alpha in header, palette entry, meanings
    { 12, TBmpHeaderKind::Core12, "OS/2 1.x BITMAPCOREHEADER (12 bytes)", Words, 0, NoMasks, false, 3, Os2 },
    { 16, TBmpHeaderKind::Os2v2_16, "OS/2 2.x header (16 bytes)", Longs, 0, NoMasks, false, 4, Os2 },
    { 64, TBmpHeaderKind::Os2v2_64, "OS/2 2.x header (64 bytes)", Longs, 16, NoMasks, false, 4, Os2 },
    { 40, TBmpHeaderKind::Info40, "BITMAPINFOHEADER (40 bytes)", Longs, 16, AfterHeader, false, 4, Windows },
    { 52, TBmpHeaderKind::Info52, "BITMAPV2INFOHEADER (52 bytes)", Longs, 16, InHeader, false, 4, Windows },
    { 56, TBmpHeaderKind::Info56, "BITMAPV3INFOHEADER (56 bytes)", Longs, 16, InHeader, true, 4, Windows },
    { 108, TBmpHeaderKind::V4_108, "BITMAPV4HEADER (108 bytes)", Longs, 16, InHeader, true, 4, Windows },
    { 124, TBmpHeaderKind::V5_124, "BITMAPV5HEADER (124 bytes)", Longs, 16, InHeader, true, 4, Windows },
};

constexpr bool InKindOrder() noexcept
{
    for (std::size_t i = 0; i < std::size(kHeaderVariants); ++i)
        if (static_cast<std::size_t>(kHeaderVariants[i].Kind) != i)
            return false;
    return true;
}
static_assert(InKindOrder(), "one row for each TBmpHeaderKind, in its order");

// Only a header in which no compression method has masks may have no place for them: one without
// the compression field, or one where 3 and 6 mean something else.
constexpr bool MasksWhereBitFieldsExist() noexcept
{
    // The 64-byte row passes although it has a compression field and no masks, because its
    // meanings are Os2, where method 3 is Huffman coding.
    for (const TBmpHeaderVariant& variant : kHeaderVariants)
        if (variant.Masks == NoMasks && variant.CompressionAt != 0 && variant.Meanings != Os2)
            return false;
    return true;
}
static_assert(MasksWhereBitFieldsExist(), "a header that can say BI_BITFIELDS has a place for its masks");

constexpr std::size_t LargestSize() noexcept
{
    std::size_t largest = 0;
    for (const TBmpHeaderVariant& variant : kHeaderVariants)
        largest = std::max<std::size_t>(largest, variant.Size);
    return largest;
}
static_assert(LargestSize() == kLargestInfoHeader, "kLargestInfoHeader is the largest row's size");

} // namespace

const TBmpHeaderVariant* HeaderVariantOfSize(std::uint32_t size) noexcept
{
    for (const TBmpHeaderVariant& variant : kHeaderVariants)
        if (variant.Size == size)
            return &variant;
    return nullptr;
}

// The kind must be one that has a row: unlike HeaderKindName, this does not check the index.
const TBmpHeaderVariant& HeaderVariantOf(TBmpHeaderKind kind) noexcept
{
    return kHeaderVariants[static_cast<std::size_t>(kind)];
}

const char* HeaderKindName(TBmpHeaderKind kind) noexcept
{
    const auto index = static_cast<std::size_t>(kind);
    return index < std::size(kHeaderVariants) ? kHeaderVariants[index].Name : "unknown";
}
