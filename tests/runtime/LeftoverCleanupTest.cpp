// The clean-up of saves' leftovers: it removes a temporary file of ours only once its owner is
// gone, and leaves everything else in the folder alone.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LeftoverCleanup.h"

namespace fs = std::filesystem;

namespace {

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The id of a process that has ended and been reaped.
pid_t GonePid()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// A child that has ended and is not reaped: a zombie, which keeps its id and start time.
class TZombie {
public:
    TZombie()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            const TSaveOwner owner = CurrentSaveOwner();
            _exit(write(fds[1], &owner, sizeof owner) == sizeof owner ? 0 : 1);
        }
        close(fds[1]);
        if (read(fds[0], &owner_, sizeof owner_) != sizeof owner_)
            owner_ = {};
        close(fds[0]);
        siginfo_t info {};
        waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); // ended, not reaped
    }
    ~TZombie() { waitpid(pid_, nullptr, 0); }

    const TSaveOwner& Owner() const { return owner_; }

private:
    pid_t pid_ = -1;
    TSaveOwner owner_;
};

class LeftoverCleanupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("piaskownica-cleanup-test-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Folder() const { return dir_.string() + "/"; }

    fs::path dir_;
};

TEST_F(LeftoverCleanupTest, RemovesOnlyLeftoversWhoseOwnerIsGone)
{
    const TSaveOwner self = CurrentSaveOwner();
    ASSERT_GT(self.StartTime, 0u);
    TSaveOwner reused = self;
    reused.StartTime += 1; // our process id, but another start: the id was reused
    TSaveOwner gone = self;
    gone.Pid = GonePid();
    TSaveOwner foreign = self;
    foreign.Instance ^= 1; // another boot, machine or container
    const TZombie zombie; // ended, but its id and start time are still there to be read
    ASSERT_GT(zombie.Owner().StartTime, 0u);
    const std::string alive = TemporarySaveName("a.bmp", self, 1000);

    enum class TKind { File, Folder, Link };
    struct TCase {
        std::string Name;
        TKind Kind;
        int AgeSeconds;
        bool Kept;
    };
    const TCase cases[] = {
        { alive, TKind::File, 0, true },                                   // its owner is this process
        { TemporarySaveName("b.bmp", reused, 1), TKind::File, 0, false },
        { TemporarySaveName("c.bmp", gone, 1), TKind::File, 0, false },
        { TemporarySaveName("z.bmp", zombie.Owner(), 1), TKind::File, 0, false },
        { TemporarySaveName("d.bmp", foreign, 1), TKind::File, 60, true }, // may be saving still
        { TemporarySaveName("e.bmp", foreign, 1), TKind::File, 7200, false },
        { ".f.bmp.tmp", TKind::File, 7200, true },                         // not our pattern
        { alive.substr(1), TKind::File, 7200, true },                      // no leading dot
        { TemporarySaveName("g.bmp", gone, 1), TKind::Folder, 7200, true },
        { TemporarySaveName("h.bmp", gone, 1), TKind::Link, 7200, true },
    };
    for (const TCase& c : cases) {
        const fs::path path = dir_ / c.Name;
        if (c.Kind == TKind::Folder)
            fs::create_directory(path);
        else if (c.Kind == TKind::Link)
            fs::create_symlink("a.bmp", path);
        else
            WriteText(path, "half a picture");
        const time_t when = std::time(nullptr) - c.AgeSeconds;
        const timeval times[2] = { { when, 0 }, { when, 0 } };
        lutimes(path.c_str(), times);
    }
    RemoveLeftovers(Folder(), self);
    for (const TCase& c : cases)
        EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / c.Name)), c.Kept) << c.Name;
}

TEST_F(LeftoverCleanupTest, OneCleanUpReadsAndJudgesABoundedNumberAndLaterOnesGoOn)
{
    // Every entry a leftover whose owner is gone: what one clean-up removes is what it got to.
    TSaveOwner gone = CurrentSaveOwner();
    gone.Pid = GonePid();
    auto plant = [&](int count) {
        for (int serial = 0; serial < count; ++serial)
            WriteText(dir_ / TemporarySaveName("x.bmp", gone, static_cast<std::uint64_t>(serial)), "half");
    };
    auto left = [&] { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); };

    struct TCase {
        TLeftoverLimits Limits;
        int Planted;
        std::vector<long> LeftAfterEach;
    };
    const TCase cases[] = {
        { { 2048, 4 }, 10, { 6, 2, 0 } },  // judged: 4 a time
        { { 16, 100 }, 40, { 24, 8, 0 } }, // read: 16 entries a time
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Planted);
        plant(c.Planted);
        for (const long expected : c.LeftAfterEach) {
            RemoveLeftovers(Folder(), CurrentSaveOwner(), c.Limits);
            EXPECT_EQ(left(), expected);
        }
    }
}

TEST_F(LeftoverCleanupTest, OursGoAwayAmongManyPlantedOnesThatLookAlive)
{
    // 300 names that others planted, claiming a live owner (this process), hide one true leftover:
    // each clean-up judges a few at random, so some later save removes it, and no planted one.
    const TSaveOwner self = CurrentSaveOwner();
    for (int serial = 0; serial < 300; ++serial)
        WriteText(dir_ / TemporarySaveName("planted.bmp", self, static_cast<std::uint64_t>(serial)), "");
    TSaveOwner gone = self;
    gone.Pid = GonePid();
    const fs::path ours = dir_ / TemporarySaveName("x.bmp", gone, 1);
    WriteText(ours, "half a picture");
    int saves = 0;
    while (fs::exists(ours) && saves < 400) {
        RemoveLeftovers(Folder(), self);
        ++saves;
    }
    EXPECT_FALSE(fs::exists(ours)) << "still there after " << saves << " clean-ups";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 300);
}

} // namespace
