// The real piaskownica-cli, with the effects module of tests/cli/effects/ScanLineEffects.cpp beside
// it: effects that hold a scan-line pointer while they use the canvas, and what `pixel` then says.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "TBitmap.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct TRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The copy of the CLI beside the tests' module, with `args`; what it printed, read back.
TRun RunCli(std::vector<std::string> args, const fs::path& folder)
{
    args.insert(args.begin(), PIASKOWNICA_SCANLINE_CLI);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string out = (folder / "cli.out").string(), err = (folder / "cli.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    TRun run;
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid)
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    posix_spawn_file_actions_destroy(&actions);
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    return run;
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
