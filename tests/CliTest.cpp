// piaskownica-cli as a real process: exit status, standard error, files written or not.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>

#include "BmpWriter.h"
#include "ColorRules.h"
#include "TCanvas.h"

// Each test starts piaskownica-cli as a child process in a scratch folder of its own, then judges
// it by exit status, captured output and the files it leaves. MakePicture produces an input whose
// pixel values can be computed from x and y, Run executes the program and waits for it, and Load
// or ReadAll brings results back for comparison. Run deletes its capture files before returning,
// so the folder then holds just the test's inputs and what the program wrote.
extern char** environ;

namespace fs = std::filesystem;

namespace {

struct TRun {
    // Stays -1 when the process could not be spawned or ended by a signal, so neither case can
    // pass for a real exit status.
    int status = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps PPM bytes intact. A file that cannot be opened gives an empty string, not an
// error.
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep tests running in parallel out of each other's folders.
        dir_ = fs::temp_directory_path() / ("piaskownica-cli-test-" + std::to_string(::getpid()) + "-"
                   + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers from an earlier run that had the same process id, since stale files
        // would upset the checks for missing output.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Path(const std::string& name) const { return dir_ / name; }

    TRun Run(std::vector<std::string> args) const
    {
        const std::string program = std::string(PIASKOWNICA_BIN_DIR) + "/piaskownica-cli";
        // The program name must go in before the pointers are collected: inserting later could
        // move the strings and leave argv dangling. args is a by-value copy, so the caller's list
        // is unchanged.
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        // posix_spawn finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        const fs::path out = Path("stdout.txt"), err = Path("stderr.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptors 1 and 2 go to files instead of pipes, so a child that prints a lot cannot
        // block on a full pipe while the parent sits in waitpid.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        TRun run;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            // Waiting comes before reading, so the captured text is complete; it also makes the
            // child count in RUSAGE_CHILDREN.
            waitpid(pid, &status, 0);
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        run.out = ReadAll(out);
        run.err = ReadAll(err);
        fs::remove(out);
        fs::remove(err);
        return run;
    }

    // A 300x2 24-bit picture: each pixel's red, green and blue differ, so b/w shows its source.
    fs::path MakePicture(const std::string& name) const
    {
        TBitmap bitmap;
        bitmap.SetLayout(300, 2, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::Zero);
        // For example, pixel (299, 1) gets red 43, green 101 and blue 2093 % 256 = 45. Width 300
        // goes past 256, leaving columns on the right outside the framed square.
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 300; ++x)
                bitmap.GetCanvas()->SetPixel(x, y, JoinColor(x % 256, 100 + y, (x * 7) % 256));
        bitmap.SaveToFile(Path(name));
        return Path(name);
    }

    fs::path dir_;
};

std::unique_ptr<TBitmap> Load(const fs::path& path)
{
    auto bitmap = std::make_unique<TBitmap>();
    bitmap->LoadFromFile(path);
    return bitmap;
}

} // namespace

TEST_F(CliTest, OpenBwSaveWritesTheGreyOfTheBlueChannelOverTheFramedCopy)
{
    const fs::path in = MakePicture("in.bmp");
    const TRun run = Run({ "open", in, "bw", "save", Path("out.bmp") });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto out = Load(Path("out.bmp"));
    ASSERT_EQ(out->GetWidth(), 300);
    ASSERT_EQ(out->GetHeight(), 2);
    EXPECT_EQ(out->GetPixelFormat(), TPixelFormat::Bits24);
    // The columns cover both sides of x = 255 and the far edge. At x = 254 blue is 1778 % 256 =
    // 242, so the expected grey is 0xF2F2F2.
    for (int x : { 0, 1, 254, 255, 299 })
        EXPECT_EQ(out->GetCanvas()->GetPixel(x, 1), ((x * 7) % 256) * 0x010101) << x;
}

TEST_F(CliTest, WordsRunInOrderOnBothPanes)
{
    const fs::path in = MakePicture("in.bmp");
    const TRun run = Run({ "open", in, "save", Path("framed.bmp"), "purple", "purple", "save-source", Path("source.ppm") });
    ASSERT_EQ(run.status, 0) << run.err;
    // The result pane right after open: the framed square, clipped to 2 rows: black top row.
    const auto framed = Load(Path("framed.bmp"));
    EXPECT_EQ(framed->GetCanvas()->GetPixel(10, 0), clBlack);
    EXPECT_EQ(framed->GetCanvas()->GetPixel(10, 1), clWhite);
    EXPECT_EQ(framed->GetCanvas()->GetPixel(0, 1), clBlack);
    // Column 260 is beyond the frame and must still hold the source colour: red 4, green 101, blue
    // 28.
    EXPECT_EQ(framed->GetCanvas()->GetPixel(260, 1), JoinColor(260 % 256, 101, (260 * 7) % 256));

    // Two purple runs on the source: the last column's red rises by 15 twice.
    const std::string ppm = ReadAll(Path("source.ppm"));
    const std::string header = "P6\n300 2\n255\n";
    ASSERT_EQ(ppm.substr(0, header.size()), header);
    ASSERT_EQ(ppm.size(), header.size() + 300 * 2 * 3);
    // Offset of the red byte of pixel (299, 0): 13 header bytes plus 897 make 910. Its red starts
    // at 43, so two runs give 73.
    const std::size_t last = header.size() + 299 * 3;
    EXPECT_EQ(static_cast<unsigned char>(ppm[last]), std::min(255, 299 % 256 + 30));
}

TEST_F(CliTest, WithoutOpenThePanesAreBlank256By256)
{
    const TRun run = Run({ "bw", "save", Path("blank.ppm") });
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string ppm = ReadAll(Path("blank.ppm"));
    const std::string header = "P6\n256 256\n255\n";
    ASSERT_EQ(ppm.size(), header.size() + 256 * 256 * 3);
    // White has equal channels, so bw leaves it white and each of the 196608 bytes is 0xFF.
    EXPECT_EQ(ppm.substr(header.size()), std::string(256 * 256 * 3, '\xFF'));
}

TEST_F(CliTest, InfoDescribesTheFile)
{
    const fs::path in = MakePicture("in.bmp");
    const TRun run = Run({ "info", in });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("size: 300 x 2"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("24 bits"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("header:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("compression:"), std::string::npos) << run.out;
}

TEST_F(CliTest, InfoOnAHugePictureReadsOnlyItsHeaders)
{
    // 16384 x 16384 at 24 bits: 768 MiB of pixels, held as a sparse file. Reading them would take
    // that much memory; the headers take almost none.
    const fs::path in = Path("huge.bmp");
    {
        TBitmap header;
        header.SetLayout(1, 1, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::Zero);
        std::vector<std::uint8_t> bytes = EncodeBmp(header);
        constexpr std::uint32_t kSide = 16384;
        // 16384 * 3 is 49152, a multiple of 4, so rows need no padding. The product, 805306368,
        // fits in 32 bits.
        const std::uint32_t pixelBytes = kSide * 3 * kSide;
        // Patches the 1x1 header in place, low byte first as BMP requires: 16384 becomes 00 40 00
        // 00.
        for (int i = 0; i < 4; ++i) {
            bytes[18 + i] = static_cast<std::uint8_t>(kSide >> (8 * i));       // biWidth
            bytes[22 + i] = static_cast<std::uint8_t>(kSide >> (8 * i));       // biHeight
            bytes[34 + i] = static_cast<std::uint8_t>(pixelBytes >> (8 * i));  // biSizeImage
        }
        // Keeps the 14-byte file header and 40-byte info header and drops the single encoded
        // pixel.
        bytes.resize(54);
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The temporary stream has closed by now, so the headers are on disk before the file is
        // extended to its full claimed length.
        fs::resize_file(in, 54 + std::uintmax_t { pixelBytes });
    }
    const TRun run = Run({ "info", in });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("size: 16384 x 16384"), std::string::npos) << run.out;
    rusage usage {};
    // ru_maxrss is the peak of the largest child waited for so far, not a sum, so children of
    // earlier tests in the same process count too.
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kLimitKiB = 96 * 1024; // the sanitizer's own shadow memory comes on top
#else
    constexpr long kLimitKiB = 32 * 1024;
#endif
    EXPECT_LT(usage.ru_maxrss, kLimitKiB);
}

TEST_F(CliTest, FailuresPrintOneLineExitNonZeroAndWriteNoOutput)
{
    std::ofstream(Path("not-a-bmp.bmp")) << "GIF89a, not a bitmap at all";
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string mentions;
    };
    // Status 1 goes with files that cannot be read or written, status 2 with a command line that
    // makes no sense. The mentioned text ties the message to the row's own mistake.
    const Row rows[] = {
        { { "open", Path("not-a-bmp.bmp"), "bw", "save", Path("out.bmp") }, 1, "not-a-bmp.bmp" },
        { { "open", Path("missing.bmp"), "save", Path("out.bmp") }, 1, "missing.bmp" },
        { { "bw", "save", Path("no-such-folder/out.bmp") }, 1, "out.bmp" },
        { { "open" }, 2, "open" },
        { { "sepia", "save", Path("out.bmp") }, 2, "sepia" },
        { {}, 2, "nothing to do" },
        { { "info", Path("not-a-bmp.bmp") }, 1, "not-a-bmp.bmp" },
    };
    for (const Row& row : rows) {
        const TRun run = Run(row.args);
        SCOPED_TRACE(run.err);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
        EXPECT_NE(run.err.find(row.mentions), std::string::npos);
        EXPECT_FALSE(fs::exists(Path("out.bmp")));
    }
    // The one entry is not-a-bmp.bmp, which shows that no row left a partial or temporary file
    // behind under another name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "only the input is left";
}

TEST_F(CliTest, HelpExitsZero)
{
    const TRun run = Run({ "--help" });
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("save-source"), std::string::npos);
}
