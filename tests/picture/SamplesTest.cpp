// The sample pictures in bin/images256: each one reads in our reader and in Pillow with the same
// pixels, has the layout its name promises, and is a picture on which both effects show.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "ColorRules.h"
#include "GreyConversion.h"
#include "PurpleEffect.h"
#include "TCanvas.h"
#include "TImage.h"

namespace fs = std::filesystem;

namespace {

struct TSample {
    const char* name;
    int width;
    int height;
    TPixelFormat format;
    const char* pillowMode;        // what Pillow makes of the file: a check that it is the variant we think
    const char* pillowCompression; // biCompression as Pillow reports it
    int tolerance;                 // per channel: Pillow widens 5- and 6-bit channels by truncating, we round
    std::size_t minGreys;          // b/w gives at least this many grey levels; 5 bits of blue give 32
};

void PrintTo(const TSample& sample, std::ostream* out) { *out << sample.name; }

const TSample kSamples[] = {
    { "landscape-24bit.bmp", 256, 256, TPixelFormat::Bits24, "RGB", "0", 0, 64 },
    { "landscape-24bit-top-down.bmp", 256, 256, TPixelFormat::Bits24, "RGB", "0", 0, 64 },
    { "landscape-32bit.bmp", 256, 256, TPixelFormat::Bits32, "RGB", "0", 0, 64 },
    { "landscape-16bit-565.bmp", 256, 256, TPixelFormat::Bits16, "RGB", "3", 1, 24 },
    { "landscape-8bit.bmp", 256, 256, TPixelFormat::Bits8, "P", "0", 0, 64 },
    { "landscape-8bit-rle.bmp", 256, 256, TPixelFormat::Bits8, "P", "1", 0, 64 },
    { "landscape-4bit.bmp", 256, 256, TPixelFormat::Bits4, "P", "0", 0, 8 },
    { "landscape-1bit.bmp", 256, 256, TPixelFormat::Bits1, "1", "0", 0, 2 },
    { "landscape-512x384.bmp", 512, 384, TPixelFormat::Bits24, "RGB", "0", 0, 64 },
    { "landscape-100x80.bmp", 100, 80, TPixelFormat::Bits24, "RGB", "0", 0, 64 },
};

fs::path SamplePath(const char* name) { return fs::path(PIASKOWNICA_BIN_DIR) / "images256" / name; }

// What Pillow decodes: its mode, the compression it saw, and the pixels as RGB, top row first.
struct TPillowPicture {
    std::string mode;
    std::string compression;
    int width = 0;
    int height = 0;
    std::vector<TColor> pixels;
};

TPillowPicture ReadWithPillow(const fs::path& file)
{
    const fs::path out = fs::temp_directory_path() / ("piaskownica-samples-" + std::to_string(::getpid()) + ".ppm");
    const std::string script = "import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
                               "print(im.mode, im.info.get('compression')); im.convert('RGB').save(sys.argv[2], 'PPM')";
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" '" + file.string() + "' '" + out.string() + "'";
    TPillowPicture picture;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return picture;
    char line[256] = {};
    if (std::fgets(line, sizeof line, pipe) != nullptr)
        std::istringstream(line) >> picture.mode >> picture.compression;
    if (::pclose(pipe) != 0)
        return picture;

    std::ifstream ppm(out, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    ppm >> magic >> picture.width >> picture.height >> maxValue;
    ppm.get();
    std::vector<unsigned char> bytes(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 3);
    ppm.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fs::remove(out);
    if (magic != "P6" || maxValue != 255 || !ppm)
        return {};
    for (std::size_t i = 0; i < bytes.size(); i += 3)
        picture.pixels.push_back(JoinColor(bytes[i], bytes[i + 1], bytes[i + 2]));
    return picture;
}

std::vector<TColor> Pixels(TBitmap& bitmap)
{
    std::vector<TColor> pixels;
    for (int y = 0; y < bitmap.GetHeight(); ++y)
        for (int x = 0; x < bitmap.GetWidth(); ++x)
            pixels.push_back(bitmap.GetCanvas()->GetPixel(x, y));
    return pixels;
}

// In one bit per pixel neither effect can show: every pixel is black or white already, and the
// nearest entry to a brightened one is the one it had.
std::vector<TSample> SamplesWithRoomForEffects()
{
    std::vector<TSample> samples;
    for (const TSample& sample : kSamples)
        if (sample.format != TPixelFormat::Bits1)
            samples.push_back(sample);
    return samples;
}

std::string TestName(const ::testing::TestParamInfo<TSample>& info)
{
    std::string name = info.param.name;
    name = name.substr(0, name.find('.'));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

class SampleTest : public ::testing::TestWithParam<TSample> {};
class SampleEffectsTest : public ::testing::TestWithParam<TSample> {};

} // namespace

TEST_P(SampleTest, ReadsInOurReaderAndInPillowWithTheSamePixels)
{
    const TSample& sample = GetParam();
    const fs::path file = SamplePath(sample.name);
    ASSERT_TRUE(fs::exists(file)) << file;

    TBitmap bitmap;
    bitmap.LoadFromFile(file.string());
    EXPECT_EQ(bitmap.GetWidth(), sample.width);
    EXPECT_EQ(bitmap.GetHeight(), sample.height);
    EXPECT_EQ(bitmap.GetPixelFormat(), sample.format);

    const TPillowPicture pillow = ReadWithPillow(file);
    EXPECT_EQ(pillow.mode, sample.pillowMode);
    EXPECT_EQ(pillow.compression, sample.pillowCompression);
    ASSERT_EQ(pillow.width, sample.width);
    ASSERT_EQ(pillow.height, sample.height);
    const std::vector<TColor> ours = Pixels(bitmap);
    ASSERT_EQ(ours.size(), pillow.pixels.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const TChannels a = SplitColor(ours[i]), b = SplitColor(pillow.pixels[i]);
        differing += std::abs(a.Red - b.Red) > sample.tolerance || std::abs(a.Green - b.Green) > sample.tolerance
            || std::abs(a.Blue - b.Blue) > sample.tolerance;
    }
    EXPECT_EQ(differing, 0u) << "pixels where our reader and Pillow disagree";
}

// Both buttons must have something to show: b/w gives many grey levels, and purple brightens
// a good part of the picture, not only edges (in a palette picture fewer pixels change, since a
// brightened colour often has the same nearest entry).
TEST_P(SampleEffectsTest, IsAPictureOnWhichBothEffectsShow)
{
    const TSample& sample = GetParam();
    TImage source, result;
    source.SetAutoSize(true);
    result.SetAutoSize(true);
    TBitmap& picture = *source.GetPicture()->GetBitmap();
    picture.LoadFromFile(SamplePath(sample.name).string());
    const std::vector<TColor> before = Pixels(picture);

    ConvertToGrey(source, result);
    const std::vector<TColor> grey = Pixels(*result.GetPicture()->GetBitmap());
    const std::set<TColor> greys(grey.begin(), grey.end());
    EXPECT_GE(greys.size(), sample.minGreys);

    ApplyPurple(source);
    const std::vector<TColor> after = Pixels(picture);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i)
        changed += before[i] != after[i];
    EXPECT_GT(changed, before.size() / 20) << "pixels purple changed";
}

TEST(Samples, TheTopDownFileHoldsTheSamePictureAsTheBottomUpOne)
{
    TBitmap topDown, bottomUp;
    topDown.LoadFromFile(SamplePath("landscape-24bit-top-down.bmp").string());
    bottomUp.LoadFromFile(SamplePath("landscape-24bit.bmp").string());
    EXPECT_EQ(Pixels(topDown), Pixels(bottomUp));
}

INSTANTIATE_TEST_SUITE_P(EveryFile, SampleTest, ::testing::ValuesIn(kSamples), TestName);
INSTANTIATE_TEST_SUITE_P(EveryFileInColour, SampleEffectsTest, ::testing::ValuesIn(SamplesWithRoomForEffects()), TestName);
