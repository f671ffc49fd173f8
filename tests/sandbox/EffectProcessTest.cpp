// Effects run in a process of their own: every way one can fail is one message with both panes as
// they were, and the program goes on; what one does to its own process stays there; the panes
// come back as the effect left them. With the modules of tests/sandbox/effects/FailingEffects.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ColorRules.h"
#include "EffectsModule.h"
#include "picture/PictureRows.h"
#include "TImage.h"
#include "TestFiles.h"

namespace fs = std::filesystem;

namespace {

// The line of FailingEffects.cpp marked "// line: NAME".
int LineOf(const std::string& marker)
{
    std::ifstream source(PIASKOWNICA_FAILING_EFFECTS_SOURCE);
    int number = 0;
    for (std::string line; std::getline(source, line);) {
        ++number;
        if (line.ends_with("// line: " + marker))
            return number;
    }
    ADD_FAILURE() << "no line marked " << marker;
    return -1;
}

std::string At(const std::string& marker)
{
    return " at effects/FailingEffects.cpp:" + std::to_string(LineOf(marker));
}

TRows Pixels(TImage& image)
{
    const TBitmap& bitmap = *image.GetPicture()->GetBitmap();
    TRows rows(static_cast<std::size_t>(bitmap.GetHeight()));
    for (int y = 0; y < bitmap.GetHeight(); ++y)
        for (int x = 0; x < bitmap.GetWidth(); ++x)
            rows[static_cast<std::size_t>(y)].push_back(TCanvas(const_cast<TBitmap&>(bitmap)).GetPixel(x, y));
    return rows;
}

const TRows kSource { { JoinColor(10, 20, 30), JoinColor(255, 0, 128) }, { JoinColor(0, 0, 0), JoinColor(200, 100, 50) } };
const TRows kNegative { { JoinColor(245, 235, 225), JoinColor(0, 255, 127) }, { JoinColor(255, 255, 255), JoinColor(55, 155, 205) } };
const TRows kUntouched { { 7, 7 }, { 7, 7 } };

int OpenDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The pids the escaping effects wrote to `file`, one a line.
std::vector<pid_t> PidsIn(const fs::path& file)
{
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;)
        pids.push_back(pid);
    return pids;
}

bool Gone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A wait that stops the task after `delay`, as Esc or Ctrl+C would.
TWaitForTask StopAfter(std::chrono::milliseconds delay)
{
    return [delay](TChildTask& task) {
        std::this_thread::sleep_for(delay);
        task.Stop();
    };
}

class EffectProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path()
            / ("piaskownica-process-test-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "piaskownica-effects.so";
        Place("failing");
    }
    void TearDown() override
    {
        ::unsetenv("PIASKOWNICA_TEST_STARTUP");
        ::unsetenv("PIASKOWNICA_TEST_PID_FILE");
        fs::remove_all(dir_);
    }

    void Place(const std::string& variant)
    {
        const fs::path next = dir_ / "next.so";
        std::ofstream(next, std::ios::binary) << ReadFileText(fs::path(PIASKOWNICA_TEST_MODULES_DIR) / ("test_effects_" + variant + ".so"));
        fs::permissions(next, fs::perms(0755));
        fs::rename(next, path_);
    }

    // `function` on fresh panes; the failure it raised (the panes checked as they were), or none.
    std::optional<EEffectFailed> Fails(TEffectsModule& module, const std::string& function,
        const TWaitForTask& wait = WaitBlocking)
    {
        TImage source, result;
        Fill(source, kSource);
        Fill(result, kUntouched);
        try {
            module.Run(TEffectCall { function, "3" }, source, result, wait);
        } catch (const EEffectFailed& failure) {
            EXPECT_EQ(Pixels(source), kSource) << function;
            EXPECT_EQ(Pixels(result), kUntouched) << function;
            return failure;
        }
        EXPECT_EQ(Pixels(result), kNegative) << function;
        return std::nullopt;
    }

    // The run after a failure works.
    void NextRunWorks(TEffectsModule& module)
    {
        EXPECT_FALSE(Fails(module, "Negative").has_value());
    }

    fs::path dir_;
    fs::path path_;
};

TEST_F(EffectProcessTest, EveryWayAnEffectCanFailIsOneMessageWithBothPanesAsTheyWere)
{
    struct Row {
        const char* function;
        TEffectFailure failure;
        std::string message;  // after "Cannot run '3': "
        bool prefixOnly = false;
    };
    const std::string crashed = " crashed (";
    std::vector<Row> rows {
        { "WriteToNull", TEffectFailure::Crashed, "WriteToNull crashed (segmentation fault, a write to address 0x0)" + At("write-null") },
        { "ReadWild", TEffectFailure::Crashed, "ReadWild crashed (segmentation fault, a read of address 0x10)" + At("read-wild") },
        { "CallNull", TEffectFailure::Crashed, "CallNull crashed (segmentation fault, a jump to address 0x0)" + At("call-null") },
        { "CallNullLast", TEffectFailure::Crashed, "CallNullLast crashed (segmentation fault, a jump to address 0x0)" + At("call-null-last") },
        { "BusError", TEffectFailure::Crashed, "BusError crashed (bus error at address 0x", true },
        { "IllegalInstruction", TEffectFailure::Crashed, "IllegalInstruction crashed (illegal instruction)" + At("illegal") },
        { "DivideByZero", TEffectFailure::Crashed, "DivideByZero crashed (integer division by zero)" + At("divide") },
        { "Abort", TEffectFailure::Crashed, "Abort aborted (abort(), which a failed assert calls)" + At("abort") },
        { "FailedAssert", TEffectFailure::Crashed, "FailedAssert aborted (abort(), which a failed assert calls)" + At("assert") },
        { "Recurse", TEffectFailure::Crashed, "Recurse crashed (stack overflow: a recursion without end?) at effects/FailingEffects.cpp:", true },
        { "RecurseInThread", TEffectFailure::Crashed,
            "RecurseInThread crashed (stack overflow: a recursion without end?) at effects/FailingEffects.cpp:", true },
        { "ThrowException", TEffectFailure::Threw, "boom" },
        { "ThrowStd", TEffectFailure::Threw, "a standard boom" },
        { "ThrowInt", TEffectFailure::Threw, "it threw an exception of type int, which is no std::exception" },
        { "EndThread", TEffectFailure::Threw, "EndThread ended the thread it ran on (pthread_exit?), so it never returned" },
        // Its own limit raised first: the bound on its memory is no limit it may lift.
        { "RaiseLimitThenAsk", TEffectFailure::OutOfMemory, "RaiseLimitThenAsk ran out of memory" },
        { "CallExit", TEffectFailure::Exited, "CallExit called exit(3)" },
        { "CallUnderscoreExit", TEffectFailure::Exited, "CallUnderscoreExit ended its process with status 4 (_exit, or an exec of another program?)" },
        { "CallQuickExit", TEffectFailure::Exited, "CallQuickExit called quick_exit(5)" },
        { "KillSelf", TEffectFailure::Killed, "KillSelf was killed (SIGKILL): by another program, or by the system when memory ran short" },
        // Not a kill from outside, which is what the ending of a process that closed its socket
        // looked like: whether it then returns or lives on.
        { "CloseDescriptors", TEffectFailure::NotHandedBack,
            "CloseDescriptors closed the descriptor its process reports through, so nothing it did can come back" },
        { "CloseDescriptorsAndWait", TEffectFailure::NotHandedBack,
            "CloseDescriptorsAndWait closed the descriptor its process reports through, so nothing it did can come back" },
        { "WriteToReport", TEffectFailure::NotHandedBack,
            "WriteToReport wrote to the descriptor its process reports through, so nothing it did can come back" },
    };
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's operator new ends the process where memory runs out, whatever it is told.
    rows.push_back({ "AskTooMuch", TEffectFailure::OutOfMemory, "AskTooMuch ran out of memory" });
    rows.push_back({ "FillMemory", TEffectFailure::OutOfMemory, "FillMemory ran out of memory" });
#endif
    TEffectsModule module(path_.string());
    // The program keeps one descriptor of the module: its copy in memory.
    NextRunWorks(module);
    const int descriptors = OpenDescriptors();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function);
        const std::optional<EEffectFailed> failure = Fails(module, row.function);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->Failure(), row.failure);
        const std::string expected = "Cannot run '3': " + row.message;
        if (row.prefixOnly)
            EXPECT_EQ(failure->Message().substr(0, expected.size()), expected);
        else
            EXPECT_EQ(failure->Message(), expected);
        NextRunWorks(module);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(EffectProcessTest, AStackOverflowNamesALineOfTheRecursion)
{
    TEffectsModule module(path_.string());
    const std::optional<EEffectFailed> failure = Fails(module, "Recurse");
    ASSERT_TRUE(failure.has_value());
    const std::string message = failure->Message();
    const int line = std::stoi(message.substr(message.rfind(':') + 1));
    EXPECT_LE(line, LineOf("recurse"));
    EXPECT_GE(line, LineOf("deeper"));
}

TEST_F(EffectProcessTest, TheModulesStartUpCodeFailsAsTheEffectWouldAndTheNextBuildIsTaken)
{
    struct Row {
        const char* startUp;
        TEffectFailure failure;
        std::string message;
    };
    const Row rows[] = {
        { "crash", TEffectFailure::Crashed,
            "the effects module's start-up code crashed (segmentation fault, a write to address 0x0)" + At("startup-crash") },
        { "exit", TEffectFailure::Exited, "the effects module's start-up code called exit(7)" },
        { "throw", TEffectFailure::Threw, "the effects module's start-up code: no start" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.startUp);
        TEffectsModule module(path_.string());
        ::setenv("PIASKOWNICA_TEST_STARTUP", row.startUp, 1);
        for (int click = 0; click < 2; ++click) {
            const std::optional<EEffectFailed> failure = Fails(module, "Negative");
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->Failure(), row.failure);
            EXPECT_EQ(failure->Message(), "Cannot run '3': " + row.message);
        }
        EXPECT_FALSE(module.Loaded());
        ::unsetenv("PIASKOWNICA_TEST_STARTUP");
        NextRunWorks(module);
        EXPECT_TRUE(module.Loaded());
    }
}

TEST_F(EffectProcessTest, StopEndsAnEndlessEffectOrStartUp)
{
    TEffectsModule module(path_.string());
    const auto started = std::chrono::steady_clock::now();
    std::optional<EEffectFailed> failure = Fails(module, "Loop", StopAfter(std::chrono::milliseconds(100)));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->Failure(), TEffectFailure::Stopped);
    EXPECT_EQ(failure->Message(), "Cannot run '3': Loop was stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    NextRunWorks(module);

    ::setenv("PIASKOWNICA_TEST_STARTUP", "loop", 1);
    Place("first");
    Place("failing");
    failure = Fails(module, "Negative", StopAfter(std::chrono::milliseconds(100)));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->Failure(), TEffectFailure::Stopped);
    EXPECT_EQ(failure->Message(), "Cannot run '3': the effects module's start-up code was stopped");
}

// What an effect does to its own process (a write past the rows, closed descriptors, another
// working folder, a process or a thread of its own left running, a forked process that ends
// by exit(), an exception or a return from the effect) stays there: the program's
// memory, descriptors and folder are as they were, and the run after it works.
TEST_F(EffectProcessTest, HarmsToItsOwnProcessStayThere)
{
    const fs::path folder = fs::current_path();
    std::ofstream kept(dir_ / "kept.txt");
    TEffectsModule module(path_.string());
    NextRunWorks(module);
    const int descriptors = OpenDescriptors();
    for (const char* function :
        { "WritePastRow", "CloseDescriptors", "ChangeFolder", "ForkAndStay", "ForkAndExit", "ForkAndThrow", "ForkAndReturn", "StartThread" }) {
        SCOPED_TRACE(function);
        const auto started = std::chrono::steady_clock::now();
        const std::optional<EEffectFailed> failure = Fails(module, function);
        // A write past the rows may crash the effect's process as it hands the panes back, and
        // closed descriptors leave it no way to: either is a failure with the panes as they were.
        if (failure) {
            EXPECT_TRUE(std::string(function) == "WritePastRow" || std::string(function) == "CloseDescriptors") << failure->Message();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(fs::current_path(), folder);
        NextRunWorks(module);
    }
    kept << "still open" << std::flush;
    EXPECT_TRUE(kept.good());
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// A process the effect started that left its process group, and one that process started, end
// with the run and are reaped before the run's failure or result comes back, however the effect
// ended; and the program is the reaper of no other process's orphans afterwards.
TEST_F(EffectProcessTest, WhatTheEffectStartedOutsideItsGroupEndsWithTheRun)
{
    struct Row {
        const char* function;
        std::optional<TEffectFailure> failure;
        TWaitForTask wait = WaitBlocking;
        std::size_t escaped = 2;
    };
    const Row rows[] = {
        { "EscapeAndReturn", std::nullopt },
        { "EscapeAndCrash", TEffectFailure::Crashed },
        { "EscapeAndExit", TEffectFailure::Exited },
        { "EscapeAndLoop", TEffectFailure::Stopped, StopAfter(std::chrono::milliseconds(300)) },
        { "EscapeThroughOneThatEnds", std::nullopt, WaitBlocking, 1 },
    };
    const fs::path pidFile = dir_ / "escaped.txt";
    ::setenv("PIASKOWNICA_TEST_PID_FILE", pidFile.c_str(), 1);
    TEffectsModule module(path_.string());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function);
        fs::remove(pidFile);
        const std::optional<EEffectFailed> failure = Fails(module, row.function, row.wait);
        EXPECT_EQ(failure ? std::optional(failure->Failure()) : std::nullopt, row.failure);
        const std::vector<pid_t> escaped = PidsIn(pidFile);
        EXPECT_EQ(escaped.size(), row.escaped);
        for (const pid_t pid : escaped) {
            EXPECT_TRUE(Gone(pid)) << pid;
            if (!Gone(pid))
                ::kill(pid, SIGKILL);
        }
        int subreaper = -1;
        EXPECT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
        EXPECT_EQ(subreaper, 0);
    }
}

// The panes come back as the effect left them: a new layout and a new bitmap, a view of another
// size, rows written straight with no change notice, and a picture big enough for its pages to be
// handed over fresh; through the other process's memory and through the socket alike.
TEST_F(EffectProcessTest, ThePanesComeBackAsTheEffectLeftThem)
{
    for (const TPixelPassing passing : { TPixelPassing::Memory, TPixelPassing::Socket }) {
        SCOPED_TRACE(passing == TPixelPassing::Memory ? "memory" : "socket");
        TEffectsModule module(path_.string());
        module.SetPixelPassing(passing);
        {
            TImage source, result;
            Fill(source, kSource);
            Fill(result, kUntouched);
            result.SetAutoSize(true);
            module.Run(TEffectCall { "Reshape", "3" }, source, result, WaitBlocking);
            const TBitmap& newSource = *source.GetPicture()->GetBitmap();
            EXPECT_EQ(newSource.GetPixelFormat(), TPixelFormat::Bits8);
            EXPECT_EQ(newSource.GetPalette(), (std::vector<TColor> { 0, JoinColor(10, 20, 30), JoinColor(200, 0, 0) }));
            EXPECT_EQ(Pixels(source), (TRows { { 0, 0, 0 }, { 0, 0, JoinColor(200, 0, 0) } }));
            EXPECT_EQ(result.GetPicture()->GetBitmap()->GetPixelFormat(), TPixelFormat::Bits32);
            TRows white(5, std::vector<TColor>(4, JoinColor(255, 255, 255)));
            white[4][3] = JoinColor(9, 8, 7);
            EXPECT_EQ(Pixels(result), white);
            EXPECT_FALSE(result.GetAutoSize());
            EXPECT_EQ(result.GetWidth(), 40);
            EXPECT_EQ(result.GetHeight(), 50);
        }
        for (const int side : { 2, 1100 }) {
            SCOPED_TRACE(side);
            TImage source, result;
            TRows rows(static_cast<std::size_t>(side), std::vector<TColor>(static_cast<std::size_t>(side)));
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x)
                    rows[y][x] = JoinColor(x % 256, y % 256, (x * 7 + y) % 256);
            Fill(source, rows);
            Fill(result, TRows(static_cast<std::size_t>(side), std::vector<TColor>(static_cast<std::size_t>(side), 7)));
            int changes = 0;
            result.SetOnChange([&] { ++changes; });
            module.Run(TEffectCall { "WriteSourceRows", "3" }, source, result, WaitBlocking);
            TRows written = rows;
            for (TColor& colour : written.back())
                colour = JoinColor(0x22, 0x22, 0x22);
            EXPECT_EQ(Pixels(source), written);
            TRows negative = written;
            for (auto& row : negative)
                for (TColor& colour : row) {
                    const TChannels c = SplitColor(colour);
                    colour = JoinColor(255 - c.Red, 255 - c.Green, 255 - c.Blue);
                }
            EXPECT_EQ(Pixels(result), negative);
            EXPECT_GE(changes, 1);
            // The source only read comes back the same, its bitmap the program's own.
            const std::uint8_t* bits = source.GetPicture()->GetBitmap()->GetBits();
            module.Run(TEffectCall { "OnlyReads", "3" }, source, result, WaitBlocking);
            EXPECT_EQ(Pixels(source), written);
            EXPECT_EQ(source.GetPicture()->GetBitmap()->GetBits(), bits);
        }
    }
}

// The program never loads a module itself and keeps one copy of it at most: a new build on every
// run, more often than a process may have descriptors, still runs each.
TEST_F(EffectProcessTest, ThousandsOfNewBuildsRunInOneProcess)
{
    TEffectsModule module(path_.string());
    const int descriptors = OpenDescriptors();
    for (int run = 0; run < 1100; ++run) {
        Place(run % 2 == 0 ? "first" : "second");
        TImage source, result;
        Fill(source, kSource);
        Fill(result, kUntouched);
        module.Run(TFreeButton::Button3, source, result, WaitBlocking);
        ASSERT_NE(Pixels(result), kUntouched) << run;
    }
    EXPECT_EQ(OpenDescriptors(), descriptors + 1);
}

// piaskownica-cli in a folder of its own with the failing module beside it.
class EffectProcessCliTest : public EffectProcessTest {
protected:
    void SetUp() override
    {
        EffectProcessTest::SetUp();
        fs::copy_file(fs::path(PIASKOWNICA_BIN_DIR) / "piaskownica-cli", dir_ / "piaskownica-cli");
        TBitmap picture;
        picture.SetLayout(5, 3, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::White);
        picture.SaveToFile((dir_ / "in.bmp").string());
    }

    // Runs `open in.bmp 3 save out.bmp` with Button3Effect running `effect`; its exit status, and
    // the last line of its standard error in `err`. With `signal`, the CLI is started as a script
    // starts one in the background (SIGINT ignored) and gets `signal` after a moment. Its standard
    // output is a pipe, read as `out=$(piaskownica-cli ...)` reads it: it must reach its end and
    // the CLI exit, nothing the effect started holding it open (20 s, only so as not to hang), and
    // the processes an escaping effect wrote down must be gone.
    int Cli(const std::string& effect, std::string& err, int signal = 0)
    {
        const fs::path errFile = dir_ / "err.txt";
        const fs::path pidFile = dir_ / "escaped.txt";
        fs::remove(pidFile);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return -2;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("PIASKOWNICA_TEST_EFFECT", effect.c_str(), 1);
            ::setenv("PIASKOWNICA_TEST_PID_FILE", pidFile.c_str(), 1);
            std::signal(SIGINT, SIG_IGN);
            if (!std::freopen(errFile.c_str(), "w", stderr) || ::dup2(out[1], 1) != 1)
                ::_exit(120);
            const std::string cli = (dir_ / "piaskownica-cli").string();
            ::execl(cli.c_str(), cli.c_str(), "open", (dir_ / "in.bmp").c_str(), "3", "save", (dir_ / "out.bmp").c_str(), nullptr);
            ::_exit(121);
        }
        ::close(out[1]);
        if (signal != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(pid, signal);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const auto left = [&] {
            return static_cast<int>(std::max<long long>(0,
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
        };
        bool ended = false;
        for (char chunk[256];;) {
            pollfd readable { out[0], POLLIN, 0 };
            if (::poll(&readable, 1, left()) <= 0)
                break;
            const ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n <= 0) {
                ended = n == 0;
                break;
            }
        }
        ::close(out[0]);
        EXPECT_TRUE(ended) << "the CLI's standard output is still open";
        int status = 0;
        pid_t got = 0;
        while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && left() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(got, pid) << "the CLI has not exited";
        for (const pid_t escaped : PidsIn(pidFile)) {
            for (int moment = 0; moment < 200 && !Gone(escaped); ++moment)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(Gone(escaped)) << escaped;
            if (!Gone(escaped))
                ::kill(escaped, SIGKILL);
        }
        if (got != pid) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        std::string text = ReadFileText(errFile);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        err = text.substr(text.rfind('\n') + 1);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Each failure through the real CLI: one line on standard error, status 1, nothing saved by the
// later word; and the next run saves.
TEST_F(EffectProcessCliTest, EachFailureIsTheWordsErrorAndTheLaterSaveWritesNothing)
{
    struct Row {
        const char* effect;
        std::string message;  // after "Cannot run '3': "
        int signal = 0;
        bool prefixOnly = false;
    };
    std::vector<Row> rows {
        { "WriteToNull", "Button3Effect crashed (segmentation fault, a write to address 0x0)" + At("write-null") },
        { "DivideByZero", "Button3Effect crashed (integer division by zero)" + At("divide") },
        { "FailedAssert", "Button3Effect aborted (abort(), which a failed assert calls)" + At("assert") },
        { "Recurse", "Button3Effect crashed (stack overflow: a recursion without end?) at effects/FailingEffects.cpp:", 0, true },
        { "ThrowException", "boom" },
        { "ThrowInt", "it threw an exception of type int, which is no std::exception" },
        { "CallExit", "Button3Effect called exit(3)" },
        { "CallUnderscoreExit", "Button3Effect ended its process with status 4 (_exit, or an exec of another program?)" },
        { "CallQuickExit", "Button3Effect called quick_exit(5)" },
        { "KillSelf", "Button3Effect was killed (SIGKILL): by another program, or by the system when memory ran short" },
        { "Loop", "Button3Effect was stopped", SIGINT },
        { "Loop", "Button3Effect was stopped", SIGTERM },
    };
#if !defined(__SANITIZE_ADDRESS__)
    rows.push_back({ "AskTooMuch", "Button3Effect ran out of memory" });
#endif
    for (const Row& row : rows) {
        SCOPED_TRACE(row.effect);
        fs::remove(dir_ / "out.bmp");
        std::string err;
        EXPECT_EQ(Cli(row.effect, err, row.signal), 1);
        const std::string expected = "Cannot run '3': " + row.message;
        EXPECT_EQ(row.prefixOnly ? err.substr(0, expected.size()) : err, expected);
        EXPECT_FALSE(fs::exists(dir_ / "out.bmp"));
        EXPECT_EQ(Cli("Negative", err), 0) << err;
        EXPECT_TRUE(fs::exists(dir_ / "out.bmp"));
    }
}

// What the effect started outside its process group ends with the CLI's run, whether the effect
// returned or crashed: the CLI's standard output reaches its end and the CLI exits as it would
// without them (Cli checks both, and that they are gone).
TEST_F(EffectProcessCliTest, WhatTheEffectStartedOutsideItsGroupLeavesTheStandardOutput)
{
    std::string err;
    EXPECT_EQ(Cli("EscapeAndReturn", err), 0) << err;
    EXPECT_TRUE(fs::exists(dir_ / "out.bmp"));
    EXPECT_EQ(PidsIn(dir_ / "escaped.txt").size(), 2u);
    fs::remove(dir_ / "out.bmp");
    EXPECT_EQ(Cli("EscapeAndCrash", err), 1);
    EXPECT_EQ(err, "Cannot run '3': Button3Effect crashed (segmentation fault, a write to address 0x0)" + At("write-null"));
    EXPECT_EQ(PidsIn(dir_ / "escaped.txt").size(), 2u);
    EXPECT_FALSE(fs::exists(dir_ / "out.bmp"));
}

// Started from a terminal, as a user starts it: the effect's process, in a group of its own, is
// not the terminal's foreground, and its read of standard input fails at once instead of stopping
// it until Ctrl+C.
TEST_F(EffectProcessCliTest, AnEffectThatReadsATerminalRunsOn)
{
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        GTEST_SKIP() << "no pseudo-terminal on this machine: " << std::strerror(errno);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string side = ::ptsname(terminal);
    const fs::path errFile = dir_ / "err.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A session of its own whose terminal this is, the CLI in its foreground.
        ::setsid();
        const int own = ::open(side.c_str(), O_RDWR);
        if (own < 0 || ::ioctl(own, TIOCSCTTY, 0) != 0 || ::dup2(own, 0) != 0 || ::dup2(own, 1) != 1)
            ::_exit(120);
        if (!std::freopen(errFile.c_str(), "w", stderr))
            ::_exit(120);
        ::setenv("PIASKOWNICA_TEST_EFFECT", "ReadInput", 1);
        const std::string cli = (dir_ / "piaskownica-cli").string();
        ::execl(cli.c_str(), cli.c_str(), "open", (dir_ / "in.bmp").c_str(), "3", "save", (dir_ / "out.bmp").c_str(), nullptr);
        ::_exit(121);
    }
    // A stopped effect never ends by itself: after a long while the CLI is told to stop it, as
    // Ctrl+C would, so that the test fails instead of hanging.
    int status = 0;
    for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
        if (waited == 600)
            ::kill(pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFileText(errFile);
    EXPECT_TRUE(fs::exists(dir_ / "out.bmp"));
}

// Started with standard input, output or error closed, as a script or a service may start it:
// the files the run opens take none of those numbers, so the effect's prints reach none of them.
TEST_F(EffectProcessCliTest, AnEffectThatPrintsRunsWithStandardStreamsClosed)
{
    for (int closed = 1; closed < 8; ++closed) {
        SCOPED_TRACE("closed: " + std::string((closed & 1) != 0 ? "input " : "") + ((closed & 2) != 0 ? "output " : "")
            + ((closed & 4) != 0 ? "error" : ""));
        fs::remove(dir_ / "out.bmp");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("PIASKOWNICA_TEST_EFFECT", "Print", 1);
            for (int fd = 0; fd <= 2; ++fd)
                if ((closed & (1 << fd)) != 0)
                    ::close(fd);
            const std::string cli = (dir_ / "piaskownica-cli").string();
            ::execl(cli.c_str(), cli.c_str(), "open", (dir_ / "in.bmp").c_str(), "3", "save", (dir_ / "out.bmp").c_str(), nullptr);
            ::_exit(121);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(fs::exists(dir_ / "out.bmp"));
    }
}

} // namespace
