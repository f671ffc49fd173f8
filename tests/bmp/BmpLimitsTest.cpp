// Hostile files open within bounded memory and time. Each case is read in a child process whose
// address space is capped at what it already uses plus the picture's real size plus a margin, so
// an allocation sized from a header field alone, or a copy of the picture, fails the case.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BmpBuilder.h"
#include "BmpReader.h"
#include "Exception.h"
#include "TBitmap.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIASKOWNICA_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PIASKOWNICA_UNDER_ASAN 1
#endif

namespace {

using namespace bmptest;

constexpr std::uint64_t kMiB = std::uint64_t { 1 } << 20;
// Room for the reader's own small buffers, the exception and the C++ runtime's arenas.
constexpr std::uint64_t kMargin = 64 * kMiB;
// Generous: each case takes at most a few seconds of processor time, about what a valid picture
// of its size takes; only a hang, a quadratic loop or work out of proportion to the picture comes
// near. Processor time, not the clock, so that a busy machine does not fail the cases; the clock's
// limit only ends a child that hangs.
constexpr double kCpuSecondsLimit = 10;
constexpr auto kTimeLimit = std::chrono::seconds(60);

struct THostileCase {
    const char* name;
    // Builds the file; called in the child, so that the test process stays small and quick to fork.
    std::function<std::vector<std::uint8_t>()> make;
    // The bytes the decoded picture really needs (0 where the file must be refused).
    std::uint64_t pictureBytes;
    // A part of the expected message, or "" where the file is a valid picture.
    std::string expected;
};

// The address space this process has mapped now, from /proc/self/status (VmSize, in KiB).
std::uint64_t MappedBytes()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            std::uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

// Reads the case in a child under the address-space cap; gives back "" for a picture, the
// message for a refusal, and a description for anything else (killed, out of memory, timeout),
// with the processor seconds the child took (user and system).
std::string ReadInLimitedChild(const THostileCase& c, double& cpuSeconds)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string outcome;
        const std::vector<std::uint8_t> bytes = c.make();
        const std::uint64_t cap = MappedBytes() + c.pictureBytes + kMargin;
        const rlimit limit { cap, cap };
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            outcome = "setrlimit failed";
        } else {
            try {
                ReadBmp(bytes, "hostile.bmp");
                outcome = "";
            } catch (const Exception& e) {
                outcome = e.Message();
            } catch (const std::bad_alloc&) {
                outcome = "out of memory";
            }
        }
        const char* p = outcome.data();
        for (std::size_t left = outcome.size(); left > 0;) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return "fork failed";
    }

    std::string outcome;
    bool timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd pfd { fds[0], POLLIN, 0 };
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[512];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        outcome.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (timedOut)
        return "no result within the time limit";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child died (status " + std::to_string(status) + ")";
    return outcome;
}

// A file that declares a picture but holds only `pixels` as its pixel data.
std::vector<std::uint8_t> Declared(std::uint32_t headerSize, std::int32_t width, std::int32_t height, std::uint16_t bits,
    std::uint32_t compression, std::vector<std::uint8_t> pixels, std::uint32_t clrUsed = 0, int paletteEntries = -1)
{
    TBmpFields fields;
    fields.HeaderSize = headerSize;
    fields.Width = width;
    fields.Height = height;
    fields.BitCount = bits;
    fields.Compression = compression;
    fields.ClrUsed = clrUsed;
    if (bits <= 8)
        fields.Palette = GreyPalette(paletteEntries >= 0 ? paletteEntries : 1 << bits);
    fields.Pixels = std::move(pixels);
    return BuildBmp(fields);
}

// A progressive grey JPEG of `scans` scans, each of every block's AC coefficients and empty: a
// few hundred bytes a scan (a run of 16,384 empty blocks is one 15-bit code), but a pass over
// every block to decode. Comments pad the data to a bit a block, which any scan script needs.
std::vector<std::uint8_t> ManyScanJpeg(int width, int height, int scans)
{
    std::vector<std::uint8_t> out { 0xFF, 0xD8 }; // SOI
    const auto segment = [&](std::uint8_t marker, const std::vector<std::uint8_t>& payload) {
        const std::size_t length = payload.size() + 2;
        out.insert(out.end(), { 0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length) });
        out.insert(out.end(), payload.begin(), payload.end());
    };
    const std::uint64_t blocks = std::uint64_t((width + 7) / 8) * std::uint64_t((height + 7) / 8);
    for (std::uint64_t padded = 0; padded * 8 < blocks; padded += 65533)
        segment(0xFE, std::vector<std::uint8_t>(65533)); // COM
    std::vector<std::uint8_t> table { 0 }; // DQT: table 0, 8-bit, all 1
    table.resize(65, 1);
    segment(0xDB, table);
    // SOF2 (progressive): 8 bits, height, width, one component 1, sampling 1x1, table 0.
    segment(0xC2, { 8, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(width >> 8),
                      static_cast<std::uint8_t>(width), 1, 1, 0x11, 0 });
    // DHT: AC table 0 with one code of 1 bit, for 0xE0: a run of 2^14 (+ 14 bits) empty blocks.
    std::vector<std::uint8_t> huffman { 0x10, 1 };
    huffman.resize(17, 0);
    huffman.push_back(0xE0);
    segment(0xC4, huffman);
    // The code 0 and its 14 extra bits 0 for each 16,384 blocks: zero bytes.
    const std::vector<std::uint8_t> data((blocks + 16383) / 16384 * 15 / 8 + 1, 0);
    for (int i = 0; i < scans; ++i) {
        // SOS: component 1 with AC table 0, coefficients 1 to 63, no successive approximation.
        segment(0xDA, { 1, 1, 0x00, 1, 63, 0x00 });
        out.insert(out.end(), data.begin(), data.end());
    }
    out.insert(out.end(), { 0xFF, 0xD9 }); // EOI
    return out;
}

// A PNG of 16 x 16 grey pixels whose compressed data goes on for `tail` more bytes after its
// last row, each expanding to about 1,030.
std::vector<std::uint8_t> PngWithEndlessData(std::size_t tail)
{
    std::vector<std::vector<std::uint8_t>> rows(16, std::vector<std::uint8_t>(16));
    for (std::size_t y = 0; y < rows.size(); ++y)
        for (std::size_t x = 0; x < rows[y].size(); ++x)
            rows[y][x] = static_cast<std::uint8_t>(16 * y + x);
    const std::vector<std::uint8_t> block = ExpandingDeflateBlock(100001);
    std::vector<std::uint8_t> more;
    while (more.size() < tail)
        more.insert(more.end(), block.begin(), block.end());
    return TPng().Ihdr(16, 16, 8, 0).IdatWithTail(rows, more).Iend();
}

// A BMP holding a whole PNG or JPEG file.
std::vector<std::uint8_t> Embedding(std::uint32_t compression, std::int32_t width, std::int32_t height, std::vector<std::uint8_t> file)
{
    TBmpFields fields;
    fields.Width = width;
    fields.Height = height;
    fields.BitCount = 0;
    fields.Compression = compression;
    fields.Pixels = std::move(file);
    return BuildBmp(fields);
}

std::vector<THostileCase> HostileCases()
{
    const std::vector<std::uint8_t> fewBytes { 1, 2, 3, 4, 5, 6 };
    return {
        // Huge declared sizes in tiny uncompressed files: refused before any allocation, so the
        // cap holds only the margin.
        { "24-bit 65535 x 4096 in 60 bytes", [=] { return Declared(40, 65535, 4096, 24, kBiRgb, fewBytes); }, 0, "the file ends" },
        { "32-bit top-down 16384 x 16384 in 60 bytes", [=] { return Declared(40, 16384, -16384, 32, kBiRgb, fewBytes); }, 0, "the file ends" },
        { "1-bit 65535 x 4096, core header", [=] { return Declared(12, 65535, 4096, 1, kBiRgb, fewBytes); }, 0, "the file ends" },
        { "16-bit bit fields 65535 x 4096 in a V5 header", [=] {
             TBmpFields fields;
             fields.HeaderSize = 124;
             fields.Width = 65535;
             fields.Height = 4096;
             fields.BitCount = 16;
             fields.Compression = kBiBitFields;
             fields.RedMask = 0xF800;
             fields.GreenMask = 0x07E0;
             fields.BlueMask = 0x001F;
             fields.Pixels = fewBytes;
             return BuildBmp(fields);
         }, 0, "the file ends" },
        // Over our limits: refused from the header alone.
        { "width 65536", [=] { return Declared(40, 65536, 1, 24, kBiRgb, fewBytes); }, 0, "too large" },
        { "65535 x 65535 pixels, RLE8", [] { return Declared(40, 65535, 65535, 8, kBiRle8, TRle().EndOfBitmap()); }, 0, "too large" },
        { "height INT32_MIN", [=] { return Declared(40, 16, INT32_MIN, 24, kBiRgb, fewBytes); }, 0, "height" },
        { "header size 0xFFFFFFF0", [] {
             std::vector<std::uint8_t> bytes = Declared(40, 4, 4, 24, kBiRgb, std::vector<std::uint8_t>(48));
             bytes[14] = 0xF0; // biSize, little-endian: the builder would write a header that long
             bytes[15] = bytes[16] = bytes[17] = 0xFF;
             return bytes;
         }, 0, "header" },
        // Palette counts no file of this size can hold: at most 2^bits entries count, those the
        // file does not hold are black, and a 24-bit picture has no palette to read.
        { "8-bit, clrUsed 0xFFFFFFFF", [] { return Declared(40, 4, 4, 8, kBiRgb, std::vector<std::uint8_t>(16), 0xFFFFFFFF, 4); }, 16, "" },
        { "24-bit, clrUsed 0xFFFFFFFF", [] { return Declared(40, 4, 4, 24, kBiRgb, std::vector<std::uint8_t>(48), 0xFFFFFFFF); }, 48, "" },

        // RLE pictures at our limit in a few bytes are valid: every pixel the stream never
        // reaches is index 0. They may take the whole picture's memory, and no more.
        { "RLE8 16384 x 16384, end of bitmap at once", [] { return Declared(40, 16384, 16384, 8, kBiRle8, TRle().EndOfBitmap()); }, 256 * kMiB, "" },
        { "RLE4 16384 x 16384, end of bitmap at once", [] { return Declared(40, 16384, 16384, 4, kBiRle4, TRle().EndOfBitmap()); }, 128 * kMiB, "" },
        // Deltas to the far corner and beyond the top, then runs.
        { "RLE8 16384 x 16384, deltas past the top", [] {
             TRle rle;
             for (int i = 0; i < 70; ++i)
                 rle.Delta(255, 255);
             rle.Run(255, 1).EndOfLine().Run(255, 2).EndOfBitmap();
             return Declared(40, 16384, 16384, 8, kBiRle8, rle);
         }, 256 * kMiB, "" },
        // Every row ended at once: linear in the picture, not in rows times the width skipped.
        { "RLE8 16384 x 16384, every row ended early", [] {
             TRle rle;
             for (int i = 0; i < 16384; ++i)
                 rle.Run(1, 7).EndOfLine();
             rle.EndOfBitmap();
             return Declared(40, 16384, 16384, 8, kBiRle8, rle);
         }, 256 * kMiB, "" },
        // Embedded pictures cost no more than about twice a valid picture of their size. A JPEG
        // of 499 empty scans over 2^22 blocks: refused once its scans have cost as much as
        // decoding the picture once, with the picture's memory (24-bit rows and libjpeg's 2 bytes
        // a pixel of coefficients).
        { "progressive JPEG 16384 x 16384, 499 scans in 770 KB", [] { return Embedding(kBiJpeg, 16384, 16384, ManyScanJpeg(16384, 16384, 499)); },
            5 * 256 * kMiB, "too many scans for its size" },
        // A PNG whose compressed data goes on for 8 MB after its last row, 8 GB once inflated:
        // read as far as its rows go.
        { "PNG 16 x 16, 8 MB of compressed data after its rows", [] { return Embedding(kBiPng, 16, 16, PngWithEndlessData(8 << 20)); },
            16 * 16 * 3, "" },
        // OS/2's RLE24 and Huffman 1D data that ends long before the rows do: the picture's
        // memory, then cut short.
        { "OS/2 RLE24 16384 x 1024, one run", [] { return Declared(64, 16384, 1024, 24, kOs2Rle24, TRle().Run24(255, 0xFFFFFF)); },
            48 * kMiB, "the file ends inside its OS/2 RLE24 data" },
        { "OS/2 Huffman 1D 16384 x 16384, one row", [] {
             return Declared(64, 16384, 16384, 1, kOs2Huffman1D, THuffman().Eol().Bits("00110101").Bits("011")); // white 0, black 4
         }, 32 * kMiB, "the file ends inside its OS/2 Huffman 1D data" },
        // A legitimate picture at our pixel limit, uncompressed: 2^28 pixels of 1 bit.
        { "1-bit 16384 x 16384, complete", [] { return Declared(40, 16384, 16384, 1, kBiRgb, std::vector<std::uint8_t>(32 * kMiB, 0x5A)); }, 32 * kMiB, "" },
    };
}

TEST(BmpLimits, HostileFilesStayWithinThePicturesMemoryAndFinish)
{
#ifdef PIASKOWNICA_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than RLIMIT_AS allows";
#endif
    for (const THostileCase& c : HostileCases()) {
        SCOPED_TRACE(c.name);
        double cpuSeconds = 0;
        const std::string outcome = ReadInLimitedChild(c, cpuSeconds);
        if (c.expected.empty()) {
            EXPECT_EQ(outcome, "") << "a valid picture";
        } else {
            EXPECT_NE(outcome.find("'hostile.bmp'"), std::string::npos) << outcome;
            EXPECT_NE(outcome.find(c.expected), std::string::npos) << outcome;
        }
        EXPECT_LT(cpuSeconds, kCpuSecondsLimit);
    }
}

} // namespace
