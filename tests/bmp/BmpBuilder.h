#pragma once

// Builds BMP files byte by byte for tests: every header kind, bit count, compression, palette,
// masks and row order, with the pixel bytes (raw rows, an RLE or Huffman stream, a PNG file) given
// by the test. Nothing here checks that the result is valid: hostile files are built with the same
// fields.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TColor.h"

namespace bmptest {

// biCompression values.
inline constexpr std::uint32_t kBiRgb = 0;
inline constexpr std::uint32_t kBiRle8 = 1;
inline constexpr std::uint32_t kBiRle4 = 2;
inline constexpr std::uint32_t kBiBitFields = 3;     // Huffman 1D in an OS/2 2.x header
inline constexpr std::uint32_t kBiJpeg = 4;          // 24-bit RLE in an OS/2 2.x header
inline constexpr std::uint32_t kBiPng = 5;
inline constexpr std::uint32_t kBiAlphaBitFields = 6;
inline constexpr std::uint32_t kOs2Huffman1D = 3;    // with a 64-byte OS/2 2.x header
inline constexpr std::uint32_t kOs2Rle24 = 4;        // with a 64-byte OS/2 2.x header

struct TBmpFields {
    char Signature[2] = { 'B', 'M' };
    // biSize: 12 (OS/2 1.x), 16 or 64 (OS/2 2.x), 40, 52, 56, 108 (V4), 124 (V5), or anything else
    // for a hostile file; the header is written to that length, zero past the fields we know.
    std::uint32_t HeaderSize = 40;
    // biWidth, biHeight; negative height means top-down rows. The 12-byte header stores both as
    // 16-bit unsigned values (the low 16 bits are written).
    std::int32_t Width = 1;
    std::int32_t Height = 1;
    std::uint16_t Planes = 1;          // biPlanes
    std::uint16_t BitCount = 24;       // biBitCount
    std::uint32_t Compression = kBiRgb; // biCompression
    std::uint32_t SizeImage = 0;       // biSizeImage; 0 writes the pixel byte count
    std::int32_t XPelsPerMeter = 2835; // 72 dpi; readers ignore it
    std::int32_t YPelsPerMeter = 2835;
    std::uint32_t ClrUsed = 0;         // biClrUsed: palette entries, 0 meaning 2^bits
    std::uint32_t ClrImportant = 0;    // biClrImportant
    // Channel masks inside a 52/56/108/124-byte header (alpha from 56 bytes on). For a 40-byte
    // header they go in MasksAfterHeader instead.
    std::uint32_t RedMask = 0, GreenMask = 0, BlueMask = 0, AlphaMask = 0;
    // Masks written right after the info header (3 for BI_BITFIELDS, 4 for BI_ALPHABITFIELDS
    // after a 40-byte header; any number for a hostile file).
    std::vector<std::uint32_t> MasksAfterHeader;
    // Palette entries as colours (0x00BBGGRR), written as B, G, R and, except in the 12-byte
    // header, a zero byte.
    std::vector<TColor> Palette;
    // Bytes between the palette and the pixel data (bfOffBits honours them).
    std::uint32_t Gap = 0;
    // The pixel data as stored: padded rows in file order, or an RLE stream.
    std::vector<std::uint8_t> Pixels;
    // bfOffBits; unset means right after the palette and the gap.
    std::optional<std::uint32_t> OffBits;
    // bfSize; unset means the real file length.
    std::optional<std::uint32_t> FileSize;
};

namespace detail {

inline void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value)
{
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace detail

// The file's bytes.
inline std::vector<std::uint8_t> BuildBmp(const TBmpFields& fields)
{
    using detail::Put16;
    using detail::Put32;
    const bool core = fields.HeaderSize == 12;
    const std::size_t entrySize = core ? 3 : 4;
    const std::size_t headerEnd = 14 + std::size_t { fields.HeaderSize };
    const std::size_t masksEnd = headerEnd + 4 * fields.MasksAfterHeader.size();
    const std::size_t paletteEnd = masksEnd + entrySize * fields.Palette.size();
    const std::size_t pixelsAt = paletteEnd + fields.Gap;
    std::vector<std::uint8_t> out(pixelsAt + fields.Pixels.size(), 0);

    // BITMAPFILEHEADER
    out[0] = static_cast<std::uint8_t>(fields.Signature[0]);
    out[1] = static_cast<std::uint8_t>(fields.Signature[1]);
    Put32(out, 2, fields.FileSize.value_or(static_cast<std::uint32_t>(out.size()))); // bfSize
    // bytes 6..9: bfReserved1, bfReserved2 = 0
    Put32(out, 10, fields.OffBits.value_or(static_cast<std::uint32_t>(pixelsAt))); // bfOffBits

    // The info header, field by field, only as far as its size reaches.
    const std::size_t h = 14;
    auto field32 = [&](std::size_t offset, std::uint32_t value) {
        if (offset + 4 <= fields.HeaderSize)
            Put32(out, h + offset, value);
    };
    auto field16 = [&](std::size_t offset, std::uint32_t value) {
        if (offset + 2 <= fields.HeaderSize)
            Put16(out, h + offset, value);
    };
    field32(0, fields.HeaderSize); // biSize
    if (core) {
        field16(4, static_cast<std::uint32_t>(fields.Width));  // bcWidth, 16-bit unsigned
        field16(6, static_cast<std::uint32_t>(fields.Height)); // bcHeight, 16-bit unsigned
        field16(8, fields.Planes);                             // bcPlanes
        field16(10, fields.BitCount);                          // bcBitCount
    } else {
        field32(4, static_cast<std::uint32_t>(fields.Width));  // biWidth
        field32(8, static_cast<std::uint32_t>(fields.Height)); // biHeight
        field16(12, fields.Planes);                            // biPlanes
        field16(14, fields.BitCount);                          // biBitCount
        field32(16, fields.Compression);                       // biCompression
        field32(20, fields.SizeImage != 0 ? fields.SizeImage : static_cast<std::uint32_t>(fields.Pixels.size())); // biSizeImage
        field32(24, static_cast<std::uint32_t>(fields.XPelsPerMeter)); // biXPelsPerMeter
        field32(28, static_cast<std::uint32_t>(fields.YPelsPerMeter)); // biYPelsPerMeter
        field32(32, fields.ClrUsed);                           // biClrUsed
        field32(36, fields.ClrImportant);                      // biClrImportant
        if (fields.HeaderSize != 64) {
            // The OS/2 2.x 64-byte header has its own fields here (units, rendering ...); zero.
            field32(40, fields.RedMask);   // bV4RedMask
            field32(44, fields.GreenMask); // bV4GreenMask
            field32(48, fields.BlueMask);  // bV4BlueMask
            field32(52, fields.AlphaMask); // bV4AlphaMask
        }
        if (fields.HeaderSize >= 108)
            field32(56, 0x73524742);     // bV4CSType = 'sRGB'; endpoints and gammas stay zero
        if (fields.HeaderSize >= 124)
            field32(108, 4);             // bV5Intent = LCS_GM_IMAGES; no profile
    }

    for (std::size_t i = 0; i < fields.MasksAfterHeader.size(); ++i)
        Put32(out, headerEnd + 4 * i, fields.MasksAfterHeader[i]);
    for (std::size_t i = 0; i < fields.Palette.size(); ++i) {
        const std::uint32_t c = static_cast<std::uint32_t>(fields.Palette[i]);
        out[masksEnd + entrySize * i] = static_cast<std::uint8_t>(c >> 16);    // blue
        out[masksEnd + entrySize * i + 1] = static_cast<std::uint8_t>(c >> 8); // green
        out[masksEnd + entrySize * i + 2] = static_cast<std::uint8_t>(c);      // red
    }
    std::copy(fields.Pixels.begin(), fields.Pixels.end(), out.begin() + static_cast<std::ptrdiff_t>(pixelsAt));
    return out;
}

// Rows of pixel bytes, each padded with zeros to a multiple of 4 bytes, in the order given (the
// file's order: bottom row first unless the height is negative).
inline std::vector<std::uint8_t> PadRows(const std::vector<std::vector<std::uint8_t>>& rows)
{
    std::vector<std::uint8_t> out;
    for (const auto& row : rows) {
        out.insert(out.end(), row.begin(), row.end());
        out.resize((out.size() + 3) / 4 * 4, 0);
    }
    return out;
}

// Little-endian bytes of 16- or 32-bit pixel values, for PadRows.
inline std::vector<std::uint8_t> Le16(const std::vector<std::uint16_t>& values)
{
    std::vector<std::uint8_t> out;
    for (std::uint16_t v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return out;
}

inline std::vector<std::uint8_t> Le32(const std::vector<std::uint32_t>& values)
{
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

// One 64-bit pixel: four signed s2.13 channels (8192 is 1.0), stored B, G, R, A, little-endian.
struct TPixel64 {
    std::int16_t Blue, Green, Red, Alpha;
};

inline std::vector<std::uint8_t> Le64(const std::vector<TPixel64>& pixels)
{
    std::vector<std::uint8_t> out;
    for (const TPixel64& p : pixels)
        for (std::int16_t channel : { p.Blue, p.Green, p.Red, p.Alpha }) {
            out.push_back(static_cast<std::uint8_t>(channel));
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(channel) >> 8));
        }
    return out;
}

// An RLE8 or RLE4 stream, built escape by escape.
class TRle {
public:
    // `count` pixels of `value`: an index (RLE8), or two indices high nibble first (RLE4).
    TRle& Run(std::uint8_t count, std::uint8_t value) { return Bytes({ count, value }); }
    TRle& EndOfLine() { return Bytes({ 0, 0 }); }
    TRle& EndOfBitmap() { return Bytes({ 0, 1 }); }
    // Moves right by dx and up (towards the top of the picture) by dy rows.
    TRle& Delta(std::uint8_t dx, std::uint8_t dy) { return Bytes({ 0, 2, dx, dy }); }
    // RLE8 literal run: 3 to 255 indices, padded to an even number of bytes.
    TRle& Literal8(const std::vector<std::uint8_t>& indices)
    {
        bytes_.push_back(0);
        bytes_.push_back(static_cast<std::uint8_t>(indices.size()));
        bytes_.insert(bytes_.end(), indices.begin(), indices.end());
        if (indices.size() % 2 != 0)
            bytes_.push_back(0);
        return *this;
    }
    // RLE4 literal run: `count` pixels (3 to 255) packed two per byte in `packed`, the data padded
    // to an even number of bytes.
    TRle& Literal4(std::uint8_t count, const std::vector<std::uint8_t>& packed)
    {
        bytes_.push_back(0);
        bytes_.push_back(count);
        bytes_.insert(bytes_.end(), packed.begin(), packed.end());
        if (packed.size() % 2 != 0)
            bytes_.push_back(0);
        return *this;
    }
    // OS/2 RLE24 run: `count` pixels of one colour, stored B, G, R.
    TRle& Run24(std::uint8_t count, TColor colour)
    {
        const auto c = static_cast<std::uint32_t>(colour);
        return Bytes({ count, static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c) });
    }
    // OS/2 RLE24 literal run: 3 to 255 colours of three bytes each, padded to an even number of
    // bytes.
    TRle& Literal24(const std::vector<TColor>& colours)
    {
        bytes_.push_back(0);
        bytes_.push_back(static_cast<std::uint8_t>(colours.size()));
        for (TColor colour : colours) {
            const auto c = static_cast<std::uint32_t>(colour);
            bytes_.insert(bytes_.end(), { static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c) });
        }
        if (colours.size() % 2 != 0)
            bytes_.push_back(0);
        return *this;
    }
    // Anything else, e.g. a stream cut inside an escape.
    TRle& Bytes(const std::vector<std::uint8_t>& bytes)
    {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    const std::vector<std::uint8_t>& Get() const { return bytes_; }
    operator std::vector<std::uint8_t>() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// An OS/2 Huffman 1D stream, written code by code as bit strings ("0111" for white 2, from the
// T.4 tables, commented where used), most significant bit first, the last byte filled with zeros.
class THuffman {
public:
    THuffman& Bits(const std::string& bits)
    {
        bits_ += bits;
        return *this;
    }
    // EOL: eleven zeros and a 1.
    THuffman& Eol() { return Bits("000000000001"); }
    std::vector<std::uint8_t> Get() const
    {
        std::vector<std::uint8_t> out((bits_.size() + 7) / 8, 0);
        for (std::size_t i = 0; i < bits_.size(); ++i)
            if (bits_[i] == '1')
                out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        return out;
    }
    operator std::vector<std::uint8_t>() const { return Get(); }

private:
    std::string bits_;
};

// A PNG file, built chunk by chunk (with correct CRCs unless told otherwise), to embed in a BMP.
class TPng {
public:
    TPng() : bytes_ { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' } {}

    // Colour type: 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA.
    TPng& Ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colourType, std::uint8_t interlace = 0)
    {
        std::vector<std::uint8_t> data;
        Be32(data, width);
        Be32(data, height);
        data.insert(data.end(), { depth, colourType, 0, 0, interlace }); // compression, filter: 0
        return Chunk("IHDR", data);
    }
    // Rows of raw pixel bytes, each given the filter type 0 (none), compressed as one IDAT.
    TPng& Idat(const std::vector<std::vector<std::uint8_t>>& rows)
    {
        std::vector<std::uint8_t> raw;
        for (const auto& row : rows) {
            raw.push_back(0);
            raw.insert(raw.end(), row.begin(), row.end());
        }
        uLongf size = compressBound(static_cast<uLong>(raw.size()));
        std::vector<std::uint8_t> packed(size);
        if (compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size())) != Z_OK)
            throw std::runtime_error("zlib failed");
        packed.resize(size);
        return Chunk("IDAT", packed);
    }
    // The same rows as stored (uncompressed) deflate data, followed inside the same IDAT by
    // `tail`, more deflate blocks (ExpandingDeflateBlock), with no end to the stream. With a
    // `lastChunkFrom`, the data from that row on goes into an IDAT chunk of its own, which libpng
    // reads only when it comes to those rows.
    TPng& IdatWithTail(const std::vector<std::vector<std::uint8_t>>& rows, const std::vector<std::uint8_t>& tail,
        std::optional<std::size_t> lastChunkFrom = std::nullopt)
    {
        std::vector<std::uint8_t> raw;
        for (const auto& row : rows) {
            raw.push_back(0);
            raw.insert(raw.end(), row.begin(), row.end());
        }
        if (raw.size() > 0xFFFF)
            throw std::runtime_error("one stored block holds at most 65,535 bytes");
        const auto length = static_cast<std::uint16_t>(raw.size());
        const auto complement = static_cast<std::uint16_t>(~length);
        // zlib header (deflate, 32K window), a stored block that is not the last: its 3 header
        // bits and the padding to the byte are 0, then LEN and NLEN, little-endian.
        std::vector<std::uint8_t> data { 0x78, 0x01, 0x00, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(complement), static_cast<std::uint8_t>(complement >> 8) };
        // One allocation; growing in the insert below, GCC 12 at -O3 warns falsely (-Warray-bounds).
        data.reserve(data.size() + raw.size() + tail.size());
        data.insert(data.end(), raw.begin(), raw.end());
        data.insert(data.end(), tail.begin(), tail.end());
        if (!lastChunkFrom)
            return Chunk("IDAT", data);
        std::size_t split = 7; // the zlib header and the stored block's header
        for (std::size_t row = 0; row < *lastChunkFrom; ++row)
            split += 1 + rows[row].size();
        Chunk("IDAT", std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(split)));
        return Chunk("IDAT", std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(split), data.end()));
    }
    TPng& Iend() { return Chunk("IEND", {}); }
    // Any chunk; `crcDelta` is added to the right CRC (non-zero for a damaged chunk).
    TPng& Chunk(const char* type, const std::vector<std::uint8_t>& data, std::uint32_t crcDelta = 0)
    {
        Be32(bytes_, static_cast<std::uint32_t>(data.size()));
        const std::size_t typeAt = bytes_.size();
        bytes_.insert(bytes_.end(), type, type + 4);
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        const uLong crc = crc32(0, bytes_.data() + typeAt, static_cast<uInt>(4 + data.size()));
        Be32(bytes_, static_cast<std::uint32_t>(crc) + crcDelta);
        return *this;
    }
    const std::vector<std::uint8_t>& Get() const { return bytes_; }
    operator std::vector<std::uint8_t>() const { return bytes_; }

private:
    static void Be32(std::vector<std::uint8_t>& out, std::uint32_t value)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    std::vector<std::uint8_t> bytes_;
};

// One deflate block (not the last) of `copies` copies of 258 bytes at distance 1, two bits each:
// the densest deflate data there is, about 1,030 bytes out for each byte in. `copies` is 1 more
// than a multiple of 4, so that the block fills whole bytes and can be repeated.
inline std::vector<std::uint8_t> ExpandingDeflateBlock(int copies)
{
    std::vector<std::uint8_t> out;
    unsigned held = 0;
    int count = 0;
    // Deflate packs values from the least significant bit; Huffman codes go most significant first.
    const auto put = [&](unsigned value, int bits) {
        for (int i = 0; i < bits; ++i) {
            held |= (value >> i & 1u) << count;
            if (++count == 8) {
                out.push_back(static_cast<std::uint8_t>(held));
                held = 0;
                count = 0;
            }
        }
    };
    put(0, 1); // BFINAL: not the last block
    put(2, 2); // BTYPE: dynamic Huffman codes
    put(286 - 257, 5); // HLIT: 286 literal/length codes
    put(0, 5); // HDIST: 1 distance code
    put(19 - 4, 4); // HCLEN: all 19 code length codes
    // Code lengths of the code length alphabet, in its order 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11,
    // 4, 12, 3, 13, 2, 14, 1, 15: 1 bit for 18 (a run of zeros) and for 1; codes 18 -> 1, 1 -> 0.
    for (int symbol : { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15 })
        put(symbol == 18 || symbol == 1 ? 1 : 0, 3);
    const auto zeros = [&](int n) {
        for (; n > 0; n -= std::min(n, 138)) {
            put(1, 1); // 18: 11 to 138 zeros
            put(static_cast<unsigned>(std::min(n, 138) - 11), 7);
        }
    };
    // Literal/length code lengths: 1 bit for 256 (end of block, code 0) and 285 (length 258,
    // code 1), none for the others; then 1 bit for distance code 0 (distance 1, code 0).
    zeros(256);
    put(0, 1);
    zeros(28);
    put(0, 1);
    put(0, 1);
    for (int i = 0; i < copies; ++i) {
        put(1, 1); // length 258
        put(0, 1); // distance 1
    }
    put(0, 1); // end of block
    if (count != 0)
        throw std::runtime_error("the block does not end on a byte: give 4k + 1 copies");
    return out;
}

// Rows of an 8-bit picture of `bytesPerPixel` bytes a pixel, in the order of an interlaced PNG's
// data: the seven passes of Adam7, each its own rows of the pixels it holds; empty passes give none.
inline std::vector<std::vector<std::uint8_t>> Adam7Rows(const std::vector<std::vector<std::uint8_t>>& rows, std::size_t bytesPerPixel)
{
    struct TPass { std::size_t x, y, dx, dy; };
    constexpr TPass kPasses[] = { { 0, 0, 8, 8 }, { 4, 0, 8, 8 }, { 0, 4, 4, 8 }, { 2, 0, 4, 4 }, { 0, 2, 2, 4 }, { 1, 0, 2, 2 }, { 0, 1, 1, 2 } };
    const std::size_t width = rows.empty() ? 0 : rows[0].size() / bytesPerPixel;
    std::vector<std::vector<std::uint8_t>> out;
    for (const TPass& pass : kPasses) {
        if (pass.x >= width)
            continue;
        for (std::size_t y = pass.y; y < rows.size(); y += pass.dy) {
            std::vector<std::uint8_t> row;
            for (std::size_t x = pass.x; x < width; x += pass.dx)
                row.insert(row.end(), rows[y].begin() + static_cast<std::ptrdiff_t>(x * bytesPerPixel),
                    rows[y].begin() + static_cast<std::ptrdiff_t>((x + 1) * bytesPerPixel));
            out.push_back(row);
        }
    }
    return out;
}

// A grey ramp of `entries` palette entries, from black to white.
inline std::vector<TColor> GreyPalette(int entries)
{
    std::vector<TColor> palette;
    for (int i = 0; i < entries; ++i) {
        const int v = entries == 1 ? 0 : i * 255 / (entries - 1);
        palette.push_back(static_cast<TColor>(v | (v << 8) | (v << 16)));
    }
    return palette;
}

inline void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write test file " + path);
}

} // namespace bmptest
