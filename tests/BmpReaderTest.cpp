/*
 * Tests of the BMP reader, which build files byte by byte from a TBmpFields description, read them
 * from memory or from disk, and compare the resulting bitmap, info or error message with what the
 * case expects. Two tables carry most of the work: Variants() holds well-formed pictures, used
 * whole and then cut at every length, and HostileCases() holds malformed or extreme ones. Further
 * tests compare the reader with files from outside encoders, and the fixture at the end gives each
 * file test a folder of its own. The expected pixels are listed top row first, while the file
 * bytes are in file order, which is bottom row first unless the height is negative.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BmpBuilder.h"
#include "BmpReader.h"
#include "Exception.h"
#include "TBitmap.h"
#include "TCanvas.h"

using namespace bmptest;

namespace {

// The reader returns its picture; these tests keep the bitmap and the info apart.
TBmpFileInfo ReadFileInto(const std::string& fileName, TBitmap& bitmap)
{
    // If the read throws, the assignment below is not reached and the caller's bitmap keeps what
    // it held.
    TBmpPicture picture = ReadBmpFile(fileName);
    bitmap = std::move(picture.Bitmap);
    return picture.Info;
}

TBmpFileInfo ReadInto(std::span<const std::uint8_t> bytes, const std::string& name, TBitmap& bitmap)
{
    // `name` only labels the messages here, since the bytes come from memory; the tests use that
    // to predict the text exactly.
    TBmpPicture picture = ReadBmp(bytes, name);
    bitmap = std::move(picture.Bitmap);
    return picture.Info;
}

// A TColor has red in its low byte and blue in its third, the reverse of a 24-bit file's byte
// order: kRed is 0x0000FF here but the bytes 0, 0, 255 in the pixel rows below.
constexpr TColor kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000, kWhite = 0xFFFFFF, kBlack = 0;

// Every pixel, top row first, as the canvas reads it.
std::vector<TColor> PixelsOf(TBitmap& bitmap)
{
    // Pixel (x, y) lands at index y * width + x, so in a picture 3 wide, (1, 1) is element 4. The
    // expected lists in the tables rely on this order.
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
    // Only EInvalidGraphic and what derives from it is turned into text. An exception of an
    // unrelated type passes through and fails the test, so "" does mean that the read finished.
    try {
        read();
    } catch (const EInvalidGraphic& e) {
        return e.Message();
    }
    return "";
}

// One well-formed file and all that the reader should report about it. `palette` is what the
// bitmap should hold, which can differ from fields.Palette: in the case whose palette is cut by
// bfOffBits the file has two entries and the bitmap four.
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
};

// A 3 by 2 picture in every variant: top row red, green, blue; bottom row white, black, white
// (palette formats index their own palettes, so their rows are given with the case).
std::vector<VariantCase> Variants()
{
    // Every push_back copies the fields, so a block can go on changing `s` for its next case
    // without touching the earlier ones. The reverse also holds: whatever a block does not reset
    // is carried into its next case.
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
        // Bytes go blue, green, red, and the bottom row comes first: white, black, white, then
        // 0,0,255 (red), 0,255,0 (green), 255,0,0 (blue). Each row is 9 bytes, which the format
        // pads to 12.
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
        // The sign of the height is the only header change, and the two rows swap places in the
        // file, so the expected pixels stay the same. A reader that ignored the sign would show
        // the picture upside down.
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
        // The high half of a byte is the left pixel. The bottom row 0x21 0x50 holds indices 2, 1,
        // 5, so blue, green and black, as the palette ends at index 2; the top row 0x01 0x20 holds
        // 0, 1, 2. The last half byte of each row is padding.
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
        // The two entries fill the 8 bytes up to byte 62, where the pixels now start, while
        // ClrUsed still claims four. The unchanged top row 1, 2, 3 therefore reads as green,
        // black, black, and the bottom row 0, 3, 0 as red, black, red.
        s.Palette = { kRed, kGreen };
        cases.push_back({ "8-bit palette cut by bfOffBits", s, TPixelFormat::Bits8, {}, { kRed, kGreen, kBlack, kBlack },
            { kGreen, kBlack, kBlack, kRed, kBlack, kRed }, TBmpHeaderKind::Info40, TBmpCompression::None, true });
        // The offset of the case before has to go: with four entries back, the palette runs to
        // byte 70, and an offset of 62 would cut it again.
        s.OffBits.reset();
        s.Palette = four;
        s.Gap = 6;
        cases.push_back({ "8-bit with a gap before the pixels", s, TPixelFormat::Bits8, {}, four,
            { kRed, kGreen, kBlue, kBlack, kBlue, kBlack }, TBmpHeaderKind::Info40, TBmpCompression::None, true });
    }
    // The same colours in both 16-bit layouts. In 5-5-5, red is 0x7C00, green 0x03E0 and white
    // 0x7FFF; in 5-6-5 green has one bit more, so red moves up to 0xF800, green is 0x07E0 and
    // white 0xFFFF. Reading either with the other's masks gives wrong colours.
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
        // Bit fields take the layout from the file instead of the 5-5-5 default. With a 40-byte
        // header the three masks follow it as separate values, between the header and the pixels.
        s.Compression = kBiBitFields;
        s.MasksAfterHeader = { 0xF800, 0x07E0, 0x001F };
        s.Pixels = rows565;
        cases.push_back({ "16-bit 5-6-5 masks after the header", s, TPixelFormat::Bits16, kMasks565, {}, rgb,
            TBmpHeaderKind::Info40, TBmpCompression::BitFields, false });
        // From 52 bytes on, the header has its own mask fields, so none may follow it; masks left
        // here would describe a second set that this header size does not have.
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
        // Four bits per channel with alpha on top: 0xFF00 is opaque red, 0xF0F0 green, 0xF00F
        // blue, and 0xF000 is opaque black. The canvas colour leaves alpha out, so the expected
        // pixels match the other cases, while the masks checked must include 0xF000.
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
        // These masks put red in the low byte, the opposite of the plain layout. If the reader
        // used them, the first top pixel 0x00FF0000 would come out blue instead of red, so the
        // case tells the two readings apart.
        s.RedMask = 0xFF;
        s.GreenMask = 0xFF00;
        s.BlueMask = 0xFF0000;
        s.AlphaMask = 0xFF000000;
        cases.push_back({ "32-bit plain with V5 masks", s, TPixelFormat::Bits32, kMasks888, {}, rgb, TBmpHeaderKind::V5_124,
            TBmpCompression::None, false });
        s.HeaderSize = 108;
        // With bit fields the header's masks do count, and the alpha mask has to survive into the
        // bitmap: the expected masks are kMasks8888 here, against kMasks888 for the plain files
        // with the same pixels.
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
        // The masks are expected back as the file gave them, not rearranged into the usual order.
        // The value 0x0000FF is red here, where the plain 32-bit case above writes red as
        // 0x00FF0000.
        s.MasksAfterHeader = { 0x000000FF, 0x0000FF00, 0x00FF0000 };
        s.Pixels = PadRows({ Le32({ 0xFFFFFF, 0, 0xFFFFFF }), Le32({ 0x0000FF, 0x00FF00, 0xFF0000 }) });
        cases.push_back({ "32-bit masks after the header", s, TPixelFormat::Bits32, { 0xFF, 0xFF00, 0xFF0000, 0 }, {}, rgb,
            TBmpHeaderKind::Info40, TBmpCompression::BitFields, false });
        // This method adds a fourth mask after the header. The pixels are unchanged and have zero
        // in their alpha byte, yet the same colours are expected: alpha is kept as part of the
        // layout and does not darken or hide a pixel.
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
        // Four bits need 2^4 = 16 entries when the header cannot give a count. The entries from 4
        // to 15 are white, so index 15 in the bottom row 0xF0 0xF0 gives white, black, white, and
        // a palette read too short would turn its ends black.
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
        // The bottom row gets 1, 1, 2, 3. The end of line moves to the start of the middle row,
        // and the delta then goes one right and one up, to column 1 of the top row, where two
        // pixels of index 3 are drawn. The middle row and both ends of the top one are never drawn
        // and stay black.
        s.Pixels = TRle().Run(2, 1).Run(1, 2).Run(1, 3).EndOfLine().Delta(1, 1).Run(2, 3).EndOfBitmap();
        cases.push_back({ "RLE8", s, TPixelFormat::Bits8, {}, four,
            { kBlack, kBlue, kBlue, kBlack, kBlack, kBlack, kBlack, kBlack, kRed, kRed, kGreen, kBlue },
            TBmpHeaderKind::Info40, TBmpCompression::Rle8, false });
        // A literal of 3 indices has an odd length, so the format adds a padding byte after it;
        // taking that byte as a count would throw off the run that follows. The top row ends the
        // stream without a marker, and the picture is still complete.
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
        // Run(5, 0x12) draws 1, 2, 1, 2, 1 along the bottom. Above it the literal draws 3, 2, 1,
        // with the low half of 0x10 unused; the delta leaves column 3 at index 0, and the last run
        // takes only the high half of 0x30, giving blue, green, red, black, blue.
        s.Pixels = TRle().Run(5, 0x12).EndOfLine().Literal4(3, { 0x32, 0x10 }).Delta(1, 0).Run(1, 0x30).EndOfBitmap();
        cases.push_back({ "RLE4", s, TPixelFormat::Bits4, {}, four,
            { kBlue, kGreen, kRed, kBlack, kBlue, kRed, kGreen, kRed, kGreen, kRed }, TBmpHeaderKind::Info40,
            TBmpCompression::Rle4, false });
    }
    return cases;
}

TEST(BmpReader, ReadsEveryVariant)
{
    for (const VariantCase& c : Variants()) {
        // Without the trace a failure would name only the line in this loop, not the variant. The
        // checks are EXPECTs, so one bad variant does not hide the ones after it.
        SCOPED_TRACE(c.name);
        TBitmap bitmap;
        const TBmpFileInfo info = Read(BuildBmp(c.fields), bitmap);
        EXPECT_EQ(bitmap.GetPixelFormat(), c.format);
        EXPECT_EQ(bitmap.GetMasks(), c.masks);
        EXPECT_EQ(bitmap.GetPalette(), c.palette);
        EXPECT_EQ(PixelsOf(bitmap), c.pixels);
        EXPECT_EQ(info.Width, bitmap.GetWidth());
        EXPECT_EQ(info.Height, bitmap.GetHeight());
        EXPECT_EQ(info.BitCount, BitsPerPixel(c.format));
        EXPECT_EQ(info.Header, c.header);
        EXPECT_EQ(info.Compression, c.compression);
        EXPECT_EQ(info.TopDown, c.topDown);
        // The count is of entries the bitmap holds, not of those present in the file: 4 for the
        // palette cut after two entries, and 0 for the formats without a palette.
        EXPECT_EQ(info.PaletteEntries, static_cast<int>(c.palette.size()));
    }
}

// ---------------------------------------------------------------------------------------------
// Files written by independent encoders, compared with what an independent decoder reads.

std::filesystem::path EncoderDir()
{
    // The folder is fixed, not named after the process, so it stays around after a run and the
    // test below has to clear it first.
    return std::filesystem::path(PIASKOWNICA_BIN_DIR) / "encoder-bmps";
}

TBmpCompression CompressionOf(int value)
{
    // The numbers are biCompression values as the manifest lists them. A value with no case of its
    // own counts as None, so an unexpected one fails the comparison unless the reader, too,
    // reports no compression.
    switch (value) {
    case 1: return TBmpCompression::Rle8;
    case 2: return TBmpCompression::Rle4;
    case 3: return TBmpCompression::BitFields;
    case 6: return TBmpCompression::AlphaBitFields;
    default: return TBmpCompression::None;
    }
}

TEST(BmpReader, MatchesPillowAndImageMagickFiles)
{
    if (access("/usr/bin/python3", X_OK) != 0 || access("/usr/bin/convert", X_OK) != 0
        || std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 with Pillow and /usr/bin/convert";
    const std::filesystem::path dir = EncoderDir();
    // Files from an earlier run must not remain, or they could be mistaken for the output of this
    // one.
    std::filesystem::remove_all(dir);
    const std::string script = std::string(PIASKOWNICA_TESTS_DIR) + "/make_encoder_bmps.py";
    // The quotes keep a folder name with spaces in one piece for the shell. This is an ASSERT
    // because nothing below makes sense without the script's files.
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' '" + dir.string() + "' /usr/bin/convert").c_str()), 0);

    std::ifstream manifest(dir / "manifest.txt");
    std::string name, decoder;
    int bits = 0, compression = 0, headerSize = 0, files = 0;
    // Each entry is five fields separated by white space. The loop ends at the end of the manifest
    // or at the first entry that does not parse, and a missing manifest ends it at once; `files`
    // is there to notice a run that compared nothing.
    while (manifest >> name >> bits >> compression >> headerSize >> decoder) {
        SCOPED_TRACE(name + " (pixels as " + decoder + " reads them)");
        ++files;
        TBitmap bitmap;
        const TBmpFileInfo info = ReadFileInto((dir / (name + ".bmp")).string(), bitmap);
        EXPECT_EQ(BitsPerPixel(bitmap.GetPixelFormat()), bits);
        EXPECT_EQ(info.Compression, CompressionOf(compression));
        // The header size is looked up in the display name, for instance "(40 bytes)" in
        // "BITMAPINFOHEADER (40 bytes)", so changing that wording breaks this check too.
        EXPECT_EQ(std::string(HeaderKindName(info.Header)).find("(" + std::to_string(headerSize) + " bytes)") != std::string::npos, true)
            << HeaderKindName(info.Header);

        std::ifstream dump(dir / (name + ".rgb"), std::ios::binary);
        int width = 0, height = 0;
        dump >> width >> height;
        // Takes exactly the one separator byte after the height. Skipping white space instead
        // would also swallow pixel bytes that happen to be 0x20 or 0x0A, and shift everything
        // after them.
        dump.get();
        // These must stop the test: the loops below run over the dump's size and would ask the
        // canvas for pixels outside a smaller bitmap.
        ASSERT_EQ(bitmap.GetWidth(), width);
        ASSERT_EQ(bitmap.GetHeight(), height);
        // Decoders widen a 16-bit file's 4-, 5- or 6-bit channels to 8 bits differently (bit
        // replication, scaling, a plain shift), but every one keeps the channel's own bits on top:
        // compare those. Everything else must match exactly.
        int keep[3] = { 8, 8, 8 };
        // The number of bits set in a mask is the width of its channel: 5-6-5 masks give 5, 6 and
        // 5. The other depths keep all 8 bits.
        if (bits == 16) {
            const TColorMasks& m = bitmap.GetMasks();
            keep[0] = std::popcount(m.Red);
            keep[1] = std::popcount(m.Green);
            keep[2] = std::popcount(m.Blue);
        }
        int mismatches = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                unsigned char expected[3];
                dump.read(reinterpret_cast<char*>(expected), 3);
                const TColor c = bitmap.GetCanvas()->GetPixel(x, y);
                // A TColor has red lowest, so this unpacks into red, green, blue, the order of the
                // dump's bytes.
                const int got[3] = { c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF };
                // A 5-bit value of 16 becomes 128 by a plain shift and 132 by bit replication;
                // shifted right by 8 - 5 = 3, both are 16 again. The count goes up only for a
                // difference, because && stops before it otherwise; the first five are printed and
                // the rest just counted.
                for (int i = 0; i < 3; ++i)
                    if ((got[i] >> (8 - keep[i])) != (expected[i] >> (8 - keep[i])) && mismatches++ < 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << i << ": " << got[i] << " vs " << int(expected[i]);
            }
        // A dump that ends early would leave `expected` stale without any other sign. Reading
        // exactly up to its last byte does not set the end-of-file flag, so a complete dump
        // passes.
        ASSERT_TRUE(dump.good());
        EXPECT_EQ(mismatches, 0);
    }
    EXPECT_GT(files, 0) << "the encoder script listed no files";
}

// ---------------------------------------------------------------------------------------------
// Hostile and malformed files: each gives its message, or decodes to its picture.

// A valid 2 by 2 file to break field by field.
TBmpFields Plain24()
{
    // Its size is behind many of the numbers below: 14 bytes of file header, 40 of info header and
    // two rows of 6 + 2 padding bytes, 70 in all, with the pixels starting at byte 54. The picture
    // is red, green over white, black.
    TBmpFields s;
    s.Width = 2;
    s.Height = 2;
    s.BitCount = 24;
    s.Pixels = PadRows({ { 255, 255, 255, 0, 0, 0 }, { 0, 0, 255, 0, 255, 0 } });
    return s;
}

TBmpFields Palette8(std::vector<std::uint8_t> pixels, int width = 2, int height = 2)
{
    // The pixels are taken as they are, so the caller pads the rows: a row 2 wide is given as 4
    // bytes. Index 0 is black, which is also what an index past the four entries should give.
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
    // The depth follows the compression so that the file is consistent by default; the cases that
    // want a mismatch change BitCount afterwards through With.
    s.BitCount = compression == kBiRle4 ? 4 : 8;
    s.Compression = compression;
    return s;
}

TBmpFields Masks16(std::uint32_t red, std::uint32_t green, std::uint32_t blue, std::uint32_t alpha = 0, int bits = 16)
{
    // One pixel whose row of four zero bytes is long enough for 16 and 32 bits alike, so that only
    // the masks can be at fault. The 124-byte header has room for all four; cases about masks
    // after the header set HeaderSize back to 40.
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
    // The fields were passed by value, so the change stays within this one case.
    change(fields);
    return BuildBmp(fields);
}

// A refusal needs only a name, the bytes and a part of its message; the constructor's defaults
// fill in the rest. A file that should decode has an empty `error` and states its size.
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
    // Overwrites four bytes, low byte first, in a copy of the finished file. At offset 14, just
    // after the file header, is the info header's own size, which can so be made false while all
    // other bytes stay as they were.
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
    // "BA" is a known signature for a file this reader does not handle, so it is refused as not
    // supported and not as something other than a BMP.
    cases.push_back({ "OS/2 bitmap array", With(Plain24(), [](TBmpFields& s) { s.Signature[1] = 'A'; }), notSupported });
    // Headers at their extremes.
    cases.push_back({ "file header only", cut(plain, 14), "the file ends inside its header (14 of 18 bytes)" });
    cases.push_back({ "header cut short", cut(plain, 30), "the file ends inside its header (30 of 54 bytes)" });
    cases.push_back({ "header size 0", patched32(14, 0), "info header of 0 bytes, " + notSupported });
    cases.push_back({ "header size 66", patched32(14, 66), "info header of 66 bytes, " + notSupported });
    cases.push_back({ "header size 0xFFFFFFF0", patched32(14, 0xFFFFFFF0), "info header of 4,294,967,280 bytes, " + notSupported });
    // A negative height means top-down with its absolute value as the number of rows, but
    // 2,147,483,648 does not fit in a signed 32-bit integer, so this one value needs a refusal of
    // its own before anything negates it.
    cases.push_back({ "height INT32_MIN", With(Plain24(), [](TBmpFields& s) { s.Height = INT32_MIN; }),
            "it is damaged: its height -2,147,483,648 is out of range" });
    cases.push_back({ "width 0", With(Plain24(), [](TBmpFields& s) { s.Width = 0; }), "it is damaged: its width is 0" });
    cases.push_back({ "width negative", With(Plain24(), [](TBmpFields& s) { s.Width = -2; }), "it is damaged: its width is -2" });
    cases.push_back({ "height 0", With(Plain24(), [](TBmpFields& s) { s.Height = 0; }), "it is damaged: its height is 0" });
    cases.push_back({ "bit count 0", With(Plain24(), [](TBmpFields& s) { s.BitCount = 0; }), "has 0 bits per pixel, " + notSupported });
    cases.push_back({ "bit count 3", With(Plain24(), [](TBmpFields& s) { s.BitCount = 3; }), "has 3 bits per pixel, " + notSupported });
    cases.push_back({ "bit count 64", With(Plain24(), [](TBmpFields& s) { s.BitCount = 64; }), "has 64 bits per pixel, " + notSupported });
    cases.push_back({ "bit count 30000", With(Plain24(), [](TBmpFields& s) { s.BitCount = 30000; }), "has 30000 bits per pixel, " + notSupported });
    // The smallest palette picture: the top two bits of 0xC0 are 11, index 3, so white. Even a
    // single 2-bit pixel takes a full 4-byte row.
    cases.push_back({ "top-down 2-bit width 1", With(Plain24(), [](TBmpFields& s) {
              s.Width = 1;
              s.Height = -1;
              s.BitCount = 2;
              s.Palette = { kRed, kGreen, kBlue, kWhite };
              s.Pixels = { 0xC0, 0, 0, 0 };
          }),
            "", 1, 1, { kWhite } });
    // Variants we do not read.
    cases.push_back({ "JPEG inside", With(Plain24(), [](TBmpFields& s) { s.Compression = kBiJpeg; s.BitCount = 0; }),
            "holds a JPEG picture, " + notSupported });
    cases.push_back({ "PNG inside", With(Plain24(), [](TBmpFields& s) { s.Compression = kBiPng; s.BitCount = 0; }),
            "holds a PNG picture, " + notSupported });
    // Compression numbers depend on the header: 3 means bit fields and 4 a JPEG in a Windows
    // header, but Huffman and 24-bit RLE in the 64-byte OS/2 one. Judging the number without the
    // header kind would give the wrong refusal.
    cases.push_back({ "OS/2 Huffman", With(Plain24(), [](TBmpFields& s) { s.HeaderSize = 64; s.Compression = 3; s.BitCount = 1; }),
            "uses OS/2 Huffman compression, " + notSupported });
    cases.push_back({ "OS/2 24-bit RLE", With(Plain24(), [](TBmpFields& s) { s.HeaderSize = 64; s.Compression = 4; }),
            "uses OS/2 24-bit RLE compression, " + notSupported });
    cases.push_back({ "CMYK", With(Plain24(), [](TBmpFields& s) { s.Compression = 11; }), "is a CMYK picture, " + notSupported });
    cases.push_back({ "compression 7", With(Plain24(), [](TBmpFields& s) { s.Compression = 7; }), "uses compression method 7, " + notSupported });
    cases.push_back({ "compression 0xFFFFFFFF", With(Plain24(), [](TBmpFields& s) { s.Compression = 0xFFFFFFFF; }),
            "uses compression method 4294967295, " + notSupported });
    cases.push_back({ "RLE8 with 4 bits", With(Rle(kBiRle8, 2, 2, TRle().EndOfBitmap()), [](TBmpFields& s) { s.BitCount = 4; }),
            "it is damaged: RLE8 compression with 4 bits per pixel" });
    cases.push_back({ "RLE4 with 8 bits", With(Rle(kBiRle4, 2, 2, TRle().EndOfBitmap()), [](TBmpFields& s) { s.BitCount = 8; }),
            "it is damaged: RLE4 compression with 8 bits per pixel" });
    cases.push_back({ "bit fields with 24 bits", With(Plain24(), [](TBmpFields& s) { s.Compression = kBiBitFields; s.MasksAfterHeader = { 0xFF0000, 0xFF00, 0xFF }; }),
            "it is damaged: colour masks with 24 bits per pixel" });
    // A compressed stream moves upwards from the bottom row, as its end-of-line and delta codes
    // assume, so a negative height contradicts it and is refused.
    cases.push_back({ "RLE top-down", With(Rle(kBiRle8, 2, 2, TRle().EndOfBitmap()), [](TBmpFields& s) { s.Height = -2; }),
            "it is damaged: its rows are RLE-compressed and top-down" });
    // bfOffBits below the header, past the end, at its extreme.
    cases.push_back({ "bfOffBits inside the header", With(Plain24(), [](TBmpFields& s) { s.OffBits = 20; }),
            "it is damaged: its pixel data would start at byte 20, inside its header (which ends at byte 54)" });
    cases.push_back({ "bfOffBits 0", With(Plain24(), [](TBmpFields& s) { s.OffBits = 0; }), "inside its header" });
    // With a 40-byte header the masks are counted as part of the header for this check: 14 + 40 +
    // 3 * 4 = 66. An offset of 60 is past the info header but would take mask bytes for pixels.
    cases.push_back({ "bfOffBits inside the masks", With(Masks16(0xF800, 0x07E0, 0x001F), [](TBmpFields& s) {
              s.HeaderSize = 40;
              s.MasksAfterHeader = { 0xF800, 0x07E0, 0x001F };
              s.OffBits = 60;
          }),
            "inside its header (which ends at byte 66)" });
    cases.push_back({ "bfOffBits past the end", With(Plain24(), [](TBmpFields& s) { s.OffBits = 1000; }),
            "it is damaged: the file ends before its pixel data (70 of 1,016 bytes)" });
    // The end of the pixels is 4,294,967,295 + 16 = 4,294,967,311, more than 32 bits can hold. A
    // 32-bit sum would wrap round to 15, and the 70-byte file would appear long enough.
    cases.push_back({ "bfOffBits 0xFFFFFFFF", With(Plain24(), [](TBmpFields& s) { s.OffBits = 0xFFFFFFFF; }),
            "it is damaged: the file ends before its pixel data (70 of 4,294,967,311 bytes)" });
    cases.push_back({ "RLE bfOffBits past the end", With(Rle(kBiRle8, 2, 2, TRle().EndOfBitmap()), [](TBmpFields& s) { s.OffBits = 0xFFFFFFFF; }),
            "it is damaged: the file ends before its pixel data" });
    // Just the last byte is missing, and that byte is padding of the top row. Uncompressed data
    // must be complete to the byte, padding included.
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
    // Index 4 is the first one past the four entries and 255 the furthest; with 200 they all read
    // as black, and only index 1 gives a colour.
    cases.push_back({ "index past a short palette", BuildBmp(Palette8({ 200, 1, 0, 0, 4, 255, 0, 0 })), "", 2, 2, { kBlack, kBlack, kBlack, kRed } });
    // Dimensions over our limits in a file of a few bytes: refused before allocating.
    cases.push_back({ "too wide", With(Plain24(), [](TBmpFields& s) { s.Width = 65536; }),
            "it is too large: 65,536 by 2 pixels (at most 65,535 per side and 268,435,456 in all)" });
    cases.push_back({ "too many pixels", With(Plain24(), [](TBmpFields& s) { s.Width = 20000; s.Height = -20000; }), "it is too large: 20,000 by 20,000" });
    // For a compressed picture the file's length says nothing about its size, as a few bytes can
    // stand for any number of pixels. The limits are then the only bound on what gets allocated.
    cases.push_back({ "RLE too tall", BuildBmp(Rle(kBiRle8, 1, 70000, TRle().EndOfBitmap())), "it is too large: 1 by 70,000" });
    cases.push_back({ "RLE too many pixels", BuildBmp(Rle(kBiRle4, 65535, 65535, TRle().EndOfBitmap())), "it is too large: 65,535 by 65,535" });
    // 16,384 times 16,384 is 268,435,456, exactly the most that is allowed, so the limits let it
    // pass and the check against the file's length must refuse it: 54 + 16,384 * 49,152 =
    // 805,306,422 bytes.
    cases.push_back({ "within limits but no pixels", With(Plain24(), [](TBmpFields& s) { s.Width = 16384; s.Height = 16384; }),
            "it is damaged: the file ends inside its pixel data (70 of 805,306,422 bytes)" });
    // Masks that are zero, all ones, not contiguous, overlapping or too wide.
    cases.push_back({ "red mask zero", BuildBmp(Masks16(0, 0x07E0, 0x001F)), "it is damaged: its red colour mask is zero" });
    // At 32 bits a mask of all ones fits and is one run, so the overlap is what remains to
    // complain about. At 16 bits, in the next case, the same mask already fails because it does
    // not fit.
    cases.push_back({ "masks all ones", BuildBmp(Masks16(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 32)), "it is damaged: its colour masks overlap" });
    cases.push_back({ "16-bit mask all ones", BuildBmp(Masks16(0xFFFFFFFF, 0x07E0, 0x001F)), "its red colour mask 0xFFFFFFFF does not fit in 16 bits" });
    cases.push_back({ "mask not contiguous", BuildBmp(Masks16(0xF800, 0x0F0F, 0x0010)), "its green colour mask 0xF0F is not one run of bits" });
    // 0x0FE0 covers bits 5 to 11 and red starts at bit 11, so they share one bit. The message
    // names the mask that ran into an earlier one: green here, and alpha in the next case, where
    // 0x8000 is red's top bit.
    cases.push_back({ "masks overlap", BuildBmp(Masks16(0xF800, 0x0FE0, 0x001F)), "its colour masks overlap (green colour mask 0xFE0)" });
    cases.push_back({ "alpha overlaps", BuildBmp(Masks16(0xF800, 0x07E0, 0x001F, 0x8000)), "its colour masks overlap (alpha colour mask 0x8000)" });
    cases.push_back({ "mask too wide", BuildBmp(Masks16(0x1F0000, 0x07E0, 0x001F)), "its red colour mask 0x1F0000 does not fit in 16 bits" });
    // The pixel 0xFC00 is the alpha bit 0x8000 plus full red 0x7C00. The zero masks passed to
    // Masks16 play no part, since a 40-byte header has no fields for them; the second 16-bit value
    // is row padding.
    cases.push_back({ "alpha bit fields masks", With(Masks16(0, 0, 0), [](TBmpFields& s) {
              s.HeaderSize = 40;
              s.Compression = kBiAlphaBitFields;
              s.MasksAfterHeader = { 0x7C00, 0x03E0, 0x001F, 0x8000 };
              s.Pixels = Le16({ 0xFC00, 0 });
          }),
            "", 1, 1, { kRed } });
    // RLE streams that go astray: clipped, never written outside the picture.
    cases.push_back({ "RLE8 delta past the right edge", BuildBmp(Rle(kBiRle8, 3, 2, TRle().Run(1, 1).Delta(200, 0).Run(5, 2).EndOfLine().Run(1, 3))),
            "", 3, 2, { kBlue, kBlack, kBlack, kRed, kBlack, kBlack } });
    // A delta past the top cannot be undone, as no code moves down again. The later end of line
    // and run stay outside, and just the first pixel remains.
    cases.push_back({ "RLE8 delta past the top", BuildBmp(Rle(kBiRle8, 3, 2, TRle().Run(1, 1).Delta(0, 200).Run(5, 2).EndOfLine().Run(3, 3))),
            "", 3, 2, { kBlack, kBlack, kBlack, kRed, kBlack, kBlack } });
    // A run of 255 fills the three pixels of its row and the rest is cut off instead of wrapping
    // into the row above. The literal likewise draws 3, 2, 3, and its last two indices are read
    // but not drawn.
    cases.push_back({ "RLE8 run longer than the row", BuildBmp(Rle(kBiRle8, 3, 2, TRle().Run(255, 1).Run(2, 2).EndOfLine().Literal8({ 3, 2, 3, 2, 3 }))),
            "", 3, 2, { kBlue, kGreen, kBlue, kRed, kRed, kRed } });
    cases.push_back({ "RLE8 many end-of-lines past the top", BuildBmp(Rle(kBiRle8, 1, 1, TRle().EndOfLine().EndOfLine().EndOfLine().Run(1, 1))),
            "", 1, 1, { kBlack } });
    cases.push_back({ "RLE4 odd counts", BuildBmp(Rle(kBiRle4, 4, 2, TRle().Run(3, 0x12).EndOfLine().Literal4(3, { 0x32, 0x10 }))),
            "", 4, 2, { kBlue, kGreen, kRed, kBlack, kRed, kGreen, kRed, kBlack } });
    // Two of the five pixels fit: the halves of 0x12, red and green.
    cases.push_back({ "RLE4 literal past the right edge", BuildBmp(Rle(kBiRle4, 2, 1, TRle().Literal4(5, { 0x12, 0x33, 0x30 }))),
            "", 2, 1, { kRed, kGreen } });
    cases.push_back({ "RLE no end marker", BuildBmp(Rle(kBiRle8, 2, 2, TRle().Run(2, 3))), "", 2, 2, { kBlack, kBlack, kBlue, kBlue } });
    cases.push_back({ "RLE cut inside an escape", BuildBmp(Rle(kBiRle8, 2, 2, TRle().Run(1, 2).Bytes({ 0 }))), "", 2, 2, { kBlack, kBlack, kGreen, kBlack } });
    cases.push_back({ "RLE cut inside a delta", BuildBmp(Rle(kBiRle8, 2, 2, TRle().Run(1, 2).Bytes({ 0, 2, 1 }))), "", 2, 2, { kBlack, kBlack, kGreen, kBlack } });
    // The literal promises 3 indices but the stream has 2. Those two are drawn and the third pixel
    // stays black, so a cut-off literal counts as far as it goes.
    cases.push_back({ "RLE cut inside a literal", BuildBmp(Rle(kBiRle8, 3, 1, TRle().Bytes({ 0, 3, 1, 2 }))), "", 3, 1, { kRed, kGreen, kBlack } });
    // No pixels are listed, so the size alone is checked for this one;
    // LargeRleFromAFewBytesIsIndexZeroWhereNotDrawn looks at single pixels of such a picture.
    cases.push_back({ "RLE of a few bytes, a large picture", BuildBmp(Rle(kBiRle4, 16384, 16384, TRle().Delta(255, 255).Run(2, 0x11).EndOfBitmap())),
            "", 16384, 16384, {} });

    // The fuzz corpus of malformed inputs: every file there that once crashed or hung a target.
    auto malformed = [](const char* name) {
        std::ifstream file(std::string(PIASKOWNICA_TESTS_DIR) + "/../fuzz/corpus/malformed/" + name, std::ios::binary);
        std::vector<std::uint8_t> bytes { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
        EXPECT_FALSE(bytes.empty()) << "missing from the fuzz corpus: " << name;
        return bytes;
    };
    // 65,536 times 65,536 is 2^32, which is 0 in 32-bit arithmetic: a pixel count of that width
    // would pass the limit.
    cases.push_back({ "fuzz corpus: too-large-in-58-bytes.bmp", malformed("too-large-in-58-bytes.bmp"), "it is too large: 65,536 by 65,536" });
    // Timed out once in the round-trip target on a loaded machine; takes well under a second alone.
    cases.push_back({ "fuzz corpus: roundtrip-timeout-rle4-59911x260.bmp", malformed("roundtrip-timeout-rle4-59911x260.bmp"), "", 59911, 260 });
    return cases;
}

std::string ReadError(const std::vector<std::uint8_t>& bytes, TBitmap& bitmap)
{
    // The fixed name makes the start of every message predictable: "Cannot open 'test.bmp': ".
    return MessageOf([&] { ReadInto(bytes, "test.bmp", bitmap); });
}

TEST(BmpReader, RefusalsCarryTheirKind)
{
    // The kind is a value of its own beside the message. A file cut in its pixels shows why: its
    // message begins "it is damaged", as for width 0, but its kind is Truncated and not Damaged.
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
            // Reached only if the read returns, since a refusal jumps to the handler. Without it a
            // file that is wrongly accepted would pass unnoticed.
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
        // For a refusal, the part in the table must occur and the message must begin with the name
        // given. The two sources name different files, so their messages are compared from the
        // first "': " on, where the quoted name ends and the reason begins.
        if (!c.error.empty()) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(error.rfind("Cannot open 'test.bmp': ", 0), 0u) << error;
            EXPECT_EQ(fileError.substr(fileError.find("': ")), error.substr(error.find("': ")));
            continue;
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(fileError, "");
        // The size is checked for every file that decodes; pixels are compared from both sources
        // where the case lists them.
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
    // The delta moves to column 255 and 255 rows up from the bottom, which is y = 16383 - 255 =
    // 16128 counted from the top. The run then draws index 1 at column 255 and index 2 at 256.
    ReadInto(BuildBmp(Rle(kBiRle4, 16384, 16384, TRle().Delta(255, 255).Run(2, 0x12).EndOfBitmap())), "big.bmp", bitmap);
    const TCanvas& canvas = *bitmap.GetCanvas();
    EXPECT_EQ(canvas.GetPixel(255, 16383 - 255), kRed);
    EXPECT_EQ(canvas.GetPixel(256, 16383 - 255), kGreen);
    // Two opposite corners and the pixel just after the run: nothing was drawn there, so they must
    // have been cleared to index 0.
    EXPECT_EQ(canvas.GetPixel(0, 0), kBlack);
    EXPECT_EQ(canvas.GetPixel(16383, 16383), kBlack);
    EXPECT_EQ(canvas.GetPixel(257, 16383 - 255), kBlack);
}

TEST(BmpReader, EveryTruncationOfAValidFileFailsCleanlyOrDecodes)
{
    for (const VariantCase& c : Variants()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> whole = BuildBmp(c.fields);
        const bool rle = c.compression == TBmpCompression::Rle8 || c.compression == TBmpCompression::Rle4;
        // Where the pixel data starts, taking it to be the last thing in the built file. This
        // covers every header size, palette, mask set and gap without computing them again.
        const std::size_t pixelsAt = whole.size() - c.fields.Pixels.size();
        for (std::size_t size = 0; size < whole.size(); ++size) {
            const std::vector<std::uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
            TBitmap bitmap;
            const std::string error = ReadError(part, bitmap);
            // An uncompressed file needs every byte of its pixel data; an RLE file cut inside
            // its data decodes as far as it goes.
            if (rle && size > pixelsAt) {
                EXPECT_EQ(error, "") << "cut at " << size;
                EXPECT_EQ(bitmap.GetWidth(), c.fields.Width);
            } else {
                // The text stops after "it " because the reason changes with the cut: a very short
                // piece is not a BMP file, a longer one is damaged.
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
        // A process id can come round again, so a folder left by an earlier, interrupted run may
        // have this name.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        // With an error code the removal does not throw, so a failed clean-up cannot turn a passed
        // test into a failed one.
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
        // 7 pixels take 21 bytes, padded to 24. Adding the row number i / 24 makes row r start
        // with 169 * r modulo 256, which repeats only after 256 rows; without it the rows would
        // repeat every 32, and misplaced ones could go unseen.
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
        // Compares the 21 bytes of pixels and leaves out the 3 of padding. For a bottom-up file
        // the top row is the last of the 1300, at byte 1299 * 24 = 31,176 of the pixel data.
        EXPECT_TRUE(std::equal(top, top + 21, s.Pixels.begin() + static_cast<std::ptrdiff_t>(firstRow * 24)));
    }
}

TEST_F(BmpReaderFile, BigPicturesReadInPiecesAsFromMemory)
{
    // About 23 MB of pixels: read as several pieces side by side. Whole, and cut short at the
    // start, in the middle and in the last row, in both row orders.
    constexpr int kWidth = 2501, kRows = 3000;
    // 2501 pixels take 7503 bytes, which rounds up to 7504, so each row ends in one padding byte.
    // Whole rows therefore do not coincide with round sizes at which a read might be split.
    constexpr std::size_t kStride = (kWidth * 3 + 3) / 4 * 4;
    for (int height : { kRows, -kRows }) {
        TBmpFields s;
        s.Width = kWidth;
        s.Height = height;
        s.Pixels.resize(kStride * kRows);
        // The bytes are mixed so that different parts of the picture differ; a piece read to the
        // wrong place then shows in the comparison.
        for (std::size_t i = 0; i < s.Pixels.size(); ++i)
            s.Pixels[i] = static_cast<std::uint8_t>(i * 2654435761u >> 11);
        const std::vector<std::uint8_t> whole = BuildBmp(s);
        const std::size_t header = whole.size() - s.Pixels.size();
        // 0 stands for the whole file. The others end 5 bytes into the first row, 7 bytes past the
        // middle, and one byte before the end, so a shortage must be noticed whichever piece it
        // falls in.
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
                // The memory read is given the same path as its name, so here the two messages
                // must be equal in full, name included.
                EXPECT_EQ(fileError, MessageOf([&] { ReadInto(bytes, path, fromMemory); }));
                continue;
            }
            ReadFileInto(path, fromFile);
            ReadInto(bytes, path, fromMemory);
            ASSERT_EQ(fromFile.GetBitsSize(), kStride * kRows);
            // memcmp yields a single number, so a difference does not print the 22,512,000 bytes
            // of both pictures.
            EXPECT_EQ(std::memcmp(fromFile.GetBits(), fromMemory.GetBits(), kStride * kRows), 0);
            const std::size_t firstRow = height < 0 ? 0 : kRows - 1;
            EXPECT_EQ(std::memcmp(fromFile.GetScanLine(0), s.Pixels.data() + firstRow * kStride, kStride), 0);
        }
    }
}

TEST_F(BmpReaderFile, FilesThatCannotBeOpenedSaySo)
{
    const std::string folder = Path("a-folder.bmp");
    std::filesystem::create_directories(folder);
    const std::string fifo = Path("a-pipe.bmp");
    std::filesystem::remove(fifo);
    // Opening a FIFO for reading normally waits for a writer, and there is none here. A reader
    // that did so before checking the file's type would hang this test instead of failing it.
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
    // Must exist before the loop runs: the last case uses this regular file as if it were a
    // folder. If it were missing, the system would give a different error and the reader a
    // different message.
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
    // Takes away every permission, including the owner's. The file is complete, so its contents
    // give no other reason to refuse it.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    const std::string expected = "Cannot open '" + path + "': permission to read it is denied";
    // True only for an EFOpenError with exactly the expected text; a read that succeeds or another
    // message gives false. Returning a bool instead of using test macros lets the child process
    // below report through its exit status.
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
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. _exit ends the child at once, so it neither runs the rest of the tests nor the
    // fixture's clean-up, which would remove the parent's folder.
    if (child == 0)
        _exit(setgid(65534) == 0 && setuid(65534) == 0 && attempt() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED comes first because the exit status means something only if the child was not
    // ended by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "expected: " << expected;
}

TEST_F(BmpReaderFile, FailedLoadLeavesTheBitmapAsItWas)
{
    TBitmap bitmap;
    bitmap.SetLayout(3, 2, TPixelFormat::Bits8, {}, { kRed, kGreen }, TPixelFill::Zero);
    bitmap.GetCanvas()->SetPixel(1, 1, kGreen);
    const std::vector<TColor> before = PixelsOf(bitmap);
    int changes = 0;
    // Set after the picture is drawn, so the changes made above are not counted and any count
    // comes from the loads.
    bitmap.SetOnChange([&] { ++changes; });

    std::vector<std::uint8_t> damaged = BuildBmp(Plain24());
    // One byte short: the headers are in order and the fault is in the pixel data, so a load that
    // changed the bitmap while still reading would be caught by the checks below.
    damaged.pop_back();
    WriteFile(Path("damaged.bmp"), damaged);
    EXPECT_THROW(bitmap.LoadFromFile(Path("damaged.bmp")), EInvalidGraphic);
    EXPECT_THROW(bitmap.LoadFromFile(Path("no-such-file.bmp")), EFOpenError);

    EXPECT_EQ(bitmap.GetWidth(), 3);
    EXPECT_EQ(bitmap.GetHeight(), 2);
    EXPECT_EQ(bitmap.GetPixelFormat(), TPixelFormat::Bits8);
    EXPECT_EQ(bitmap.GetPalette(), (std::vector<TColor> { kRed, kGreen }));
    EXPECT_EQ(PixelsOf(bitmap), before);
    // A failed load must not even announce a change, since listeners would redraw or mark as
    // edited a picture that is the same as before.
    EXPECT_EQ(changes, 0);

    WriteFile(Path("good.bmp"), BuildBmp(Plain24()));
    // The same object then takes a valid file, which shows that the failed loads left it usable.
    // Depth, size and pixels all change together, from 3 by 2 at 8 bits to 2 by 2 at 24.
    bitmap.LoadFromFile(Path("good.bmp"));
    EXPECT_EQ(bitmap.GetPixelFormat(), TPixelFormat::Bits24);
    EXPECT_EQ(PixelsOf(bitmap), (std::vector<TColor> { kRed, kGreen, kWhite, kBlack }));
}

TEST(BmpReader, NamesForTheInfoCommand)
{
    // STREQ compares the characters, where EQ on C strings would compare pointers. The "(40
    // bytes)" ending is also what the encoder test searches for.
    EXPECT_STREQ(HeaderKindName(TBmpHeaderKind::Info40), "BITMAPINFOHEADER (40 bytes)");
    EXPECT_STREQ(HeaderKindName(TBmpHeaderKind::Core12), "OS/2 1.x BITMAPCOREHEADER (12 bytes)");
    EXPECT_STREQ(CompressionName(TBmpCompression::Rle8), "RLE8");
    EXPECT_STREQ(CompressionName(TBmpCompression::None), "none");
}

} // namespace
