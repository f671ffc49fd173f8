// The real piaskownica-cli, with the effects module of tests/cli/effects/ScanLineEffects.cpp beside
// it: effects that hold a scan-line pointer while they use the canvas, and what `pixel` then says.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "CliRun.h"
#include "TBitmap.h"

namespace fs = std::filesystem;

namespace {

// The copy of the CLI beside the tests' module, with `args`; what it printed, read back.
TRun RunCli(std::vector<std::string> args, const fs::path& folder)
{
    args.insert(args.begin(), PIASKOWNICA_SCANLINE_CLI);
    return RunProgram(std::move(args), { (folder / "cli.out").string(), (folder / "cli.err").string() });
}

} // namespace

TEST(ScanLineCli, PixelShowsWhatAnEffectWroteThroughAScanLineBesideTheCanvas)
{
    // A 300 by 2 picture of index 0, black, and entry 1 white: "3" writes index 1 into pixel 0
    // through its pointer between two canvas reads; "4" has the canvas write pixel 1 after taking
    // its pointer, and copies it into pixel 0 through the pointer. 8 bits as the control.
    const fs::path folder = fs::temp_directory_path() / ("piaskownica-scanline-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string white = "R 255 G 255 B 255 (0xFFFFFF), index 1";
    for (const TPixelFormat format : { TPixelFormat::Bits1, TPixelFormat::Bits2, TPixelFormat::Bits4, TPixelFormat::Bits8 }) {
        SCOPED_TRACE(BitsPerPixel(format));
        const std::string in = (folder / "in.bmp").string();
        TBitmap picture;
        picture.SetLayout(300, 2, format, {}, { clBlack, clWhite }, TPixelFill::Zero);
        picture.SaveToFile(in);

        TRun run = RunCli({ "open", in, "3", "pixel", "0", "0" }, folder);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "x 0, y 0 | source: " + white + " | result: " + white + "\n");

        run = RunCli({ "open", in, "4", "pixel", "0", "0", "pixel", "1", "0" }, folder);
        EXPECT_EQ(run.status, 0) << run.err;
        // The result is the framed copy "open" makes: black border at (0, 0) and (1, 0).
        const std::string black = "R 0 G 0 B 0 (0x000000), index 0";
        EXPECT_EQ(run.out, "x 0, y 0 | source: " + white + " | result: " + black + "\n" + "x 1, y 0 | source: " + white
                + " | result: " + black + "\n");
    }
    fs::remove_all(folder);
}
