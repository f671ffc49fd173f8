// The example effects of effects/Examples.h, run by name through the real piaskownica-cli from the
// effects module beside it, on pictures of every format, and read back from the files it saves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "CliRun.h"
#include "ColorRules.h"
#include "Examples.h"
#include "TCanvas.h"

namespace fs = std::filesystem;

namespace {

// piaskownica-cli with `args`; its standard error read back, its standard output dropped.
TRun RunCli(std::vector<std::string> args, const fs::path& folder)
{
    // The caller's list is taken by value, so putting the program's path in front of it changes
    // only this copy.
    args.insert(args.begin(), std::string(PIASKOWNICA_BIN_DIR) + "/piaskownica-cli");
    return RunProgram(std::move(args), { "/dev/null", (folder / "cli.err").string() });
}

// Evenly spaced greys from black to white. Sixteen entries step by 17: 0, 17, 34 and on to 255. It
// needs at least two entries, since one would divide by zero.
std::vector<TColor> GreyPalette(int entries)
{
    std::vector<TColor> palette;
    for (int i = 0; i < entries; ++i) {
        const int v = i * 255 / (entries - 1);
        palette.push_back(JoinColor(v, v, v));
    }
    return palette;
}

// A 6x6x6 colour cube and 40 greys, none of them pure black or white beside the cube's corners.
std::vector<TColor> CubePalette()
{
    // 216 cube colours and 40 greys make 256, as many as an 8-bit index can address.
    std::vector<TColor> palette;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                palette.push_back(JoinColor(r * 51, g * 51, b * 51));
    // The greys run from 3 to 237 in steps of 6. Those at 51 and 153 repeat cube colours, so the
    // tests compare colours and not palette indexes.
    for (int i = 0; i < 40; ++i)
        palette.push_back(JoinColor(3 + i * 6, 3 + i * 6, 3 + i * 6));
    return palette;
}

// One pixel layout to test. The direct-colour formats carry masks and an empty palette, the
// indexed ones a palette and empty masks.
struct TFormat {
    const char* Name;
    TPixelFormat Format;
    TColorMasks Masks;
    std::vector<TColor> Palette;
};

const std::vector<TFormat>& Formats()
{
    // The 24-bit row must stay first: the later tests take Formats().front() as the format that
    // keeps their colours exactly.
    static const std::vector<TFormat> formats {
        { "24-bit", TPixelFormat::Bits24, kMasks888, {} },
        { "32-bit", TPixelFormat::Bits32, kMasks888, {} },
        { "16-bit 5-6-5", TPixelFormat::Bits16, kMasks565, {} },
        { "8-bit", TPixelFormat::Bits8, {}, CubePalette() },
        { "4-bit", TPixelFormat::Bits4, {}, GreyPalette(16) },
        // Dark green and light grey, so that black and white are colours the palette lacks.
        { "1-bit", TPixelFormat::Bits1, {}, { JoinColor(0, 64, 0), JoinColor(192, 192, 192) } },
    };
    return formats;
}

using TPattern = std::function<TColor(int x, int y)>;

// A repeatable pattern that varies in all three channels. The 512 keeps blue's sum from going
// negative, where % would give a negative channel: at x 0, y 16 the sum is 504 and blue 248,
// against -8 without it. That holds for rows up to y 54.
TColor PhotoLike(int x, int y)
{
    return JoinColor((x * 37 + y * 11) % 256, (x * x + 29 * y) % 256, (200 + 3 * x - 13 * y + 512) % 256);
}

// A picture of `format` whose pixels are the format's nearest colours to `pattern`.
void WritePicture(const fs::path& path, const TFormat& format, int width, int height, const TPattern& pattern)
{
    TBitmap bitmap;
    // The layout sets the size, format and palette that SetPixel then works with, so it comes
    // before any drawing.
    bitmap.SetLayout(width, height, format.Format, format.Masks, format.Palette, TPixelFill::Zero);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            bitmap.GetCanvas()->SetPixel(x, y, pattern(x, y));
    bitmap.SaveToFile(path);
}

// A decoded picture, stored row by row from the top. The default is an empty 0x0 picture, which
// Run returns when no file was saved.
struct TPixels {
    int Width = 0, Height = 0;
    TPixelFormat Format = TPixelFormat::Bits24;
    std::vector<TColor> Colours;
    // Unchecked, so x and y must lie inside the picture. In a picture 9 wide, (4, 4) is element
    // 40.
    TColor At(int x, int y) const { return Colours[static_cast<std::size_t>(y * Width + x)]; }
    // The pixel with the edge repeated past the border.
    TColor Edge(int x, int y) const { return At(std::clamp(x, 0, Width - 1), std::clamp(y, 0, Height - 1)); }
};

TPixels ReadPicture(const fs::path& path)
{
    TBitmap bitmap;
    bitmap.LoadFromFile(path);
    TPixels pixels { bitmap.GetWidth(), bitmap.GetHeight(), bitmap.GetPixelFormat(), {} };
    // Rows outside and columns inside, the order that At counts on.
    for (int y = 0; y < pixels.Height; ++y)
        for (int x = 0; x < pixels.Width; ++x)
            pixels.Colours.push_back(bitmap.GetCanvas()->GetPixel(x, y));
    return pixels;
}

// Brightness by the usual luma weights. They add up to 1, so white gives 255 and a grey gives its
// own level.
double Grey(TColor colour)
{
    const TChannels c = SplitColor(colour);
    return 0.299 * c.Red + 0.587 * c.Green + 0.114 * c.Blue;
}

// 0 is red, 1 green and any other number blue.
std::int32_t Channel(TColor colour, int channel)
{
    const TChannels c = SplitColor(colour);
    return channel == 0 ? c.Red : channel == 1 ? c.Green : c.Blue;
}

// True for a single pixel, and for an empty picture too, since all_of then never calls the lambda
// and front() is not touched.
bool Flat(const TPixels& picture)
{
    return std::all_of(picture.Colours.begin(), picture.Colours.end(), [&](TColor c) { return c == picture.Colours.front(); });
}

// Every channel of `out` lies within that channel's range over the `reach` neighbourhood of the
// source pixel: what any mean of neighbours gives.
void ExpectWithinNeighbourhood(const TPixels& in, const TPixels& out, int reach)
{
    for (int y = 0; y < in.Height; ++y)
        for (int x = 0; x < in.Width; ++x)
            for (int channel = 0; channel < 3; ++channel) {
                // The range starts inside out, so the first neighbour sets both ends. The pixel
                // itself is among the neighbours, and Edge lets the window hang over the border.
                std::int32_t low = 255, high = 0;
                for (int dy = -reach; dy <= reach; ++dy)
                    for (int dx = -reach; dx <= reach; ++dx) {
                        low = std::min(low, Channel(in.Edge(x + dx, y + dy), channel));
                        high = std::max(high, Channel(in.Edge(x + dx, y + dy), channel));
                    }
                const std::int32_t value = Channel(out.At(x, y), channel);
                EXPECT_TRUE(value >= low && value <= high) << x << "," << y << " channel " << channel << ": " << value;
            }
}

// What holds of an example's result whatever the picture: `in` is the source as read back.
using TProperty = std::function<void(const TPixels& in, const TPixels& out)>;

// Ties an example to its check. The name is also the word given to the CLI and the stem of the
// saved file's name.
struct TExampleProperty {
    const char* Example;
    TProperty Holds;
};

const std::vector<TExampleProperty>& Properties()
{
    // A new example needs a row here: the first test compares these names with kExampleEffects and
    // fails on a difference either way.
    static const std::vector<TExampleProperty> properties {
        { "MirrorLeftRight",
            [](const TPixels& in, const TPixels& out) {
                // In a picture 33 wide, column 0 must hold the source's column 32, and column 16
                // stays where it was.
                for (int y = 0; y < in.Height; ++y)
                    for (int x = 0; x < in.Width; ++x)
                        EXPECT_EQ(out.At(x, y), in.At(in.Width - 1 - x, y)) << x << "," << y;
            } },
        { "BoxBlur3x3", [](const TPixels& in, const TPixels& out) { ExpectWithinNeighbourhood(in, out, 1); } },
        { "GaussianBlur5x5", [](const TPixels& in, const TPixels& out) { ExpectWithinNeighbourhood(in, out, 2); } },
        { "Sharpen",
            [](const TPixels& in, const TPixels& out) {
                // Sharpening may overshoot the neighbours' range, so no bound is set for pictures
                // with detail. A flat one has nothing to sharpen and must come back unchanged.
                if (Flat(in)) {
                    EXPECT_EQ(out.Colours, in.Colours);
                }
            } },
        { "SobelEdges",
            [](const TPixels& in, const TPixels& out) {
                for (const TColor c : out.Colours) {
                    const TChannels channels = SplitColor(c);
                    EXPECT_TRUE(channels.Red == channels.Green && channels.Green == channels.Blue) << std::hex << c;
                    // Without any difference between neighbours both gradients are zero, hence
                    // black.
                    if (Flat(in)) {
                        EXPECT_EQ(c, clBlack);
                    }
                }
            } },
        { "Sepia",
            [](const TPixels& in, const TPixels& out) {
                // Rows are the output's red, green and blue, columns the source's.
                const double matrix[3][3] = { { 0.393, 0.769, 0.189 }, { 0.349, 0.686, 0.168 }, { 0.272, 0.534, 0.131 } };
                for (std::size_t i = 0; i < in.Colours.size(); ++i)
                    for (int row = 0; row < 3; ++row) {
                        double value = 0;
                        for (int channel = 0; channel < 3; ++channel)
                            value += matrix[row][channel] * Channel(in.Colours[i], channel);
                        // Rounding to a whole level is off by at most 0.5, and the extra 0.01
                        // absorbs floating-point error. Bright sources are capped: white's red sum
                        // is 1.351 * 255, about 344, and must come out as 255.
                        EXPECT_NEAR(Channel(out.Colours[i], row), std::min(255.0, value), 0.51) << "pixel " << i << " row " << row;
                    }
            } },
        { "Posterize",
            [](const TPixels& in, const TPixels& out) {
                for (int channel = 0; channel < 3; ++channel) {
                    std::set<std::int32_t> levels;
                    for (std::size_t i = 0; i < in.Colours.size(); ++i) {
                        const std::int32_t value = Channel(out.Colours[i], channel);
                        levels.insert(value);
                        // 63 is the largest shift when 0 to 255 is cut into four bands of 64: 63
                        // falls to 0 and 192 rises to 255.
                        EXPECT_LE(std::abs(value - Channel(in.Colours[i], channel)), 63) << "pixel " << i;
                    }
                    EXPECT_LE(levels.size(), 4u);
                    // Four levels spread evenly over the range, 85 apart.
                    for (const std::int32_t level : levels)
                        EXPECT_TRUE(level == 0 || level == 85 || level == 170 || level == 255) << level;
                }
            } },
        { "FloydSteinberg",
            [](const TPixels& in, const TPixels& out) {
                double inGrey = 0, outGrey = 0;
                for (std::size_t i = 0; i < in.Colours.size(); ++i) {
                    EXPECT_TRUE(out.Colours[i] == clBlack || out.Colours[i] == clWhite) << std::hex << out.Colours[i];
                    inGrey += Grey(in.Colours[i]);
                    outGrey += Grey(out.Colours[i]);
                }
                // About the source's brightness, where there are pixels enough to average.
                if (in.Colours.size() >= 100) {
                    // Dithering keeps the brightness only on average, hence the tolerance of 6
                    // levels. One white pixel among 35 already moves the mean by about 7, so the
                    // small flat shapes are left out and the 561 pixels of 33x17 are checked.
                    EXPECT_NEAR(outGrey / static_cast<double>(in.Colours.size()), inGrey / static_cast<double>(in.Colours.size()), 6.0);
                }
            } },
        { "StretchContrast",
            [](const TPixels& in, const TPixels& out) {
                // A flat picture has no range to stretch, and must not reach the checks for 0 and
                // 255 below.
                if (Flat(in)) {
                    EXPECT_EQ(out.Colours, in.Colours);
                    return;
                }
                // The darkest pixel has a channel at or below its grey, the lightest one at or above.
                std::int32_t low = 255, high = 0;
                // The extremes are taken over the three channels together, so no single channel
                // has to span the whole range.
                for (const TColor c : out.Colours)
                    for (int channel = 0; channel < 3; ++channel) {
                        low = std::min(low, Channel(c, channel));
                        high = std::max(high, Channel(c, channel));
                    }
                EXPECT_EQ(low, 0);
                EXPECT_EQ(high, 255);
            } },
    };
    return properties;
}

// Gives each test a folder of its own, which holds its pictures, the CLI's error output and the
// help text, and goes away with the test.
class ExamplesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's files.
        dir_ = fs::temp_directory_path()
            / ("piaskownica-examples-test-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run with the same process id may have left, so a file found later was made
        // by this test.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs `example` on the picture at `in` in one run of the CLI and reads its result back.
    TPixels Run(const std::string& example, const fs::path& in)
    {
        // Named after the example, so the results of different examples stand side by side.
        // Running the same example again writes to the same path.
        const fs::path out = dir_ / (example + ".bmp");
        const TRun run = RunCli({ "open", in.string(), "example", example, "save", out.string() }, dir_);
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and
        // cannot be used in a function that returns one.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // With no file there is nothing to load, and the empty picture makes the caller's size
        // check fail with a message.
        return fs::exists(out) ? ReadPicture(out) : TPixels {};
    }

    fs::path dir_;
};

} // namespace

TEST_F(ExamplesTest, TheTableNamesEveryExampleOnceAndTheCliListsEach)
{
    std::set<std::string_view> named;
    // insert reports false for a name already in the set, which is how a duplicate in the table
    // shows.
    for (const TExampleEffect& example : kExampleEffects)
        EXPECT_TRUE(named.insert(example.Name).second) << example.Name;
    std::set<std::string_view> tested;
    for (const TExampleProperty& property : Properties())
        tested.insert(property.Example);
    // Equal sets mean that no example lacks a property and no property names an example that does
    // not exist.
    EXPECT_EQ(named, tested);
    const fs::path help = dir_ / "help.txt";
    // Goes through the shell for its redirection, since RunCli drops the standard output that is
    // wanted here.
    const std::string command = std::string(PIASKOWNICA_BIN_DIR) + "/piaskownica-cli --help > " + help.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(help);
    std::ostringstream text;
    text << in.rdbuf();
    // The spaces on both sides make the whole name match at the start of a listed entry, not as
    // part of a longer word.
    for (const TExampleEffect& example : kExampleEffects)
        EXPECT_NE(text.str().find("    " + std::string(example.Name) + " "), std::string::npos) << example.Name;
}

// Every example on every format, on a photo-like picture and on flat ones of 1x1, one pixel high
// and one pixel wide (the edges repeated): each saves a picture of the source's size for which
// its property holds; a flat one stays flat where it should.
TEST_F(ExamplesTest, EveryExampleKeepsItsPropertyOnEveryFormatAndSize)
{
    struct TShape {
        const char* Name;
        int Width, Height;
        TPattern Pattern;
    };
    const TShape shapes[] = {
        { "photo-like 33x17", 33, 17, PhotoLike },
        { "flat 7x5", 7, 5, [](int, int) { return JoinColor(90, 140, 200); } },
        { "flat 1x1", 1, 1, [](int, int) { return JoinColor(200, 30, 60); } },
        { "flat 9x1", 9, 1, [](int, int) { return JoinColor(20, 220, 120); } },
        { "flat 1x6", 1, 6, [](int, int) { return JoinColor(250, 250, 10); } },
    };
    // Six formats, five shapes and nine examples make 270 runs of the CLI.
    for (const TFormat& format : Formats())
        for (const TShape& shape : shapes) {
            SCOPED_TRACE(std::string(format.Name) + ", " + shape.Name);
            const fs::path in = dir_ / "in.bmp";
            WritePicture(in, format, shape.Width, shape.Height, shape.Pattern);
            // The source is read back because a format may lack the pattern's colours. The
            // properties compare with what the file really holds, not with the pattern.
            const TPixels source = ReadPicture(in);
            for (const TExampleProperty& property : Properties()) {
                SCOPED_TRACE(property.Example);
                const TPixels out = Run(property.Example, in);
                // Fatal, because the properties index the result by the source's coordinates and
                // would read past the end of a smaller one.
                ASSERT_EQ(out.Width, shape.Width);
                ASSERT_EQ(out.Height, shape.Height);
                // All but the mirror make colours of their own, so their results are 24-bit.
                if (std::string_view(property.Example) != "MirrorLeftRight") {
                    EXPECT_EQ(out.Format, TPixelFormat::Bits24);
                }
                property.Holds(source, out);
                // The dither is left out because it renders a flat mid-tone as a mixture of black
                // and white pixels.
                if (Flat(source) && std::string_view(property.Example) != "FloydSteinberg") {
                    EXPECT_TRUE(Flat(out));
                }
            }
        }
}

// Pictures that show what each filter does, beyond what holds of any picture.
TEST_F(ExamplesTest, EachFilterGivesItsKernelsAnswerOnAPictureMadeToShowIt)
{
    const TFormat& bits24 = Formats().front();
    const fs::path in = dir_ / "in.bmp";
    {
        SCOPED_TRACE("a white dot on black: the blurs spread it by their kernels");
        // The dot is four pixels from each border, so even the 5x5 kernel spreads it only over 2
        // to 6 and no edge is involved.
        WritePicture(in, bits24, 9, 9, [](int x, int y) { return x == 4 && y == 4 ? clWhite : clBlack; });
        const TPixels box = Run("BoxBlur3x3", in);
        const TPixels gauss = Run("GaussianBlur5x5", in);
        // The row adds up to 16, so the products of two entries add up to 256.
        const int binomial[5] = { 1, 4, 6, 4, 1 };
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 9; ++x) {
                const bool near = std::abs(x - 4) <= 1 && std::abs(y - 4) <= 1;
                // A ninth of 255 is 28.3, which gives 28. The picture is grey, so checking green
                // is enough.
                EXPECT_EQ(Channel(box.At(x, y), 1), near ? 28 : 0) << x << "," << y;
                // Moves the kernel's centre to index 2: column 2 takes entry 0 and column 6 entry
                // 4. The centre pixel expects 255 * 36 / 256, about 35.9.
                const int dx = x - 4 + 2, dy = y - 4 + 2;
                const double weight = dx >= 0 && dx < 5 && dy >= 0 && dy < 5 ? binomial[dx] * binomial[dy] / 256.0 : 0.0;
                // Each of the two passes rounds to a whole level.
                EXPECT_NEAR(Channel(gauss.At(x, y), 1), 255 * weight, 1.0) << x << "," << y;
            }
    }
    {
        SCOPED_TRACE("a step from dark to light grey: sharpen overshoots on both sides, Sobel marks it");
        WritePicture(in, bits24, 8, 3, [](int x, int) { return x < 4 ? JoinColor(100, 100, 100) : JoinColor(150, 150, 150); });
        const TPixels sharp = Run("Sharpen", in);
        const TPixels edges = Run("SobelEdges", in);
        for (int y = 0; y < 3; ++y) {
            EXPECT_LT(Channel(sharp.At(3, y), 0), 100);
            EXPECT_GT(Channel(sharp.At(4, y), 0), 150);
            // The outer columns see only their own grey, the repeated edge included, so they must
            // not change.
            EXPECT_EQ(sharp.At(0, y), JoinColor(100, 100, 100));
            EXPECT_EQ(sharp.At(7, y), JoinColor(150, 150, 150));
            // gx = 4 * 50 next to the step; nothing changes across the rest.
            EXPECT_EQ(edges.At(3, y), JoinColor(200, 200, 200));
            EXPECT_EQ(edges.At(4, y), JoinColor(200, 200, 200));
            EXPECT_EQ(edges.At(0, y), clBlack);
            EXPECT_EQ(edges.At(7, y), clBlack);
        }
    }
    {
        SCOPED_TRACE("greys: sepia gives each the sums of the matrix's rows times the grey");
        const int greys[] = { 0, 37, 100, 180, 255 };
        WritePicture(in, bits24, 5, 1, [&](int x, int) { return JoinColor(greys[x], greys[x], greys[x]); });
        const TPixels sepia = Run("Sepia", in);
        // For a grey source each sum is one factor: 1.351, 1.203 and 0.937. Grey 100 gives about
        // 135, 120 and 94, while 255 is capped in red and green but not in blue.
        const double rowSums[3] = { 0.393 + 0.769 + 0.189, 0.349 + 0.686 + 0.168, 0.272 + 0.534 + 0.131 };
        for (int x = 0; x < 5; ++x)
            for (int row = 0; row < 3; ++row)
                EXPECT_NEAR(Channel(sepia.At(x, 0), row), std::min(255.0, greys[x] * rowSums[row]), 0.51) << greys[x];
    }
    {
        SCOPED_TRACE("a dull grey ramp: stretched from 0 to 255, each step alike");
        WritePicture(in, bits24, 11, 2, [](int x, int) { return JoinColor(100 + 5 * x, 100 + 5 * x, 100 + 5 * x); });
        const TPixels stretched = Run("StretchContrast", in);
        // The expected level is x * 25.5 with halves rounded up, in whole numbers: x 1 gives 25
        // remainder 5, so 26, and x 2 gives 51. The source runs from 100 to 150.
        for (int x = 0; x < 11; ++x)
            EXPECT_EQ(stretched.At(x, 1), JoinColor(x * 255 / 10 + (x * 255 % 10 >= 5), x * 255 / 10 + (x * 255 % 10 >= 5), x * 255 / 10 + (x * 255 % 10 >= 5)))
                << x;
    }
    {
        SCOPED_TRACE("a quarter grey: a quarter of the dither's pixels are white");
        WritePicture(in, bits24, 40, 40, [](int, int) { return JoinColor(64, 64, 64); });
        const TPixels dither = Run("FloydSteinberg", in);
        const auto white = std::count(dither.Colours.begin(), dither.Colours.end(), clWhite);
        // 64 / 255 is about 0.251, or some 402 white pixels of 1600. The tolerance allows 32
        // either way.
        EXPECT_NEAR(static_cast<double>(white) / 1600.0, 64.0 / 255.0, 0.02);
    }
}

TEST_F(ExamplesTest, AnUnknownExampleIsAWrongCommandLineNamingItAndNothingIsSaved)
{
    const fs::path in = dir_ / "in.bmp", out = dir_ / "out.bmp";
    // The picture is a valid one, so the example's name is the only thing wrong with the command
    // line.
    WritePicture(in, Formats().front(), 4, 4, PhotoLike);
    const struct {
        std::vector<std::string> Args;
        std::string Line;
    } cases[] = {
        { { "open", in.string(), "example", "Blurr", "save", out.string() }, "Cannot run 'example Blurr': there is no example of that name (see --help)\n" },
        { { "open", in.string(), "example", "ConvertToGrey", "save", out.string() }, "Cannot run 'example ConvertToGrey': there is no example of that name (see --help)\n" },
        { { "open", in.string(), "example" }, "Cannot run 'example': it needs the name of an example after it (see --help)\n" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Line);
        const TRun run = RunCli(row.Args, dir_);
        EXPECT_EQ(run.status, 2);
        // The whole error output must match, newline included, so no further message may follow.
        EXPECT_EQ(run.err, row.Line);
        EXPECT_FALSE(fs::exists(out));
    }
}
