#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#include "BmpBuilder.h"
#include "BmpByteSource.h"
#include "BmpHeader.h"
#include "BmpReader.h"
#include "BmpWriter.h"
#include "EInvalidGraphic.h"
#include "Exception.h"
#include "TBitmap.h"
#include "TCanvas.h"

using namespace bmptest;

namespace {

// The reader returns its picture; these tests keep the bitmap and the info apart.
TBmpFileInfo ReadFileInto(const std::string& fileName, TBitmap& bitmap)
{
    TBmpPicture picture = ReadBmpFile(fileName);
    bitmap = std::move(picture.Bitmap);
    return picture.Info;
}

TBmpFileInfo ReadInto(std::span<const std::uint8_t> bytes, const std::string& name, TBitmap& bitmap)
{
    TBmpPicture picture = ReadBmp(bytes, name);
    bitmap = std::move(picture.Bitmap);
    return picture.Info;
}

constexpr TColor kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000, kWhite = 0xFFFFFF, kBlack = 0;

// Every pixel, top row first, as the canvas reads it.
std::vector<TColor> PixelsOf(TBitmap& bitmap)
{
    std::vector<TColor> pixels;
    for (int y = 0; y < bitmap.GetHeight(); ++y)
        for (int x = 0; x < bitmap.GetWidth(); ++x)
            pixels.push_back(bitmap.GetCanvas()->GetPixel(x, y));
    return pixels;
}

TBmpFileInfo Read(const std::vector<std::uint8_t>& bytes, TBitmap& bitmap)
{
    return ReadInto(bytes, "test.bmp", bitmap);
}

// The message of the EInvalidGraphic that `read` raises, or "" where it raises none.
template <typename Read>
std::string MessageOf(Read read)
{
    try {
        read();
    } catch (const EInvalidGraphic& e) {
        return e.Message();
    }
    return "";
}

struct VariantCase {
    const char* name;
    TBmpFields fields;
    TPixelFormat format;
    TColorMasks masks;
    std::vector<TColor> palette; // as the bitmap holds it
    std::vector<TColor> pixels;  // top row first
    TBmpHeaderKind header;
    TBmpCompression compression;
    bool topDown;
    int fileBits = -1; // biBitCount, where it is not the bits of the format read
};

// A JPEG file made by libjpeg from `components` bytes a pixel (RGB, grey or CMYK), top row first.
std::vector<std::uint8_t> JpegOf(int width, int height, const std::vector<std::uint8_t>& pixels, int components = 3,
    bool progressive = false)
{
    jpeg_compress_struct c {};
    jpeg_error_mgr errors {};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    if (progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + static_cast<std::size_t>(c.next_scanline) * width * components);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<std::uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return bytes;
}

// A photo-like pattern of `components` bytes a pixel, top row first.
std::vector<std::uint8_t> PatternOf(int width, int height, int components)
{
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int i = 0; i < components; ++i)
                pixels.push_back(static_cast<std::uint8_t>((x * (7 + 5 * i) + y * (3 + 11 * i) + x * y / (i + 2)) % 256));
    return pixels;
}

// What libjpeg itself decodes from a JPEG file, with its default settings: colours, top row first.
std::vector<TColor> LibjpegPixels(const std::vector<std::uint8_t>& jpeg)
{
    jpeg_decompress_struct d {};
    jpeg_error_mgr errors {};
    d.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(d.output_width) * 3);
    std::vector<TColor> pixels;
    while (d.output_scanline < d.output_height) {
        JSAMPROW rows[] = { row.data() };
        jpeg_read_scanlines(&d, rows, 1);
        for (std::size_t x = 0; x < d.output_width; ++x)
            pixels.push_back(static_cast<TColor>(row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16)));
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return pixels;
}

// The offset of the first JPEG marker 0xFF `code`, or the size where there is none.
std::size_t MarkerAt(const std::vector<std::uint8_t>& jpeg, std::uint8_t code)
{
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code)
            return i;
    return jpeg.size();
}

// The JPEG with its first scan (its SOS segment and the entropy data after it) repeated `times`
// times more: a file of many scans, each a pass over the whole picture.
std::vector<std::uint8_t> WithRepeatedScan(const std::vector<std::uint8_t>& jpeg, int times)
{
    const std::size_t sos = MarkerAt(jpeg, 0xDA);
    std::size_t end = sos + 2;
    // The entropy data ends at the next marker: 0xFF followed by neither 0 (a stuffed byte) nor a
    // restart marker.
    while (end + 1 < jpeg.size() && !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7)))
        ++end;
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(sos), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(end), jpeg.end());
    return out;
}

// A BMP holding a PNG or JPEG file whole: a 40-byte header, biBitCount 0, biCompression 5 or 4.
TBmpFields Embedded(std::uint32_t compression, int width, int height, std::vector<std::uint8_t> payload)
{
    TBmpFields s;
    s.Width = width;
    s.Height = height;
    s.BitCount = 0;
    s.Compression = compression;
    s.Pixels = std::move(payload);
    return s;
}

// A 64-byte OS/2 2.x header with RLE24 or Huffman 1D data.
TBmpFields Os2Coded(std::uint32_t compression, int width, int height, std::vector<std::uint8_t> stream)
{
    TBmpFields s;
    s.HeaderSize = 64;
    s.Width = width;
    s.Height = height;
    s.BitCount = compression == kOs2Huffman1D ? 1 : 24;
    s.Compression = compression;
    if (compression == kOs2Huffman1D)
        s.Palette = { kRed, kBlue };
    s.Pixels = std::move(stream);
    return s;
}

// A 3 by 2 picture in every variant: top row red, green, blue; bottom row white, black, white
// (palette formats index their own palettes, so their rows are given with the case).
std::vector<VariantCase> Variants()
{
    std::vector<VariantCase> cases;
    const std::vector<TColor> rgbTop = { kRed, kGreen, kBlue }, rgbBottom = { kWhite, kBlack, kWhite };
    std::vector<TColor> rgb = rgbTop;
    rgb.insert(rgb.end(), rgbBottom.begin(), rgbBottom.end());
    const std::vector<TColor> bw = { kBlack, kWhite };
    const std::vector<TColor> four = { kBlack, kRed, kGreen, kBlue };

    {
        TBmpFields s;
        s.HeaderSize = 12; // OS/2 1.x: always 2^bits palette entries of 3 bytes
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 1;
        s.Palette = bw;
        s.Pixels = PadRows({ { 0xA0 }, { 0x40 } }); // bottom 1 0 1, top 0 1 0
        cases.push_back({ "core 1-bit", s, TPixelFormat::Bits1, {}, bw, { kBlack, kWhite, kBlack, kWhite, kBlack, kWhite },
            TBmpHeaderKind::Core12, TBmpCompression::None, false });
    }
    {
        TBmpFields s;
        s.HeaderSize = 12;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 24;
        s.Pixels = PadRows({ { 255, 255, 255, 0, 0, 0, 255, 255, 255 }, { 0, 0, 255, 0, 255, 0, 255, 0, 0 } });
        cases.push_back({ "core 24-bit", s, TPixelFormat::Bits24, kMasks888, {}, rgb, TBmpHeaderKind::Core12,
            TBmpCompression::None, false });
    }
    {
        TBmpFields s;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 24;
        s.Pixels = PadRows({ { 255, 255, 255, 0, 0, 0, 255, 255, 255 }, { 0, 0, 255, 0, 255, 0, 255, 0, 0 } });
        cases.push_back({ "24-bit", s, TPixelFormat::Bits24, kMasks888, {}, rgb, TBmpHeaderKind::Info40,
            TBmpCompression::None, false });
        s.Height = -2; // top-down: the first row in the file is the top one
        s.Pixels = PadRows({ { 0, 0, 255, 0, 255, 0, 255, 0, 0 }, { 255, 255, 255, 0, 0, 0, 255, 255, 255 } });
        cases.push_back({ "24-bit top-down", s, TPixelFormat::Bits24, kMasks888, {}, rgb, TBmpHeaderKind::Info40,
            TBmpCompression::None, true });
    }
    {
        TBmpFields s;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 2;
        s.Palette = four;
        s.Pixels = PadRows({ { 0b00000000 }, { 0b01101100 } }); // top 1 2 3, bottom 0 0 0
        cases.push_back({ "2-bit", s, TPixelFormat::Bits2, {}, four, { kRed, kGreen, kBlue, kBlack, kBlack, kBlack },
            TBmpHeaderKind::Info40, TBmpCompression::None, false });
    }
    {
        // biClrUsed 3 with index 5: an index past the palette reads as black.
        TBmpFields s;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 4;
        s.ClrUsed = 3;
        s.Palette = { kRed, kGreen, kBlue };
        s.Pixels = PadRows({ { 0x21, 0x50 }, { 0x01, 0x20 } });
        cases.push_back({ "4-bit short palette", s, TPixelFormat::Bits4, {}, { kRed, kGreen, kBlue },
            { kRed, kGreen, kBlue, kBlue, kGreen, kBlack }, TBmpHeaderKind::Info40, TBmpCompression::None, false });
    }
    {
        TBmpFields s;
        s.Width = 3;
        s.Height = -2;
        s.BitCount = 8;
        s.ClrUsed = 4;
        s.Palette = four;
        s.Pixels = PadRows({ { 1, 2, 3 }, { 0, 3, 0 } });
        cases.push_back({ "8-bit top-down", s, TPixelFormat::Bits8, {}, four, { kRed, kGreen, kBlue, kBlack, kBlue, kBlack },
            TBmpHeaderKind::Info40, TBmpCompression::None, true });
        // bfOffBits cuts the palette after two entries: the other two are black; a gap before the
        // pixels is skipped.
        s.OffBits = 14 + 40 + 2 * 4;
        s.Palette = { kRed, kGreen };
        cases.push_back({ "8-bit palette cut by bfOffBits", s, TPixelFormat::Bits8, {}, { kRed, kGreen, kBlack, kBlack },
            { kGreen, kBlack, kBlack, kRed, kBlack, kRed }, TBmpHeaderKind::Info40, TBmpCompression::None, true });
        s.OffBits.reset();
        s.Palette = four;
        s.Gap = 6;
        cases.push_back({ "8-bit with a gap before the pixels", s, TPixelFormat::Bits8, {}, four,
            { kRed, kGreen, kBlue, kBlack, kBlue, kBlack }, TBmpHeaderKind::Info40, TBmpCompression::None, true });
    }
    const std::vector<std::uint8_t> rows555 = PadRows({ Le16({ 0x7FFF, 0, 0x7FFF }), Le16({ 0x7C00, 0x03E0, 0x001F }) });
    const std::vector<std::uint8_t> rows565 = PadRows({ Le16({ 0xFFFF, 0, 0xFFFF }), Le16({ 0xF800, 0x07E0, 0x001F }) });
    {
        TBmpFields s;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 16;
        s.Pixels = rows555;
        cases.push_back({ "16-bit plain is 5-5-5", s, TPixelFormat::Bits16, kMasks555, {}, rgb, TBmpHeaderKind::Info40,
            TBmpCompression::None, false });
        s.Compression = kBiBitFields;
        s.MasksAfterHeader = { 0xF800, 0x07E0, 0x001F };
        s.Pixels = rows565;
        cases.push_back({ "16-bit 5-6-5 masks after the header", s, TPixelFormat::Bits16, kMasks565, {}, rgb,
            TBmpHeaderKind::Info40, TBmpCompression::BitFields, false });
        s.MasksAfterHeader.clear();
        s.HeaderSize = 52;
        s.RedMask = 0xF800;
        s.GreenMask = 0x07E0;
        s.BlueMask = 0x001F;
        cases.push_back({ "16-bit 5-6-5 in a 52-byte header", s, TPixelFormat::Bits16, kMasks565, {}, rgb,
            TBmpHeaderKind::Info52, TBmpCompression::BitFields, false });
        s.HeaderSize = 56;
        s.RedMask = 0x0F00;
        s.GreenMask = 0x00F0;
        s.BlueMask = 0x000F;
        s.AlphaMask = 0xF000;
        s.Pixels = PadRows({ Le16({ 0xFFFF, 0xF000, 0xFFFF }), Le16({ 0xFF00, 0xF0F0, 0xF00F }) });
        cases.push_back({ "16-bit 4-4-4-4 in a 56-byte header", s, TPixelFormat::Bits16, { 0x0F00, 0x00F0, 0x000F, 0xF000 },
            {}, rgb, TBmpHeaderKind::Info56, TBmpCompression::BitFields, false });
    }
    {
        TBmpFields s;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 32;
        // The fourth byte is unused in a plain 32-bit file, whatever it holds.
        s.Pixels = PadRows({ Le32({ 0x12FFFFFF, 0x34000000, 0x56FFFFFF }), Le32({ 0x00FF0000, 0xFF00FF00, 0x800000FF }) });
        cases.push_back({ "32-bit plain", s, TPixelFormat::Bits32, kMasks888, {}, rgb, TBmpHeaderKind::Info40,
            TBmpCompression::None, false });
        // A V5 header's masks mean nothing with BI_RGB.
        s.HeaderSize = 124;
        s.RedMask = 0xFF;
        s.GreenMask = 0xFF00;
        s.BlueMask = 0xFF0000;
        s.AlphaMask = 0xFF000000;
        cases.push_back({ "32-bit plain with V5 masks", s, TPixelFormat::Bits32, kMasks888, {}, rgb, TBmpHeaderKind::V5_124,
            TBmpCompression::None, false });
        s.HeaderSize = 108;
        s.Compression = kBiBitFields;
        s.RedMask = 0x00FF0000;
        s.GreenMask = 0x0000FF00;
        s.BlueMask = 0x000000FF;
        s.AlphaMask = 0xFF000000;
        cases.push_back({ "32-bit V4 bit fields keep alpha", s, TPixelFormat::Bits32, kMasks8888, {}, rgb,
            TBmpHeaderKind::V4_108, TBmpCompression::BitFields, false });
    }
    {
        // Masks in an unusual order: red in the low byte.
        TBmpFields s;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 32;
        s.Compression = kBiBitFields;
        s.MasksAfterHeader = { 0x000000FF, 0x0000FF00, 0x00FF0000 };
        s.Pixels = PadRows({ Le32({ 0xFFFFFF, 0, 0xFFFFFF }), Le32({ 0x0000FF, 0x00FF00, 0xFF0000 }) });
        cases.push_back({ "32-bit masks after the header", s, TPixelFormat::Bits32, { 0xFF, 0xFF00, 0xFF0000, 0 }, {}, rgb,
            TBmpHeaderKind::Info40, TBmpCompression::BitFields, false });
        s.Compression = kBiAlphaBitFields;
        s.MasksAfterHeader = { 0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000 };
        cases.push_back({ "32-bit alpha bit fields", s, TPixelFormat::Bits32, { 0xFF, 0xFF00, 0xFF0000, 0xFF000000 }, {},
            rgb, TBmpHeaderKind::Info40, TBmpCompression::AlphaBitFields, false });
    }
    {
        // OS/2 2.x: a 16-byte header stops after the bit count (no biClrUsed: 2^bits entries).
        TBmpFields s;
        s.HeaderSize = 16;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 4;
        std::vector<TColor> palette(16, kWhite);
        palette[0] = kBlack;
        palette[1] = kRed;
        palette[2] = kGreen;
        palette[3] = kBlue;
        s.Palette = palette;
        s.Pixels = PadRows({ { 0xF0, 0xF0 }, { 0x12, 0x30 } });
        cases.push_back({ "OS/2 2.x 16-byte 4-bit", s, TPixelFormat::Bits4, {}, palette, rgb, TBmpHeaderKind::Os2v2_16,
            TBmpCompression::None, false });
        s.HeaderSize = 64;
        cases.push_back({ "OS/2 2.x 64-byte 4-bit", s, TPixelFormat::Bits4, {}, palette, rgb, TBmpHeaderKind::Os2v2_64,
            TBmpCompression::None, false });
    }
    {
        // RLE8: a run, a literal, end of line, a delta, end of bitmap. Skipped pixels are index 0.
        TBmpFields s;
        s.Width = 4;
        s.Height = 3;
        s.BitCount = 8;
        s.ClrUsed = 4;
        s.Palette = four;
        s.Compression = kBiRle8;
        s.Pixels = TRle().Run(2, 1).Run(1, 2).Run(1, 3).EndOfLine().Delta(1, 1).Run(2, 3).EndOfBitmap();
        cases.push_back({ "RLE8", s, TPixelFormat::Bits8, {}, four,
            { kBlack, kBlue, kBlue, kBlack, kBlack, kBlack, kBlack, kBlack, kRed, kRed, kGreen, kBlue },
            TBmpHeaderKind::Info40, TBmpCompression::Rle8, false });
        s.Pixels = TRle().Literal8({ 1, 2, 3 }).Run(1, 1).EndOfLine().Run(4, 2).EndOfLine().Literal8({ 3, 3, 3, 3 });
        cases.push_back({ "RLE8 literals, no end marker", s, TPixelFormat::Bits8, {}, four,
            { kBlue, kBlue, kBlue, kBlue, kGreen, kGreen, kGreen, kGreen, kRed, kGreen, kBlue, kRed },
            TBmpHeaderKind::Info40, TBmpCompression::Rle8, false });
    }
    {
        // RLE4: a run alternates its two indices; a literal of 3 pixels is padded to 2 bytes.
        TBmpFields s;
        s.Width = 5;
        s.Height = 2;
        s.BitCount = 4;
        s.ClrUsed = 4;
        s.Palette = four;
        s.Compression = kBiRle4;
        s.Pixels = TRle().Run(5, 0x12).EndOfLine().Literal4(3, { 0x32, 0x10 }).Delta(1, 0).Run(1, 0x30).EndOfBitmap();
        cases.push_back({ "RLE4", s, TPixelFormat::Bits4, {}, four,
            { kBlue, kGreen, kRed, kBlack, kBlue, kRed, kGreen, kRed, kGreen, kRed }, TBmpHeaderKind::Info40,
            TBmpCompression::Rle4, false });
    }
    {
        // OS/2 RLE24: RLE8's escapes with B, G, R pixels; a literal of 3 pixels (9 bytes) is padded
        // to 10. Skipped pixels are black.
        const TBmpFields s = Os2Coded(kOs2Rle24, 4, 3,
            TRle().Run24(2, kRed).Run24(2, kGreen).EndOfLine().Literal24({ kBlue, kWhite, kRed }).Run24(1, kGreen).EndOfLine()
                .Delta(1, 0).Run24(2, kBlue).EndOfBitmap());
        cases.push_back({ "OS/2 RLE24", s, TPixelFormat::Bits24, kMasks888, {},
            { kBlack, kBlue, kBlue, kBlack, kBlue, kWhite, kRed, kGreen, kRed, kRed, kGreen, kGreen }, TBmpHeaderKind::Os2v2_64,
            TBmpCompression::Os2Rle24, false });
    }
    {
        // OS/2 Huffman 1D, rows bottom first, each after an EOL. The bit sense: white runs take
        // palette index 0 and black runs index 1, whatever colours the palette gives them. Index 0
        // is red and index 1 blue here, so a decoder with the sense swapped fails.
        TBmpFields s = Os2Coded(kOs2Huffman1D, 5, 2,
            THuffman().Eol().Bits("0111").Bits("10")                            // white 2, black 3
                .Eol().Bits("00110101").Bits("010").Bits("1011"));             // white 0, black 1, white 4
        cases.push_back({ "OS/2 Huffman 1D", s, TPixelFormat::Bits1, {}, { kRed, kBlue },
            { kBlue, kRed, kRed, kRed, kRed, kRed, kRed, kBlue, kBlue, kBlue }, TBmpHeaderKind::Os2v2_64,
            TBmpCompression::Os2Huffman1D, false });
        // Make-up codes: 64 + 6 white, then black 3 + 2 + ... over a 75-pixel row with no EOLs.
        s.Width = 75;
        s.Height = 1;
        s.Pixels = THuffman().Bits("11011").Bits("1110") // white make-up 64, white 6
                       .Bits("10").Bits("00110101")      // black 3, white 0
                       .Bits("11");                      // black 2
        std::vector<TColor> row(70, kRed);
        row.insert(row.end(), 5, kBlue);
        cases.push_back({ "OS/2 Huffman 1D make-up codes", s, TPixelFormat::Bits1, {}, { kRed, kBlue }, row,
            TBmpHeaderKind::Os2v2_64, TBmpCompression::Os2Huffman1D, false });
    }
    {
        // 64 bits: s2.13 linear light, 8192 being 1.0. 4096 (0.5) is sRGB level 188; below 0 and
        // above 1.0 are clipped. Alpha is checked with the alpha rules.
        TBmpFields s;
        s.HeaderSize = 124;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = 64;
        s.Pixels = PadRows({ Le64({ { 8192, 8192, 8192, 8192 }, { 0, 0, 0, 8192 }, { 4096, 4096, 4096, 8192 } }),
            Le64({ { 0, 0, 8192, 8192 }, { 0, 8192, 0, 8192 }, { 32767, -8192, -1, 8192 } }) });
        cases.push_back({ "64-bit", s, TPixelFormat::Bits32, kMasks8888, {}, { kRed, kGreen, kBlue, kWhite, kBlack, 0xBCBCBC },
            TBmpHeaderKind::V5_124, TBmpCompression::None, false, 64 });
    }
    {
        // A PNG inside: 24 bits without alpha, 32 with it (an alpha channel, or tRNS on a palette).
        const std::vector<std::uint8_t> rgbTop = { 255, 0, 0, 0, 255, 0, 0, 0, 255 }, rgbBottom = { 255, 255, 255, 0, 0, 0, 255, 255, 255 };
        cases.push_back({ "PNG RGB", Embedded(kBiPng, 3, 2, TPng().Ihdr(3, 2, 8, 2).Idat({ rgbTop, rgbBottom }).Iend()),
            TPixelFormat::Bits24, kMasks888, {}, rgb, TBmpHeaderKind::Info40, TBmpCompression::Png, false, 0 });
        const std::vector<std::uint8_t> rgbaTop = { 255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0 },
                                        rgbaBottom = { 255, 255, 255, 1, 0, 0, 0, 255, 255, 255, 255, 255 };
        cases.push_back({ "PNG RGBA", Embedded(kBiPng, 3, 2, TPng().Ihdr(3, 2, 8, 6).Idat({ rgbaTop, rgbaBottom }).Iend()),
            TPixelFormat::Bits32, kMasks8888, {}, rgb, TBmpHeaderKind::Info40, TBmpCompression::Png, false, 0 });
        // 2-bit palette indices, top row 1 2 3, bottom 0 3 0; tRNS makes entry 0 transparent.
        const TPng palette = TPng().Ihdr(3, 2, 2, 3).Chunk("PLTE", { 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255 })
                                 .Chunk("tRNS", { 0 }).Idat({ { 0b01101100 }, { 0b00110000 } }).Iend();
        cases.push_back({ "PNG palette with tRNS", Embedded(kBiPng, 3, 2, palette), TPixelFormat::Bits32, kMasks8888, {},
            { kRed, kGreen, kBlue, kBlack, kBlue, kBlack }, TBmpHeaderKind::Info40, TBmpCompression::Png, false, 0 });
        // 16-bit grey, in a V5 header: narrowed to the nearest 8-bit level, v / 257 rounded.
        // 0x10A0 / 257 = 16.56 gives 17, where keeping the high byte would give 16.
        TBmpFields grey = Embedded(kBiPng, 3, 1, TPng().Ihdr(3, 1, 16, 0).Idat({ { 0xFF, 0xFF, 0x10, 0xA0, 0x00, 0x7F } }).Iend());
        grey.HeaderSize = 124;
        cases.push_back({ "PNG 16-bit grey", grey, TPixelFormat::Bits24, kMasks888, {}, { kWhite, 0x111111, kBlack },
            TBmpHeaderKind::V5_124, TBmpCompression::Png, false, 0 });
    }
    {
        // A JPEG inside: the pixels libjpeg itself decodes.
        const std::vector<std::uint8_t> jpeg = JpegOf(5, 3, PatternOf(5, 3, 3));
        cases.push_back({ "JPEG", Embedded(kBiJpeg, 5, 3, jpeg), TPixelFormat::Bits24, kMasks888, {}, LibjpegPixels(jpeg),
            TBmpHeaderKind::Info40, TBmpCompression::Jpeg, false, 0 });
    }
    return cases;
}

TEST(BmpReader, ReadsEveryVariant)
{
    for (const VariantCase& c : Variants()) {
        SCOPED_TRACE(c.name);
        TBitmap bitmap;
        const TBmpFileInfo info = Read(BuildBmp(c.fields), bitmap);
        EXPECT_EQ(bitmap.GetPixelFormat(), c.format);
        EXPECT_EQ(bitmap.GetMasks(), c.masks);
        EXPECT_EQ(bitmap.GetPalette(), c.palette);
        EXPECT_EQ(PixelsOf(bitmap), c.pixels);
        EXPECT_EQ(info.Width, bitmap.GetWidth());
        EXPECT_EQ(info.Height, bitmap.GetHeight());
        EXPECT_EQ(info.BitCount, c.fileBits >= 0 ? c.fileBits : BitsPerPixel(c.format));
        EXPECT_EQ(info.Header, c.header);
        EXPECT_EQ(info.Compression, c.compression);
        EXPECT_EQ(info.TopDown, c.topDown);
        EXPECT_EQ(info.PaletteEntries, static_cast<int>(c.palette.size()));
    }
}

// ---------------------------------------------------------------------------------------------
// Files written by independent encoders, compared with what an independent decoder reads.

std::filesystem::path EncoderDir()
{
    return std::filesystem::path(PIASKOWNICA_TEST_OUTPUT_DIR) / "encoder-bmps";
}

TBmpCompression CompressionOf(int value, int headerSize)
{
    const bool os2 = headerSize == 16 || headerSize == 64;
    switch (value) {
    case 1: return TBmpCompression::Rle8;
    case 2: return TBmpCompression::Rle4;
    case 3: return os2 ? TBmpCompression::Os2Huffman1D : TBmpCompression::BitFields;
    case 4: return os2 ? TBmpCompression::Os2Rle24 : TBmpCompression::Jpeg;
    case 5: return TBmpCompression::Png;
    case 6: return TBmpCompression::AlphaBitFields;
    default: return TBmpCompression::None;
    }
}

// The alpha byte of each pixel of a 32-bit bitmap, top row first.
std::vector<int> AlphaOf(const TBitmap& bitmap)
{
    std::vector<int> alpha;
    for (int y = 0; y < bitmap.GetHeight(); ++y)
        for (int x = 0; x < bitmap.GetWidth(); ++x)
            alpha.push_back(bitmap.GetScanLine(y)[4 * x + 3]);
    return alpha;
}

std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

TEST(BmpReader, MatchesPillowAndImageMagickFiles)
{
    if (access("/usr/bin/python3", X_OK) != 0 || access("/usr/bin/convert", X_OK) != 0
        || std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 with Pillow and /usr/bin/convert";
    const std::filesystem::path dir = EncoderDir();
    std::filesystem::remove_all(dir);
    const std::string script = std::string(PIASKOWNICA_TESTS_DIR) + "/make_encoder_bmps.py";
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' '" + dir.string() + "' /usr/bin/convert").c_str()), 0);

    std::ifstream manifest(dir / "manifest.txt");
    std::string name, decoder;
    int bits = 0, compression = 0, headerSize = 0, files = 0;
    while (manifest >> name >> bits >> compression >> headerSize >> decoder) {
        SCOPED_TRACE(name + " (pixels as " + decoder + " reads them)");
        ++files;
        TBitmap bitmap;
        const TBmpFileInfo info = ReadFileInto((dir / (name + ".bmp")).string(), bitmap);
        EXPECT_EQ(BitsPerPixel(bitmap.GetPixelFormat()), bits);
        EXPECT_EQ(info.Compression, CompressionOf(compression, headerSize));
        EXPECT_EQ(std::string(HeaderKindName(info.Header)).find("(" + std::to_string(headerSize) + " bytes)") != std::string::npos, true)
            << HeaderKindName(info.Header);

        std::ifstream dump(dir / (name + ".rgb"), std::ios::binary);
        int width = 0, height = 0;
        dump >> width >> height;
        dump.get();
        ASSERT_EQ(bitmap.GetWidth(), width);
        ASSERT_EQ(bitmap.GetHeight(), height);
        // Decoders widen a 16-bit file's 4-, 5- or 6-bit channels to 8 bits differently (bit
        // replication, scaling, a plain shift), but every one keeps the channel's own bits on top:
        // compare those. Everything else must match exactly.
        int keep[3] = { 8, 8, 8 };
        if (bits == 16) {
            const TColorMasks& m = bitmap.GetMasks();
            keep[0] = std::popcount(m.Red);
            keep[1] = std::popcount(m.Green);
            keep[2] = std::popcount(m.Blue);
        }
        // Pillow narrows a 16-bit PNG channel by keeping its high byte; we round: one level apart
        // at most.
        const int slack = decoder == "pillow-high-byte" ? 1 : 0;
        int mismatches = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                unsigned char expected[3];
                dump.read(reinterpret_cast<char*>(expected), 3);
                const TColor c = bitmap.GetCanvas()->GetPixel(x, y);
                const int got[3] = { c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF };
                for (int i = 0; i < 3; ++i)
                    if (std::abs((got[i] >> (8 - keep[i])) - (expected[i] >> (8 - keep[i]))) > slack && mismatches++ < 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << i << ": " << got[i] << " vs " << int(expected[i]);
            }
        ASSERT_TRUE(dump.good());
        EXPECT_EQ(mismatches, 0);
        if (std::filesystem::exists(dir / (name + ".alpha"))) {
            const std::vector<std::uint8_t> alpha = FileBytes(dir / (name + ".alpha"));
            EXPECT_EQ(AlphaOf(bitmap), std::vector<int>(alpha.begin(), alpha.end()));
        }
        if (decoder == "libjpeg") {
            // The payload, from bfOffBits on, as libjpeg itself decodes it.
            const std::vector<std::uint8_t> file = FileBytes(dir / (name + ".bmp"));
            const std::uint32_t offBits = file[10] | file[11] << 8 | file[12] << 16 | static_cast<std::uint32_t>(file[13]) << 24;
            EXPECT_EQ(PixelsOf(bitmap), LibjpegPixels(std::vector<std::uint8_t>(file.begin() + offBits, file.end())));
        }
    }
    EXPECT_GT(files, 0) << "the encoder script listed no files";
}

// ---------------------------------------------------------------------------------------------
// Hostile and malformed files: each gives its message, or decodes to its picture.

// A valid 2 by 2 file to break field by field.
TBmpFields Plain24()
{
    TBmpFields s;
    s.Width = 2;
    s.Height = 2;
    s.BitCount = 24;
    s.Pixels = PadRows({ { 255, 255, 255, 0, 0, 0 }, { 0, 0, 255, 0, 255, 0 } });
    return s;
}

TBmpFields Palette8(std::vector<std::uint8_t> pixels, int width = 2, int height = 2)
{
    TBmpFields s;
    s.Width = width;
    s.Height = height;
    s.BitCount = 8;
    s.ClrUsed = 4;
    s.Palette = { kBlack, kRed, kGreen, kBlue };
    s.Pixels = std::move(pixels);
    return s;
}

TBmpFields Rle(std::uint32_t compression, int width, int height, std::vector<std::uint8_t> stream)
{
    TBmpFields s = Palette8(std::move(stream), width, height);
    s.BitCount = compression == kBiRle4 ? 4 : 8;
    s.Compression = compression;
    return s;
}

TBmpFields Masks16(std::uint32_t red, std::uint32_t green, std::uint32_t blue, std::uint32_t alpha = 0, int bits = 16)
{
    TBmpFields s;
    s.HeaderSize = 124;
    s.Width = 1;
    s.Height = 1;
    s.BitCount = static_cast<std::uint16_t>(bits);
    s.Compression = kBiBitFields;
    s.RedMask = red;
    s.GreenMask = green;
    s.BlueMask = blue;
    s.AlphaMask = alpha;
    s.Pixels = { 0, 0, 0, 0 };
    return s;
}

template <typename Change>
std::vector<std::uint8_t> With(TBmpFields fields, Change change)
{
    change(fields);
    return BuildBmp(fields);
}

struct HostileCase {
    HostileCase(const char* name, std::vector<std::uint8_t> bytes, std::string error, int width = 0, int height = 0,
        std::vector<TColor> pixels = {})
        : name(name), bytes(std::move(bytes)), error(std::move(error)), width(width), height(height), pixels(std::move(pixels))
    {
    }
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;          // a part of the message; empty when the file decodes
    int width, height;          // the picture it decodes to
    std::vector<TColor> pixels; // top row first; empty: not checked
};

std::vector<HostileCase> HostileCases()
{
    const std::vector<std::uint8_t> plain = BuildBmp(Plain24());
    auto patched32 = [&](std::size_t at, std::uint32_t value) {
        std::vector<std::uint8_t> bytes = plain;
        detail::Put32(bytes, at, value);
        return bytes;
    };
    auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    const std::string notSupported = "which is not supported";
    std::vector<HostileCase> cases;
    // Not a BMP at all.
    cases.push_back({ "empty file", {}, "it is not a BMP file" });
    cases.push_back({ "one byte", { 'B' }, "it is not a BMP file" });
    cases.push_back({ "PNG signature", { 0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, "it is not a BMP file" });
    cases.push_back({ "OS/2 bitmap array", With(Plain24(), [](TBmpFields& s) { s.Signature[1] = 'A'; }), notSupported });
    // Headers at their extremes.
    cases.push_back({ "file header only", cut(plain, 14), "the file ends inside its header (14 of 18 bytes)" });
    cases.push_back({ "header cut short", cut(plain, 30), "the file ends inside its header (30 of 54 bytes)" });
    cases.push_back({ "header size 0", patched32(14, 0), "info header of 0 bytes, " + notSupported });
    cases.push_back({ "header size 66", patched32(14, 66), "info header of 66 bytes, " + notSupported });
    cases.push_back({ "header size 0xFFFFFFF0", patched32(14, 0xFFFFFFF0), "info header of 4,294,967,280 bytes, " + notSupported });
    cases.push_back({ "height INT32_MIN", With(Plain24(), [](TBmpFields& s) { s.Height = INT32_MIN; }),
            "it is damaged: its height -2,147,483,648 is out of range" });
    cases.push_back({ "width 0", With(Plain24(), [](TBmpFields& s) { s.Width = 0; }), "it is damaged: its width is 0" });
    cases.push_back({ "width negative", With(Plain24(), [](TBmpFields& s) { s.Width = -2; }), "it is damaged: its width is -2" });
    cases.push_back({ "height 0", With(Plain24(), [](TBmpFields& s) { s.Height = 0; }), "it is damaged: its height is 0" });
    cases.push_back({ "bit count 0", With(Plain24(), [](TBmpFields& s) { s.BitCount = 0; }), "has 0 bits per pixel, " + notSupported });
    cases.push_back({ "bit count 3", With(Plain24(), [](TBmpFields& s) { s.BitCount = 3; }), "has 3 bits per pixel, " + notSupported });
    // 64 bits a pixel: the rows are sized from 8 bytes a pixel.
    cases.push_back({ "bit count 64", With(Plain24(), [](TBmpFields& s) { s.BitCount = 64; }),
            "it is damaged: the file ends inside its pixel data (70 of 86 bytes)" });
    cases.push_back({ "bit count 30000", With(Plain24(), [](TBmpFields& s) { s.BitCount = 30000; }), "has 30000 bits per pixel, " + notSupported });
    cases.push_back({ "top-down 2-bit width 1", With(Plain24(), [](TBmpFields& s) {
              s.Width = 1;
              s.Height = -1;
              s.BitCount = 2;
              s.Palette = { kRed, kGreen, kBlue, kWhite };
              s.Pixels = { 0xC0, 0, 0, 0 };
          }),
            "", 1, 1, { kWhite } });
    // Variants we do not read, and pixel data that is not what the header announces.
    cases.push_back({ "JPEG inside, not a JPEG", With(Plain24(), [](TBmpFields& s) { s.Compression = kBiJpeg; s.BitCount = 0; }),
            "it is damaged: its JPEG picture cannot be decoded (Not a JPEG file: starts with 0xff 0xff)" });
    cases.push_back({ "PNG inside, not a PNG", With(Plain24(), [](TBmpFields& s) { s.Compression = kBiPng; s.BitCount = 0; }),
            "it is damaged: its pixel data is not the PNG picture its header announces" });
    cases.push_back({ "CMYK", With(Plain24(), [](TBmpFields& s) { s.Compression = 11; }), "is a CMYK picture, " + notSupported });
    cases.push_back({ "compression 7", With(Plain24(), [](TBmpFields& s) { s.Compression = 7; }), "uses compression method 7, " + notSupported });
    // OS/2 2.x gives 3 and 4 meanings of its own and has no 5, 6 or CMYK.
    auto os2 = [](std::uint32_t compression) {
        return With(Plain24(), [=](TBmpFields& s) { s.HeaderSize = 64; s.Compression = compression; });
    };
    cases.push_back({ "OS/2 2.x compression 5", os2(5), "uses compression method 5, " + notSupported });
    cases.push_back({ "OS/2 2.x compression 6", os2(6), "uses compression method 6, " + notSupported });
    cases.push_back({ "OS/2 2.x compression 11", os2(11), "uses compression method 11, " + notSupported });
    cases.push_back({ "compression 0xFFFFFFFF", With(Plain24(), [](TBmpFields& s) { s.Compression = 0xFFFFFFFF; }),
            "uses compression method 4294967295, " + notSupported });
    cases.push_back({ "RLE8 with 4 bits", With(Rle(kBiRle8, 2, 2, TRle().EndOfBitmap()), [](TBmpFields& s) { s.BitCount = 4; }),
            "it is damaged: RLE8 compression with 4 bits per pixel" });
    cases.push_back({ "RLE4 with 8 bits", With(Rle(kBiRle4, 2, 2, TRle().EndOfBitmap()), [](TBmpFields& s) { s.BitCount = 8; }),
            "it is damaged: RLE4 compression with 8 bits per pixel" });
    cases.push_back({ "bit fields with 24 bits", With(Plain24(), [](TBmpFields& s) { s.Compression = kBiBitFields; s.MasksAfterHeader = { 0xFF0000, 0xFF00, 0xFF }; }),
            "it is damaged: colour masks with 24 bits per pixel" });
    cases.push_back({ "RLE top-down", With(Rle(kBiRle8, 2, 2, TRle().EndOfBitmap()), [](TBmpFields& s) { s.Height = -2; }),
            "it is damaged: its rows are RLE-compressed and top-down" });
    // bfOffBits below the header, past the end, at its extreme.
    cases.push_back({ "bfOffBits inside the header", With(Plain24(), [](TBmpFields& s) { s.OffBits = 20; }),
            "it is damaged: its pixel data would start at byte 20, inside its header (which ends at byte 54)" });
    cases.push_back({ "bfOffBits 0", With(Plain24(), [](TBmpFields& s) { s.OffBits = 0; }), "inside its header" });
    cases.push_back({ "bfOffBits inside the masks", With(Masks16(0xF800, 0x07E0, 0x001F), [](TBmpFields& s) {
              s.HeaderSize = 40;
              s.MasksAfterHeader = { 0xF800, 0x07E0, 0x001F };
              s.OffBits = 60;
          }),
            "inside its header (which ends at byte 66)" });
    cases.push_back({ "bfOffBits past the end", With(Plain24(), [](TBmpFields& s) { s.OffBits = 1000; }),
            "it is damaged: the file ends before its pixel data (70 of 1,016 bytes)" });
    cases.push_back({ "bfOffBits 0xFFFFFFFF", With(Plain24(), [](TBmpFields& s) { s.OffBits = 0xFFFFFFFF; }),
            "it is damaged: the file ends before its pixel data (70 of 4,294,967,311 bytes)" });
    cases.push_back({ "RLE bfOffBits past the end", With(Rle(kBiRle8, 2, 2, TRle().EndOfBitmap()), [](TBmpFields& s) { s.OffBits = 0xFFFFFFFF; }),
            "it is damaged: the file ends before its pixel data" });
    cases.push_back({ "pixel data cut short", cut(plain, 69), "it is damaged: the file ends inside its pixel data (69 of 70 bytes)" });
    cases.push_back({ "masks cut short", cut(With(Masks16(0xF800, 0x07E0, 0x001F), [](TBmpFields& s) {
              s.HeaderSize = 40;
              s.MasksAfterHeader = { 0xF800, 0x07E0, 0x001F };
          }), 60),
            "it is damaged: the file ends inside its colour masks (60 of 66 bytes)" });
    // Palettes: biClrUsed at its extreme is 2^bits; an index past a short palette is black.
    cases.push_back({ "clrUsed 0xFFFFFFFF", With(Palette8({ 255, 1, 0, 0, 2, 3, 0, 0 }), [](TBmpFields& s) {
              s.ClrUsed = 0xFFFFFFFF;
              s.Palette = GreyPalette(256);
          }),
            "", 2, 2, { 0x020202, 0x030303, 0xFFFFFF, 0x010101 } });
    cases.push_back({ "index past a short palette", BuildBmp(Palette8({ 200, 1, 0, 0, 4, 255, 0, 0 })), "", 2, 2, { kBlack, kBlack, kBlack, kRed } });
    // Dimensions over our limits in a file of a few bytes: refused before allocating.
    cases.push_back({ "too wide", With(Plain24(), [](TBmpFields& s) { s.Width = 65536; }),
            "it is too large: 65,536 by 2 pixels (at most 65,535 per side and 268,435,456 in all)" });
    cases.push_back({ "too many pixels", With(Plain24(), [](TBmpFields& s) { s.Width = 20000; s.Height = -20000; }), "it is too large: 20,000 by 20,000" });
    cases.push_back({ "RLE too tall", BuildBmp(Rle(kBiRle8, 1, 70000, TRle().EndOfBitmap())), "it is too large: 1 by 70,000" });
    cases.push_back({ "RLE too many pixels", BuildBmp(Rle(kBiRle4, 65535, 65535, TRle().EndOfBitmap())), "it is too large: 65,535 by 65,535" });
    cases.push_back({ "within limits but no pixels", With(Plain24(), [](TBmpFields& s) { s.Width = 16384; s.Height = 16384; }),
            "it is damaged: the file ends inside its pixel data (70 of 805,306,422 bytes)" });
    // Masks that are zero, all ones, not contiguous, overlapping or too wide.
    cases.push_back({ "red mask zero", BuildBmp(Masks16(0, 0x07E0, 0x001F)), "it is damaged: its red colour mask is zero" });
    cases.push_back({ "masks all ones", BuildBmp(Masks16(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 32)), "it is damaged: its colour masks overlap" });
    cases.push_back({ "16-bit mask all ones", BuildBmp(Masks16(0xFFFFFFFF, 0x07E0, 0x001F)), "its red colour mask 0xFFFFFFFF does not fit in 16 bits" });
    cases.push_back({ "mask not contiguous", BuildBmp(Masks16(0xF800, 0x0F0F, 0x0010)), "its green colour mask 0xF0F is not one run of bits" });
    cases.push_back({ "masks overlap", BuildBmp(Masks16(0xF800, 0x0FE0, 0x001F)), "its colour masks overlap (green colour mask 0xFE0)" });
    cases.push_back({ "alpha overlaps", BuildBmp(Masks16(0xF800, 0x07E0, 0x001F, 0x8000)), "its colour masks overlap (alpha colour mask 0x8000)" });
    cases.push_back({ "mask too wide", BuildBmp(Masks16(0x1F0000, 0x07E0, 0x001F)), "its red colour mask 0x1F0000 does not fit in 16 bits" });
    cases.push_back({ "alpha bit fields masks", With(Masks16(0, 0, 0), [](TBmpFields& s) {
              s.HeaderSize = 40;
              s.Compression = kBiAlphaBitFields;
              s.MasksAfterHeader = { 0x7C00, 0x03E0, 0x001F, 0x8000 };
              s.Pixels = Le16({ 0xFC00, 0 });
          }),
            "", 1, 1, { kRed } });
    // RLE streams that go astray: clipped, never written outside the picture.
    cases.push_back({ "RLE8 delta past the right edge", BuildBmp(Rle(kBiRle8, 3, 2, TRle().Run(1, 1).Delta(200, 0).Run(5, 2).EndOfLine().Run(1, 3).EndOfBitmap())),
            "", 3, 2, { kBlue, kBlack, kBlack, kRed, kBlack, kBlack } });
    cases.push_back({ "RLE8 delta past the top", BuildBmp(Rle(kBiRle8, 3, 2, TRle().Run(1, 1).Delta(0, 200).Run(5, 2).EndOfLine().Run(3, 3))),
            "", 3, 2, { kBlack, kBlack, kBlack, kRed, kBlack, kBlack } });
    cases.push_back({ "RLE8 run longer than the row", BuildBmp(Rle(kBiRle8, 3, 2, TRle().Run(255, 1).Run(2, 2).EndOfLine().Literal8({ 3, 2, 3, 2, 3 }))),
            "", 3, 2, { kBlue, kGreen, kBlue, kRed, kRed, kRed } });
    cases.push_back({ "RLE8 many end-of-lines past the top", BuildBmp(Rle(kBiRle8, 1, 1, TRle().EndOfLine().EndOfLine().EndOfLine().Run(1, 1))),
            "", 1, 1, { kBlack } });
    cases.push_back({ "RLE4 odd counts", BuildBmp(Rle(kBiRle4, 4, 2, TRle().Run(3, 0x12).EndOfLine().Literal4(3, { 0x32, 0x10 }).EndOfBitmap())),
            "", 4, 2, { kBlue, kGreen, kRed, kBlack, kRed, kGreen, kRed, kBlack } });
    cases.push_back({ "RLE4 literal past the right edge", BuildBmp(Rle(kBiRle4, 2, 1, TRle().Literal4(5, { 0x12, 0x33, 0x30 }))),
            "", 2, 1, { kRed, kGreen } });
    // Data that ends with the last row's last pixel needs no end code.
    cases.push_back({ "RLE8 ending with its last row's last pixel", BuildBmp(Rle(kBiRle8, 2, 2, TRle().Run(2, 1).EndOfLine().Run(1, 2).Run(1, 3))),
            "", 2, 2, { kGreen, kBlue, kRed, kRed } });
    // The last row's end of line ends the picture: what follows has no row to go to.
    cases.push_back({ "RLE ended by its row count, more data after it",
        BuildBmp(Rle(kBiRle8, 2, 2, TRle().Run(2, 1).EndOfLine().Run(2, 2).EndOfLine().Run(2, 3).Literal8({ 3, 3, 3 }))), "", 2, 2,
        { kGreen, kGreen, kRed, kRed } });
    // An end of bitmap may come before the last row: the rest is index 0.
    cases.push_back({ "RLE4 end of bitmap in the first row", BuildBmp(Rle(kBiRle4, 3, 2, TRle().Run(2, 0x12).EndOfBitmap())),
            "", 3, 2, { kBlack, kBlack, kBlack, kRed, kGreen, kBlack } });
    cases.push_back({ "RLE of a few bytes, a large picture", BuildBmp(Rle(kBiRle4, 16384, 16384, TRle().Delta(255, 255).Run(2, 0x11).EndOfBitmap())),
            "", 16384, 16384, {} });

    // OS/2 RLE24: checked like RLE8, clipped at the edges, decoded as far as the data goes.
    const std::vector<std::uint8_t> endOnly = TRle().EndOfBitmap();
    cases.push_back({ "RLE24 with 8 bits", With(Os2Coded(kOs2Rle24, 2, 2, endOnly), [](TBmpFields& s) { s.BitCount = 8; }),
            "it is damaged: RLE24 compression with 8 bits per pixel" });
    cases.push_back({ "RLE24 top-down", With(Os2Coded(kOs2Rle24, 2, 2, endOnly), [](TBmpFields& s) { s.Height = -2; }),
            "it is damaged: its rows are RLE-compressed and top-down" });
    cases.push_back({ "RLE24 runs and deltas past the edges",
            BuildBmp(Os2Coded(kOs2Rle24, 3, 2, TRle().Run24(200, kGreen).Delta(200, 0).Run24(5, kRed).EndOfLine().Delta(0, 200).Run24(3, kBlue))),
            "", 3, 2, { kBlack, kBlack, kBlack, kGreen, kGreen, kGreen } });
    cases.push_back({ "RLE24 literal past the right edge", BuildBmp(Os2Coded(kOs2Rle24, 2, 1, TRle().Literal24({ kRed, kGreen, kBlue }).Run24(1, kWhite))),
            "", 2, 1, { kRed, kGreen } });
    // Data that ends once every row is drawn needs no end codes.
    cases.push_back({ "RLE24 ending with its last row's last pixel", BuildBmp(Os2Coded(kOs2Rle24, 2, 2, TRle().Run24(2, kRed).EndOfLine().Run24(1, kGreen).Run24(1, kBlue))),
            "", 2, 2, { kGreen, kBlue, kRed, kRed } });
    // OS/2 Huffman 1D: white runs are index 0 (red here), black runs index 1 (blue).
    cases.push_back({ "Huffman with 4 bits", With(Os2Coded(kOs2Huffman1D, 2, 2, THuffman().Eol()), [](TBmpFields& s) { s.BitCount = 4; }),
            "it is damaged: Huffman 1D compression with 4 bits per pixel" });
    cases.push_back({ "Huffman top-down", With(Os2Coded(kOs2Huffman1D, 2, 2, THuffman().Eol()), [](TBmpFields& s) { s.Height = -2; }),
            "it is damaged: its rows are Huffman-coded and top-down" });
    // A run past the right edge is cut there; the next code starts the next row.
    cases.push_back({ "Huffman run past the right edge",
            BuildBmp(Os2Coded(kOs2Huffman1D, 3, 2, THuffman().Bits("1111").Bits("0111").Bits("10"))), // white 7; white 2, black 3
            "", 3, 2, { kRed, kRed, kBlue, kRed, kRed, kRed } });
    // An EOL ends a row early: the rest keeps index 0.
    cases.push_back({ "Huffman EOL inside a row",
            BuildBmp(Os2Coded(kOs2Huffman1D, 4, 2, THuffman().Eol().Bits("000111").Bits("010").Eol()   // white 1, black 1
                                                      .Eol().Bits("00110101").Bits("011"))),          // white 0, black 4
            "", 4, 2, { kBlue, kBlue, kBlue, kBlue, kRed, kBlue, kRed, kRed } });
    // Black runs of 8 (000101) and 9 (000100), codes that differ only in their last bit.
    cases.push_back({ "Huffman black runs of 8 and 9",
            BuildBmp(Os2Coded(kOs2Huffman1D, 20, 1, THuffman().Bits("000111").Bits("000101").Bits("0111").Bits("000100"))), // white 1, black 8, white 2, black 9
            "", 20, 1, { kRed, kBlue, kBlue, kBlue, kBlue, kBlue, kBlue, kBlue, kBlue, kRed, kRed,
                           kBlue, kBlue, kBlue, kBlue, kBlue, kBlue, kBlue, kBlue, kBlue } });
    // No code starts with eight zeros: the row ends there, and decoding resumes after the next EOL.
    cases.push_back({ "Huffman invalid code",
            BuildBmp(Os2Coded(kOs2Huffman1D, 3, 2, THuffman().Bits("000111").Bits("000000001").Bits("1011") // white 1, invalid
                                                      .Eol().Bits("00110101").Bits("10"))),                 // white 0, black 3
            "", 3, 2, { kBlue, kBlue, kBlue, kRed, kRed, kRed } });
    // Fill bits before an EOL, as many as make its 1 the 64th bit of the reader's window.
    cases.push_back({ "Huffman EOL after 63 fill zeros",
            BuildBmp(Os2Coded(kOs2Huffman1D, 3, 1, THuffman().Bits(std::string(63, '0') + "1").Bits("0111").Bits("010"))), // white 2, black 1
            "", 3, 1, { kRed, kRed, kBlue } });
    {
        // Make-up codes adding up to far more than any row: the run is held at the row's width.
        THuffman stream;
        for (int i = 0; i < 5000; ++i)
            stream.Bits("000000011111"); // make-up 2560
        stream.Bits("00110101");          // white 0
        stream.Bits("00110101").Bits("0011"); // next row: white 0, black 5
        cases.push_back({ "Huffman make-up codes past any width", BuildBmp(Os2Coded(kOs2Huffman1D, 5, 2, stream)), "", 5, 2,
            { kBlue, kBlue, kBlue, kBlue, kBlue, kRed, kRed, kRed, kRed, kRed } });
    }
    // 64 bits: the same size checks as any uncompressed picture; rows in either order.
    cases.push_back({ "64-bit with bit fields", BuildBmp(Masks16(0xFF, 0xFF00, 0xFF0000, 0, 64)),
            "it is damaged: colour masks with 64 bits per pixel" });
    cases.push_back({ "64-bit too large", With(Plain24(), [](TBmpFields& s) { s.BitCount = 64; s.Width = 16385; s.Height = 16385; }),
            "it is too large: 16,385 by 16,385" });
    cases.push_back({ "64-bit within limits but no pixels", With(Plain24(), [](TBmpFields& s) { s.BitCount = 64; s.Width = 16384; s.Height = 16384; }),
            "it is damaged: the file ends inside its pixel data (70 of 2,147,483,702 bytes)" });
    cases.push_back({ "64-bit top-down", With(Plain24(), [](TBmpFields& s) {
              s.BitCount = 64;
              s.Width = 1;
              s.Height = -2;
              s.Pixels = PadRows({ Le64({ { 0, 0, 8192, 8192 } }), Le64({ { 8192, 0, 0, 8192 } }) });
          }),
            "", 1, 2, { kRed, kBlue } });
    // PNG inside: sizes checked before libpng sees a byte, libpng's errors in its words.
    const std::vector<std::vector<std::uint8_t>> rgb2x2 = { { 255, 0, 0, 0, 255, 0 }, { 0, 0, 255, 255, 255, 255 } };
    const std::vector<std::uint8_t> png2x2 = TPng().Ihdr(2, 2, 8, 2).Idat(rgb2x2).Iend();
    auto withPng = [](const std::vector<std::uint8_t>& png) { return BuildBmp(Embedded(kBiPng, 2, 2, png)); };
    const std::vector<TColor> pixels2x2 = { kRed, kGreen, kBlue, kWhite };
    cases.push_back({ "PNG of another size", BuildBmp(Embedded(kBiPng, 2, 3, png2x2)),
            "it is damaged: its PNG picture is 2 by 2 pixels, its header says 2 by 3" });
    cases.push_back({ "PNG far beyond our limits in its own header", withPng(TPng().Ihdr(100000, 100000, 8, 2).Idat(rgb2x2).Iend()),
            "it is damaged: its PNG picture is 100,000 by 100,000 pixels, its header says 2 by 2" });
    cases.push_back({ "PNG in a BMP beyond our limits", BuildBmp(Embedded(kBiPng, 70000, 70000, png2x2)), "it is too large: 70,000 by 70,000" });
    cases.push_back({ "PNG cut inside its signature", cut(withPng(png2x2), 54 + 5), "it is damaged: the file ends inside its PNG picture" });
    cases.push_back({ "PNG bfOffBits past the end", With(Embedded(kBiPng, 2, 2, png2x2), [](TBmpFields& s) { s.OffBits = 0xFFFFFFFF; }),
            "it is damaged: the file ends before its pixel data" });
    cases.push_back({ "PNG with a damaged header chunk", withPng(TPng().Chunk("IHDR", { 0, 0, 0, 2, 0, 0, 0, 2, 8, 2, 0, 0, 0 }, 1).Idat(rgb2x2).Iend()),
            "it is damaged: its PNG picture cannot be decoded (IHDR: CRC error)" });
    cases.push_back({ "PNG with bit depth 3", withPng(TPng().Ihdr(2, 2, 3, 2).Idat(rgb2x2).Iend()), "it is damaged: its PNG picture cannot be decoded (" });
    cases.push_back({ "PNG without its header chunk", withPng(TPng().Idat(rgb2x2).Iend()), "it is damaged: its PNG picture cannot be decoded (" });
    // What libpng tolerates, we do: a damaged ancillary chunk is dropped. A negative biHeight
    // means nothing for an embedded picture.
    cases.push_back({ "PNG with a damaged text chunk", withPng(TPng().Ihdr(2, 2, 8, 2).Chunk("tEXt", { 'a', 0, 'b' }, 1).Idat(rgb2x2).Iend()),
            "", 2, 2, pixels2x2 });
    cases.push_back({ "PNG with a negative height", BuildBmp(Embedded(kBiPng, 2, -2, png2x2)), "", 2, 2, pixels2x2 });
    // biBitCount is the embedded picture's business: 0 as the format asks, or anything a writer put.
    cases.push_back({ "PNG with biBitCount 24", With(Embedded(kBiPng, 2, 2, png2x2), [](TBmpFields& s) { s.BitCount = 24; }), "", 2, 2, pixels2x2 });
    cases.push_back({ "PNG with biBitCount 3", With(Embedded(kBiPng, 2, 2, png2x2), [](TBmpFields& s) { s.BitCount = 3; }), "", 2, 2, pixels2x2 });
    // JPEG inside: the same for libjpeg; corrupt entropy data is tolerated as libjpeg tolerates
    // it, data that simply ends is not.
    const std::vector<std::uint8_t> jpeg8 = JpegOf(8, 8, PatternOf(8, 8, 3));
    auto withJpeg = [](const std::vector<std::uint8_t>& jpeg, int height = 8) { return BuildBmp(Embedded(kBiJpeg, 8, height, jpeg)); };
    cases.push_back({ "JPEG of another size", withJpeg(jpeg8, 9), "it is damaged: its JPEG picture is 8 by 8 pixels, its header says 8 by 9" });
    cases.push_back({ "JPEG cut inside its markers", cut(withJpeg(jpeg8), 54 + 30), "it is damaged: the file ends inside its JPEG picture" });
    {
        std::vector<std::uint8_t> badFrame = jpeg8;
        badFrame[MarkerAt(badFrame, 0xC0) + 3] = 3; // the frame header's length: too short
        cases.push_back({ "JPEG with a damaged frame header", withJpeg(badFrame), "it is damaged: its JPEG picture cannot be decoded (" });
        std::vector<std::uint8_t> corrupt = jpeg8;
        const std::size_t scan = MarkerAt(corrupt, 0xDA) + 14; // inside the entropy data
        for (std::size_t i = scan; i < scan + 6; ++i) {
            const auto flipped = static_cast<std::uint8_t>(corrupt[i] ^ 0x55);
            // No 0xFF made or broken: that would be a marker, not corrupt data.
            if (corrupt[i] != 0xFF && corrupt[i - 1] != 0xFF && flipped != 0xFF)
                corrupt[i] = flipped;
        }
        cases.push_back({ "JPEG with corrupt entropy data", withJpeg(corrupt), "", 8, 8 });
    }
    cases.push_back({ "CMYK JPEG", withJpeg(JpegOf(8, 8, PatternOf(8, 8, 4), 4)), "holds a CMYK JPEG picture, " + notSupported });
    cases.push_back({ "JPEG of 500 scans", withJpeg(WithRepeatedScan(JpegOf(8, 8, PatternOf(8, 8, 3), 3, true), 490)), "", 8, 8 });
    {
        // A progressive JPEG's frame header patched to 16384 by 16384: its kilobyte of data cannot
        // hold a bit for each of its blocks, so it is refused before libjpeg allocates them.
        std::vector<std::uint8_t> huge = JpegOf(8, 8, PatternOf(8, 8, 3), 3, true);
        const std::size_t frame = MarkerAt(huge, 0xC2);
        for (std::size_t at : { frame + 5, frame + 7 }) { // height, width: big-endian
            huge[at] = 0x40;
            huge[at + 1] = 0x00;
        }
        cases.push_back({ "progressive JPEG of 16384 by 16384 in a kilobyte", BuildBmp(Embedded(kBiJpeg, 16384, 16384, huge)),
            "it is damaged: the file ends inside its JPEG picture" });
    }
    cases.push_back({ "JPEG bfOffBits past the end", With(Embedded(kBiJpeg, 8, 8, jpeg8), [](TBmpFields& s) { s.OffBits = 0xFFFFFFFF; }),
            "it is damaged: the file ends before its pixel data" });

    // The fuzz corpus of malformed inputs: every file there that once crashed or hung a target.
    auto malformed = [](const char* name) {
        std::ifstream file(std::string(PIASKOWNICA_SOURCE_DIR) + "/fuzz/corpus/malformed/" + name, std::ios::binary);
        std::vector<std::uint8_t> bytes { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
        EXPECT_FALSE(bytes.empty()) << "missing from the fuzz corpus: " << name;
        return bytes;
    };
    cases.push_back({ "fuzz corpus: too-large-in-58-bytes.bmp", malformed("too-large-in-58-bytes.bmp"), "it is too large: 65,536 by 65,536" });
    // An EOL whose 1 was the 64th bit of the Huffman reader's window shifted a 64-bit value by 64.
    cases.push_back({ "fuzz corpus: huffman-eol-after-63-zeros.bmp", malformed("huffman-eol-after-63-zeros.bmp"), "", 7, 4 });
    return cases;
}

std::string ReadError(const std::vector<std::uint8_t>& bytes, TBitmap& bitmap)
{
    return MessageOf([&] { ReadInto(bytes, "test.bmp", bitmap); });
}

// Faults inside the pixel data of an embedded picture, past the headers the header query reads:
// only a whole read finds them.
std::vector<HostileCase> PixelDataFaults()
{
    auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    const std::vector<std::vector<std::uint8_t>> rgb2x2 = { { 255, 0, 0, 0, 255, 0 }, { 0, 0, 255, 255, 255, 255 } };
    const std::vector<std::uint8_t> png2x2 = TPng().Ihdr(2, 2, 8, 2).Idat(rgb2x2).Iend();
    auto withPng = [](const std::vector<std::uint8_t>& png) { return BuildBmp(Embedded(kBiPng, 2, 2, png)); };
    const std::vector<std::uint8_t> jpeg8 = JpegOf(8, 8, PatternOf(8, 8, 3));
    auto withJpeg = [](const std::vector<std::uint8_t>& jpeg) { return BuildBmp(Embedded(kBiJpeg, 8, 8, jpeg)); };
    std::vector<HostileCase> cases;
    cases.push_back({ "PNG cut inside its image data", cut(withPng(png2x2), 54 + png2x2.size() - 20), "it is damaged: the file ends inside its PNG picture" });
    cases.push_back({ "PNG with corrupt compressed data", withPng(TPng().Ihdr(2, 2, 8, 2).Chunk("IDAT", { 1, 2, 3, 4, 5, 6 }).Iend()),
            "it is damaged: its PNG picture cannot be decoded (" });
    cases.push_back({ "PNG with too little image data", withPng(TPng().Ihdr(2, 2, 8, 2).Idat({ rgb2x2[0] }).Iend()),
            "it is damaged: its PNG picture cannot be decoded (Not enough image data)" });
    cases.push_back({ "JPEG cut inside its scan", cut(withJpeg(jpeg8), 54 + jpeg8.size() - 10), "it is damaged: the file ends inside its JPEG picture" });
    cases.push_back({ "JPEG without its end marker", cut(withJpeg(jpeg8), 54 + jpeg8.size() - 2), "it is damaged: the file ends inside its JPEG picture" });
    // RLE8 and RLE4 data that ends inside the pixels, with no end of bitmap, whatever it ends in:
    // cut short, as the other coded data is.
    cases.push_back({ "RLE no end marker", BuildBmp(Rle(kBiRle8, 2, 2, TRle().Run(2, 3))), "it is damaged: the file ends inside its RLE8 data" });
    cases.push_back({ "RLE cut inside an escape", BuildBmp(Rle(kBiRle8, 2, 2, TRle().Run(1, 2).Bytes({ 0 }))), "it is damaged: the file ends inside its RLE8 data" });
    cases.push_back({ "RLE cut inside a delta", BuildBmp(Rle(kBiRle8, 2, 2, TRle().Run(1, 2).Bytes({ 0, 2, 1 }))), "it is damaged: the file ends inside its RLE8 data" });
    cases.push_back({ "RLE cut inside a literal", BuildBmp(Rle(kBiRle8, 3, 1, TRle().Bytes({ 0, 3, 1, 2 }))), "it is damaged: the file ends inside its RLE8 data" });
    cases.push_back({ "RLE4 cut inside a literal", BuildBmp(Rle(kBiRle4, 5, 1, TRle().Bytes({ 0, 5, 0x12 }))), "it is damaged: the file ends inside its RLE4 data" });
    cases.push_back({ "RLE4 cut after a run", BuildBmp(Rle(kBiRle4, 4, 2, TRle().Run(4, 0x12).EndOfLine().Run(3, 0x12))), "it is damaged: the file ends inside its RLE4 data" });
    // Timed out once in the round-trip target on a loaded machine; takes well under a second alone.
    // Its data ends inside its last rows.
    {
        std::ifstream file(std::string(PIASKOWNICA_SOURCE_DIR) + "/fuzz/corpus/malformed/roundtrip-timeout-rle4-59911x260.bmp", std::ios::binary);
        cases.push_back({ "fuzz corpus: roundtrip-timeout-rle4-59911x260.bmp",
            std::vector<std::uint8_t> { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() },
            "it is damaged: the file ends inside its RLE4 data" });
    }
    // OS/2's RLE24 and Huffman 1D data that ends before the rows are complete, as the embedded
    // pictures' data: cut short.
    cases.push_back({ "RLE24 cut inside a run", BuildBmp(Os2Coded(kOs2Rle24, 2, 1, TRle().Run24(1, kRed).Bytes({ 1, 0xFF, 0xFF }))),
            "it is damaged: the file ends inside its OS/2 RLE24 data" });
    cases.push_back({ "RLE24 cut inside a literal", BuildBmp(Os2Coded(kOs2Rle24, 3, 1, TRle().Bytes({ 0, 3, 0, 0, 255, 0, 255, 0 }))),
            "it is damaged: the file ends inside its OS/2 RLE24 data" });
    cases.push_back({ "RLE24 ending between rows", BuildBmp(Os2Coded(kOs2Rle24, 2, 2, TRle().Run24(2, kRed).EndOfLine())),
            "it is damaged: the file ends inside its OS/2 RLE24 data" });
    cases.push_back({ "Huffman cut inside a code",
            BuildBmp(Os2Coded(kOs2Huffman1D, 3, 1, THuffman().Bits("00110101").Bits("010").Bits("0011"))), // white 0, black 1, cut
            "it is damaged: the file ends inside its OS/2 Huffman 1D data" });
    cases.push_back({ "Huffman of a few bytes, a large picture",
            BuildBmp(Os2Coded(kOs2Huffman1D, 16384, 16384, THuffman().Eol().Bits("00110101").Bits("011"))),
            "it is damaged: the file ends inside its OS/2 Huffman 1D data" });
    cases.push_back({ "JPEG of 501 scans", withJpeg(WithRepeatedScan(JpegOf(8, 8, PatternOf(8, 8, 3), 3, true), 491)),
            "it is damaged: its JPEG picture has more than 500 scans" });
    return cases;
}

TEST(BmpReader, FaultsInsideCodedPixelDataShowWhenThePictureIsRead)
{
    for (const HostileCase& c : PixelDataFaults()) {
        SCOPED_TRACE(c.name);
        const TBmpFileInfo info = ReadBmpInfo(c.bytes, "test.bmp");
        EXPECT_TRUE(IsCoded(info.Compression));
        TBitmap bitmap;
        const std::string error = ReadError(c.bytes, bitmap);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.rfind("Cannot open 'test.bmp': it is damaged: ", 0), 0u) << error;
    }
}

TEST(BmpReader, RefusalsCarryTheirKind)
{
    const std::vector<std::uint8_t> plain = BuildBmp(Plain24());
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        TGraphicFault fault;
    } cases[] = {
        { "a GIF", { 'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, TGraphicFault::NotBmp },
        { "width 0", With(Plain24(), [](TBmpFields& s) { s.Width = 0; }), TGraphicFault::Damaged },
        { "cut in its pixels", std::vector<std::uint8_t>(plain.begin(), plain.end() - 1), TGraphicFault::Truncated },
        { "cut in its header", std::vector<std::uint8_t>(plain.begin(), plain.begin() + 30), TGraphicFault::Truncated },
        { "bit count 3", With(Plain24(), [](TBmpFields& s) { s.BitCount = 3; }), TGraphicFault::Unsupported },
        { "70,000 wide", With(Plain24(), [](TBmpFields& s) { s.Width = 70000; }), TGraphicFault::TooLarge },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ReadBmp(c.bytes, "test.bmp");
            ADD_FAILURE() << "read";
        } catch (const EInvalidGraphic& e) {
            EXPECT_EQ(e.Fault(), c.fault) << e.Message();
        }
    }
}

TEST(BmpReader, HostileFilesGiveTheirMessageOrPicture)
{
    // Named after the process: ctest runs test programs side by side.
    const std::string path = (std::filesystem::path(::testing::TempDir()) / ("piaskownica-hostile-" + std::to_string(::getpid()) + ".bmp")).string();
    for (const HostileCase& c : HostileCases()) {
        SCOPED_TRACE(c.name);
        // From memory and from a file: the two sources must agree.
        TBitmap fromMemory;
        const std::string error = ReadError(c.bytes, fromMemory);
        WriteFile(path, c.bytes);
        TBitmap fromFile;
        const std::string fileError = MessageOf([&] { ReadFileInto(path, fromFile); });
        // The header-only query refuses exactly what the full read refuses: every refusal here is
        // one the headers and the file's size show.
        EXPECT_EQ(MessageOf([&] { ReadBmpInfo(c.bytes, "test.bmp"); }), error);
        if (!c.error.empty()) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(error.rfind("Cannot open 'test.bmp': ", 0), 0u) << error;
            EXPECT_EQ(fileError.substr(fileError.find("': ")), error.substr(error.find("': ")));
            continue;
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(fileError, "");
        EXPECT_EQ(fromMemory.GetWidth(), c.width);
        EXPECT_EQ(fromMemory.GetHeight(), c.height);
        if (!c.pixels.empty()) {
            EXPECT_EQ(PixelsOf(fromMemory), c.pixels);
            EXPECT_EQ(PixelsOf(fromFile), c.pixels);
        }
    }
    std::filesystem::remove(path);
}

TEST(BmpReader, LargeRleFromAFewBytesIsIndexZeroWhereNotDrawn)
{
    // 16384 x 16384 from a stream of a dozen bytes: the picture is allocated and cleared, the
    // decoding itself costs nothing per skipped pixel.
    TBitmap bitmap;
    ReadInto(BuildBmp(Rle(kBiRle4, 16384, 16384, TRle().Delta(255, 255).Run(2, 0x12).EndOfBitmap())), "big.bmp", bitmap);
    const TCanvas& canvas = *bitmap.GetCanvas();
    EXPECT_EQ(canvas.GetPixel(255, 16383 - 255), kRed);
    EXPECT_EQ(canvas.GetPixel(256, 16383 - 255), kGreen);
    EXPECT_EQ(canvas.GetPixel(0, 0), kBlack);
    EXPECT_EQ(canvas.GetPixel(16383, 16383), kBlack);
    EXPECT_EQ(canvas.GetPixel(257, 16383 - 255), kBlack);
}

TEST(BmpReader, RleDataLongerThanTheReadBufferDecodesWhole)
{
    // About 77 KiB of literal runs, more than the reader's 64 KiB buffer: runs and literals are cut
    // by its refills wherever they fall.
    for (const int bits : { 8, 4 }) {
        SCOPED_TRACE(bits);
        const int width = bits == 8 ? 255 : 510, height = 300;
        const std::size_t stride = 256; // 255 bytes of pixels, padded
        // The rows as stored, bottom row first, as the stream gives them.
        std::vector<std::uint8_t> rows(stride * height);
        TRle rle;
        for (int y = 0; y < height; ++y) {
            for (int half = 0; half < width / 255; ++half) {
                std::vector<std::uint8_t> literal;
                for (int i = 0; i < 255; ++i) {
                    const int x = half * 255 + i;
                    const auto index = static_cast<std::uint8_t>((x * 7 + y * 3) % (1 << bits));
                    if (bits == 8) {
                        literal.push_back(index);
                        rows[y * stride + x] = index;
                    } else {
                        if (i % 2 == 0)
                            literal.push_back(static_cast<std::uint8_t>(index << 4));
                        else
                            literal.back() |= index;
                        rows[y * stride + x / 2] |= static_cast<std::uint8_t>(x % 2 == 0 ? index << 4 : index);
                    }
                }
                if (bits == 8)
                    rle.Literal8(literal);
                else
                    rle.Literal4(255, literal);
            }
            rle.EndOfLine();
        }
        TBmpFields s = Rle(bits == 8 ? kBiRle8 : kBiRle4, width, height, rle.EndOfBitmap());
        s.ClrUsed = 0;
        s.Palette = GreyPalette(1 << bits);
        ASSERT_GT(s.Pixels.size(), std::size_t { 70000 });
        const std::vector<std::uint8_t> bytes = BuildBmp(s);
        const std::string path = (std::filesystem::path(::testing::TempDir()) / ("piaskownica-long-rle-" + std::to_string(::getpid()) + ".bmp")).string();
        WriteFile(path, bytes);
        TBitmap fromMemory, fromFile;
        ReadInto(bytes, "long.bmp", fromMemory);
        ReadFileInto(path, fromFile);
        std::filesystem::remove(path);
        for (const TBitmap* bitmap : { &fromMemory, &fromFile }) {
            ASSERT_EQ(bitmap->GetBitsSize(), rows.size());
            EXPECT_EQ(std::vector<std::uint8_t>(bitmap->GetBits(), bitmap->GetBits() + rows.size()), rows);
        }
    }
}

TEST(BmpReader, EveryTruncationOfAValidFileFailsCleanlyOrDecodes)
{
    for (const VariantCase& c : Variants()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> whole = BuildBmp(c.fields);
        // RLE data whose rows are complete before its end of bitmap may lose that code.
        const bool rle = c.compression == TBmpCompression::Rle8 || c.compression == TBmpCompression::Rle4;
        const std::size_t endCodeAt = whole.size() - 2;
        // A PNG is read up to its last row, which its one small IDAT chunk holds: that chunk's CRC
        // and the 12-byte IEND chunk may be cut off.
        const std::size_t needed = c.compression == TBmpCompression::Png ? whole.size() - 4 - 12 : whole.size();
        for (std::size_t size = 0; size < whole.size(); ++size) {
            const std::vector<std::uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
            TBitmap bitmap;
            const std::string error = ReadError(part, bitmap);
            // An uncompressed file needs every byte of its pixel data, an embedded picture all
            // of its own, and coded data all of its rows or its end of bitmap.
            if (rle && size >= endCodeAt && error == "") {
                EXPECT_EQ(bitmap.GetWidth(), c.fields.Width);
            } else if (size >= needed) {
                EXPECT_EQ(error, "") << "cut at " << size;
                EXPECT_EQ(bitmap.GetWidth(), c.fields.Width);
            } else {
                EXPECT_NE(error.find("Cannot open 'test.bmp': it "), std::string::npos) << "cut at " << size << ": " << error;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Reading from a file.

class BmpReaderFile : public ::testing::Test {
protected:
    // A folder of each test's own: ctest runs the tests of this program side by side.
    void SetUp() override
    {
        dir_ = std::filesystem::path(::testing::TempDir())
            / ("piaskownica-reader-test-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

TEST_F(BmpReaderFile, ReadsTheSamePicturesAsFromMemory)
{
    // Enough rows that top-down rows take more than one scatter read.
    for (int height : { 1300, -1300 }) {
        SCOPED_TRACE(height);
        TBmpFields s;
        s.Width = 7;
        s.Height = height;
        s.BitCount = 24;
        for (int i = 0; i < 1300 * 24; ++i)
            s.Pixels.push_back(static_cast<std::uint8_t>(i * 7 + i / 24));
        const std::vector<std::uint8_t> bytes = BuildBmp(s);
        const std::string path = Path("rows.bmp");
        WriteFile(path, bytes);
        TBitmap fromFile, fromMemory;
        ReadFileInto(path, fromFile);
        ReadInto(bytes, "rows.bmp", fromMemory);
        ASSERT_EQ(fromFile.GetBitsSize(), fromMemory.GetBitsSize());
        EXPECT_EQ(std::vector<std::uint8_t>(fromFile.GetBits(), fromFile.GetBits() + fromFile.GetBitsSize()),
            std::vector<std::uint8_t>(fromMemory.GetBits(), fromMemory.GetBits() + fromMemory.GetBitsSize()));
        // The file's first row is the top one exactly when the height is negative.
        const std::uint8_t* top = fromFile.GetScanLine(0);
        const std::size_t firstRow = height < 0 ? 0 : 1299;
        EXPECT_TRUE(std::equal(top, top + 21, s.Pixels.begin() + static_cast<std::ptrdiff_t>(firstRow * 24)));
    }
}

TEST_F(BmpReaderFile, BigPicturesReadInPiecesAsFromMemory)
{
    // About 23 MB of pixels: read as several pieces side by side. Whole, and cut short at the
    // start, in the middle and in the last row, in both row orders.
    constexpr int kWidth = 2501, kRows = 3000;
    constexpr std::size_t kStride = (kWidth * 3 + 3) / 4 * 4;
    for (int height : { kRows, -kRows }) {
        TBmpFields s;
        s.Width = kWidth;
        s.Height = height;
        s.Pixels.resize(kStride * kRows);
        for (std::size_t i = 0; i < s.Pixels.size(); ++i)
            s.Pixels[i] = static_cast<std::uint8_t>(i * 2654435761u >> 11);
        const std::vector<std::uint8_t> whole = BuildBmp(s);
        const std::size_t header = whole.size() - s.Pixels.size();
        for (std::size_t cut : { std::size_t { 0 }, header + 5, header + s.Pixels.size() / 2 + 7, whole.size() - 1 }) {
            SCOPED_TRACE(testing::Message() << "height " << height << ", cut at " << cut);
            std::vector<std::uint8_t> bytes = whole;
            if (cut != 0)
                bytes.resize(cut);
            const std::string path = Path("big.bmp");
            WriteFile(path, bytes);
            TBitmap fromFile, fromMemory;
            if (cut != 0) {
                const std::string fileError = MessageOf([&] { ReadFileInto(path, fromFile); });
                EXPECT_NE(fileError.find("the file ends inside its pixel data"), std::string::npos) << fileError;
                EXPECT_EQ(fileError, MessageOf([&] { ReadInto(bytes, path, fromMemory); }));
                continue;
            }
            ReadFileInto(path, fromFile);
            ReadInto(bytes, path, fromMemory);
            ASSERT_EQ(fromFile.GetBitsSize(), kStride * kRows);
            EXPECT_EQ(std::memcmp(fromFile.GetBits(), fromMemory.GetBits(), kStride * kRows), 0);
            const std::size_t firstRow = height < 0 ? 0 : kRows - 1;
            EXPECT_EQ(std::memcmp(fromFile.GetScanLine(0), s.Pixels.data() + firstRow * kStride, kStride), 0);
        }
    }
}

// Reads `path` as the fuzzer does, in pieces of one byte: a compressed picture decodes in bands of
// one row, each on its own thread where there are threads. The error's message, or "".
std::string ReadInBands(const std::string& path, TBitmap& bitmap)
{
    return MessageOf([&] {
        TFileSource source(path, 1);
        bitmap = std::move(ReadBmp(source, path).Bitmap);
    });
}

std::vector<std::uint8_t> BytesOf(const TBitmap& bitmap)
{
    return std::vector<std::uint8_t>(bitmap.GetBits(), bitmap.GetBits() + bitmap.GetBitsSize());
}

TEST_F(BmpReaderFile, RleDecodesInBandsOfRowsAsWhole)
{
    // Every RLE variant whole and cut at every byte of its data, and every hostile RLE file that
    // decodes: deltas past the edges, runs across the row end, cuts inside codes, end of bitmap;
    // a cut that is refused is refused the same way.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    for (const VariantCase& c : Variants()) {
        if (!IsRle(c.compression))
            continue;
        const std::vector<std::uint8_t> whole = BuildBmp(c.fields);
        for (std::size_t size = whole.size() - c.fields.Pixels.size() + 1; size <= whole.size(); ++size)
            files.emplace_back(std::string(c.name) + " cut at " + std::to_string(size),
                std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
    }
    for (const HostileCase& c : HostileCases())
        if (c.error.empty() && IsRle(ReadBmpInfo(c.bytes, "test.bmp").Compression))
            files.emplace_back(c.name, c.bytes);
    const std::string path = Path("bands.bmp");
    // Not a structured binding: clang 14 lets no lambda capture one.
    for (const auto& file : files) {
        const std::vector<std::uint8_t>& bytes = file.second;
        SCOPED_TRACE(file.first);
        WriteFile(path, bytes);
        TBitmap whole, inBands;
        // Cut short (RLE24) in bands exactly where it is whole.
        const std::string error = MessageOf([&] { ReadInto(bytes, path, whole); });
        ASSERT_EQ(ReadInBands(path, inBands), error);
        // Every byte, the rows' padding too: it is what a save writes.
        EXPECT_EQ(BytesOf(inBands), BytesOf(whole));
    }
}

TEST_F(BmpReaderFile, RleRunsAndLiteralsLandOnTheirPixelsFromAnyStart)
{
    // RLE4 keeps two pixels a byte, the left one high: runs and literals that start or end in the
    // middle of a byte or are cut at the right edge, each stream ended by an end of bitmap. The
    // store's bytes, bottom row first; the low half of an odd width's last byte, and the padding,
    // stay 0.
    struct Case {
        const char* name;
        std::uint32_t compression;
        int width, height;
        std::vector<std::uint8_t> stream;
        std::vector<std::uint8_t> rows;
    };
    const Case cases[] = {
        { "RLE4 run from an odd x", kBiRle4, 6, 1, TRle().Delta(1, 0).Run(4, 0x12), { 0x01, 0x21, 0x20, 0 } },
        { "RLE4 run from an odd x past the right edge", kBiRle4, 5, 1, TRle().Run(1, 0x30).Run(7, 0x12), { 0x31, 0x21, 0x20, 0 } },
        { "RLE4 odd run, then a run from the odd x it ends on", kBiRle4, 5, 1, TRle().Run(3, 0x12).Run(2, 0x34), { 0x12, 0x13, 0x40, 0 } },
        { "RLE4 odd literal from an odd x", kBiRle4, 7, 1, TRle().Run(1, 0x20).Literal4(5, { 0x12, 0x31, 0x20 }), { 0x21, 0x23, 0x12, 0 } },
        { "RLE4 literal from an odd x past the right edge", kBiRle4, 4, 1, TRle().Run(3, 0x11).Literal4(4, { 0x23, 0x12 }), { 0x11, 0x12, 0, 0 } },
        { "RLE4 odd literal: its last byte's low half is not a pixel", kBiRle4, 4, 1, TRle().Literal4(3, { 0x12, 0x3F }), { 0x12, 0x30, 0, 0 } },
        { "RLE4 delta up to an odd x", kBiRle4, 4, 2, TRle().Delta(3, 1).Run(1, 0x50), { 0, 0, 0, 0, 0x00, 0x05, 0, 0 } },
        { "RLE8 delta up a row and on to the right", kBiRle8, 3, 2, TRle().Run(1, 1).Delta(1, 1).Run(1, 2), { 1, 0, 0, 0, 0, 0, 2, 0 } },
    };
    const std::string path = Path("placed.bmp");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> stream = c.stream;
        stream.insert(stream.end(), { 0, 1 }); // end of bitmap
        TBmpFields s = Rle(c.compression, c.width, c.height, stream);
        s.ClrUsed = 16;
        s.Palette = GreyPalette(16);
        const std::vector<std::uint8_t> bytes = BuildBmp(s);
        WriteFile(path, bytes);
        TBitmap whole, inBands;
        ReadInto(bytes, path, whole);
        ASSERT_EQ(ReadInBands(path, inBands), "");
        EXPECT_EQ(BytesOf(whole), c.rows);
        EXPECT_EQ(BytesOf(inBands), c.rows);
    }
}

TEST_F(BmpReaderFile, RleFromImageMagickDecodesAsItsUncompressedTwin)
{
    if (access("/usr/bin/convert", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/convert";
    // A swirled gradient, 67 wide (rows padded), written by ImageMagick as RLE8 and uncompressed
    // (with as few bits as its colours need): the same colours, whole and in bands.
    const std::string source = Path("gradient.png"), rle = Path("rle8.bmp"), plain = Path("plain.bmp");
    const std::string make = "/usr/bin/convert -size 67x41 gradient:red-blue -swirl 200 -colors 50 +dither '" + source + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    for (const auto& [compression, file] : { std::pair { "RLE", rle }, std::pair { "None", plain } })
        ASSERT_EQ(std::system(("/usr/bin/convert '" + source + "' -type Palette -compress " + compression + " 'BMP3:" + file + "'").c_str()), 0);
    TBitmap expected, whole, inBands;
    ASSERT_EQ(ReadFileInto(plain, expected).Compression, TBmpCompression::None);
    ASSERT_EQ(ReadFileInto(rle, whole).Compression, TBmpCompression::Rle8);
    ASSERT_EQ(ReadInBands(rle, inBands), "");
    EXPECT_EQ(PixelsOf(whole), PixelsOf(expected));
    EXPECT_EQ(BytesOf(inBands), BytesOf(whole));
}

// Memory whose reads fail on every thread but the one that made it, with pieces of a byte.
class TFailsOnOtherThreads final : public TByteSource {
public:
    explicit TFailsOnOtherThreads(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t Size() const noexcept override { return bytes_.Size(); }
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dest, std::size_t count) override
    {
        if (std::this_thread::get_id() != owner_)
            throw EFOpenError("Cannot open 'bands.bmp': reading it failed: on another thread");
        return bytes_.ReadAt(offset, dest, count);
    }
    std::uint64_t ReadRows(std::uint64_t offset, std::size_t rowBytes, std::uint8_t* first, std::ptrdiff_t step,
        std::size_t rows) override
    {
        return bytes_.ReadRows(offset, rowBytes, first, step, rows);
    }
    std::size_t MinPieceBytes() const noexcept override { return 1; }

private:
    TMemorySource bytes_;
    const std::thread::id owner_ = std::this_thread::get_id();
};

TEST(BmpReader, AReadFailingWhileABandOfRleRowsDecodesIsRaisedOnTheCallersThread)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: the bands are decoded on the calling thread alone";
    TRle rle;
    for (int y = 0; y < 64; ++y)
        rle.Run(4, static_cast<std::uint8_t>(y % 4)).EndOfLine();
    const std::vector<std::uint8_t> bytes = BuildBmp(Rle(kBiRle8, 4, 64, rle.EndOfBitmap()));
    TFailsOnOtherThreads source(bytes);
    try {
        ReadBmp(source, "bands.bmp");
        ADD_FAILURE() << "read";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), "Cannot open 'bands.bmp': reading it failed: on another thread");
    }
}

TEST_F(BmpReaderFile, PicturesAtTheSideLimitOpenAndSaveBack)
{
    // 65,535 pixels is the longest side we hold: the reader, the bitmap and the writer all take it.
    for (const auto& [width, height] : { std::pair { 65535, 1 }, std::pair { 1, 65535 } }) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        TBmpFields s;
        s.Width = width;
        s.Height = height;
        s.BitCount = 24;
        const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
        s.Pixels.resize(stride * static_cast<std::size_t>(height));
        for (std::size_t i = 0; i < s.Pixels.size(); ++i)
            s.Pixels[i] = i % stride < static_cast<std::size_t>(width) * 3 ? static_cast<std::uint8_t>(i * 7 + i / 3) : 0;
        WriteFile(Path("side.bmp"), BuildBmp(s));
        TBitmap opened;
        opened.LoadFromFile(Path("side.bmp"));
        ASSERT_EQ(opened.GetWidth(), width);
        ASSERT_EQ(opened.GetHeight(), height);
        // The far corner: the last pixel of the file's first row, the bottom row.
        const std::size_t last = static_cast<std::size_t>(width - 1) * 3;
        EXPECT_EQ(opened.GetCanvas()->GetPixel(width - 1, height - 1),
            static_cast<TColor>(s.Pixels[last + 2] | (s.Pixels[last + 1] << 8) | (s.Pixels[last] << 16)));

        opened.SaveToFile(Path("saved.bmp"));
        TBitmap saved;
        saved.LoadFromFile(Path("saved.bmp"));
        ASSERT_EQ(saved.GetWidth(), width);
        ASSERT_EQ(saved.GetHeight(), height);
        EXPECT_EQ(std::vector<std::uint8_t>(saved.GetBits(), saved.GetBits() + saved.GetBitsSize()), s.Pixels);
    }
}

TEST_F(BmpReaderFile, ANamedPipeIsRefusedWithoutBeingOpened)
{
    // A writer blocked in opening a named pipe goes on only once a reader opens it: refused by
    // its name, the pipe is never opened, and the writer stays blocked until the test opens it.
    const std::string fifo = Path("waiting-pipe.bmp");
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> writerOpened { false };
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        writerOpened = true;
        if (fd >= 0)
            ::close(fd);
    });
    TBitmap bitmap;
    EXPECT_THROW(ReadFileInto(fifo, bitmap), EFOpenError);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(writerOpened) << "the reader opened the pipe";
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    ::close(reader);
}

TEST_F(BmpReaderFile, FilesThatCannotBeOpenedSaySo)
{
    const std::string folder = Path("a-folder.bmp");
    std::filesystem::create_directories(folder);
    const std::string fifo = Path("a-pipe.bmp");
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string name;
        std::string message;
    } cases[] = {
        { Path("missing.bmp"), "Cannot open '" + Path("missing.bmp") + "': the file does not exist" },
        { Path("missing-folder/sky.bmp"), "': the file does not exist" },
        { folder, "Cannot open '" + folder + "': it is a folder, not a file" },
        { fifo, "Cannot open '" + fifo + "': it is not a regular file" },
        { Path("rows.bmp/x.bmp"), "a folder in its path does not exist" },
    };
    WriteFile(Path("rows.bmp"), BuildBmp(Plain24()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TBitmap bitmap;
        try {
            ReadFileInto(c.name, bitmap);
            ADD_FAILURE() << "no error";
        } catch (const EFOpenError& e) {
            EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
        }
    }
}

TEST_F(BmpReaderFile, UnreadableFileSaysPermissionIsDenied)
{
    const std::string path = Path("locked.bmp");
    WriteFile(path, BuildBmp(Plain24()));
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    const std::string expected = "Cannot open '" + path + "': permission to read it is denied";
    auto attempt = [&]() -> bool {
        TBitmap bitmap;
        try {
            ReadFileInto(path, bitmap);
        } catch (const EFOpenError& e) {
            return e.Message() == expected;
        }
        return false;
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(attempt());
        return;
    }
    // Root reads every file: try it as an ordinary user in a child process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(setgid(65534) == 0 && setuid(65534) == 0 && attempt() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "expected: " << expected;
}

TEST_F(BmpReaderFile, FailedLoadLeavesTheBitmapAsItWas)
{
    TBitmap bitmap;
    bitmap.SetLayout(3, 2, TPixelFormat::Bits8, {}, { kRed, kGreen }, TPixelFill::Zero);
    bitmap.GetCanvas()->SetPixel(1, 1, kGreen);
    const std::vector<TColor> before = PixelsOf(bitmap);
    int changes = 0;
    bitmap.SetOnChange([&] { ++changes; });

    std::vector<std::uint8_t> damaged = BuildBmp(Plain24());
    damaged.pop_back();
    WriteFile(Path("damaged.bmp"), damaged);
    EXPECT_THROW(bitmap.LoadFromFile(Path("damaged.bmp")), EInvalidGraphic);
    EXPECT_THROW(bitmap.LoadFromFile(Path("no-such-file.bmp")), EFOpenError);

    EXPECT_EQ(bitmap.GetWidth(), 3);
    EXPECT_EQ(bitmap.GetHeight(), 2);
    EXPECT_EQ(bitmap.GetPixelFormat(), TPixelFormat::Bits8);
    EXPECT_EQ(bitmap.GetPalette(), (std::vector<TColor> { kRed, kGreen }));
    EXPECT_EQ(PixelsOf(bitmap), before);
    EXPECT_EQ(changes, 0);

    WriteFile(Path("good.bmp"), BuildBmp(Plain24()));
    bitmap.LoadFromFile(Path("good.bmp"));
    EXPECT_EQ(bitmap.GetPixelFormat(), TPixelFormat::Bits24);
    EXPECT_EQ(PixelsOf(bitmap), (std::vector<TColor> { kRed, kGreen, kWhite, kBlack }));
}

TEST_F(BmpReaderFile, TheHeaderStageChecksTheFileAsItIsWhenItReadsTheHeader)
{
    // A file that shrinks between its open and its header: the header stage refuses it from its
    // size then, before anything is allocated for its pixels, as it would have at the open.
    const std::string path = Path("shrinking.bmp");
    WriteFile(path, BuildBmp(Plain24()));
    TFileSource source(path);
    std::filesystem::resize_file(path, 60);
    EXPECT_EQ(MessageOf([&] { ReadBmpLayout(source, TBmpComplaint(path)); }),
        CannotOpen(path) + "it is damaged: the file ends inside its pixel data (60 of 70 bytes)");
}

TEST(BmpReader, NamesForTheInfoCommand)
{
    const std::pair<TBmpHeaderKind, const char*> headers[] = {
        { TBmpHeaderKind::Core12, "OS/2 1.x BITMAPCOREHEADER (12 bytes)" },
        { TBmpHeaderKind::Os2v2_16, "OS/2 2.x header (16 bytes)" },
        { TBmpHeaderKind::Os2v2_64, "OS/2 2.x header (64 bytes)" },
        { TBmpHeaderKind::Info40, "BITMAPINFOHEADER (40 bytes)" },
        { TBmpHeaderKind::Info52, "BITMAPV2INFOHEADER (52 bytes)" },
        { TBmpHeaderKind::Info56, "BITMAPV3INFOHEADER (56 bytes)" },
        { TBmpHeaderKind::V4_108, "BITMAPV4HEADER (108 bytes)" },
        { TBmpHeaderKind::V5_124, "BITMAPV5HEADER (124 bytes)" },
    };
    for (const auto& [kind, name] : headers)
        EXPECT_STREQ(HeaderKindName(kind), name);
    EXPECT_STREQ(CompressionName(TBmpCompression::Rle8), "RLE8");
    EXPECT_STREQ(CompressionName(TBmpCompression::None), "none");
    EXPECT_STREQ(CompressionName(TBmpCompression::Png), "PNG");
    EXPECT_STREQ(CompressionName(TBmpCompression::Jpeg), "JPEG");
    EXPECT_STREQ(CompressionName(TBmpCompression::Os2Rle24), "OS/2 RLE24");
    EXPECT_STREQ(CompressionName(TBmpCompression::Os2Huffman1D), "OS/2 Huffman 1D");
}

// ---------------------------------------------------------------------------------------------
// What the new kinds of file give beyond their colours.

TEST(BmpReader, SixtyFourBitsBecomeSrgbLevelsAndAlpha)
{
    // s2.13 in, 8-bit levels out, worked out apart from the reader: colour round(255 * sRGB(c)),
    // alpha round(255 * a), both clipped to 0 .. 1.0.
    const struct {
        std::int16_t value;
        int colour;
        int alpha;
    } rows[] = {
        { -8192, 0, 0 }, { -1, 0, 0 }, { 0, 0, 0 }, { 1, 0, 0 },
        { 25, 10, 1 },    // c = 0.00305: the straight part, 12.92 c
        { 27, 11, 1 },    // c = 0.00330: the curve, 1.055 c^(1/2.4) - 0.055
        { 100, 29, 3 }, { 819, 89, 25 }, { 2048, 137, 64 }, { 4096, 188, 128 }, { 6144, 225, 191 },
        { 8191, 255, 255 }, { 8192, 255, 255 }, { 8193, 255, 255 }, { 32767, 255, 255 },
    };
    std::vector<TPixel64> pixels;
    for (const auto& row : rows)
        pixels.push_back({ row.value, row.value, row.value, row.value });
    TBmpFields s;
    s.Width = static_cast<int>(pixels.size());
    s.Height = 1;
    s.BitCount = 64;
    s.Pixels = Le64(pixels);
    TBitmap bitmap;
    Read(BuildBmp(s), bitmap);
    ASSERT_EQ(bitmap.GetPixelFormat(), TPixelFormat::Bits32);
    EXPECT_EQ(bitmap.GetMasks(), kMasks8888);
    const std::vector<int> alpha = AlphaOf(bitmap);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].value);
        EXPECT_EQ(bitmap.GetCanvas()->GetPixel(static_cast<int>(i), 0), rows[i].colour * 0x010101);
        EXPECT_EQ(alpha[i], rows[i].alpha);
    }
}

TEST(BmpReader, EmbeddedPngKeepsItsAlpha)
{
    // RGBA straight; tRNS on a palette gives each entry its alpha, on grey the one level.
    const std::vector<std::uint8_t> rgba = TPng().Ihdr(3, 1, 8, 6).Idat({ { 255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0 } }).Iend();
    const std::vector<std::uint8_t> palette = TPng().Ihdr(3, 1, 8, 3).Chunk("PLTE", { 255, 0, 0, 0, 255, 0, 0, 0, 255 })
                                                  .Chunk("tRNS", { 10, 200 }).Idat({ { 0, 1, 2 } }).Iend();
    const std::vector<std::uint8_t> grey = TPng().Ihdr(3, 1, 8, 0).Chunk("tRNS", { 0, 7 }).Idat({ { 7, 8, 255 } }).Iend();
    const struct {
        const char* name;
        std::vector<std::uint8_t> png;
        std::vector<TColor> colours;
        std::vector<int> alpha;
    } cases[] = {
        { "RGBA", rgba, { kRed, kGreen, kBlue }, { 255, 128, 0 } },
        { "palette with tRNS", palette, { kRed, kGreen, kBlue }, { 10, 200, 255 } },
        { "grey with tRNS", grey, { 0x070707, 0x080808, kWhite }, { 0, 255, 255 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TBitmap bitmap;
        Read(BuildBmp(Embedded(kBiPng, 3, 1, c.png)), bitmap);
        ASSERT_EQ(bitmap.GetPixelFormat(), TPixelFormat::Bits32);
        EXPECT_EQ(bitmap.GetMasks(), kMasks8888);
        EXPECT_EQ(PixelsOf(bitmap), c.colours);
        EXPECT_EQ(AlphaOf(bitmap), c.alpha);
    }
}

TEST(BmpReader, EmbeddedPngRowsAreWholeAndWhatFollowsThemIsNotDecoded)
{
    // Plain and interlaced (Adam7: the last pass holds only the odd rows), sizes that leave passes
    // empty, each picture's data either ending properly or followed by compressed data that never
    // ends (and then the file ends): every pixel as the rows give it either way. Followed by that
    // data, the last row stored goes in an IDAT chunk of its own, so that libpng reads it only in
    // its last call: the last row must still be made, whatever the height.
    const std::vector<std::uint8_t> tail = ExpandingDeflateBlock(4001);
    for (const int interlace : { 0, 1 }) {
        for (const auto& [width, height] : std::vector<std::pair<int, int>> { { 1, 1 }, { 3, 2 }, { 5, 5 }, { 9, 8 }, { 2, 9 }, { 4, 10 } }) {
            std::vector<std::vector<std::uint8_t>> rows;
            std::vector<TColor> colours;
            for (int y = 0; y < height; ++y) {
                std::vector<std::uint8_t> row;
                for (int x = 0; x < width; ++x)
                    row.insert(row.end(), { static_cast<std::uint8_t>(1 + 16 * x + y), static_cast<std::uint8_t>(200 - y), static_cast<std::uint8_t>(7 * x) });
                rows.push_back(row);
            }
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    colours.push_back(static_cast<TColor>(rows[y][3 * x] | rows[y][3 * x + 1] << 8 | rows[y][3 * x + 2] << 16));
            const std::vector<std::vector<std::uint8_t>> stored = interlace ? Adam7Rows(rows, 3) : rows;
            for (const bool withTail : { false, true }) {
                SCOPED_TRACE(std::to_string(width) + " by " + std::to_string(height) + (interlace ? ", interlaced" : "") + (withTail ? ", endless data after" : ""));
                TPng png;
                png.Ihdr(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 8, 2, static_cast<std::uint8_t>(interlace));
                if (withTail)
                    png.IdatWithTail(stored, tail, stored.size() - 1);
                else
                    png.Idat(stored);
                TBitmap bitmap;
                Read(BuildBmp(Embedded(kBiPng, width, height, png.Iend())), bitmap);
                EXPECT_EQ(PixelsOf(bitmap), colours);
            }
        }
    }
}

TEST(BmpReader, EmbeddedJpegIsWhatLibjpegDecodes)
{
    // Colour (4:2:0, the default), grey, progressive, restart markers, odd sizes: pixel for pixel
    // what libjpeg gives anyone with its default settings.
    const struct {
        const char* name;
        int width, height, components;
        bool progressive;
    } cases[] = {
        { "colour 37 by 13", 37, 13, 3, false },
        { "grey 17 by 9", 17, 9, 1, false },
        { "progressive 40 by 33", 40, 33, 3, true },
        { "one pixel", 1, 1, 3, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> jpeg = JpegOf(c.width, c.height, PatternOf(c.width, c.height, c.components), c.components, c.progressive);
        TBitmap bitmap;
        const TBmpFileInfo info = Read(BuildBmp(Embedded(kBiJpeg, c.width, c.height, jpeg)), bitmap);
        EXPECT_EQ(info.Compression, TBmpCompression::Jpeg);
        EXPECT_EQ(bitmap.GetPixelFormat(), TPixelFormat::Bits24);
        EXPECT_EQ(PixelsOf(bitmap), LibjpegPixels(jpeg));
    }
}

TEST(BmpReader, HeaderQueryTellsAnEmbeddedPicturesFormatWithoutDecodingIt)
{
    // Image data that cannot be decoded, behind headers that are whole: the query reads the
    // headers alone (the PNG's chunks before its image data, the JPEG's markers before its scan)
    // and reports the format; reading the picture finds the damage.
    const std::vector<std::uint8_t> png = TPng().Ihdr(2, 1, 8, 3).Chunk("PLTE", { 1, 2, 3, 4, 5, 6 }).Chunk("tRNS", { 0 })
                                              .Chunk("IDAT", { 9, 9, 9, 9 }).Iend();
    const std::vector<std::uint8_t> jpeg = JpegOf(8, 8, PatternOf(8, 8, 3));
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        TPixelFormat format;
        TColorMasks masks;
        TBmpCompression compression;
        const char* error;
    } cases[] = {
        { "PNG with tRNS", BuildBmp(Embedded(kBiPng, 2, 1, png)), TPixelFormat::Bits32, kMasks8888, TBmpCompression::Png,
            "its PNG picture cannot be decoded" },
        { "PNG RGB", BuildBmp(Embedded(kBiPng, 2, 1, TPng().Ihdr(2, 1, 8, 2).Chunk("IDAT", { 9 }).Iend())), TPixelFormat::Bits24,
            kMasks888, TBmpCompression::Png, "its PNG picture cannot be decoded" },
        { "JPEG cut in its scan", BuildBmp(Embedded(kBiJpeg, 8, 8, std::vector<std::uint8_t>(jpeg.begin(), jpeg.end() - 20))),
            TPixelFormat::Bits24, kMasks888, TBmpCompression::Jpeg, "the file ends inside its JPEG picture" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TBmpFileInfo info = ReadBmpInfo(c.bytes, "test.bmp");
        EXPECT_EQ(info.Format, c.format);
        EXPECT_EQ(info.Masks, c.masks);
        EXPECT_EQ(info.Compression, c.compression);
        EXPECT_EQ(info.BitCount, 0);
        EXPECT_EQ(info.PaletteEntries, 0);
        TBitmap bitmap;
        EXPECT_NE(ReadError(c.bytes, bitmap).find(c.error), std::string::npos);
    }
    // An embedded picture keeps its rows in its own order: a negative biHeight makes neither the
    // query nor the read call it top-down.
    const std::vector<std::uint8_t> png2x1 = TPng().Ihdr(2, 1, 8, 2).Idat({ { 1, 2, 3, 4, 5, 6 } }).Iend();
    for (const auto& [compression, width, height, payload] : { std::tuple(kBiPng, 2, 1, png2x1), std::tuple(kBiJpeg, 8, 8, jpeg) }) {
        SCOPED_TRACE(compression);
        const std::vector<std::uint8_t> bytes = BuildBmp(Embedded(compression, width, -height, payload));
        const TBmpFileInfo info = ReadBmpInfo(bytes, "test.bmp");
        EXPECT_FALSE(info.TopDown);
        EXPECT_EQ(info.Height, height);
        TBitmap bitmap;
        EXPECT_FALSE(Read(bytes, bitmap).TopDown);
        EXPECT_EQ(bitmap.GetHeight(), height);
    }
    // The query raises what the headers show, an embedded picture's own included.
    EXPECT_NE(MessageOf([&] { ReadBmpInfo(BuildBmp(Embedded(kBiPng, 3, 1, png)), "test.bmp"); }).find("its PNG picture is 2 by 1 pixels"),
        std::string::npos);
}

TEST(BmpReader, NewKindsSaveInTheirDecodedFormatUncompressed)
{
    // Saving writes what was decoded, uncompressed (32 bits with alpha as bit fields), and reading
    // that back gives the same picture.
    for (const VariantCase& c : Variants()) {
        if (c.fileBits < 0 && c.compression != TBmpCompression::Os2Rle24 && c.compression != TBmpCompression::Os2Huffman1D)
            continue;
        SCOPED_TRACE(c.name);
        TBitmap loaded;
        Read(BuildBmp(c.fields), loaded);
        const std::vector<std::uint8_t> saved = EncodeBmp(loaded);
        TBitmap reloaded;
        const TBmpFileInfo info = ReadInto(saved, "saved.bmp", reloaded);
        EXPECT_EQ(info.BitCount, BitsPerPixel(c.format));
        EXPECT_EQ(info.Compression, c.masks.Alpha != 0 ? TBmpCompression::BitFields : TBmpCompression::None);
        EXPECT_EQ(reloaded.GetPixelFormat(), c.format);
        EXPECT_EQ(reloaded.GetMasks(), loaded.GetMasks());
        EXPECT_EQ(reloaded.GetPalette(), loaded.GetPalette());
        EXPECT_EQ(PixelsOf(reloaded), c.pixels);
        if (c.format == TPixelFormat::Bits32) {
            EXPECT_EQ(AlphaOf(reloaded), AlphaOf(loaded));
        }
    }
}

} // namespace
