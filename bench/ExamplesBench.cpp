// The example effects of effects/Examples.h on photo-like pictures, with the views as "&open"
// leaves them: the source, and the result a framed copy of it. The examples' own files are built
// into this program, as they are into the effects module. b/w runs beside them for scale.
//
// Each run starts from the result as opened, so an example that holds a palette result in 24 bits
// pays for that conversion every time, as it does at a click.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "BenchPictures.h"
#include "Examples.h"
#include "GreyConversion.h"
#include "OpenPicture.h"
#include "TImage.h"

namespace {

using TEffect = void (*)(TImage& source, TImage& result);

struct TNamedEffect {
    const char* Name;
    TEffect Run;
};

constexpr TNamedEffect kEffects[] = {
    { "bw", ConvertToGrey },
    { "MirrorLeftRight", MirrorLeftRight },
    { "BoxBlur3x3", BoxBlur3x3 },
    { "GaussianBlur5x5", GaussianBlur5x5 },
    { "Sharpen", Sharpen },
    { "SobelEdges", SobelEdges },
    { "Sepia", Sepia },
    { "Posterize", Posterize },
    { "FloydSteinberg", FloydSteinberg },
    { "StretchContrast", StretchContrast },
};

// The views after opening one picture, and that picture, to restore the result from.
struct TCase {
    TImage source, result;
    TBitmap picture;
};

// One case alive at a time: a 4096x4096 one holds the picture three times over.
TCase& CaseFor(TBenchFormat format, int side)
{
    static std::unique_ptr<TCase> current;
    static std::string currentKey;
    const std::string key = std::to_string(static_cast<int>(format)) + "/" + std::to_string(side);
    if (key != currentKey) {
        current.reset();
        current = std::make_unique<TCase>();
        current->source.SetAutoSize(true);
        current->result.SetAutoSize(true);
        MakeBenchPicture(current->picture, format, side, side);
        TBitmap opened;
        opened.Assign(current->picture);
        OpenPicture(current->source, current->result, std::move(opened));
        currentKey = key;
    }
    return *current;
}

void BenchEffect(benchmark::State& state, TBenchFormat format, int side, TEffect effect)
{
    TCase& c = CaseFor(format, side);
    TBitmap framed;
    framed.Assign(*c.result.GetPicture()->GetBitmap());
    for (auto _ : state) {
        state.PauseTiming();
        c.result.GetPicture()->GetBitmap()->Assign(framed);
        state.ResumeTiming();
        effect(c.source, c.result);
        benchmark::ClobberMemory();
    }
    // Megapixels a second; bench/results-examples.md gives the time a pixel, 1000 / MP/s ns.
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * side * side / 1e6, benchmark::Counter::kIsRate);
}

} // namespace

int main(int argc, char** argv)
{
    for (const TBenchFormat format : { TBenchFormat::Bgr24, TBenchFormat::Palette8Cube })
        for (const TNamedEffect& effect : kEffects) {
            const std::string name = std::string(effect.Name) + "/" + BenchFormatName(format) + "/4096";
            benchmark::RegisterBenchmark(name.c_str(), BenchEffect, format, 4096, effect.Run)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->MinTime(1.0);
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
