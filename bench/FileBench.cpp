// Loading and saving a 4096x4096 uncompressed BMP through TBitmap, next to a plain read() of the
// same file into a fresh buffer and a plain write() of its bytes. At the end a table gives
// TBitmap time / plain time against the target of 2 (24-bit).
//
// The files live in a folder of their own under the temporary folder (TMPDIR), removed at exit.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchPictures.h"
#include "SecondsReporter.h"

namespace {

constexpr int kSide = 4096;

void Put16(std::vector<std::uint8_t>& out, unsigned v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// The file's bytes, written here rather than by the writer under test: a 14-byte file header and a
// 40-byte info header, then the bitmap's rows as it stores them (bottom-up, padded).
std::vector<std::uint8_t> FileBytes(const TBitmap& bitmap)
{
    std::vector<std::uint8_t> out;
    const auto pixelBytes = static_cast<std::uint32_t>(bitmap.GetBitsSize());
    const std::uint32_t paletteBytes = static_cast<std::uint32_t>(bitmap.GetPalette().size()) * 4;
    out.push_back('B');
    out.push_back('M');
    Put32(out, 54 + paletteBytes + pixelBytes);   // bfSize
    Put32(out, 0);                                // bfReserved1, bfReserved2
    Put32(out, 54 + paletteBytes);                // bfOffBits
    Put32(out, 40);                               // biSize
    Put32(out, static_cast<std::uint32_t>(bitmap.GetWidth()));
    Put32(out, static_cast<std::uint32_t>(bitmap.GetHeight()));   // positive: bottom-up
    Put16(out, 1);                                                // biPlanes
    Put16(out, static_cast<unsigned>(BitsPerPixel(bitmap.GetPixelFormat())));
    Put32(out, 0);                                                // biCompression: BI_RGB
    Put32(out, pixelBytes);                                       // biSizeImage
    Put32(out, 2835);                                             // 72 dpi
    Put32(out, 2835);
    Put32(out, static_cast<std::uint32_t>(bitmap.GetPalette().size()));   // biClrUsed
    Put32(out, 0);                                                        // biClrImportant
    for (const TColor entry : bitmap.GetPalette()) {
        const auto c = static_cast<std::uint32_t>(entry);
        out.push_back(static_cast<std::uint8_t>(c >> 16));   // RGBQUAD: blue, green, red, 0
        out.push_back(static_cast<std::uint8_t>(c >> 8));
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    out.insert(out.end(), bitmap.GetBits(), bitmap.GetBits() + bitmap.GetBitsSize());
    return out;
}

void WriteAll(const std::string& fileName, const std::uint8_t* data, std::size_t size)
{
    const int fd = open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(fileName.c_str());
        std::exit(1);
    }
    for (std::size_t done = 0; done < size;) {
        // In 512 KiB pieces, as the bitmap's save does: one large write makes the kernel look for
        // 2 MiB blocks of page cache, which can cost seconds on a fragmented machine.
        const ssize_t n = write(fd, data + done, std::min<std::size_t>(size - done, 512 * 1024));
        if (n <= 0) {
            std::perror(fileName.c_str());
            std::exit(1);
        }
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

std::unique_ptr<std::uint8_t[]> ReadAll(const std::string& fileName, std::size_t& size)
{
    const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        std::perror(fileName.c_str());
        std::exit(1);
    }
    size = static_cast<std::size_t>(info.st_size);
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = read(fd, buffer.get() + done, size - done);
        if (n <= 0) {
            std::perror(fileName.c_str());
            std::exit(1);
        }
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return buffer;
}

std::filesystem::path& Folder()
{
    static std::filesystem::path folder;
    return folder;
}

// One picture file per format, made on first use.
struct TFileCase {
    std::string input, output;
    std::vector<std::uint8_t> bytes;
    TBitmap bitmap;
};

TFileCase& CaseFor(TBenchFormat format)
{
    static std::map<TBenchFormat, std::unique_ptr<TFileCase>> cases;
    std::unique_ptr<TFileCase>& c = cases[format];
    if (!c) {
        c = std::make_unique<TFileCase>();
        MakeBenchPicture(c->bitmap, format, kSide, kSide);
        c->bytes = FileBytes(c->bitmap);
        c->input = (Folder() / (std::string(BenchFormatName(format)) + ".bmp")).string();
        c->output = (Folder() / (std::string(BenchFormatName(format)) + "-out.bmp")).string();
        WriteAll(c->input, c->bytes.data(), c->bytes.size());
    }
    return *c;
}

void SetBytes(benchmark::State& state, const TFileCase& c)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(c.bytes.size()));
}

void BenchLoad(benchmark::State& state, TBenchFormat format)
{
    TFileCase& c = CaseFor(format);
    TBitmap bitmap;
    for (auto _ : state) {
        bitmap.LoadFromFile(c.input);
        benchmark::DoNotOptimize(bitmap.GetBits());
    }
    if (bitmap.GetBitsSize() != c.bitmap.GetBitsSize()
        || !std::equal(c.bitmap.GetBits(), c.bitmap.GetBits() + c.bitmap.GetBitsSize(), bitmap.GetBits()))
        state.SkipWithError("the loaded pixels differ from the file's");
    SetBytes(state, c);
}

void BenchPlainRead(benchmark::State& state, TBenchFormat format)
{
    TFileCase& c = CaseFor(format);
    for (auto _ : state) {
        std::size_t size = 0;
        auto buffer = ReadAll(c.input, size);
        benchmark::DoNotOptimize(buffer.get());
    }
    SetBytes(state, c);
}

void BenchSave(benchmark::State& state, TBenchFormat format)
{
    TFileCase& c = CaseFor(format);
    for (auto _ : state)
        c.bitmap.SaveToFile(c.output);
    std::size_t size = 0;
    auto saved = ReadAll(c.output, size);
    if (size < c.bitmap.GetBitsSize()
        || !std::equal(c.bitmap.GetBits(), c.bitmap.GetBits() + c.bitmap.GetBitsSize(), saved.get() + size - c.bitmap.GetBitsSize()))
        state.SkipWithError("the saved pixels differ from the bitmap's");
    SetBytes(state, c);
}

void BenchPlainWrite(benchmark::State& state, TBenchFormat format)
{
    TFileCase& c = CaseFor(format);
    for (auto _ : state)
        WriteAll(c.output, c.bytes.data(), c.bytes.size());
    SetBytes(state, c);
}

// Prints the usual lines, then TBitmap / plain per format.
class TRatioReporter : public TSecondsReporter {
public:
    using TSecondsReporter::TSecondsReporter;

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-24s %10s %10s %8s  %s\n", "case", "TBitmap s", "plain s", "ratio", "target <= 2 (24-bit)");
        for (const auto& [name, seconds] : seconds_) {
            const auto slash = name.find('/');
            const std::string job = name.substr(0, slash), format = name.substr(slash + 1);
            const std::string plainJob = job == "Load" ? "PlainRead" : job == "Save" ? "PlainWrite" : "";
            const auto plain = seconds_.find(plainJob + "/" + format);
            if (plainJob.empty() || plain == seconds_.end())
                continue;
            const double ratio = seconds / plain->second;
            std::printf("%-24s %10.4f %10.4f %8.2f  %s\n", name.c_str(), seconds, plain->second, ratio,
                format != "Bgr24" ? "-" : ratio <= 2.0 ? "met" : "MISSED");
        }
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv)
{
    Folder() = std::filesystem::temp_directory_path() / ("piaskownica-file-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(Folder());

    for (const TBenchFormat format : { TBenchFormat::Bgr24, TBenchFormat::Bgr32, TBenchFormat::Palette8Random, TBenchFormat::Rgb565 }) {
        const std::string name = BenchFormatName(format);
        benchmark::RegisterBenchmark(("Load/" + name).c_str(), BenchLoad, format)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("PlainRead/" + name).c_str(), BenchPlainRead, format)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Save/" + name).c_str(), BenchSave, format)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("PlainWrite/" + name).c_str(), BenchPlainWrite, format)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Colours only on a terminal, so that output kept in a file stays readable.
    TRatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(Folder());
    return 0;
}
