// The BMP reader on real files whose reads go wrong: I/O errors, interrupted and short reads
// (through the pread and preadv of ReadFaultShim.cpp), errors met on the reading threads, and a
// file that shrinks after it was measured. An error must be reported as one, never taken for the
// end of the data; a read that only falls short must still give the whole picture.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BmpBuilder.h"
#include "BmpByteSource.h"
#include "BmpReader.h"
#include "EInvalidGraphic.h"
#include "Exception.h"
#include "ReadFaultShim.h"
#include "TBitmap.h"

using namespace bmptest;
namespace fs = std::filesystem;

namespace {

// 100 pixels of 3 bytes: a row is 300 bytes, and pieces of 8 rows give 8 pieces of 64 rows.
constexpr int kWidth = 100, kRows = 64;
constexpr std::size_t kStride = 300;
constexpr std::size_t kPieceBytes = 8 * kStride;
constexpr std::uint64_t kPixelsAt = 14 + 40;

// A 24-bit picture whose every row and column differ; a negative height stores it top-down.
TBmpFields Rows24(int height)
{
    TBmpFields s;
    s.Width = kWidth;
    s.Height = height;
    s.BitCount = 24;
    s.Pixels.resize(kStride * kRows);
    for (std::size_t i = 0; i < s.Pixels.size(); ++i)
        s.Pixels[i] = static_cast<std::uint8_t>(i * 2654435761u >> 9);
    return s;
}

// An 8-bit picture with a full palette: the palette is read on its own, before the rows.
TBmpFields Palette8()
{
    TBmpFields s = Rows24(kRows);
    s.BitCount = 8;
    s.Palette = GreyPalette(256);
    s.Pixels.resize(kWidth * kRows);
    return s;
}

// An RLE8 picture of runs and literals, a few kilobytes of stream.
TBmpFields Rle8()
{
    TBmpFields s = Palette8();
    TRle rle;
    for (int y = 0; y < kRows; ++y) {
        std::vector<std::uint8_t> literal;
        for (int x = 0; x < 60; ++x)
            literal.push_back(static_cast<std::uint8_t>(x * 7 + y));
        rle.Literal8(literal).Run(40, static_cast<std::uint8_t>(y)).EndOfLine();
    }
    s.Compression = kBiRle8;
    s.Pixels = rle.EndOfBitmap();
    return s;
}

struct TPictureCase {
    const char* name;
    TBmpFields fields;
};

std::vector<TPictureCase> Pictures()
{
    return { { "bottom-up rows", Rows24(kRows) }, { "top-down rows", Rows24(-kRows) }, { "palette", Palette8() },
        { "RLE8", Rle8() } };
}

class BmpReadFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(::testing::TempDir())
            / ("piaskownica-read-faults-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const std::vector<std::uint8_t>& bytes) const
    {
        const std::string path = (dir_ / "picture.bmp").string();
        WriteFile(path, bytes);
        return path;
    }

    fs::path dir_;
};

// Read as the window reads a big picture: rows in pieces side by side, here pieces of a few rows.
TBmpPicture ReadInPieces(const std::string& path)
{
    TFileSource source(path, kPieceBytes);
    return ReadBmp(source, path);
}

void ExpectSamePicture(const TBitmap& expected, const TBitmap& actual)
{
    ASSERT_EQ(actual.GetWidth(), expected.GetWidth());
    ASSERT_EQ(actual.GetHeight(), expected.GetHeight());
    EXPECT_EQ(actual.GetPalette(), expected.GetPalette());
    ASSERT_EQ(actual.GetBitsSize(), expected.GetBitsSize());
    EXPECT_EQ(std::memcmp(actual.GetBits(), expected.GetBits(), expected.GetBitsSize()), 0);
}

// The message of the EFOpenError that reading `path` raises; what else happened otherwise.
std::string ReadError(const std::string& path)
{
    try {
        ReadInPieces(path);
    } catch (const EFOpenError& e) {
        return e.Message();
    } catch (const Exception& e) {
        return "not a read error: " + e.Message();
    }
    return "no error";
}

} // namespace

TEST_F(BmpReadFaults, AnIoErrorIsReportedAsOneWhereverItHappens)
{
    struct Row {
        const char* where;
        TBmpFields fields;
        std::uint64_t from;
    };
    const Row rows[] = {
        { "in the header", Rows24(kRows), 0 },
        { "in the palette", Palette8(), kPixelsAt + 4 * 100 },
        { "in the middle of bottom-up rows", Rows24(kRows), kPixelsAt + kStride * 30 },
        // The scatter read gives the part of the row before the error; the rest of the row fails.
        { "inside a row of top-down rows", Rows24(-kRows), kPixelsAt + kStride * 30 + 7 },
        // Every piece from the middle on starts at or past the error: its scatter read itself fails.
        { "in the second half of top-down rows", Rows24(-kRows), kPixelsAt + kStride * kRows / 2 },
        { "in an RLE stream", Rle8(), 14 + 40 + 256 * 4 + 100 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        const std::string path = Write(BuildBmp(row.fields));
        TReadFaultScope fault({ .Kind = TReadFault::Error, .From = row.from, .Error = EIO });
        EXPECT_EQ(ReadError(path), "Cannot open '" + path + "': reading it failed: " + std::strerror(EIO));
        EXPECT_GT(fault.Changed(), 0);
    }
}

TEST_F(BmpReadFaults, AnErrorOnAReadingThreadIsRaisedOnTheCallersThread)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: the rows are read on the calling thread alone";
    for (int height : { kRows, -kRows }) {
        SCOPED_TRACE(height);
        const std::string path = Write(BuildBmp(Rows24(height)));
        // The last row lies in the last piece, which is never the calling thread's.
        TReadFaultScope fault({ .Kind = TReadFault::Error, .From = kPixelsAt + kStride * (kRows - 1) + 1, .Error = EIO });
        EXPECT_EQ(ReadError(path), "Cannot open '" + path + "': reading it failed: " + std::strerror(EIO));
        EXPECT_GT(fault.ChangedOnOtherThreads(), 0);
    }
}

TEST_F(BmpReadFaults, InterruptedAndShortReadsStillGiveTheWholePicture)
{
    const TReadFaultPlan plans[] = {
        { .Kind = TReadFault::Interrupted },
        { .Kind = TReadFault::Short, .Most = 1 },
        { .Kind = TReadFault::Short, .Most = kStride / 2 },
        { .Kind = TReadFault::Short, .Most = kStride * 3 + 1 },
    };
    for (const TPictureCase& picture : Pictures()) {
        const std::vector<std::uint8_t> bytes = BuildBmp(picture.fields);
        const std::string path = Write(bytes);
        const TBmpPicture expected = ReadBmp(bytes, path);
        for (const TReadFaultPlan& plan : plans) {
            SCOPED_TRACE(std::string(picture.name) + (plan.Kind == TReadFault::Interrupted ? ", interrupted" : ", short by ")
                + (plan.Kind == TReadFault::Short ? std::to_string(plan.Most) : ""));
            TReadFaultScope fault(plan);
            const TBmpPicture read = ReadInPieces(path);
            EXPECT_GT(fault.Changed(), 0);
            ExpectSamePicture(expected.Bitmap, read.Bitmap);
        }
    }
}

// A file that shrinks to `cut` bytes once its headers are read, as the rows are about to be.
class TShrinkingSource final : public TByteSource {
public:
    TShrinkingSource(TFileSource& file, std::string path, std::uint64_t cut) : file_(file), path_(std::move(path)), cut_(cut) {}

    std::uint64_t Size() const noexcept override { return file_.Size(); }
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dest, std::size_t count) override { return file_.ReadAt(offset, dest, count); }
    std::uint64_t ReadRows(std::uint64_t offset, std::size_t rowBytes, std::uint8_t* first, std::ptrdiff_t step, std::size_t rows) override
    {
        fs::resize_file(path_, cut_);
        return file_.ReadRows(offset, rowBytes, first, step, rows);
    }
    std::size_t MinPieceBytes() const noexcept override { return file_.MinPieceBytes(); }

private:
    TFileSource& file_;
    std::string path_;
    std::uint64_t cut_;
};

TEST_F(BmpReadFaults, AFileThatShrinksAfterItWasMeasuredEndsWhereItNowEnds)
{
    // 54 bytes of headers and 19,200 of rows. The pieces after the cut find nothing; the piece
    // with the cut finds part of its rows; the earliest end is the one to report.
    struct Row {
        int height;
        std::uint64_t cut;
        const char* says;
    };
    const Row rows[] = {
        { kRows, kPixelsAt, "(54 of 19,254 bytes)" },
        { kRows, kPixelsAt + 100, "(154 of 19,254 bytes)" },
        { kRows, kPixelsAt + kStride * 40 + 17, "(12,071 of 19,254 bytes)" },
        { -kRows, kPixelsAt + 100, "(154 of 19,254 bytes)" },
        // At a row boundary: the scatter read of the piece with the cut ends at once.
        { -kRows, kPixelsAt + kStride * 44, "(13,254 of 19,254 bytes)" },
        { -kRows, kPixelsAt + kStride * 40 + 17, "(12,071 of 19,254 bytes)" },
        { -kRows, kPixelsAt + kStride * kRows - 1, "(19,253 of 19,254 bytes)" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "height " << row.height << ", cut at " << row.cut);
        const std::string path = Write(BuildBmp(Rows24(row.height)));
        TFileSource file(path, kPieceBytes);
        TShrinkingSource source(file, path, row.cut);
        try {
            ReadBmp(source, path);
            ADD_FAILURE() << "read as a whole picture";
        } catch (const EInvalidGraphic& e) {
            EXPECT_EQ(e.Fault(), TGraphicFault::Truncated);
            EXPECT_EQ(e.Message(), "Cannot open '" + path + "': it is damaged: the file ends inside its pixel data " + row.says);
        }
    }
}
