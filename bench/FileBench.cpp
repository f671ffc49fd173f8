// Loading and saving a 4096x4096 uncompressed BMP through TBitmap, next to a plain read() of the
// same file into a fresh buffer and a plain write() of its bytes. At the end a table gives
// TBitmap time / plain time against the target of 2 (24-bit). A smooth palette picture is also
// loaded RLE-compressed (RLE8 and RLE4) next to the same picture stored uncompressed: the second
// table gives the cost of the decoding.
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

constexpr std::uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2;

// The file's bytes, written here rather than by the writer under test: a 14-byte file header and a
// 40-byte info header, then the bitmap's rows as it stores them (bottom-up, padded), or `coded`,
// the same rows compressed as `compression` says.
std::vector<std::uint8_t> FileBytes(const TBitmap& bitmap, std::uint32_t compression = kBiRgb, const std::vector<std::uint8_t>& coded = {})
{
    std::vector<std::uint8_t> out;
    const auto pixelBytes = static_cast<std::uint32_t>(compression == kBiRgb ? bitmap.GetBitsSize() : coded.size());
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
    Put32(out, compression);                                      // biCompression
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
    if (compression == kBiRgb)
        out.insert(out.end(), bitmap.GetBits(), bitmap.GetBits() + bitmap.GetBitsSize());
    else
        out.insert(out.end(), coded.begin(), coded.end());
    return out;
}

// A smooth picture (the photo's gradients without its grain) in 8 or 4 bits: index runs hundreds of
// pixels long, as in the pictures RLE suits.
void MakeSmoothPicture(TBitmap& bitmap, int bits, int width, int height)
{
    std::vector<TColor> palette = bits == 8 ? CubePalette() : std::vector<TColor>();
    for (int i = 0; bits == 4 && i < 16; ++i)
        palette.push_back(static_cast<TColor>((i & 3) * 85 | ((i >> 2) * 85) << 8 | 0x800000));
    bitmap.SetLayout(width, height, bits == 8 ? TPixelFormat::Bits8 : TPixelFormat::Bits4, {}, palette, TPixelFill::Zero);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = bitmap.GetScanLine(y);
        for (int x = 0; x < width; ++x) {
            const int red = x * 255 / (width - 1), green = y * 255 / (height - 1), blue = 255 - (x + y) * 255 / (width + height - 2);
            if (bits == 8) {
                // The cube's entry r * 32 + g * 4 + b, of 8, 8 and 4 levels.
                row[x] = static_cast<std::uint8_t>((red * 7 + 127) / 255 * 32 + (green * 7 + 127) / 255 * 4 + (blue * 3 + 127) / 255);
            } else {
                const auto index = static_cast<std::uint8_t>((red * 3 + 127) / 255 + (green * 3 + 127) / 255 * 4);
                row[x / 2] |= x % 2 == 0 ? static_cast<std::uint8_t>(index << 4) : index;
            }
        }
    }
}

// RLE8 or RLE4 the way ImageMagick writes it: runs of one index only (up to 255 pixels), no
// literals, an end of line after every row and an end of bitmap.
std::vector<std::uint8_t> EncodeRle(const TBitmap& bitmap, int bits)
{
    std::vector<std::uint8_t> out;
    const auto at = [&](const std::uint8_t* row, int x) {
        return bits == 8 ? row[x] : static_cast<std::uint8_t>(x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0x0F);
    };
    for (int y = bitmap.GetHeight() - 1; y >= 0; --y) { // bottom row first
        const std::uint8_t* row = bitmap.GetScanLine(y);
        for (int x = 0; x < bitmap.GetWidth();) {
            const std::uint8_t index = at(row, x);
            int n = 1;
            while (n < 255 && x + n < bitmap.GetWidth() && at(row, x + n) == index)
                ++n;
            out.push_back(static_cast<std::uint8_t>(n));
            out.push_back(bits == 8 ? index : static_cast<std::uint8_t>(index << 4 | index));
            x += n;
        }
        out.push_back(0); // end of line
        out.push_back(0);
    }
    out.push_back(0); // end of bitmap
    out.push_back(1);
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

void WriteCase(TFileCase& c, const std::string& name)
{
    c.input = (Folder() / (name + ".bmp")).string();
    c.output = (Folder() / (name + "-out.bmp")).string();
    WriteAll(c.input, c.bytes.data(), c.bytes.size());
}

TFileCase& CaseFor(TBenchFormat format)
{
    static std::map<TBenchFormat, std::unique_ptr<TFileCase>> cases;
    std::unique_ptr<TFileCase>& c = cases[format];
    if (!c) {
        c = std::make_unique<TFileCase>();
        MakeBenchPicture(c->bitmap, format, kSide, kSide);
        c->bytes = FileBytes(c->bitmap);
        WriteCase(*c, BenchFormatName(format));
    }
    return *c;
}

// The smooth picture of 8 or 4 bits, stored uncompressed or RLE-compressed.
enum class TStorage { Plain, Rle };

const char* SmoothName(int bits, TStorage storage)
{
    if (storage == TStorage::Rle)
        return bits == 8 ? "Rle8" : "Rle4";
    return bits == 8 ? "Smooth8" : "Smooth4";
}

TFileCase& SmoothCase(int bits, TStorage storage)
{
    static std::map<std::pair<int, TStorage>, std::unique_ptr<TFileCase>> cases;
    std::unique_ptr<TFileCase>& c = cases[{ bits, storage }];
    if (!c) {
        c = std::make_unique<TFileCase>();
        MakeSmoothPicture(c->bitmap, bits, kSide, kSide);
        c->bytes = storage == TStorage::Plain ? FileBytes(c->bitmap)
                                              : FileBytes(c->bitmap, bits == 8 ? kBiRle8 : kBiRle4, EncodeRle(c->bitmap, bits));
        WriteCase(*c, SmoothName(bits, storage));
    }
    return *c;
}

void SetBytes(benchmark::State& state, const TFileCase& c)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(c.bytes.size()));
}

void BenchLoadCase(benchmark::State& state, TFileCase& c)
{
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

void BenchLoad(benchmark::State& state, TBenchFormat format)
{
    BenchLoadCase(state, CaseFor(format));
}

void BenchLoadSmooth(benchmark::State& state, int bits, TStorage storage)
{
    BenchLoadCase(state, SmoothCase(bits, storage));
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
        std::printf("\n%-24s %10s %10s %8s\n", "RLE load", "RLE s", "plain s", "ratio");
        for (const int bits : { 8, 4 }) {
            const auto rle = seconds_.find(std::string("Load/") + SmoothName(bits, TStorage::Rle));
            const auto plain = seconds_.find(std::string("Load/") + SmoothName(bits, TStorage::Plain));
            if (rle != seconds_.end() && plain != seconds_.end())
                std::printf("%-24s %10.4f %10.4f %8.2f\n", rle->first.c_str(), rle->second, plain->second, rle->second / plain->second);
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
    for (const int bits : { 8, 4 })
        for (const TStorage storage : { TStorage::Plain, TStorage::Rle })
            benchmark::RegisterBenchmark((std::string("Load/") + SmoothName(bits, storage)).c_str(), BenchLoadSmooth, bits, storage)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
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
