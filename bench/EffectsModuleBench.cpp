// The click's load of a new effects module: two builds take turns at one path, as the linker
// leaves them, and each iteration loads the new one and runs a cheap effect of it. The rename that
// puts a build in place is not timed.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "EffectsModule.h"

namespace fs = std::filesystem;

static void BM_LoadANewModule(benchmark::State& state)
{
    const fs::path dir = fs::temp_directory_path() / ("piaskownica-effects-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "piaskownica-effects.so";
    const fs::path builds[] = { PIASKOWNICA_FIRST_MODULE, PIASKOWNICA_SECOND_MODULE };
    TEffectsModule module(path.string());
    TImage source(16, 16), result(16, 16);
    std::size_t turn = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(builds[turn++ % 2], dir / "next.so", fs::copy_options::overwrite_existing);
        fs::rename(dir / "next.so", path);
        state.ResumeTiming();
        module.Run(TFreeButton::Button3, source, result, WaitBlocking);
    }
    fs::remove_all(dir);
    state.counters["module_bytes"] = static_cast<double>(fs::file_size(builds[0]));
}
// Each load keeps its module mapped for good, so the number of loads is bounded.
BENCHMARK(BM_LoadANewModule)->Iterations(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
