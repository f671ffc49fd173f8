// The b/w and purple effects through the canvas, next to a raw row loop that does exactly the same
// work on the same bitmap: the same per-format decoding, the same nearest palette entry
// (TPaletteMatcher), the same writes. Before timing, each pair is run once and its results are
// compared byte for byte, so the raw loop cannot win by doing less.
//
// At the end a table gives canvas time / raw time per case against the target of 3.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchPictures.h"
#include "SecondsReporter.h"
#include "GreyConversion.h"
#include "PurpleEffect.h"
#include "TImage.h"
#include "TPaletteMatcher.h"

namespace {

// Grey reads the source and writes the result; Purple changes the source in place and leaves the
// result alone.
enum class TEffect { Grey, Purple };

// ---- The raw side -------------------------------------------------------------------------------

// What a hand-written loop keeps to read and write one bitmap's pixels.
struct TRawPixels {
    // Prepares the lookup tables once, outside the timed loops. They describe the palette and
    // format the bitmap has at this moment and must be rebuilt if either changes.
    explicit TRawPixels(const TBitmap& bitmap)
    {
        // Entries past the end of a short palette stay 0, so each 8-bit index reads a defined
        // colour.
        colours.fill(0);
        const std::vector<TColor>& palette = bitmap.GetPalette();
        if (!palette.empty()) {
            // The palette may hold at most 256 entries, the size of the array.
            std::copy(palette.begin(), palette.end(), colours.begin());
            matcher = std::make_unique<TPaletteMatcher>(palette);
        }
        if (bitmap.GetPixelFormat() == TPixelFormat::Bits16) {
            // One entry for each 16-bit value, read as 5 bits of red, 6 of green and 5 of blue,
            // the layout MakeBenchPicture sets with kMasks565. Other masks would need another
            // table.
            decode565.resize(65536);
            for (unsigned v = 0; v < 65536; ++v)
                decode565[v] = static_cast<TColor>(WidenChannel(v >> 11, 5) | (WidenChannel((v >> 5) & 63, 6) << 8) | (WidenChannel(v & 31, 5) << 16));
            for (unsigned c = 0; c < 256; ++c) {
                // The levels are stored already shifted into place, so RawSet only has to OR three
                // entries together.
                encodeRed[c] = static_cast<std::uint16_t>(NearestChannelLevel(c, 5) << 11);
                encodeGreen[c] = static_cast<std::uint16_t>(NearestChannelLevel(c, 6) << 5);
                encodeBlue[c] = static_cast<std::uint16_t>(NearestChannelLevel(c, 5));
            }
        }
    }

    std::array<TColor, 256> colours;
    // Null for a bitmap without a palette; RawSet uses it in the palette formats only.
    std::unique_ptr<TPaletteMatcher> matcher;
    // Empty unless the bitmap has 16 bits per pixel.
    std::vector<TColor> decode565;
    std::array<std::uint16_t, 256> encodeRed {}, encodeGreen {}, encodeBlue {};
};

// Returns the pixel as 0x00BBGGRR. The format is a template argument, so its choice is settled at
// compile time and costs the inner loop nothing. Both 8-bit formats can use the last branch, as
// they differ only in their palettes.
template <TBenchFormat F>
TColor RawGet(const TRawPixels& px, const std::uint8_t* row, int x)
{
    if constexpr (F == TBenchFormat::Bgr24) {
        const std::uint8_t* p = row + 3 * x;
        return static_cast<TColor>(p[2] | (p[1] << 8) | (p[0] << 16));
    } else if constexpr (F == TBenchFormat::Bgr32) {
        std::uint32_t v;
        std::memcpy(&v, row + 4 * x, 4);
        // Swaps red and blue and drops the top byte: 0x00112233 becomes 0x00332211.
        return static_cast<TColor>(((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16));
    } else if constexpr (F == TBenchFormat::Rgb565) {
        std::uint16_t v;
        std::memcpy(&v, row + 2 * x, 2);
        return px.decode565[v];
    } else if constexpr (F == TBenchFormat::Palette4) {
        // The left pixel of a pair sits in the high four bits: an even x shifts by 4, an odd x by
        // 0.
        return px.colours[(row[x >> 1] >> ((~x & 1) * 4)) & 0x0F];
    } else if constexpr (F == TBenchFormat::Palette1) {
        // The leftmost pixel is the top bit: x = 10 reads byte 1 and shifts by 5, its third bit
        // from the left.
        return px.colours[(row[x >> 3] >> (~x & 7)) & 1];
    } else {
        return px.colours[row[x]];
    }
}

// Stores colour c, given as 0x00BBGGRR, in the format's own encoding. The top byte of c must be 0,
// because blue is taken without a mask and the palette branches compare c as a whole.
template <TBenchFormat F>
void RawSet(TRawPixels& px, std::uint8_t* row, int x, std::uint32_t c)
{
    const unsigned red = c & 0xFF, green = (c >> 8) & 0xFF, blue = c >> 16;
    if constexpr (F == TBenchFormat::Bgr24) {
        std::uint8_t* p = row + 3 * x;
        p[0] = static_cast<std::uint8_t>(blue);
        p[1] = static_cast<std::uint8_t>(green);
        p[2] = static_cast<std::uint8_t>(red);
    } else if constexpr (F == TBenchFormat::Bgr32) {
        std::uint32_t v;
        std::memcpy(&v, row + 4 * x, 4);
        // Keeps the unused top byte as it was, since the check in MakeCase compares that byte too.
        v = (v & 0xFF000000u) | (red << 16) | (green << 8) | blue;
        std::memcpy(row + 4 * x, &v, 4);
    } else if constexpr (F == TBenchFormat::Rgb565) {
        const auto v = static_cast<std::uint16_t>(px.encodeRed[red] | px.encodeGreen[green] | px.encodeBlue[blue]);
        std::memcpy(row + 2 * x, &v, 2);
    } else if constexpr (F == TBenchFormat::Palette4 || F == TBenchFormat::Palette1) {
        constexpr int bits = F == TBenchFormat::Palette4 ? 4 : 1;
        constexpr unsigned mask = (1u << bits) - 1;
        // A byte holds 8 / bits pixels. With 4 bits, x = 5 lies in byte 2 at shift 0; with 1 bit,
        // x = 10 lies in byte 1 at shift 5.
        std::uint8_t& byte = row[x / (8 / bits)];
        const unsigned shift = (8 / bits - 1 - x % (8 / bits)) * bits;
        const unsigned old = (byte >> shift) & mask;
        // Leaves the index alone when the colour already matches, which also saves the palette
        // search.
        if (static_cast<std::uint32_t>(px.colours[old]) == c)
            return;
        const unsigned index = px.matcher->Nearest(static_cast<TColor>(c)) & mask;
        // Clears and sets this pixel's bits only; the other pixels of the byte keep theirs.
        byte = static_cast<std::uint8_t>((byte & ~(mask << shift)) | (index << shift));
    } else {
        // A pixel that already shows this colour keeps its index (repeated palette entries).
        if (static_cast<std::uint32_t>(px.colours[row[x]]) == c)
            return;
        row[x] = static_cast<std::uint8_t>(px.matcher->Nearest(static_cast<TColor>(c)));
    }
}

// Both bitmaps must have format F, and the result must be at least as large as the source, because
// the source's size drives the loops. MakeCase ensures this by assigning one to the other.
template <TBenchFormat F>
void RawGrey(const TBitmap& source, const TRawPixels& sourcePx, TBitmap& result, TRawPixels& resultPx)
{
    const int width = source.GetWidth(), height = source.GetHeight();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = source.GetScanLine(y);
        std::uint8_t* out = result.GetScanLine(y);
        for (int x = 0; x < width; ++x) {
            // The grey level is the blue channel alone, and the multiplication copies it into all
            // three channels: 0x00804020 gives 0x80 and is written as 0x808080.
            const std::uint32_t grey = (static_cast<std::uint32_t>(RawGet<F>(sourcePx, in, x)) >> 16) & 0xFF;
            RawSet<F>(resultPx, out, x, grey * 0x010101u);
        }
    }
}

// As the effect does it: the raised value is chosen, not branched to, so that the compiler emits a
// select instead of a branch that a photo's random comparisons mispredict.
inline int Rise(int value, int neighbour)
{
    // Stops at 255, so 245 becomes 255 and not 260. A value equal to its neighbour is returned
    // unchanged.
    const int raised = value + 15 > 255 ? 255 : value + 15;
    return value > neighbour ? raised : value;
}

// Works in place and must go from left to right: each pixel is compared with its right neighbour,
// which has to hold its old colour still. In the other direction the comparison would see values
// already raised.
template <TBenchFormat F>
void RawPurple(TBitmap& bitmap, TRawPixels& px)
{
    const int width = bitmap.GetWidth(), height = bitmap.GetHeight();
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = bitmap.GetScanLine(y);
        for (int x = 0; x < width; ++x) {
            const auto c1 = static_cast<std::uint32_t>(RawGet<F>(px, row, x));
            // Against -1 the last column's red rises even from 0, to 15, while a green or blue of
            // 0 is not above 0 and stays.
            int red2 = -1, green2 = 0, blue2 = 0;   // past the last column: the invalid colour
            // Keeps the read of the neighbour inside the row.
            if (x + 1 < width) {
                const auto c2 = static_cast<std::uint32_t>(RawGet<F>(px, row, x + 1));
                red2 = static_cast<int>(c2 & 0xFF);
                green2 = static_cast<int>((c2 >> 8) & 0xFF);
                blue2 = static_cast<int>(c2 >> 16);
            }
            const int red = Rise(static_cast<int>(c1 & 0xFF), red2);
            const int green = Rise(static_cast<int>((c1 >> 8) & 0xFF), green2);
            const int blue = Rise(static_cast<int>(c1 >> 16), blue2);
            RawSet<F>(px, row, x, static_cast<std::uint32_t>(red | (green << 8) | (blue << 16)));
        }
    }
}

// Purple needs neither the result nor its tables, as it writes back into the source.
template <TBenchFormat F>
void RunRaw(TEffect effect, TBitmap& source, TRawPixels& sourcePx, TBitmap& result, TRawPixels& resultPx)
{
    if (effect == TEffect::Grey)
        RawGrey<F>(source, sourcePx, result, resultPx);
    else
        RawPurple<F>(source, sourcePx);
}

// Turns the run-time format into a template instance once per picture, so that no pixel pays for
// the choice.
void RunRawFor(TBenchFormat format, TEffect effect, TBitmap& source, TRawPixels& sourcePx, TBitmap& result, TRawPixels& resultPx)
{
    switch (format) {
    case TBenchFormat::Bgr24: return RunRaw<TBenchFormat::Bgr24>(effect, source, sourcePx, result, resultPx);
    case TBenchFormat::Bgr32: return RunRaw<TBenchFormat::Bgr32>(effect, source, sourcePx, result, resultPx);
    case TBenchFormat::Rgb565: return RunRaw<TBenchFormat::Rgb565>(effect, source, sourcePx, result, resultPx);
    case TBenchFormat::Palette8Random:
    case TBenchFormat::Palette8Cube: return RunRaw<TBenchFormat::Palette8Random>(effect, source, sourcePx, result, resultPx);
    case TBenchFormat::Palette4: return RunRaw<TBenchFormat::Palette4>(effect, source, sourcePx, result, resultPx);
    case TBenchFormat::Palette1: return RunRaw<TBenchFormat::Palette1>(effect, source, sourcePx, result, resultPx);
    }
}

// Changes the same bitmap as RunRawFor does for the same effect, which lets MakeCase compare the
// two.
void RunCanvas(TEffect effect, TImage& source, TImage& result)
{
    if (effect == TEffect::Grey)
        ConvertToGrey(source, result);
    else
        ApplyPurple(source);
}

// ---- One case: both views as the window has them after opening the picture --------------------

struct TCase {
    TImage source, result;
    std::vector<std::uint8_t> sourceBits, resultBits;   // as opened, restored before each run
    // Built from the two bitmaps in MakeCase. They stay valid through Restore, which replaces
    // pixels but not palettes or formats.
    std::unique_ptr<TRawPixels> sourcePx, resultPx;

    TBitmap& SourceBitmap() { return *source.GetPicture()->GetBitmap(); }
    TBitmap& ResultBitmap() { return *result.GetPicture()->GetBitmap(); }
    // Puts both bitmaps back, as Grey writes into one and Purple into the other. The copy relies
    // on both still having the size they had when the bytes were saved.
    void Restore()
    {
        std::memcpy(SourceBitmap().GetBits(), sourceBits.data(), sourceBits.size());
        std::memcpy(ResultBitmap().GetBits(), resultBits.data(), resultBits.size());
    }
};

std::vector<std::uint8_t> Bits(const TBitmap& bitmap)
{
    return std::vector<std::uint8_t>(bitmap.GetBits(), bitmap.GetBits() + bitmap.GetBitsSize());
}

// Builds the pictures, saves their bytes, prepares the tables and then checks both paths against
// each other. The bytes must be saved before either path runs, or Restore would bring back a
// processed picture.
std::unique_ptr<TCase> MakeCase(TBenchFormat format, int side, TEffect effect)
{
    auto c = std::make_unique<TCase>();
    c->source.SetAutoSize(true);
    c->result.SetAutoSize(true);
    MakeBenchPicture(c->SourceBitmap(), format, side, side);
    // Gives the result the size, format and palette of the source, which RawGrey relies on.
    c->ResultBitmap().Assign(c->SourceBitmap());
    c->sourceBits = Bits(c->SourceBitmap());
    c->resultBits = Bits(c->ResultBitmap());
    c->sourcePx = std::make_unique<TRawPixels>(c->SourceBitmap());
    c->resultPx = std::make_unique<TRawPixels>(c->ResultBitmap());

    // Both paths once, from the same start: the raw loop must leave exactly the canvas's bytes.
    RunCanvas(effect, c->source, c->result);
    // Both bitmaps are kept for the comparison, so a path that wrote into the wrong one is noticed
    // too.
    const std::vector<std::uint8_t> canvasSource = Bits(c->SourceBitmap()), canvasResult = Bits(c->ResultBitmap());
    c->Restore();
    RunRawFor(format, effect, c->SourceBitmap(), *c->sourcePx, c->ResultBitmap(), *c->resultPx);
    if (Bits(c->SourceBitmap()) != canvasSource || Bits(c->ResultBitmap()) != canvasResult) {
        std::fprintf(stderr, "The raw loop and the canvas disagree for %s %dx%d %s\n", BenchFormatName(format), side, side,
            effect == TEffect::Grey ? "b/w" : "purple");
        // Ends the whole run, because a ratio between loops doing different work would mean
        // nothing.
        std::exit(1);
    }
    c->Restore();
    return c;
}

// One case at a time is alive: the 4096x4096 ones hold four copies of the picture.
TCase& CaseFor(TBenchFormat format, int side, TEffect effect)
{
    // The returned reference holds until a call with another key replaces the case.
    static std::unique_ptr<TCase> current;
    static std::string currentKey;
    // Format, side and effect identify a case: Bgr24 at 256 with Purple gives "0/256/1".
    const std::string key = std::to_string(static_cast<int>(format)) + "/" + std::to_string(side) + "/"
        + std::to_string(static_cast<int>(effect));
    if (key != currentKey) {
        // Frees the old case before the next is built. A 32-bit picture of 4096x4096 takes 64 MiB,
        // so its four copies take 256 MiB, and two such cases would double that.
        current.reset();
        current = MakeCase(format, side, effect);
        currentKey = key;
    }
    return *current;
}

// Gives the total of megapixels and lets kIsRate divide it by the elapsed time: 10 runs at side
// 4096 make about 167.8, shown as 83.9 after 2 seconds.
void SetRate(benchmark::State& state, int side)
{
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * side * side / 1e6,
        benchmark::Counter::kIsRate);
}

void BenchCanvas(benchmark::State& state, TBenchFormat format, int side, TEffect effect)
{
    // Fetched before the loop, so that building and checking the case is not timed.
    TCase& c = CaseFor(format, side, effect);
    for (auto _ : state) {
        state.PauseTiming();
        // Without this, Purple would start each run from its own output and raise the values
        // further towards 255.
        c.Restore();
        state.ResumeTiming();
        RunCanvas(effect, c.source, c.result);
        // Makes the compiler treat the written pixels as used, so that it cannot drop the writes.
        benchmark::ClobberMemory();
    }
    SetRate(state, side);
}

// Has the same steps as BenchCanvas around the effect, so the two times differ by the path alone.
void BenchRaw(benchmark::State& state, TBenchFormat format, int side, TEffect effect)
{
    TCase& c = CaseFor(format, side, effect);
    for (auto _ : state) {
        state.PauseTiming();
        c.Restore();
        state.ResumeTiming();
        RunRawFor(format, effect, c.SourceBitmap(), *c.sourcePx, c.ResultBitmap(), *c.resultPx);
        benchmark::ClobberMemory();
    }
    SetRate(state, side);
}

// ---- The summary --------------------------------------------------------------------------------

// Prints the usual lines, then canvas / raw per case.
class TRatioReporter : public TSecondsReporter {
public:
    using TSecondsReporter::TSecondsReporter;

    // Pairs the measured times by name, such as "BW/Bgr24/256/Canvas" with "BW/Bgr24/256/Raw". A
    // case with only one of the two, for instance after a filter, gets no line.
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-32s %12s %12s %8s  %s\n", "case", "canvas MP/s", "raw MP/s", "ratio", "target <= 3");
        for (const auto& [name, canvasTime] : seconds_) {
            const std::string suffix = "/Canvas";
            // The length is tested first, because the unsigned subtraction would wrap round for a
            // shorter name.
            if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string base = name.substr(0, name.size() - suffix.size());
            const auto raw = seconds_.find(base + "/Raw");
            if (raw == seconds_.end())
                continue;
            // The side is the number after the last slash: "BW/Bgr24/256" gives 256.
            const int side = std::atoi(base.substr(base.rfind('/') + 1).c_str());
            const double megapixels = static_cast<double>(side) * side / 1e6;
            // Times are compared, not rates, so a larger ratio means a slower canvas; exactly 3.0
            // still counts as met.
            const double ratio = canvasTime / raw->second;
            std::printf("%-32s %12.1f %12.1f %8.2f  %s\n", base.c_str(), megapixels / canvasTime, megapixels / raw->second,
                ratio, ratio <= 3.0 ? "met" : "MISSED");
        }
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv)
{
    for (const TEffect effect : { TEffect::Grey, TEffect::Purple })
        for (const TBenchFormat format : kBenchFormats)
            for (const int side : { 256, 4096 }) {
                // Finalize takes this name apart again, so the side must stay last here and the
                // path's suffix must follow it.
                const std::string name = std::string(effect == TEffect::Grey ? "BW/" : "Purple/") + BenchFormatName(format) + "/"
                    + std::to_string(side);
                // Canvas and raw are registered one after the other, so in that order both use the
                // one case CaseFor keeps and it is built once.
                for (const bool canvas : { true, false }) {
                    auto* bench = benchmark::RegisterBenchmark((name + (canvas ? "/Canvas" : "/Raw")).c_str(),
                        canvas ? BenchCanvas : BenchRaw, format, side, effect);
                    // Rates and times follow the wall clock instead of processor time.
                    bench->UseRealTime()->Unit(benchmark::kMillisecond);
                }
            }
    // Removes the options the library knows from argv; whatever is left is reported next and ends
    // the program with status 1 before anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Colours only on a terminal, so that output kept in a file stays readable.
    TRatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
