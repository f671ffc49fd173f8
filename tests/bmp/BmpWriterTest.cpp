// The BMP writer: what it writes for every pixel format, read back by our reader and by two
// independent decoders.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <sys/stat.h>

#include "BmpBuilder.h"
#include "BmpReader.h"
#include "BmpWriter.h"
#include "Exception.h"
#include "TBitmap.h"
#include "TCanvas.h"
#include "TestFiles.h"

namespace fs = std::filesystem;

namespace {

struct TFormatCase {
    const char* Name;
    TPixelFormat Format;
    TColorMasks Masks;
    int PaletteEntries;
    // What the file should say about itself.
    TBmpHeaderKind Header;
    TBmpCompression Compression;
    // Whether the independent decoders read this variant (both refuse 2 bits; Pillow reads only
    // the usual masks).
    bool PillowReads;
    bool MagickReads;
};

using enum TPixelFormat;
using enum TBmpHeaderKind;
using TBC = TBmpCompression;

const TFormatCase kFormats[] = {
    { "1-bit", Bits1, {}, 2, Info40, TBC::None, true, true },
    { "1-bit, one entry", Bits1, {}, 1, Info40, TBC::None, true, true },
    { "2-bit", Bits2, {}, 4, Info40, TBC::None, false, false },
    { "4-bit", Bits4, {}, 16, Info40, TBC::None, true, true },
    { "4-bit, short palette", Bits4, {}, 5, Info40, TBC::None, true, true },
    { "8-bit", Bits8, {}, 256, Info40, TBC::None, true, true },
    { "8-bit, short palette", Bits8, {}, 20, Info40, TBC::None, true, true },
    { "16-bit 5-5-5", Bits16, kMasks555, 0, Info40, TBC::None, true, true },
    { "16-bit 5-6-5", Bits16, kMasks565, 0, Info40, TBC::BitFields, true, true },
    { "16-bit 4-4-4", Bits16, { 0x0F00, 0x00F0, 0x000F, 0 }, 0, Info40, TBC::BitFields, false, true },
    { "16-bit 1-5-5-5 alpha", Bits16, { 0x7C00, 0x03E0, 0x001F, 0x8000 }, 0, V5_124, TBC::BitFields, true, true },
    { "16-bit 4-4-4-4 alpha", Bits16, { 0x0F00, 0x00F0, 0x000F, 0xF000 }, 0, V5_124, TBC::BitFields, false, true },
    { "24-bit", Bits24, kMasks888, 0, Info40, TBC::None, true, true },
    { "32-bit", Bits32, kMasks888, 0, Info40, TBC::None, true, true },
    { "32-bit 8-8-8-8 alpha", Bits32, kMasks8888, 0, V5_124, TBC::BitFields, true, true },
    { "32-bit R-G-B order", Bits32, { 0x000000FF, 0x0000FF00, 0x00FF0000, 0 }, 0, Info40, TBC::BitFields, false, true },
    { "32-bit 10-10-10", Bits32, { 0x3FF00000, 0x000FFC00, 0x000003FF, 0 }, 0, Info40, TBC::BitFields, false, true },
    { "32-bit 10-10-10-2 alpha", Bits32, { 0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000 }, 0, V5_124, TBC::BitFields,
        false, true },
};

std::vector<TColor> SomePalette(int entries)
{
    std::vector<TColor> palette;
    for (int i = 0; i < entries; ++i)
        palette.push_back(static_cast<TColor>(((i * 37 + 11) & 0xFF) | (((i * 91 + 5) & 0xFF) << 8)
            | (((i * 13 + 200) & 0xFF) << 16)));
    return palette;
}

std::uint32_t Read32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The stored value of pixel (x, y), in any format.
std::uint32_t RawPixel(const TBitmap& bitmap, int x, int y)
{
    const std::uint8_t* row = bitmap.GetScanLine(y);
    const int bits = BitsPerPixel(bitmap.GetPixelFormat());
    if (bits < 8) {
        const int bit = x * bits;
        return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
    }
    std::uint32_t value = 0;
    std::memcpy(&value, row + static_cast<std::size_t>(x) * (bits / 8), bits / 8); // little-endian
    return value;
}

void SetRawPixel(TBitmap& bitmap, int x, int y, std::uint32_t value)
{
    std::uint8_t* row = bitmap.GetScanLine(y);
    const int bits = BitsPerPixel(bitmap.GetPixelFormat());
    if (bits < 8) {
        const int shift = 8 - bits - (x * bits) % 8;
        const unsigned mask = ((1u << bits) - 1) << shift;
        row[x * bits / 8] = static_cast<std::uint8_t>((row[x * bits / 8] & ~mask) | ((value << shift) & mask));
        return;
    }
    std::memcpy(row + static_cast<std::size_t>(x) * (bits / 8), &value, bits / 8);
}

// A picture of the case's format with every stored bit random except the row padding (a file's
// padding is not part of the picture). With `tidy`, indices stay inside the palette and bits
// outside the masks are zero: the picture a decoder that has its own rules for those can agree on.
std::unique_ptr<TBitmap> RandomBitmap(const TFormatCase& c, int width, int height, bool tidy = false)
{
    auto bitmap = std::make_unique<TBitmap>();
    bitmap->SetLayout(width, height, c.Format, c.Masks, SomePalette(c.PaletteEntries), TPixelFill::Zero);
    std::mt19937 random(static_cast<unsigned>(width * 1000 + c.PaletteEntries + static_cast<int>(c.Format)));
    const int bits = BitsPerPixel(c.Format);
    const std::uint32_t all = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    const std::uint32_t used = c.Masks.Red | c.Masks.Green | c.Masks.Blue | c.Masks.Alpha;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint32_t value = random() & all;
            if (tidy && HasPalette(c.Format))
                value %= static_cast<std::uint32_t>(c.PaletteEntries);
            else if (tidy && c.Format != Bits24)
                value &= used;
            SetRawPixel(*bitmap, x, y, value);
        }
    return bitmap;
}

class BmpWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("piaskownica-writer-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

void ExpectSamePicture(const TBitmap& expected, const TBitmap& actual)
{
    ASSERT_EQ(expected.GetWidth(), actual.GetWidth());
    ASSERT_EQ(expected.GetHeight(), actual.GetHeight());
    ASSERT_EQ(expected.GetPixelFormat(), actual.GetPixelFormat());
    EXPECT_EQ(expected.GetMasks(), actual.GetMasks());
    EXPECT_EQ(expected.GetPalette(), actual.GetPalette());
    ASSERT_EQ(expected.GetBitsSize(), actual.GetBitsSize());
    EXPECT_EQ(0, std::memcmp(expected.GetBits(), actual.GetBits(), expected.GetBitsSize()));
}

TEST_F(BmpWriterTest, EveryFormatLoadsBackBitForBitWithItsHeader)
{
    for (const TFormatCase& c : kFormats)
        for (int width : { 1, 7, 33 }) {
            SCOPED_TRACE(std::string(c.Name) + ", width " + std::to_string(width));
            const auto original = RandomBitmap(c, width, 3);
            const std::vector<std::uint8_t> bytes = EncodeBmp(*original);

            const std::size_t pixelBytes = original->GetBitsSize();
            EXPECT_EQ(Read32(bytes, 2), bytes.size());                // bfSize
            EXPECT_EQ(Read32(bytes, 10), bytes.size() - pixelBytes);  // bfOffBits: the rows end the file
            EXPECT_EQ(Read32(bytes, 34), pixelBytes);                 // biSizeImage
            EXPECT_EQ(Read32(bytes, 38), 3780u);                      // biXPelsPerMeter: 96 dpi

            const auto [info, loaded] = ReadBmp(bytes, "memory.bmp");
            EXPECT_EQ(info.Header, c.Header);
            EXPECT_EQ(info.Compression, c.Compression);
            EXPECT_FALSE(info.TopDown);
            EXPECT_EQ(info.BitCount, BitsPerPixel(c.Format));
            EXPECT_EQ(info.PaletteEntries, c.PaletteEntries);
            ExpectSamePicture(*original, loaded);

            const fs::path path = dir_ / "picture.bmp";
            original->SaveToFile(path.string());
            EXPECT_EQ(ReadFileBytes(path), bytes);
        }
}

TEST_F(BmpWriterTest, RleFileSavesUncompressedAtItsBitDepth)
{
    using namespace bmptest;
    // 5 by 3 pictures; the RLE streams start at the bottom row.
    TBmpFields rle8;
    rle8.Width = 5;
    rle8.Height = 3;
    rle8.BitCount = 8;
    rle8.Compression = kBiRle8;
    rle8.ClrUsed = 8;
    rle8.Palette = GreyPalette(8);
    rle8.Pixels = TRle().Run(2, 1).Literal8({ 2, 3, 4 }).EndOfLine() // bottom row
                      .Delta(3, 0).Run(2, 5).EndOfLine()               // skips 3 pixels
                      .Run(5, 7).EndOfBitmap();
    TBmpFields rle4 = rle8;
    rle4.BitCount = 4;
    rle4.Compression = kBiRle4;
    rle4.Pixels = TRle().Run(5, 0x12).EndOfLine()
                      .Literal4(3, { 0x34, 0x50 }).Run(2, 0x77).EndOfLine()
                      .EndOfBitmap(); // the top row is never reached

    for (const TBmpFields& fields : { rle8, rle4 }) {
        SCOPED_TRACE(fields.BitCount);
        const TBitmap fromRle = std::move(ReadBmp(BuildBmp(fields), "rle.bmp").Bitmap);
        const fs::path path = dir_ / "saved.bmp";
        fromRle.SaveToFile(path.string());

        const auto [info, saved] = ReadBmpFile(path.string());
        EXPECT_EQ(info.Compression, TBmpCompression::None);
        EXPECT_EQ(info.BitCount, fields.BitCount);
        EXPECT_EQ(info.PaletteEntries, 8);
        ExpectSamePicture(fromRle, saved);
    }
}

TEST_F(BmpWriterTest, PaletteFormatWithoutPaletteSavesAsAllBlack)
{
    TBitmap bitmap;
    bitmap.SetLayout(4, 2, Bits8, {}, {}, TPixelFill::Zero);
    bitmap.GetBits()[1] = 200; // an index into nothing: black
    const auto [info, loaded] = ReadBmp(EncodeBmp(bitmap), "memory.bmp");
    // clrUsed 0 would mean 256 entries of whatever followed; one black entry keeps every pixel black.
    EXPECT_EQ(info.PaletteEntries, 1);
    EXPECT_EQ(loaded.GetPalette(), std::vector<TColor> { clBlack });
    EXPECT_EQ(0, std::memcmp(bitmap.GetBits(), loaded.GetBits(), bitmap.GetBitsSize()));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(loaded.GetCanvas()->GetPixel(x, y), clBlack);
}

TEST_F(BmpWriterTest, EditedPackedPicturesSaveTheirPackedRowsWithThePaddingAsLoaded)
{
    // 1-, 2- and 4-bit pixels are unpacked while edited: the file must hold them packed again,
    // byte for byte as a picture never unpacked with the same pixels, padding bits included.
    const struct {
        TPixelFormat format;
        int bits;
        int width;
    } cases[] = { { TPixelFormat::Bits1, 1, 13 }, { TPixelFormat::Bits2, 2, 7 }, { TPixelFormat::Bits4, 4, 5 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        std::vector<TColor> palette;
        for (int i = 0; i < (1 << c.bits); ++i)
            palette.push_back(static_cast<TColor>(i * 0x0F0F0F / ((1 << c.bits) - 1)));
        TBitmap edited;
        edited.SetLayout(c.width, 3, c.format, {}, palette, TPixelFill::Zero);
        std::mt19937 random(static_cast<unsigned>(c.bits));
        for (std::size_t i = 0; i < edited.GetBitsSize(); ++i)
            edited.GetBits()[i] = static_cast<std::uint8_t>(random());
        TBitmap untouched;
        untouched.Assign(edited);
        // The first pixel of every row becomes entry 1, through the canvas here and by hand there.
        for (int y = 0; y < 3; ++y) {
            edited.GetCanvas()->SetPixel(0, y, palette[1]);
            std::uint8_t& first = untouched.GetScanLine(y)[0];
            first = static_cast<std::uint8_t>((first & (0xFF >> c.bits)) | (1 << (8 - c.bits)));
        }
        EXPECT_EQ(EncodeBmp(edited), EncodeBmp(untouched));
    }
}

TEST_F(BmpWriterTest, EmptyPictureIsNotSaved)
{
    // A newline in the name is shown escaped, as in every save message.
    const fs::path path = dir_ / "empty\n.bmp";
    TBitmap empty;
    try {
        empty.SaveToFile(path.string());
        FAIL() << "an empty picture was saved";
    } catch (const EFCreateError& error) {
        EXPECT_EQ(error.Message(), "Cannot save '" + (dir_ / "empty\\n.bmp").string() + "': the picture is empty");
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(BmpWriterTest, SavesSafelyThroughLinksAndRefusesWhatIsNotAFile)
{
    // The writer saves through TSafeSave: the checks of its own tests hold for pictures too.
    const auto bitmap = RandomBitmap(kFormats[0], 7, 3);
    const fs::path file = dir_ / "picture.bmp", link = dir_ / "link.bmp", fifo = dir_ / "fifo.bmp";
    fs::create_symlink("picture.bmp", link);
    bitmap->SaveToFile(link.string());
    EXPECT_EQ(ReadFileBytes(file), EncodeBmp(*bitmap));
    EXPECT_TRUE(fs::is_symlink(link));

    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    try {
        bitmap->SaveToFile(fifo.string());
        FAIL() << "a FIFO was written to";
    } catch (const EFCreateError& error) {
        EXPECT_EQ(error.Message(), "Cannot save '" + fifo.string() + "': it is not a regular file but a FIFO");
    }
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

// What an independent decoder made of a file.
struct TDecoded {
    bool Read = false;
    std::string Refusal;
    int Width = 0, Height = 0;
    bool HasAlpha = false;
    std::vector<std::uint8_t> Rgba; // rows from the top
};

TDecoded Decode(const std::string& decoder, const fs::path& file)
{
    const std::string script = std::string(PIASKOWNICA_TESTS_DIR) + "/bmp_pixels.py";
    const std::string command = "/usr/bin/python3 '" + script + "' " + decoder + " '" + file.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    TDecoded result;
    if (pipe == nullptr) {
        result.Refusal = "cannot run " + command;
        return result;
    }
    std::string output;
    char buffer[65536];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = pclose(pipe);
    if (status != 0) {
        result.Refusal = output;
        return result;
    }
    std::istringstream lines(output);
    int alpha = 0;
    std::string hex;
    lines >> result.Width >> result.Height >> alpha >> hex;
    result.HasAlpha = alpha != 0;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        result.Rgba.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    result.Read = true;
    return result;
}

// The 8-bit values a decoder may make of a level of a channel that is not 8 bits wide. Narrow
// channels are widened by rounding or flooring the scaled value, by bit replication, or by a plain
// shift; wider ones are narrowed to within a level of the scaled value (ImageMagick goes through
// 16 bits and can land one below the floor).
std::vector<int> AcceptedValues(std::uint32_t stored, std::uint32_t mask)
{
    const int shift = std::countr_zero(mask), width = std::popcount(mask);
    const std::uint64_t level = (stored & mask) >> shift, top = mask >> shift;
    if (width == 8)
        return { static_cast<int>(level) };
    std::vector<int> values { static_cast<int>((level * 255 + top / 2) / top), static_cast<int>(level * 255 / top) };
    if (width > 8) {
        values.push_back(static_cast<int>(level * 255 / top) - 1);
        values.push_back(static_cast<int>(level * 255 / top) + 1);
    } else {
        values.push_back(static_cast<int>(level << (8 - width)));
        std::uint64_t replicated = 0;
        for (int at = 8 - width; at > -width; at -= width)
            replicated |= at >= 0 ? level << at : level >> -at;
        values.push_back(static_cast<int>(replicated));
    }
    return values;
}

bool IsAccepted(int value, const std::vector<int>& accepted)
{
    return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

TEST_F(BmpWriterTest, PillowAndImageMagickReadTheSamePixels)
{
    for (const TFormatCase& c : kFormats) {
        const auto bitmap = RandomBitmap(c, 7, 3, /*tidy=*/true);
        const fs::path path = dir_ / "decode.bmp";
        bitmap->SaveToFile(path.string());
        for (const std::string decoder : { "pillow", "magick" }) {
            SCOPED_TRACE(std::string(c.Name) + " by " + decoder);
            const TDecoded decoded = Decode(decoder, path);
            const bool expected = decoder == "pillow" ? c.PillowReads : c.MagickReads;
            if (!decoded.Read) {
                EXPECT_FALSE(expected) << decoded.Refusal;
                continue;
            }
            ASSERT_EQ(decoded.Width, 7);
            ASSERT_EQ(decoded.Height, 3);
            ASSERT_EQ(decoded.Rgba.size(), 7u * 3u * 4u);
            const bool masked = c.Format == Bits16 || c.Format == Bits32;
            const std::uint32_t channelMasks[] = { c.Masks.Red, c.Masks.Green, c.Masks.Blue };
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 7; ++x) {
                    const std::uint8_t* rgba = &decoded.Rgba[(static_cast<std::size_t>(y) * 7 + x) * 4];
                    const auto colour = static_cast<std::uint32_t>(bitmap->GetCanvas()->GetPixel(x, y));
                    const std::uint32_t stored = RawPixel(*bitmap, x, y);
                    for (int channel = 0; channel < 3; ++channel) {
                        const std::vector<int> accepted = masked ? AcceptedValues(stored, channelMasks[channel])
                                                                 : std::vector<int> { static_cast<int>((colour >> (8 * channel)) & 0xFF) };
                        EXPECT_TRUE(IsAccepted(rgba[channel], accepted))
                            << "pixel " << x << "," << y << " channel " << channel << " reads " << int { rgba[channel] } << " of stored 0x" << std::hex << stored << std::dec;
                    }
                    // Alpha only where both sides have it: Pillow reads 1-5-5-5 without its alpha.
                    if (c.Masks.Alpha != 0 && decoded.HasAlpha) {
                        EXPECT_TRUE(IsAccepted(rgba[3], AcceptedValues(stored, c.Masks.Alpha)))
                            << "pixel " << x << "," << y << " alpha reads " << int { rgba[3] };
                    }
                }
        }
    }
}

} // namespace
