// Paints the sample pictures that sit beside the program in images256/: one landscape in every
// pixel format we read, so that each effect can be tried on each format straight away.
//
// The landscape mixes smooth gradients (sky, water, shaded hills) where "purple" brightens whole
// areas, sharp edges and flat areas (the house) where it only touches the outlines, and colours
// whose blue channel differs from their brightness (red wall, blue sky) so that "b/w" visibly
// differs from an ordinary grey.
//
// Usage: piaskownica-make-samples <folder>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Exception.h"
#include "TBitmap.h"
#include "TCanvas.h"
#include "TColor.h"
#include "TPixelFormat.h"

namespace {

struct TRgb {
    double r = 0, g = 0, b = 0;
};

TRgb operator+(TRgb a, TRgb b) { return { a.r + b.r, a.g + b.g, a.b + b.b }; }
TRgb operator*(TRgb a, double k) { return { a.r * k, a.g * k, a.b * k }; }
TRgb Mix(TRgb a, TRgb b, double t) { return a * (1 - t) + b * t; }

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

double SmoothStep(double edge0, double edge1, double x)
{
    const double t = Clamp01((x - edge0) / (edge1 - edge0));
    return t * t * (3 - 2 * t);
}

// A repeatable value in [0, 1) for a pixel: film grain that is the same on every build.
double Hash(int x, int y)
{
    std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<double>((h ^ (h >> 16)) & 0xFFFFFF) / 16777216.0;
}

// Whether a point lies on one of the house's flat areas, which get no grain so they stay flat.
enum class TSurface { Textured, Flat };

struct TScenePoint {
    TRgb colour;
    TSurface surface = TSurface::Textured;
};

// The landscape at (x, y): y runs 0..1 from top to bottom, x in the same units, 0..1 across the
// middle square; a wider picture shows more on both sides.
TScenePoint Scene(double x, double y)
{
    const double horizon = 0.60;

    // Sky: deep blue at the top fading to a warm haze, a little lighter towards the sun.
    const double skyT = std::pow(Clamp01(y / horizon), 1.4);
    TRgb colour = Mix({ 0.08, 0.22, 0.62 }, { 0.96, 0.78, 0.58 }, skyT);
    colour = Mix(colour, { 0.98, 0.88, 0.70 }, 0.25 * Clamp01(x) * skyT);

    // The sun with its glow.
    const double sunX = 0.78, sunY = 0.20, sunR = 0.055;
    const double sunD = std::hypot(x - sunX, y - sunY);
    colour = colour + TRgb { 0.45, 0.32, 0.12 } * std::exp(-sunD * sunD / 0.012);
    colour = Mix(colour, { 1.0, 0.97, 0.86 }, SmoothStep(sunR + 0.004, sunR - 0.004, sunD));

    // Clouds: soft lumps, lit from above.
    struct TLump {
        double cx, cy, rx, ry;
    };
    static constexpr std::array<TLump, 7> lumps { {
        { 0.18, 0.16, 0.13, 0.045 }, { 0.28, 0.13, 0.09, 0.05 }, { 0.36, 0.17, 0.11, 0.035 },
        { 0.55, 0.33, 0.10, 0.025 }, { 0.63, 0.31, 0.07, 0.03 },
        { -0.12, 0.26, 0.12, 0.03 }, { 1.10, 0.12, 0.12, 0.04 },
    } };
    double cloud = 0;
    for (const TLump& lump : lumps) {
        const double dx = (x - lump.cx) / lump.rx, dy = (y - lump.cy) / lump.ry;
        cloud = std::max(cloud, SmoothStep(1.0, 0.35, dx * dx + dy * dy));
    }
    const TRgb cloudColour = Mix({ 1.0, 0.98, 0.96 }, { 0.70, 0.68, 0.76 }, Clamp01((y - 0.10) / 0.30));
    colour = Mix(colour, cloudColour, 0.9 * cloud);

    // Mountains: a bluish ridge fading into the haze at its foot, snow on the highest peaks.
    const double ridge = 0.43 + 0.060 * std::sin(x * 7.0 + 1.0) + 0.035 * std::sin(x * 17.0 + 0.3)
        + 0.012 * std::sin(x * 43.0);
    if (y > ridge) {
        TRgb rock = Mix({ 0.30, 0.36, 0.55 }, { 0.72, 0.70, 0.72 }, Clamp01((y - ridge) / (horizon - ridge + 0.05)));
        if (ridge < 0.40 && y < ridge + 0.022 + 0.01 * std::sin(x * 90.0))
            rock = { 0.94, 0.95, 0.98 };
        colour = Mix(colour, rock, SmoothStep(ridge, ridge + 0.004, y));
    }

    // Rolling ground in front, in bands of fields, darker towards the viewer.
    const double ground = horizon - 0.025 + 0.030 * std::sin(x * 4.3 + 0.5) + 0.015 * std::sin(x * 11.0 + 1.0);
    if (y > ground) {
        const double depth = Clamp01((y - ground) / (1.0 - ground));
        const double band = std::sin((y - ground) * 60.0 / (0.3 + depth) + x * 3.0);
        TRgb field = band > 0.55 ? TRgb { 0.78, 0.70, 0.25 } : band > -0.2 ? TRgb { 0.35, 0.62, 0.20 } : TRgb { 0.20, 0.45, 0.16 };
        field = Mix(field, { 0.55, 0.62, 0.60 }, 0.5 * (1 - depth) * (1 - depth));
        field = field * (1.0 - 0.45 * depth);
        colour = Mix(colour, field, SmoothStep(ground, ground + 0.004, y));
    }

    // A lake mirroring the sky, with ripples.
    const double lakeX = (x - 0.22) / 0.30, lakeY = (y - 0.84) / 0.09;
    const double lake = lakeX * lakeX + lakeY * lakeY;
    if (lake < 1.0) {
        const double mirrored = std::pow(Clamp01(1.0 - (y - 0.75) / 0.25), 1.4);
        TRgb water = Mix({ 0.10, 0.25, 0.60 }, { 0.75, 0.72, 0.70 }, 0.6 * mirrored);
        water = water * (0.88 + 0.12 * std::sin(y * 420.0 + 6.0 * std::sin(x * 25.0)));
        colour = Mix(colour, water, SmoothStep(1.0, 0.93, lake));
    }

    // The house: flat paint, sharp edges.
    TSurface surface = TSurface::Textured;
    auto inside = [&](double x0, double y0, double x1, double y1) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
    const double roofTop = 0.555, eaves = 0.625;
    if (y >= roofTop && y < eaves && std::abs(x - 0.585) < 0.095 * (y - roofTop) / (eaves - roofTop) + 0.005) {
        colour = { 0.32, 0.20, 0.18 };
        surface = TSurface::Flat;
    }
    if (inside(0.505, eaves, 0.665, 0.745)) {
        colour = { 0.78, 0.16, 0.10 };
        if (inside(0.525, 0.645, 0.555, 0.680) || inside(0.615, 0.645, 0.645, 0.680))
            colour = { 0.99, 0.88, 0.35 };
        if (inside(0.570, 0.675, 0.600, 0.745))
            colour = { 0.36, 0.22, 0.10 };
        surface = TSurface::Flat;
    }

    // A tree: a trunk and a round crown lit from the sun's side.
    if (inside(0.805, 0.60, 0.822, 0.775))
        colour = { 0.40, 0.26, 0.13 };
    const double crownX = (x - 0.813) / 0.075, crownY = (y - 0.585) / 0.075;
    const double crown = crownX * crownX + crownY * crownY;
    if (crown < 1.0) {
        const double light = 0.55 + 0.45 * Clamp01(0.5 + 0.5 * (crownX * -0.2 - crownY * 0.9));
        colour = Mix(colour, TRgb { 0.18, 0.52, 0.15 } * light, SmoothStep(1.0, 0.9, crown));
    }

    return { colour, surface };
}

// A picture as plain 8-bit channels, top row first.
struct TRgbPicture {
    int width = 0;
    int height = 0;
    std::vector<std::array<std::uint8_t, 3>> pixels;

    const std::array<std::uint8_t, 3>& At(int x, int y) const
    {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    }
};

enum class TGrain { On, Off };

// Renders the landscape at a size, 3x3 samples per pixel so that edges are smooth.
TRgbPicture Render(int width, int height, TGrain grain)
{
    TRgbPicture picture { width, height, {} };
    picture.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int py = 0; py < height; ++py) {
        for (int px = 0; px < width; ++px) {
            TRgb sum;
            bool flat = false;
            for (int sy = 0; sy < 3; ++sy) {
                for (int sx = 0; sx < 3; ++sx) {
                    const double y = (py + (sy + 0.5) / 3.0) / height;
                    const double x = (px + (sx + 0.5) / 3.0 - width / 2.0) / height + 0.5;
                    const TScenePoint point = Scene(x, y);
                    sum = sum + point.colour;
                    flat = flat || point.surface == TSurface::Flat;
                }
            }
            const double noise = grain == TGrain::On && !flat ? (Hash(px, py) - 0.5) * 0.035 : 0.0;
            std::array<std::uint8_t, 3> rgb {};
            const std::array<double, 3> channels { sum.r / 9, sum.g / 9, sum.b / 9 };
            for (int c = 0; c < 3; ++c)
                rgb[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(std::lround(Clamp01(channels[static_cast<std::size_t>(c)] + noise) * 255));
            picture.pixels.push_back(rgb);
        }
    }
    return picture;
}

TColor ToColor(const std::array<std::uint8_t, 3>& rgb) { return rgb[0] | (rgb[1] << 8) | (rgb[2] << 16); }

// A palette of `count` colours for the picture by median cut: the box of colours with the widest
// channel is split at its median until there are enough boxes; each box gives its mean.
std::vector<TColor> MedianCutPalette(const TRgbPicture& picture, std::size_t count)
{
    using TBox = std::vector<std::array<std::uint8_t, 3>>;
    std::vector<TBox> boxes { picture.pixels };
    auto widest = [](const TBox& box, int& channel) {
        int best = -1;
        for (int c = 0; c < 3; ++c) {
            const auto [lo, hi] = std::minmax_element(box.begin(), box.end(),
                [c](const auto& a, const auto& b) { return a[static_cast<std::size_t>(c)] < b[static_cast<std::size_t>(c)]; });
            const int range = (*hi)[static_cast<std::size_t>(c)] - (*lo)[static_cast<std::size_t>(c)];
            if (range > best) {
                best = range;
                channel = c;
            }
        }
        return best;
    };
    while (boxes.size() < count) {
        std::size_t split = 0;
        int splitChannel = 0, splitRange = -1;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            int channel = 0;
            const int range = boxes[i].size() > 1 ? widest(boxes[i], channel) : 0;
            if (range > splitRange) {
                splitRange = range;
                split = i;
                splitChannel = channel;
            }
        }
        if (splitRange <= 0)
            break;
        TBox& box = boxes[split];
        const auto middle = box.begin() + static_cast<std::ptrdiff_t>(box.size() / 2);
        std::nth_element(box.begin(), middle, box.end(), [splitChannel](const auto& a, const auto& b) {
            return a[static_cast<std::size_t>(splitChannel)] < b[static_cast<std::size_t>(splitChannel)];
        });
        TBox upper(middle, box.end());
        box.erase(middle, box.end());
        boxes.push_back(std::move(upper));
    }
    std::vector<TColor> palette;
    for (const TBox& box : boxes) {
        std::array<double, 3> sum {};
        for (const auto& rgb : box)
            for (std::size_t c = 0; c < 3; ++c)
                sum[c] += rgb[c];
        std::array<std::uint8_t, 3> mean {};
        for (std::size_t c = 0; c < 3; ++c)
            mean[c] = static_cast<std::uint8_t>(std::lround(sum[c] / static_cast<double>(box.size())));
        palette.push_back(ToColor(mean));
    }
    return palette;
}

// Sixteen colours picked for this landscape: a cut of the whole picture spends them on the sky,
// which covers most of it, and leaves the small red house without its red.
std::vector<TColor> LandscapePalette16()
{
    static constexpr std::array<std::array<std::uint8_t, 3>, 16> colours { {
        { 20, 55, 160 }, { 60, 95, 175 }, { 140, 140, 185 }, { 235, 195, 150 },     // sky to horizon
        { 250, 245, 225 }, { 175, 170, 195 }, { 85, 100, 150 }, { 30, 60, 140 },     // sun, clouds, hills, lake
        { 35, 80, 25 }, { 60, 120, 35 }, { 110, 160, 55 }, { 190, 170, 65 },         // fields
        { 200, 40, 25 }, { 80, 50, 40 }, { 250, 225, 90 }, { 15, 20, 30 },           // house, shadow
    } };
    std::vector<TColor> palette;
    for (const auto& rgb : colours)
        palette.push_back(ToColor(rgb));
    return palette;
}

enum class TDither { None, FloydSteinberg };

// Paints the picture into the bitmap through its canvas, which picks the nearest colour the format
// holds. With dithering, what each pixel missed by is spread onto the pixels not yet painted.
void Paint(TBitmap& bitmap, const TRgbPicture& picture, TDither dither)
{
    TCanvas& canvas = *bitmap.GetCanvas();
    const auto width = static_cast<std::size_t>(picture.width);
    std::vector<std::array<double, 3>> error(width + 2), nextError(width + 2);
    for (int y = 0; y < picture.height; ++y) {
        std::fill(nextError.begin(), nextError.end(), std::array<double, 3> {});
        for (int x = 0; x < picture.width; ++x) {
            const auto& rgb = picture.At(x, y);
            std::array<std::uint8_t, 3> wanted {};
            std::array<double, 3> exact {};
            for (std::size_t c = 0; c < 3; ++c) {
                exact[c] = rgb[c] + (dither == TDither::FloydSteinberg ? error[static_cast<std::size_t>(x) + 1][c] : 0.0);
                wanted[c] = static_cast<std::uint8_t>(std::lround(std::clamp(exact[c], 0.0, 255.0)));
            }
            canvas.SetPixel(x, y, ToColor(wanted));
            if (dither == TDither::None)
                continue;
            const TColor got = canvas.GetPixel(x, y);
            const std::array<int, 3> gotChannels { got & 0xFF, (got >> 8) & 0xFF, (got >> 16) & 0xFF };
            const auto i = static_cast<std::size_t>(x) + 1;
            for (std::size_t c = 0; c < 3; ++c) {
                const double miss = exact[c] - gotChannels[c];
                error[i + 1][c] += miss * 7 / 16;
                nextError[i - 1][c] += miss * 3 / 16;
                nextError[i][c] += miss * 5 / 16;
                nextError[i + 1][c] += miss * 1 / 16;
            }
        }
        std::swap(error, nextError);
    }
}

void MakeBitmap(TBitmap& bitmap, const TRgbPicture& picture, TPixelFormat format, const TColorMasks& masks,
    std::vector<TColor> palette, TDither dither)
{
    bitmap.SetLayout(picture.width, picture.height, format, masks, std::move(palette), TPixelFill::Zero);
    Paint(bitmap, picture, dither);
}

void SaveSample(const TRgbPicture& picture, TPixelFormat format, const TColorMasks& masks, std::vector<TColor> palette,
    TDither dither, const std::string& fileName)
{
    TBitmap bitmap;
    MakeBitmap(bitmap, picture, format, masks, std::move(palette), dither);
    bitmap.SaveToFile(fileName);
}

// Little-endian BMP header fields, written by hand for the two variants our writer does not make.
class TBytes {
public:
    void U8(unsigned v) { bytes_.push_back(static_cast<std::uint8_t>(v)); }
    void U16(unsigned v)
    {
        U8(v & 0xFF);
        U8((v >> 8) & 0xFF);
    }
    void U32(std::uint32_t v)
    {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    void Append(const std::uint8_t* data, std::size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
    std::size_t Size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& Data() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;

// The file header and a 40-byte info header for `pixelBytes` bytes of pixels after the palette.
TBytes Headers(int width, int height, unsigned bitCount, std::uint32_t compression, const std::vector<TColor>& palette,
    std::size_t pixelBytes)
{
    const auto offset = static_cast<std::uint32_t>(kFileHeaderSize + kInfoHeaderSize + 4 * palette.size());
    TBytes out;
    out.U8('B');
    out.U8('M');
    out.U32(offset + static_cast<std::uint32_t>(pixelBytes));      // bfSize
    out.U32(0);                                                   // bfReserved1, bfReserved2
    out.U32(offset);                                              // bfOffBits
    out.U32(kInfoHeaderSize);                                     // biSize
    out.U32(static_cast<std::uint32_t>(width));                   // biWidth
    out.U32(static_cast<std::uint32_t>(height));                  // biHeight: negative means top-down
    out.U16(1);                                                   // biPlanes
    out.U16(bitCount);                                            // biBitCount
    out.U32(compression);                                         // biCompression
    out.U32(static_cast<std::uint32_t>(pixelBytes));              // biSizeImage: needed for RLE
    out.U32(2835);                                                // biXPelsPerMeter: 72 dpi
    out.U32(2835);                                                // biYPelsPerMeter
    out.U32(static_cast<std::uint32_t>(palette.size()));          // biClrUsed
    out.U32(0);                                                   // biClrImportant
    for (const TColor colour : palette) {                         // RGBQUAD: blue, green, red, 0
        out.U8((colour >> 16) & 0xFF);
        out.U8((colour >> 8) & 0xFF);
        out.U8(colour & 0xFF);
        out.U8(0);
    }
    return out;
}

void WriteFile(const std::string& fileName, const TBytes& bytes)
{
    std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.Data().data()), static_cast<std::streamsize>(bytes.Size()));
    file.close();
    if (!file)
        throw EFCreateError("Cannot write '" + fileName + "'");
}

// A 24-bit bitmap stored top row first (biHeight < 0).
void WriteTopDown(const TBitmap& bitmap, const std::string& fileName)
{
    TBytes out = Headers(bitmap.GetWidth(), -bitmap.GetHeight(), 24, kBiRgb, {}, bitmap.GetBitsSize());
    for (int y = 0; y < bitmap.GetHeight(); ++y)
        out.Append(bitmap.GetScanLine(y), bitmap.GetStride());
    WriteFile(fileName, out);
}

// One row of 8-bit indices in RLE8: runs of three or more as (count, index) pairs, everything else
// in absolute mode (0, count >= 3, indices, padded to a 16-bit boundary); one or two leftover
// indices are written as runs of one, since absolute mode needs at least three.
void EncodeRle8Row(const std::uint8_t* row, int width, TBytes& out)
{
    int x = 0;
    auto runLength = [&](int from) {
        int n = 1;
        while (from + n < width && n < 255 && row[from + n] == row[from])
            ++n;
        return n;
    };
    while (x < width) {
        const int run = runLength(x);
        if (run >= 3) {
            out.U8(static_cast<unsigned>(run));
            out.U8(row[x]);
            x += run;
            continue;
        }
        int end = x;
        while (end < width && end - x < 255 && runLength(end) < 3)
            ++end;
        const int literal = end - x;
        if (literal >= 3) {
            out.U8(0);
            out.U8(static_cast<unsigned>(literal));
            out.Append(row + x, static_cast<std::size_t>(literal));
            if (literal % 2 != 0)
                out.U8(0);
        } else {
            for (int i = x; i < end; ++i) {
                out.U8(1);
                out.U8(row[i]);
            }
        }
        x = end;
    }
}

// An 8-bit palette bitmap as an RLE8 file: rows bottom first, each ended by an end-of-line mark
// (0, 0) except the last, which the end-of-bitmap mark (0, 1) ends.
void WriteRle8(const TBitmap& bitmap, const std::string& fileName)
{
    TBytes pixels;
    for (int y = bitmap.GetHeight() - 1; y >= 0; --y) {
        EncodeRle8Row(bitmap.GetScanLine(y), bitmap.GetWidth(), pixels);
        pixels.U8(0);
        pixels.U8(y == 0 ? 1 : 0);
    }
    TBytes out = Headers(bitmap.GetWidth(), bitmap.GetHeight(), 8, kBiRle8, bitmap.GetPalette(), pixels.Size());
    out.Append(pixels.Data().data(), pixels.Size());
    WriteFile(fileName, out);
}

void MakeSamples(const std::string& folder)
{
    std::filesystem::create_directories(folder);
    auto path = [&](const char* name) { return folder + "/" + name; };
    const TRgbPicture square = Render(256, 256, TGrain::On);

    // The two files written by hand come first: they need nothing from our writer.
    TBitmap bitmap;
    MakeBitmap(bitmap, square, TPixelFormat::Bits24, kMasks888, {}, TDither::None);
    WriteTopDown(bitmap, path("landscape-24bit-top-down.bmp"));
    // Without grain or dithering the rows hold long runs of one index, which is what RLE8 is for.
    const TRgbPicture smooth = Render(256, 256, TGrain::Off);
    TBitmap indexed;
    MakeBitmap(indexed, smooth, TPixelFormat::Bits8, {}, MedianCutPalette(smooth, 256), TDither::None);
    WriteRle8(indexed, path("landscape-8bit-rle.bmp"));

    bitmap.SaveToFile(path("landscape-24bit.bmp"));
    SaveSample(square, TPixelFormat::Bits32, kMasks888, {}, TDither::None, path("landscape-32bit.bmp"));
    SaveSample(square, TPixelFormat::Bits16, kMasks565, {}, TDither::FloydSteinberg, path("landscape-16bit-565.bmp"));
    SaveSample(square, TPixelFormat::Bits8, {}, MedianCutPalette(square, 256), TDither::FloydSteinberg,
        path("landscape-8bit.bmp"));
    SaveSample(square, TPixelFormat::Bits4, {}, LandscapePalette16(), TDither::FloydSteinberg,
        path("landscape-4bit.bmp"));
    SaveSample(square, TPixelFormat::Bits1, {}, { clBlack, clWhite }, TDither::FloydSteinberg, path("landscape-1bit.bmp"));
    SaveSample(Render(512, 384, TGrain::On), TPixelFormat::Bits24, kMasks888, {}, TDither::None,
        path("landscape-512x384.bmp"));
    SaveSample(Render(100, 80, TGrain::On), TPixelFormat::Bits24, kMasks888, {}, TDither::None,
        path("landscape-100x80.bmp"));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    try {
        MakeSamples(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
