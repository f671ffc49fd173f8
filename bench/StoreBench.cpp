// A 1-, 2- or 4-bit store of 4096x4096 pixels unpacked to one index a byte, as a bitmap does on its
// first pixel write, and packed again, as it does before a save: the part of a whole b/w job on
// such a picture that is neither the file nor the effect. Each benchmark times one direction; the
// other runs untimed in between. After the runs the packed bytes must be the noise they started
// as.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TPixelStore.h"

namespace {

constexpr int kSide = 4096;

enum class TDirection { Unpack, Pack };

void BenchStore(benchmark::State& state, int bits, TDirection direction)
{
    TPixelStore store(kSide, kSide, bits, TPixelFill::Uninitialised);
    std::mt19937 random(static_cast<unsigned>(bits));
    for (std::size_t i = 0; i < store.Size(); ++i)
        store.Bits()[i] = static_cast<std::uint8_t>(random());
    const std::vector<std::uint8_t> noise(store.Bits(), store.Bits() + store.Size());
    for (auto _ : state) {
        if (direction == TDirection::Pack) {
            state.PauseTiming();
            store.Unpack();
            state.ResumeTiming();
            store.Pack();
        } else {
            store.Unpack();
            state.PauseTiming();
            store.Pack();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(store.PixelRow(0));
    }
    if (std::memcmp(store.Bits(), noise.data(), noise.size()) != 0)
        state.SkipWithError("packing again did not give back the bytes");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide);
}

} // namespace

int main(int argc, char** argv)
{
    for (const int bits : { 1, 2, 4 })
        for (const TDirection direction : { TDirection::Unpack, TDirection::Pack }) {
            const std::string name = std::string(direction == TDirection::Unpack ? "Unpack" : "Pack") + "/Pal" + std::to_string(bits);
            benchmark::RegisterBenchmark(name.c_str(), BenchStore, bits, direction)->UseRealTime()->Unit(benchmark::kMillisecond);
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
