// Saving never loses a file: whatever goes wrong, the earlier file of that name stays whole, no
// half-written file or stray temporary file is left behind the next successful save, and the
// error names the file and the reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BmpWriter.h"
#include "Exception.h"
#include "TBitmap.h"
#include "TestFiles.h"

namespace fs = std::filesystem;

namespace {

// A 24-bit picture whose bytes depend on `seed`.
std::unique_ptr<TBitmap> Picture(int width, int height, int seed)
{
    auto bitmap = std::make_unique<TBitmap>();
    bitmap->SetLayout(width, height, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::Zero);
    for (std::size_t i = 0; i < bitmap->GetBitsSize(); ++i)
        bitmap->GetBits()[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(seed));
    return bitmap;
}

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string Listing(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

// The message of the error a save raises, or "saved".
std::string SaveResult(const TBitmap& bitmap, const fs::path& path)
{
    try {
        WriteBmpFile(bitmap, path.string());
        return "saved";
    } catch (const EFCreateError& error) {
        return error.Message();
    }
}

// Runs `work` in a child process and returns the text it reports.
std::string InChild(const std::function<std::string()>& work)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string report;
        try {
            report = work();
        } catch (const std::exception& error) {
            report = std::string("unexpected error: ") + error.what();
        }
        const ssize_t written = write(fds[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += " [child failed]";
    return report;
}

class SafeSaveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("piaskownica-save-test-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }

    fs::path dir_;
};

TEST_F(SafeSaveTest, ReplacesEarlierFileAndLeavesNothingElse)
{
    const fs::path path = dir_ / "Image-2016-12-10-09-05.bmp";
    const mode_t oldUmask = umask(022);
    WriteBmpFile(*Picture(3, 2, 1), path.string());
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644)); // 0666 less the umask, like any new file

    fs::permissions(path, fs::perms(0640));
    const auto second = Picture(5, 4, 2);
    WriteBmpFile(*second, path.string());
    umask(oldUmask);
    EXPECT_EQ(ReadFileBytes(path), EncodeBmp(*second));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640)); // a replaced file keeps its permissions
    EXPECT_EQ(Listing(dir_), path.filename().string());

    // The longest name a folder holds: the temporary name has to be shortened to fit.
    const fs::path longest = dir_ / (std::string(251, 'x') + ".bmp");
    fs::remove(path);
    WriteBmpFile(*second, longest.string());
    EXPECT_EQ(ReadFileBytes(longest), EncodeBmp(*second));
    EXPECT_EQ(Listing(dir_), longest.filename().string());
}

TEST_F(SafeSaveTest, UnusableTargetsFailWithTheReasonAndChangeNothing)
{
    WriteText(dir_ / "file", "keep");
    fs::create_directory(dir_ / "folder");
    struct TCase {
        std::string Path;
        std::string Reason;
    };
    std::vector<TCase> cases = {
        { (dir_ / "file" / "x.bmp").string(), "Not a directory" },
        { "/dev/null/x.bmp", "Not a directory" },
        { (dir_ / "missing" / "x.bmp").string(), "No such file or directory" },
        { (dir_ / "folder").string(), "Is a directory" },
        { (dir_ / "folder").string() + "/", "Is a directory" },
    };
    std::string expectedListing = "file folder";
    if (geteuid() != 0) {
        // Permissions do not stop root; the read-only disk case below covers a refused folder there.
        fs::create_directory(dir_ / "locked");
        fs::permissions(dir_ / "locked", fs::perms(0555));
        cases.push_back({ (dir_ / "locked" / "x.bmp").string(), "Permission denied" });
        WriteText(dir_ / "read-only.bmp", "keep");
        fs::permissions(dir_ / "read-only.bmp", fs::perms(0444));
        cases.push_back({ (dir_ / "read-only.bmp").string(), "Permission denied" });
        expectedListing += " locked read-only.bmp";
    }
    const auto picture = Picture(4, 4, 3);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(SaveResult(*picture, c.Path), "Cannot save '" + c.Path + "': " + c.Reason);
        EXPECT_EQ(Listing(dir_), expectedListing);
        EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
        EXPECT_EQ(ReadFileBytes(dir_ / "file"), std::vector<std::uint8_t>({ 'k', 'e', 'e', 'p' }));
        if (geteuid() != 0) {
            EXPECT_EQ(ReadFileBytes(dir_ / "read-only.bmp"), std::vector<std::uint8_t>({ 'k', 'e', 'e', 'p' }));
        }
    }
}

TEST_F(SafeSaveTest, FileTooLargeKeepsEarlierFile)
{
    // A file size limit makes writes fail with EFBIG part way, as a full disk does with ENOSPC,
    // and needs no privileges.
    const fs::path path = dir_ / "x.bmp";
    const auto earlier = Picture(10, 10, 4);
    WriteBmpFile(*earlier, path.string());
    const std::string report = InChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit { 100000, 100000 };
        setrlimit(RLIMIT_FSIZE, &limit);
        return SaveResult(*Picture(256, 256, 5), path); // 196,662 bytes
    });
    EXPECT_EQ(report, "Cannot save '" + path.string() + "': File too large");
    EXPECT_EQ(ReadFileBytes(path), EncodeBmp(*earlier));
    EXPECT_EQ(Listing(dir_), "x.bmp");
}

TEST_F(SafeSaveTest, FullAndReadOnlyDiskKeepEarlierFile)
{
    // A 64 KiB tmpfs in a mount namespace of a child process: it goes away with the child.
    const fs::path disk = dir_ / "disk";
    fs::create_directory(disk);
    const fs::path path = disk / "x.bmp";
    const auto earlier = Picture(20, 20, 6);
    const std::string report = InChild([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("skip: no mount namespace: ") + std::strerror(errno);
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
            return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
        WriteBmpFile(*earlier, path.string());
        const std::vector<std::uint8_t> before = ReadFileBytes(path);
        auto state = [&] {
            return std::string(ReadFileBytes(path) == before ? "intact" : "changed") + " [" + Listing(disk) + "]";
        };
        std::string text = SaveResult(*Picture(256, 256, 7), path) + ", " + state() + "\n";
        if (mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k") != 0)
            return std::string("skip: cannot remount read-only: ") + std::strerror(errno);
        text += SaveResult(*Picture(4, 4, 8), path) + ", " + state();
        return text;
    });
    if (report.starts_with("skip: "))
        GTEST_SKIP() << report;
    EXPECT_EQ(report, "Cannot save '" + path.string() + "': No space left on device, intact [x.bmp]\n"
            "Cannot save '" + path.string() + "': Read-only file system, intact [x.bmp]");
}

TEST_F(SafeSaveTest, KilledSavesLeaveAWholeFileAndTheNextSaveCleansUp)
{
    // A child saves two 6 MiB pictures in turn under one name until it is killed at a random
    // moment; the file must always be one of the two, whole.
    const fs::path path = dir_ / "x.bmp";
    const auto first = Picture(2048, 1024, 9), second = Picture(2048, 1024, 10);
    const std::vector<std::uint8_t> firstBytes = EncodeBmp(*first), secondBytes = EncodeBmp(*second);
    WriteBmpFile(*first, path.string());
    std::mt19937 random(1);
    int killedMidSave = 0;
    // At least 20 rounds, and on until 3 kills have landed inside a save rather than between two.
    for (int round = 0; round < 200 && (round < 20 || killedMidSave < 3); ++round) {
        SCOPED_TRACE(round);
        const pid_t pid = fork();
        if (pid == 0) {
            try {
                for (;;) {
                    WriteBmpFile(*second, path.string());
                    WriteBmpFile(*first, path.string());
                }
            } catch (...) {
                _exit(1);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed on its own";
        const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
        EXPECT_TRUE(bytes == firstBytes || bytes == secondBytes) << "a file of " << bytes.size() << " bytes";
        if (fs::exists(TemporaryBmpName(path.string())))
            ++killedMidSave;
    }
    // Otherwise every kill fell between saves and this showed nothing.
    EXPECT_GE(killedMidSave, 3);

    WriteBmpFile(*second, path.string());
    EXPECT_EQ(ReadFileBytes(path), secondBytes);
    EXPECT_EQ(Listing(dir_), "x.bmp");
}

TEST_F(SafeSaveTest, StaleTemporaryIsRemovedButARunningSaveIsLeftAlone)
{
    const fs::path path = dir_ / "x.bmp";
    const fs::path temporary = TemporaryBmpName(path.string());
    const auto earlier = Picture(3, 3, 11), later = Picture(4, 4, 12);
    WriteBmpFile(*earlier, path.string());

    // Left by a save that died: nobody holds its lock.
    WriteText(temporary, "half a picture");
    EXPECT_EQ(SaveResult(*later, path), "saved");
    EXPECT_EQ(Listing(dir_), "x.bmp");

    // Held by a save still running.
    WriteText(temporary, "half a picture");
    const int running = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(running, LOCK_EX), 0);
    EXPECT_EQ(SaveResult(*earlier, path), "Cannot save '" + path.string() + "': another save of that file is in progress");
    EXPECT_EQ(ReadFileBytes(path), EncodeBmp(*later));
    EXPECT_EQ(ReadFileBytes(temporary).size(), 14u);

    close(running);
    EXPECT_EQ(SaveResult(*earlier, path), "saved");
    EXPECT_EQ(ReadFileBytes(path), EncodeBmp(*earlier));
    EXPECT_EQ(Listing(dir_), "x.bmp");
}

} // namespace
