// piaskownica-cli as a real process: exit status, standard error, files written or not.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

#include "BmpBuilder.h"
#include "BmpWriter.h"
#include "CliRun.h"
#include "ColorRules.h"
#include "EffectWords.h"
#include "OpenPicture.h"
#include "TCanvas.h"
#include "TImage.h"

namespace fs = std::filesystem;

namespace {

// Root may write anywhere: a folder that cannot be written is shown to it as to another user.
enum class TRunAs { Us, Nobody };

// How to start the program, beyond its words.
struct TRunOptions {
    std::string StandardOutput;            // a file to write to; "" for one the run reads back
    int FileSizeBlocks = 0;                // `ulimit -f` before the program starts; 0 for none
    long AddressSpaceKiB = 0;              // `ulimit -v` before the program starts; 0 for none
    std::vector<std::string> Environment;  // added to ours
    TRunAs As = TRunAs::Us;
};

class CliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name keep test programs that run side by side out of each
        // other's folders.
        const std::string name = "piaskownica-cli-test-" + std::to_string(::getpid()) + "-"
            + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir_ = fs::temp_directory_path() / name;
        io_ = fs::temp_directory_path() / (name + "-io");
        for (const fs::path& dir : { dir_, io_ }) {
            // A folder left by an interrupted run would survive create_directories with its files,
            // and the tests that count entries would then fail.
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
    }
    void TearDown() override
    {
        fs::remove_all(dir_);
        fs::remove_all(io_);
    }

    // Only joins the names and creates nothing, so it also serves for files that must be missing
    // and for names such as "nofolder/", whose trailing slash is kept.
    fs::path Path(const std::string& name) const { return dir_ / name; }

    // Starts the program; its standard output and error go to files of `tag` beside the test's
    // folder, so that they do not show in it.
    pid_t Start(std::vector<std::string> args, const std::string& tag, const TRunOptions& options = {}) const
    {
        const std::string program = std::string(PIASKOWNICA_BIN_DIR) + "/piaskownica-cli";
        args.insert(args.begin(), program);
        if (options.FileSizeBlocks > 0)
            args.insert(args.begin(), { "/bin/sh", "-c", "ulimit -f " + std::to_string(options.FileSizeBlocks) + " && exec \"$0\" \"$@\"" });
        if (options.As == TRunAs::Nobody && geteuid() == 0)
            args.insert(args.begin(), { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" });
        if (options.AddressSpaceKiB > 0)
            args.insert(args.begin(), { "/bin/sh", "-c", "ulimit -v " + std::to_string(options.AddressSpaceKiB) + " && exec \"$0\" \"$@\"" });
        const std::string out = options.StandardOutput.empty() ? (io_ / (tag + ".out")).string() : options.StandardOutput;
        return StartRun(std::move(args), { out, (io_ / (tag + ".err")).string() }, options.Environment);
    }

    TRun Wait(pid_t pid, const std::string& tag) const
    {
        return WaitRun(pid, { (io_ / (tag + ".out")).string(), (io_ / (tag + ".err")).string() });
    }

    TRun Run(std::vector<std::string> args, const TRunOptions& options = {}) const
    {
        // The tag is fixed, so each call overwrites the output of the one before. Programs that
        // are to run at the same time need `Start` with tags of their own.
        return Wait(Start(std::move(args), "run", options), "run");
    }

    // A 300x2 24-bit picture: each pixel's red, green and blue differ, so b/w shows its source.
    fs::path MakePicture(const std::string& name) const
    {
        TBitmap bitmap;
        bitmap.SetLayout(300, 2, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::Zero);
        // Red and blue wrap at 256: pixel (5, 1) is 5, 101, 35, and pixel (299, 1) is 43, 101, 45,
        // because 299 * 7 = 2093 = 8 * 256 + 45. Several tests expect exactly these numbers.
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 300; ++x)
                bitmap.GetCanvas()->SetPixel(x, y, JoinColor(x % 256, 100 + y, (x * 7) % 256));
        bitmap.SaveToFile(Path(name));
        return Path(name);
    }

    // MakePicture's picture with two pixels changed: blue by 1 at (7, 1) in the second row, green
    // by 3 at (250, 0) in the first, which comes first though it is stored after it (rows go
    // bottom-up in the file).
    fs::path MakeChangedPicture(const fs::path& picture, const std::string& name) const
    {
        TBitmap changed;
        changed.LoadFromFile(picture);
        TCanvas& canvas = *changed.GetCanvas();
        canvas.SetPixel(7, 1, canvas.GetPixel(7, 1) + 0x010000);
        canvas.SetPixel(250, 0, canvas.GetPixel(250, 0) - 0x000300);
        changed.SaveToFile(Path(name));
        return Path(name);
    }

    // A `width` by `height` 24-bit picture of bytes that depend on their place.
    fs::path MakeBigPicture(const std::string& name, int width, int height) const
    {
        TBitmap bitmap;
        bitmap.SetLayout(width, height, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::Zero);
        // The low byte of i * 7 repeats after 256 bytes. Adding i >> 13 shifts the pattern by one
        // for each further 8 KiB, so neighbouring blocks of that size differ and a misplaced one
        // would show.
        for (std::size_t i = 0; i < bitmap.GetBitsSize(); ++i)
            bitmap.GetBits()[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
        bitmap.SaveToFile(Path(name));
        return Path(name);
    }

    // Holds what the test and the program save; the tests that count files count in here.
    fs::path dir_;
    // Holds the captured output and error files, named by tag.
    fs::path io_;
};

std::unique_ptr<TBitmap> Load(const fs::path& path)
{
    auto bitmap = std::make_unique<TBitmap>();
    bitmap->LoadFromFile(path);
    return bitmap;
}

} // namespace

TEST_F(CliTest, OpenBwSaveWritesTheGreyOfTheBlueChannelOverTheFramedCopy)
{
    const fs::path in = MakePicture("in.bmp");
    // The word, and the button's own caption.
    for (const char* word : { "bw", "b/w" }) {
        SCOPED_TRACE(word);
        const TRun run = Run({ "open", in, word, "save", Path("out.bmp") });
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const auto out = Load(Path("out.bmp"));
        ASSERT_EQ(out->GetWidth(), 300);
        ASSERT_EQ(out->GetHeight(), 2);
        EXPECT_EQ(out->GetPixelFormat(), TPixelFormat::Bits24);
        // TColor keeps red in its low byte, and multiplying by 0x010101 puts one value into all
        // three channels: x = 1 gives 7, so 0x070707, and x = 299 gives 45, so 0x2D2D2D. The
        // columns lie at both ends of the row and around column 255, where the framed square ends.
        for (int x : { 0, 1, 254, 255, 299 })
            EXPECT_EQ(out->GetCanvas()->GetPixel(x, 1), ((x * 7) % 256) * 0x010101) << x;
        // Otherwise the run with the second word could pass on the file saved by the first.
        fs::remove(Path("out.bmp"));
    }
}

TEST_F(CliTest, WordsRunInOrderOnBothPanes)
{
    const fs::path in = MakePicture("in.bmp");
    const TRun run = Run({ "open", in, "save", Path("framed.bmp"), "purple", "purple", "save-source", Path("source.ppm") });
    ASSERT_EQ(run.status, 0) << run.err;
    // The result pane right after open: the framed square, clipped to 2 rows: black top row.
    const auto framed = Load(Path("framed.bmp"));
    EXPECT_EQ(framed->GetCanvas()->GetPixel(10, 0), clBlack);
    EXPECT_EQ(framed->GetCanvas()->GetPixel(10, 1), clWhite);
    EXPECT_EQ(framed->GetCanvas()->GetPixel(0, 1), clBlack);
    EXPECT_EQ(framed->GetCanvas()->GetPixel(260, 1), JoinColor(260 % 256, 101, (260 * 7) % 256));

    // Two purple runs on the source: the last column's red rises by 15 twice.
    const std::string ppm = ReadFileText(Path("source.ppm"));
    const std::string header = "P6\n300 2\n255\n";
    ASSERT_EQ(ppm.substr(0, header.size()), header);
    ASSERT_EQ(ppm.size(), header.size() + 300 * 2 * 3);
    const std::size_t last = header.size() + 299 * 3;
    EXPECT_EQ(static_cast<unsigned char>(ppm[last]), std::min(255, 299 % 256 + 30));
}

TEST_F(CliTest, EveryEffectWordRunsItsEffectOnBothPanes)
{
    const fs::path in = MakePicture("in.bmp");
    for (const TEffectWord& effect : kEffectWords) {
        SCOPED_TRACE(effect.Word);
        // Both panes are saved from one run, so an effect that changes the source as well as the
        // result is checked on both.
        const TRun run = Run({ "open", in, std::string(effect.Word), "save", Path("result.bmp"), "save-source", Path("source.bmp") });
        ASSERT_EQ(run.status, 0) << run.err;
        TImage source, result;
        source.SetAutoSize(true);
        result.SetAutoSize(true);
        // The expected panes come from the same open and effect code, run in this process. The
        // test therefore shows that the word reaches its effect and that both panes are saved, not
        // that the effect's colours are right; a mistake in the effect would appear on both sides.
        OpenPicture(source, result, in);
        effect.Run(source, result);
        for (const auto& [saved, view] : { std::pair { Path("source.bmp"), &source }, std::pair { Path("result.bmp"), &result } }) {
            const auto bitmap = Load(saved);
            ASSERT_EQ(bitmap->GetWidth(), 300);
            ASSERT_EQ(bitmap->GetHeight(), 2);
            // Counting gives one failure per file, where a check per pixel could give 600.
            int differing = 0;
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 300; ++x)
                    differing += bitmap->GetCanvas()->GetPixel(x, y) != view->GetCanvas()->GetPixel(x, y);
            EXPECT_EQ(differing, 0) << saved;
        }
    }
}

TEST_F(CliTest, WithoutOpenThePanesAreBlank256By256)
{
    const TRun run = Run({ "bw", "save", Path("blank.ppm") });
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string ppm = ReadFileText(Path("blank.ppm"));
    const std::string header = "P6\n256 256\n255\n";
    ASSERT_EQ(ppm.size(), header.size() + 256 * 256 * 3);
    EXPECT_EQ(ppm.substr(header.size()), std::string(256 * 256 * 3, '\xFF'));
}

TEST_F(CliTest, InfoNamesEveryHeaderCompressionAndFormat)
{
    using namespace bmptest;
    // Builds a 3 by 2 file from what a row of the table varies: header size, bit depth,
    // compression and pixel bytes.
    const auto file = [](std::uint32_t headerSize, std::uint16_t bits, std::uint32_t compression, std::vector<std::uint8_t> pixels) {
        TBmpFields s;
        s.HeaderSize = headerSize;
        s.Width = 3;
        s.Height = 2;
        s.BitCount = bits;
        s.Compression = compression;
        if (bits <= 8)
            s.Palette = GreyPalette(1 << bits);
        // Masks for the bit-field rows: 5-6-5 in 16 bits, 8-8-8 with alpha in 32.
        const bool wide = bits == 32;
        s.RedMask = wide ? 0xFF0000 : 0xF800;
        s.GreenMask = wide ? 0xFF00 : 0x07E0;
        s.BlueMask = wide ? 0xFF : 0x001F;
        s.AlphaMask = wide ? 0xFF000000 : 0;
        // A 40-byte header has no fields for masks, so they follow it: three for bit fields, four
        // for alpha bit fields. The headers from 52 bytes up hold theirs inside.
        if (headerSize == 40 && compression == kBiBitFields)
            s.MasksAfterHeader = { s.RedMask, s.GreenMask, s.BlueMask };
        if (headerSize == 40 && compression == kBiAlphaBitFields)
            s.MasksAfterHeader = { s.RedMask, s.GreenMask, s.BlueMask, s.AlphaMask };
        s.Pixels = std::move(pixels);
        return BuildBmp(s);
    };
    // Sizes of two rows of 3 pixels, with each row filled up to a multiple of 4 bytes: at 16 bits
    // 6 bytes become 8, so 16 in all; at 24 bits 9 become 12, so 24. The 2-bit file shares
    // `rows1`, as its 6 bits also fit into 4 bytes.
    const std::vector<std::uint8_t> rows1(8), rows4(8), rows16(16), rows24(24), rows32(24), rows64(48);
    // A PNG file inside, whatever biBitCount says: the format is the PNG's, its rows its own.
    const std::vector<std::uint8_t> png = TPng().Ihdr(3, 2, 8, 2).Idat({ std::vector<std::uint8_t>(9), std::vector<std::uint8_t>(9) }).Iend();
    struct Row {
        std::vector<std::uint8_t> bytes;
        const char* format;
        const char* compression;
        const char* header;
        // Used where a table row leaves its last value out; the two PNG rows give their own text.
        const char* rows = "bottom-up";
    };
    // The last two rows hold the same PNG under different bit counts, 32 and 48, and must report
    // the same format.
    const Row rows[] = {
        { file(12, 1, kBiRgb, rows1), "1 bit, palette", "none", "OS/2 1.x BITMAPCOREHEADER (12 bytes)" },
        { file(16, 4, kBiRgb, rows4), "4 bits, palette", "none", "OS/2 2.x header (16 bytes)" },
        { file(64, 4, kBiRgb, rows4), "4 bits, palette", "none", "OS/2 2.x header (64 bytes)" },
        { file(40, 2, kBiRgb, rows1), "2 bits, palette", "none", "BITMAPINFOHEADER (40 bytes)" },
        { file(40, 8, kBiRle8, TRle().EndOfBitmap()), "8 bits, palette", "RLE8", "BITMAPINFOHEADER (40 bytes)" },
        { file(40, 4, kBiRle4, TRle().EndOfBitmap()), "4 bits, palette", "RLE4", "BITMAPINFOHEADER (40 bytes)" },
        { file(40, 16, kBiBitFields, rows16), "16 bits", "bit fields", "BITMAPINFOHEADER (40 bytes)" },
        { file(40, 32, kBiAlphaBitFields, rows32), "32 bits", "alpha bit fields", "BITMAPINFOHEADER (40 bytes)" },
        { file(52, 16, kBiBitFields, rows16), "16 bits", "bit fields", "BITMAPV2INFOHEADER (52 bytes)" },
        { file(56, 32, kBiBitFields, rows32), "32 bits", "bit fields", "BITMAPV3INFOHEADER (56 bytes)" },
        { file(108, 32, kBiBitFields, rows32), "32 bits", "bit fields", "BITMAPV4HEADER (108 bytes)" },
        { file(124, 24, kBiRgb, rows24), "24 bits", "none", "BITMAPV5HEADER (124 bytes)" },
        { file(40, 64, kBiRgb, rows64), "32 bits (read from 64 bits per pixel)", "none", "BITMAPINFOHEADER (40 bytes)" },
        { file(40, 32, kBiPng, png), "24 bits", "PNG", "BITMAPINFOHEADER (40 bytes)", "top-down, the PNG picture's own" },
        { file(40, 48, kBiPng, png), "24 bits", "PNG", "BITMAPINFOHEADER (40 bytes)", "top-down, the PNG picture's own" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.header);
        const fs::path in = Path("in.bmp");
        WriteFile(in, row.bytes);
        const TRun run = Run({ "info", in });
        ASSERT_EQ(run.status, 0) << run.err;
        // The newline in the search makes the line end there: without it "pixel format: 32 bits"
        // would also be found in "pixel format: 32 bits (read from 64 bits per pixel)".
        for (const std::string& line : { std::string("size: 3 x 2"), std::string("pixel format: ") + row.format,
                 std::string("compression: ") + row.compression, std::string("header: ") + row.header, std::string("rows: ") + row.rows })
            EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << "no line '" << line << "' in:\n" << run.out;
    }
}

TEST_F(CliTest, AnOutputNameEndingInPpmInAnyCaseGetsAPpmAndAnyOtherABmp)
{
    const char* const ppm[] = { "a.ppm", "b.PPM", "c.Ppm", ".ppm" };
    const char* const bmp[] = { "d.bmp", "e.ppm.bmp", "f", "g.ppmx", "h.pp" };
    std::vector<std::string> args { "bw" };
    for (const char* name : ppm)
        args.insert(args.end(), { "save", Path(name) });
    for (const char* name : bmp)
        args.insert(args.end(), { "save", Path(name) });
    const TRun run = Run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* name : ppm)
        EXPECT_EQ(ReadFileText(Path(name)).substr(0, 3), "P6\n") << name;
    for (const char* name : bmp)
        EXPECT_EQ(ReadFileText(Path(name)).substr(0, 2), "BM") << name;
}

TEST_F(CliTest, InfoOnAHugePictureReadsOnlyItsHeaders)
{
    // 16384 x 16384 at 24 bits: 768 MiB of pixels, held as a sparse file. Reading them would take
    // that much memory; the headers take almost none.
    const fs::path in = Path("huge.bmp");
    {
        TBitmap header;
        // A 1 by 1 picture supplies a well-formed header, in which the sizes are then overwritten.
        header.SetLayout(1, 1, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::Zero);
        std::vector<std::uint8_t> bytes = EncodeBmp(header);
        constexpr std::uint32_t kSide = 16384;
        // 16384 * 3 = 49152 is a multiple of 4, so the rows need no padding; the product,
        // 805306368, still fits into 32 bits.
        const std::uint32_t pixelBytes = kSide * 3 * kSide;
        for (int i = 0; i < 4; ++i) {
            bytes[18 + i] = static_cast<std::uint8_t>(kSide >> (8 * i));       // biWidth
            bytes[22 + i] = static_cast<std::uint8_t>(kSide >> (8 * i));       // biHeight
            bytes[34 + i] = static_cast<std::uint8_t>(pixelBytes >> (8 * i));  // biSizeImage
        }
        // Keeps the 14-byte file header and the 40-byte info header and drops the small picture's
        // pixel row.
        bytes.resize(54);
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before resize_file extends it.
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        fs::resize_file(in, 54 + std::uintmax_t { pixelBytes });
    }
    const TRun run = Run({ "info", in });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("size: 16384 x 16384"), std::string::npos) << run.out;
    rusage usage {};
    // The system counts children here once they have been waited for, which `Run` has done.
    // ru_maxrss is in KiB on Linux and gives the largest child, not a sum.
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kLimitKiB = 96 * 1024; // the sanitizer's own shadow memory comes on top
#else
    constexpr long kLimitKiB = 32 * 1024;
#endif
    EXPECT_LT(usage.ru_maxrss, kLimitKiB);
}

TEST_F(CliTest, FailuresPrintOneLineNamingTheWordOrFileAndTheReason)
{
    std::ofstream(Path("not-a-bmp.bmp")) << "GIF89a, not a bitmap at all";
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
    fs::create_directory(Path("folder"));
    const std::string d = dir_.string();
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string starts; // the whole line where it ends in a newline
    };
    const Row rows[] = {
        { { "open", Path("not-a-bmp.bmp"), "bw", "save", Path("out.bmp") }, 1, "Cannot open '" + d + "/not-a-bmp.bmp': " },
        { { "open", Path("missing.bmp"), "save", Path("out.bmp") }, 1, "Cannot open '" + d + "/missing.bmp': " },
        { { "open", Path("missing\n.bmp") }, 1, "Cannot open '" + d + "/missing\\n.bmp': " },
        { { "info", Path("not-a-bmp.bmp") }, 1, "Cannot open '" + d + "/not-a-bmp.bmp': " },
        { { "bw", "save", Path("no-such-folder/out.bmp") }, 1,
            "Cannot save '" + d + "/no-such-folder/out.bmp': the folder '" + d + "/no-such-folder' does not exist\n" },
        { { "save", Path("nofolder/") }, 1, "Cannot save '" + d + "/nofolder/': the folder '" + d + "/nofolder' does not exist\n" },
        { { "save", Path("new\nline/x.bmp") }, 1,
            "Cannot save '" + d + "/new\\nline/x.bmp': the folder '" + d + "/new\\nline' does not exist\n" },
        { { "save", "" }, 1, "Cannot save '': the file name is empty\n" },
        { { "save", Path("fifo") }, 1, "Cannot save '" + d + "/fifo': it is not a regular file but a FIFO\n" },
        { { "save-source", Path("folder") }, 1, "Cannot save '" + d + "/folder': it is not a regular file but a folder\n" },
        { { "open" }, 2, "Cannot run 'open': it needs a file name after it\n" },
        { { "sepia", "save", Path("out.bmp") }, 2, "Cannot run 'sepia': there is no such word (see --help)\n" },
        // Only the start of a word, or no word at all, is no word; the nearest known one is named.
        { { "b", "save", Path("out.bmp") }, 2, "Cannot run 'b': there is no such word; did you mean 'bw'? (see --help)\n" },
        { { "pur", "save", Path("out.bmp") }, 2, "Cannot run 'pur': there is no such word; did you mean 'purple'? (see --help)\n" },
        { { "", "save", Path("out.bmp") }, 2, "Cannot run '': there is no such word (see --help)\n" },
        { { "\x1b[31m", "save", Path("out.bmp") }, 2, "Cannot run '\\x1b[31m': there is no such word (see --help)\n" },
        { { "opne", Path("in.bmp") }, 2, "Cannot run 'opne': there is no such word; did you mean 'open'? (see --help)\n" },
        { {}, 2, "Cannot run piaskownica-cli: no words given (see --help)\n" },
        { { "info" }, 2, "Cannot run 'info': it takes one file name\n" },
        { { "open", Path("in.bmp"), "compare", Path("in.bmp") }, 2,
            "Cannot run 'compare': it stands only first, on a line of its own (see --help)\n" },
    };
    for (const Row& row : rows) {
        const TRun run = Run(row.args);
        SCOPED_TRACE(run.err);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
        EXPECT_TRUE(run.err.starts_with(row.starts)) << row.starts;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(fs::status(Path("fifo")).type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_empty(Path("folder")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3) << "only what was there is left";
}

TEST_F(CliTest, HelpExitsZeroWhereverItStandsAndRunsNothing)
{
    const fs::path in = MakePicture("in.bmp");
    // In the fourth list the request for help comes after a complete open and save, which must not
    // run; in the one with "sepia", help wins over the unknown word.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>> {
             { "--help" }, { "-h" }, { "--help", "x" }, { "open", in, "save", Path("out.bmp"), "--help" }, { "info", "--help" },
             { "info", "-h" }, { "sepia", "--help" }, { "open", "--help" } }) {
        const TRun run = Run(args);
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_NE(run.out.find("save-source"), std::string::npos);
        EXPECT_NE(run.out.find("its other names keep the old picture"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(Path("out.bmp")));
}

TEST_F(CliTest, OutputThatCannotBeWrittenFails)
{
    const fs::path in = MakePicture("in.bmp");
    TRunOptions full;
    // Linux lets /dev/full be opened but fails writes to it with ENOSPC. Short output may sit in a
    // buffer until it is flushed, so the program has to notice a failure that comes after its last
    // print.
    full.StandardOutput = "/dev/full";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>> { { "--help" }, { "info", in } }) {
        SCOPED_TRACE(args[0]);
        const TRun run = Run(args, full);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Cannot write the standard output: No space left on device\n");
    }
}

TEST_F(CliTest, FileSizeLimitGivesTheReasonAndKeepsTheEarlierFile)
{
    // `ulimit -f 100`: 100 blocks (of 512 bytes or 1 KiB, by the shell), less than the 192 KiB the
    // save needs.
    const fs::path in = MakeBigPicture("in.bmp", 256, 256), out = Path("out.bmp");
    fs::copy_file(MakePicture("small.bmp"), out);
    const std::string before = ReadFileText(out);
    TRunOptions limited;
    limited.FileSizeBlocks = 100;
    const TRun run = Run({ "open", in, "save", out }, limited);
    EXPECT_EQ(run.status, 1) << "killed by SIGXFSZ shows as 153";
    EXPECT_EQ(run.err, "Cannot save '" + out.string() + "': File too large\n");
    EXPECT_EQ(ReadFileText(out), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3) << "nothing left behind";
}

TEST_F(CliTest, TooLittleMemoryForAPictureNamesTheFileAndTheSize)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit allows";
#endif
    // 80 bytes of OS/2 RLE24 for an 8192 x 32768 picture of 768 MiB: under 600 MB of address space
    // it cannot be read; under 1.5 GB it is read, and its copy for the result pane fails. Not
    // square, so that the message shows the width comes first.
    using namespace bmptest;
    TBmpFields fields;
    fields.HeaderSize = 64;
    fields.Width = 8192;
    fields.Height = 32768;
    fields.BitCount = 24;
    fields.Compression = kOs2Rle24;
    fields.Pixels = TRle().EndOfBitmap();
    const fs::path in = Path("big.bmp"), out = Path("out.bmp");
    WriteFile(in, BuildBmp(fields));
    for (const long limitKiB : { 600'000L, 1'500'000L }) {
        SCOPED_TRACE(limitKiB);
        TRunOptions limited;
        limited.AddressSpaceKiB = limitKiB;
        const TRun run = Run({ "open", in, "bw", "save", out }, limited);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Cannot open '" + in.string() + "': there is not enough memory for a 8192x32768 picture\n");
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(CliTest, ConcurrentSavesWithoutTmpfileOrLocksEndWithOneWholeFile)
{
    // Two programs save a 12 MiB picture under one name 20 times each, at the same time, on a file
    // system without O_TMPFILE or locks (the shim): every save must succeed, and the file must be
    // one of the two pictures, whole.
    const fs::path in = MakeBigPicture("in.bmp", 2048, 2048), out = Path("out.bmp");
    ASSERT_EQ(Run({ "open", in, "save", Path("framed.bmp"), "bw", "save", Path("grey.bmp") }).status, 0);
    const std::string framed = ReadFileText(Path("framed.bmp")), grey = ReadFileText(Path("grey.bmp"));
    ASSERT_NE(framed, grey);
    std::vector<std::string> framedArgs = { "open", in }, greyArgs = { "open", in, "bw" };
    for (int i = 0; i < 20; ++i)
        for (auto* args : { &framedArgs, &greyArgs }) {
            args->push_back("save");
            args->push_back(out);
        }
    TRunOptions shim;
    shim.Environment = { std::string("LD_PRELOAD=") + PIASKOWNICA_SHIM_PRELOAD };
    const pid_t first = Start(framedArgs, "first", shim);
    const pid_t second = Start(greyArgs, "second", shim);
    const TRun a = Wait(first, "first"), b = Wait(second, "second");
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    const std::string saved = ReadFileText(out);
    EXPECT_TRUE(saved == framed || saved == grey) << "a file of " << saved.size() << " bytes";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4) << "nothing left behind";
}

TEST_F(CliTest, HelpListsEveryEffectWordWithItsLine)
{
    const TRun run = Run({ "--help" });
    ASSERT_EQ(run.status, 0);
    for (const TEffectWord& effect : kEffectWords) {
        SCOPED_TRACE(effect.Word);
        // Looks for the word in the usage line, where a bar follows it, then at the start of its
        // own indented line, then for its help text at a line's end. The blanks around the word
        // keep it from matching inside a longer one.
        EXPECT_NE(run.out.find(" " + std::string(effect.Word) + " |"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\n  " + std::string(effect.Word) + " "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(std::string(effect.Help) + "\n"), std::string::npos) << run.out;
    }
}

TEST_F(CliTest, AMistypedWordGetsEveryWordOfTheUsageSuggested)
{
    // The words of the usage's command lines (not its arguments in capitals, nor its options): each
    // one, mistyped, is named as the word meant.
    const TRun help = Run({ "--help" });
    ASSERT_EQ(help.status, 0);
    std::vector<std::string> words;
    std::istringstream lines(help.out);
    // The command lines stand first, up to the first empty line.
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        if (!line.starts_with("  piaskownica-cli "))
            continue;
        std::istringstream tokens(line.substr(18));
        for (std::string token; tokens >> token;) {
            std::erase_if(token, [](char c) { return c == '[' || c == ']' || c == '|' || c == '.'; });
            const bool argument = std::any_of(token.begin(), token.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
            if (!token.empty() && !argument && !token.starts_with("-") && std::find(words.begin(), words.end(), token) == words.end())
                words.push_back(token);
        }
    }
    EXPECT_EQ(words, (std::vector<std::string> { "open", "bw", "purple", "3", "4", "5", "example", "save", "pixel", "save-source", "info", "compare" }));
    for (const std::string& word : words) {
        // The start of a long word, or a short one doubled.
        const std::string typed = word.size() > 1 ? word.substr(0, word.size() - 1) : word + word;
        const TRun run = Run({ typed, Path("x.bmp") });
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "Cannot run '" + typed + "': there is no such word; did you mean '" + word + "'? (see --help)\n");
    }
}

TEST_F(CliTest, CompareCountsPixelsOffByMoreThanTheToleranceAndNamesTheFirstFromTheTop)
{
    const fs::path picture = MakePicture("picture.bmp");
    fs::copy_file(picture, Path("copy.bmp"));
    MakeChangedPicture(picture, "changed.bmp");
    const fs::path square = MakeBigPicture("square.bmp", 256, 256);
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const std::string p = picture, c = Path("changed.bmp");
    const Row rows[] = {
        { { p, Path("copy.bmp") }, 0, "compare: 0 of 600 pixels differ (largest difference 0)\n" },
        { { p, c }, 1, "compare: 2 of 600 pixels differ (largest difference 3); first at x 250, y 0: 250 100 214 against 250 97 214\n" },
        { { p, c, "--tolerance", "1" }, 1,
            "compare: 1 of 600 pixels differ by more than 1 (largest difference 3); first at x 250, y 0: 250 100 214 against 250 97 214\n" },
        { { "--tolerance", "3", c, p }, 0, "compare: 0 of 600 pixels differ by more than 3 (largest difference 3)\n" },
        { { p, "--tolerance=2", c }, 1,
            "compare: 1 of 600 pixels differ by more than 2 (largest difference 3); first at x 250, y 0: 250 100 214 against 250 97 214\n" },
        { { p, square }, 1, "compare: the sizes differ: 300 x 2 against 256 x 256\n" },
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), "compare");
        const TRun run = Run(args);
        SCOPED_TRACE(args.back());
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, "");
    }
    // The example of --help: an effect checked against the picture it should make.
    ASSERT_EQ(Run({ "open", p, "bw", "save", Path("expected.bmp") }).status, 0);
    ASSERT_EQ(Run({ "open", p, "bw", "save", Path("out.bmp") }).status, 0);
    EXPECT_EQ(Run({ "compare", Path("out.bmp"), Path("expected.bmp") }).status, 0);
    EXPECT_EQ(Run({ "compare", Path("out.bmp"), p }).status, 1);
}

TEST_F(CliTest, CompareFindsNoDifferenceBetweenAPaletteFileAndItsTwentyFourBitTwinFromImageMagick)
{
    if (access("/usr/bin/convert", X_OK) != 0)
        GTEST_SKIP() << "needs ImageMagick as /usr/bin/convert";
    const std::string palette = Path("palette.bmp"), twin = Path("twin.bmp");
    // ImageMagick reduces a gradient to 16 colours and saves it with a palette, then converts that
    // file to 24 bits. The && makes the status 0 only if both commands succeed.
    ASSERT_EQ(std::system(("/usr/bin/convert -size 61x23 gradient:red-navy -colors 16 -type Palette BMP3:'" + palette
                              + "' && /usr/bin/convert '" + palette + "' -type TrueColor BMP3:'" + twin + "'")
                              .c_str()),
        0);
    TBitmap read;
    read.LoadFromFile(palette);
    // This check and the one for 24 bits make sure that the two files really store their pixels
    // differently; otherwise an equal result would prove little.
    ASSERT_TRUE(HasPalette(read.GetPixelFormat()));
    read.LoadFromFile(twin);
    ASSERT_EQ(read.GetPixelFormat(), TPixelFormat::Bits24);
    const TRun run = Run({ "compare", palette, twin });
    EXPECT_EQ(run.status, 0) << run.err;
    // 61 * 23 = 1403 pixels.
    EXPECT_EQ(run.out, "compare: 0 of 1403 pixels differ (largest difference 0)\n");
    // And the framed copy of one against the other differs where the square is.
    ASSERT_EQ(Run({ "open", palette, "save", Path("framed.bmp") }).status, 0);
    EXPECT_EQ(Run({ "compare", Path("framed.bmp"), twin }).status, 1);
}

TEST_F(CliTest, CompareDiffPaintsDifferingPixelsRedOverTheFirstPictureFaded)
{
    const fs::path picture = MakePicture("picture.bmp");
    const std::string p = picture, c = MakeChangedPicture(picture, "changed.bmp");
    // A palette picture and a 24-bit one of its colours but one: the faded pixels are the
    // palette's colours.
    TBitmap indexed, twin;
    indexed.SetLayout(3, 2, TPixelFormat::Bits8, {}, { clBlack, 0x0000FF, 0x80C0E0, clWhite }, TPixelFill::Zero);
    twin.SetSize(3, 2);
    for (int i = 0; i < 6; ++i) {
        indexed.GetCanvas()->SetPixel(i % 3, i / 3, indexed.GetPalette()[i % 4]);
        twin.GetCanvas()->SetPixel(i % 3, i / 3, i == 2 ? 0x80C0E4 : indexed.GetPalette()[i % 4]);
    }
    indexed.SaveToFile(Path("indexed.bmp"));
    twin.SaveToFile(Path("twin.bmp"));
    struct Row {
        std::vector<std::string> args;  // after `compare`
        int status;
        std::string a, b, tolerance;    // for the check below
        std::string red;                // the pixels that must be red, "x,y" in rows from the top
    };
    const std::string d = Path("diff.bmp"), i = Path("indexed.bmp"), t = Path("twin.bmp");
    const Row rows[] = {
        { { p, c, "--diff", d }, 1, p, c, "0", "250,0 7,1" },
        { { "--diff=" + d, p, c, "--tolerance=1" }, 1, p, c, "1", "250,0" },
        { { p, p, "--diff", d }, 0, p, p, "0", "" },
        { { i, t, "--diff", d }, 1, i, t, "0", "2,0" },
        { { i, t, "--diff", d, "--tolerance", "4" }, 0, i, t, "4", "" },
    };
    // Pillow reads the picture written and works out the one it should be from A and B by the
    // rule: red (255, 0, 0) where a channel is off by more than the tolerance, elsewhere each of
    // A's channels c as 255 - (255 - c) / 4. It prints the mode, whether the size is A's, how many
    // pixels are not as they should be, and the red ones.
    std::ofstream(io_ / "check.py") << R"(
import sys
from PIL import Image
a, b = (Image.open(name).convert('RGB') for name in sys.argv[1:3])
d = Image.open(sys.argv[3])
tolerance = int(sys.argv[4])
wrong, red = 0, []
for y in range(a.height):
    for x in range(a.width):
        pa, pb = a.getpixel((x, y)), b.getpixel((x, y))
        differs = max(abs(i - j) for i, j in zip(pa, pb)) > tolerance
        want = (255, 0, 0) if differs else tuple(255 - (255 - c) // 4 for c in pa)
        wrong += d.getpixel((x, y)) != want
        if d.getpixel((x, y)) == (255, 0, 0):
            red.append('%d,%d' % (x, y))
print(d.mode, d.size == a.size, wrong, ' '.join(red))
)";
    for (const Row& row : rows) {
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), "compare");
        SCOPED_TRACE(fs::path(row.a).filename().string() + " " + row.tolerance);
        fs::remove(d);
        const TRun run = Run(args);
        EXPECT_EQ(run.status, row.status) << run.err;
        EXPECT_EQ(run.err, "");
        ASSERT_TRUE(fs::exists(d));
        EXPECT_EQ(Load(d)->GetPixelFormat(), TPixelFormat::Bits24);
        const std::string command = "/usr/bin/python3 '" + (io_ / "check.py").string() + "' '" + row.a + "' '" + row.b + "' '" + d
            + "' " + row.tolerance + " > '" + (io_ / "check.out").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(ReadFileText(io_ / "check.out"), "RGB True 0 " + row.red + "\n");
    }
    // By our own reading too: the last one's (2, 0), E0 C0 80 within the tolerance, faded.
    EXPECT_EQ(Load(d)->GetCanvas()->GetPixel(2, 0), JoinColor(248, 240, 224));

    // Pictures of different sizes have no difference picture.
    fs::remove(d);
    const TRun sizes = Run({ "compare", p, MakeBigPicture("square.bmp", 256, 256), "--diff", d });
    EXPECT_EQ(sizes.status, 1);
    EXPECT_EQ(sizes.out, "compare: the sizes differ: 300 x 2 against 256 x 256\n");
    EXPECT_FALSE(fs::exists(d));

    // A difference picture that cannot be saved: the save's own message, status 2 as for every
    // failure of compare, and no comparison line.
    fs::create_directory(Path("locked"));
    fs::permissions(Path("locked"), fs::perms(0555));
    const std::string folder = dir_.string();
    for (const auto& [target, reason] : { std::pair { Path("locked/diff.bmp").string(), "the folder '" + folder + "/locked' cannot be written" },
             std::pair { Path("missing/diff.bmp").string(), "the folder '" + folder + "/missing' does not exist" } }) {
        SCOPED_TRACE(target);
        TRunOptions options;
        options.As = TRunAs::Nobody;
        const TRun run = Run({ "compare", p, c, "--diff", target }, options);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "Cannot save '" + target + "': " + reason + "\n");
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(fs::is_empty(Path("locked")));
}

TEST_F(CliTest, CompareAndPixelRefuseWrongWordsAndUnreadableFilesWithStatusTwo)
{
    const std::string picture = MakePicture("picture.bmp");
    std::ofstream(Path("not-a-bmp.bmp")) << "GIF89a, not a bitmap at all";
    const std::string d = dir_.string();
    struct Row {
        std::vector<std::string> args;
        std::string starts;  // the whole line where it ends in a newline
    };
    const Row rows[] = {
        { { "compare", picture, Path("missing.bmp") }, "Cannot open '" + d + "/missing.bmp': " },
        { { "compare", Path("not-a-bmp.bmp"), picture }, "Cannot open '" + d + "/not-a-bmp.bmp': " },
        { { "compare", picture }, "Cannot run 'compare': it takes two file names\n" },
        { { "compare", picture, picture, picture }, "Cannot run 'compare': it takes two file names\n" },
        { { "compare", picture, picture, "--tolerance" }, "Cannot run '--tolerance': it needs a whole number from 0 to 255 after it\n" },
        { { "compare", picture, picture, "--tolerance", "256" }, "Cannot run '--tolerance': it needs a whole number from 0 to 255 after it\n" },
        { { "compare", picture, picture, "--tolerance", "1.5" }, "Cannot run '--tolerance': it needs a whole number from 0 to 255 after it\n" },
        { { "compare", picture, picture, "--tolerance=" }, "Cannot run '--tolerance': it needs a whole number from 0 to 255 after it\n" },
        { { "compare", picture, picture, "--tolerance=300" }, "Cannot run '--tolerance': it needs a whole number from 0 to 255 after it\n" },
        { { "compare", picture, picture, "--diff" }, "Cannot run '--diff': it needs a file name after it\n" },
        { { "compare", picture, picture, "--diff=" }, "Cannot run '--diff': it needs a file name after it\n" },
        { { "open", picture, "pixel", "3" }, "Cannot run 'pixel': it needs two whole numbers after it, X and Y\n" },
        { { "pixel", "3", "y" }, "Cannot run 'pixel': it needs two whole numbers after it, X and Y\n" },
        { { "pixel", "3", "1e3" }, "Cannot run 'pixel': it needs two whole numbers after it, X and Y\n" },
        { { "pixel", "+3", "0" }, "Cannot run 'pixel': it needs two whole numbers after it, X and Y\n" },
        { { "pixel", "-", "0" }, "Cannot run 'pixel': it needs two whole numbers after it, X and Y\n" },
    };
    for (const Row& row : rows) {
        const TRun run = Run(row.args);
        SCOPED_TRACE(row.args.back());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
        EXPECT_TRUE(run.err.starts_with(row.starts)) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(CliTest, PixelPrintsBothPanesAsTheyAreAtItsPlaceInTheRun)
{
    const std::string picture = MakePicture("picture.bmp");
    // A 2 by 1 palette picture: red, then an entry that is not in the palette's first place.
    TBitmap indexed;
    indexed.SetLayout(2, 1, TPixelFormat::Bits8, {}, { clBlack, 0x0000FF, 0x808080 }, TPixelFill::Zero);
    indexed.GetCanvas()->SetPixel(0, 0, 0x0000FF);
    indexed.GetCanvas()->SetPixel(1, 0, 0x808080);
    indexed.SaveToFile(Path("indexed.bmp"));
    const TRun run = Run({ "pixel", "0", "0", "pixel", "256", "0", "open", picture, "pixel", "5", "1", "bw", "pixel", "5", "1",
        "purple", "pixel", "299", "1", "pixel", "300", "1", "pixel", "-1", "0", "pixel", "3", "99999999999", "pixel",
        "-2147483649", "0", "pixel", "000000000000000000000000000000000000000005", "-00000000000000000000000000000000000000001",
        "pixel", "0002147483648", "1", "open", Path("indexed.bmp"), "pixel", "1", "0" });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
        // blank panes, 256 by 256
        "x 0, y 0 | source: R 255 G 255 B 255 (0xFFFFFF) | result: R 255 G 255 B 255 (0xFFFFFF)\n"
        "x 256, y 0 | source: outside the picture | result: outside the picture\n"
        // the picture, and its framed copy: white inside the square's border
        "x 5, y 1 | source: R 5 G 101 B 35 (0x236505) | result: R 255 G 255 B 255 (0xFFFFFF)\n"
        "x 5, y 1 | source: R 5 G 101 B 35 (0x236505) | result: R 35 G 35 B 35 (0x232323)\n"
        // purple raises every channel of the last column: its right neighbour reads as
        // CLR_INVALID, which splits into -1, 0, 0
        "x 299, y 1 | source: R 58 G 116 B 60 (0x3C743A) | result: R 45 G 45 B 45 (0x2D2D2D)\n"
        "x 300, y 1 | source: outside the picture | result: outside the picture\n"
        "x -1, y 0 | source: outside the picture | result: outside the picture\n"
        // whole numbers past int are places too, outside any picture, named as given less their
        // leading zeros
        "x 3, y 99999999999 | source: outside the picture | result: outside the picture\n"
        "x -2147483649, y 0 | source: outside the picture | result: outside the picture\n"
        "x 5, y -1 | source: outside the picture | result: outside the picture\n"
        "x 2147483648, y 1 | source: outside the picture | result: outside the picture\n"
        // the framed copy of a picture of 2 by 1 is all border: black, which is entry 0
        "x 1, y 0 | source: R 128 G 128 B 128 (0x808080), index 2 | result: R 0 G 0 B 0 (0x000000), index 0\n");
}
