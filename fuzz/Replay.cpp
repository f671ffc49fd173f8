// Runs the fuzz targets over saved inputs, without libFuzzer: the seed corpus, every input that
// once crashed or hung, or a crash file to debug.
//
//   piaskownica-fuzz-replay [--target reader|roundtrip|effects]... [--must-load FOLDER]... [PATH]...
//
// Every file of each folder (or each file named) goes through every chosen target (all three by
// default). Files in a --must-load folder are valid pictures: the reader must accept each one.
// Exits 1 on a refused must-load file or a bad argument; a fault a target finds aborts.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzTargets.h"

namespace {

struct TTarget {
    std::string_view name;
    bool (*run)(const std::uint8_t*, std::size_t);
};

constexpr TTarget kTargets[] = {
    { "reader", FuzzBmpReader },
    { "roundtrip", FuzzBmpRoundTrip },
    { "effects", FuzzEffects },
};

struct TInput {
    std::filesystem::path path;
    bool mustLoad;
};

bool AddInputs(const std::filesystem::path& path, bool mustLoad, std::vector<TInput>& inputs)
{
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) {
        inputs.push_back({ path, mustLoad });
        return true;
    }
    if (!std::filesystem::is_directory(path, error)) {
        std::fprintf(stderr, "No such file or folder: %s\n", path.c_str());
        return false;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (auto& file : files)
        inputs.push_back({ std::move(file), mustLoad });
    return true;
}

std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<const TTarget*> targets;
    std::vector<TInput> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--target" || arg == "--must-load") && i + 1 == argc) {
            std::fprintf(stderr, "%s needs a value\n", argv[i]);
            return 1;
        }
        if (arg == "--target") {
            const std::string_view name = argv[++i];
            const auto* found = std::find_if(std::begin(kTargets), std::end(kTargets), [&](const TTarget& t) { return t.name == name; });
            if (found == std::end(kTargets)) {
                std::fprintf(stderr, "Unknown target '%s' (reader, roundtrip, effects)\n", argv[i]);
                return 1;
            }
            targets.push_back(found);
        } else if (arg == "--must-load") {
            if (!AddInputs(argv[++i], true, inputs))
                return 1;
        } else if (!AddInputs(arg, false, inputs)) {
            return 1;
        }
    }
    if (targets.empty())
        for (const TTarget& target : kTargets)
            targets.push_back(&target);

    int refusedValid = 0;
    for (const TTarget* target : targets) {
        int accepted = 0;
        for (const TInput& input : inputs) {
            // Named before it runs, so that a crash shows which file caused it.
            std::fprintf(stderr, "%.*s %s\n", static_cast<int>(target->name.size()), target->name.data(), input.path.c_str());
            const std::vector<std::uint8_t> bytes = ReadWholeFile(input.path);
            const bool loaded = target->run(bytes.data(), bytes.size());
            accepted += loaded ? 1 : 0;
            if (input.mustLoad && !loaded) {
                std::fprintf(stderr, "  refused, but it is a valid picture\n");
                ++refusedValid;
            }
        }
        std::printf("%.*s: %zu inputs, %d read as pictures\n", static_cast<int>(target->name.size()), target->name.data(), inputs.size(), accepted);
    }
    return refusedValid == 0 ? 0 : 1;
}
