// The effects module of the buttons "3", "4" and "5": loading each new build, refusing bad ones
// running no effect meanwhile, and piaskownica-cli's words against the same effects run here.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>
#include <vector>

#include "ColorRules.h"
#include "EffectsModule.h"
#include "ModuleTrust.h"
#include "OpenPicture.h"
#include "picture/PictureRows.h"
#include "SnapshotName.h"
#include "TImage.h"
#include "TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Whether root's group, gid 0, is root's alone on this machine, by the files themselves: no other
// user has it as primary group, and no line of gid 0 in /etc/group nor root's line in
// /etc/gshadow lists anybody but root.
bool RootsGroupIsItsOwn()
{
    const auto fieldsOf = [](const std::string& line) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string field; std::getline(in, field, ':');)
            fields.push_back(field);
        return fields;
    };
    const auto onlyRoot = [](const std::string& list) { return list.empty() || list == "root"; };
    std::ifstream users("/etc/passwd"), groups("/etc/group"), shadow("/etc/gshadow");
    for (std::string line; std::getline(users, line);) {
        const std::vector<std::string> fields = fieldsOf(line);
        if (fields.size() > 3 && fields[3] == "0" && fields[2] != "0")
            return false;
    }
    bool seen = false;
    for (std::string line; std::getline(groups, line);) {
        const std::vector<std::string> fields = fieldsOf(line);
        if (fields.size() > 2 && fields[2] == "0") {
            seen = true;
            if (fields.size() > 3 && !onlyRoot(fields[3]))
                return false;
        }
    }
    for (std::string line; std::getline(shadow, line);) {
        const std::vector<std::string> fields = fieldsOf(line);
        if (!fields.empty() && fields[0] == "root" && ((fields.size() > 2 && !onlyRoot(fields[2])) || (fields.size() > 3 && !onlyRoot(fields[3]))))
            return false;
    }
    return seen;
}

fs::path TestModule(const std::string& variant)
{
    return fs::path(PIASKOWNICA_TEST_MODULES_DIR) / ("test_effects_" + variant + ".so");
}

void WriteAll(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Puts `bytes` at `path` as a linker does: written beside it and renamed over it.
void Place(const fs::path& path, const std::string& bytes)
{
    if (fs::is_directory(path))
        fs::remove_all(path);
    const fs::path next = path.string() + ".next";
    WriteAll(next, bytes);
    fs::permissions(next, fs::perms(0755));
    fs::rename(next, path);
}

TRows Pixels(const TBitmap& bitmap)
{
    TRows rows(static_cast<std::size_t>(bitmap.GetHeight()));
    for (int y = 0; y < bitmap.GetHeight(); ++y)
        for (int x = 0; x < bitmap.GetWidth(); ++x)
            rows[static_cast<std::size_t>(y)].push_back(TCanvas(const_cast<TBitmap&>(bitmap)).GetPixel(x, y));
    return rows;
}

TRows Pixels(TImage& image)
{
    return Pixels(*image.GetPicture()->GetBitmap());
}

const TRows kSource { { JoinColor(10, 20, 30), JoinColor(255, 0, 128) }, { JoinColor(0, 0, 0), JoinColor(200, 100, 50) } };
const TRows kNegative { { JoinColor(245, 235, 225), JoinColor(0, 255, 127) }, { JoinColor(255, 255, 255), JoinColor(55, 155, 205) } };
const TRows kGrey { { JoinColor(30, 30, 30), JoinColor(128, 128, 128) }, { 0, JoinColor(50, 50, 50) } };
const TRows kUntouched { { 7, 7 }, { 7, 7 } };

// How much of a refusal's reason a table row gives.
enum class Reason : std::uint8_t { Whole, Starts };

class EffectsModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path()
            / ("piaskownica-effects-test-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "piaskownica-effects.so";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Button3Effect of `module` on fresh panes: what the result pane holds afterwards.
    TRows RunButton3(TEffectsModule& module)
    {
        TImage source, result;
        Fill(source, kSource);
        Fill(result, kUntouched);
        module.Run(TFreeButton::Button3, source, result, WaitBlocking);
        EXPECT_EQ(Pixels(source), kSource);
        return Pixels(result);
    }

    fs::path dir_;
    fs::path path_;
};

TEST_F(EffectsModuleTest, WithNoModuleEveryButtonChangesNothing)
{
    TEffectsModule module(path_.string());
    for (TFreeButton button : { TFreeButton::Button3, TFreeButton::Button4, TFreeButton::Button5 }) {
        TImage source, result;
        Fill(source, kSource);
        Fill(result, kUntouched);
        module.Run(button, source, result, WaitBlocking);
        EXPECT_EQ(Pixels(source), kSource);
        EXPECT_EQ(Pixels(result), kUntouched);
    }
    EXPECT_FALSE(module.Loaded());
}

// The names of both builds' functions are the same, and so is the path: each build must still run
// its own code, also when an earlier build comes back, and also when the file is rewritten in place.
TEST_F(EffectsModuleTest, EachNewBuildAtTheSamePathRunsItsOwnCode)
{
    const std::string first = ReadFileText(TestModule("first"));
    const std::string second = ReadFileText(TestModule("second"));
    ASSERT_NE(first, second);
    TEffectsModule module(path_.string());
    Place(path_, first);
    EXPECT_EQ(RunButton3(module), kNegative);
    Place(path_, second);
    EXPECT_EQ(RunButton3(module), kGrey);
    Place(path_, first);
    EXPECT_EQ(RunButton3(module), kNegative);
    WriteAll(path_, second);
    EXPECT_EQ(RunButton3(module), kGrey);
}

// Any function of the effects' signature runs by its name, from the newest build; a name the
// module lacks, or no module at all, is the module's error and leaves the panes alone.
TEST_F(EffectsModuleTest, AFunctionRunsByItsNameFromTheNewestBuild)
{
    TEffectsModule module(path_.string());
    const auto runNamed = [&](const std::string& name) {
        TImage source, result;
        Fill(source, kSource);
        Fill(result, kUntouched);
        module.RunNamed(name, source, result, WaitBlocking);
        EXPECT_EQ(Pixels(source), kSource);
        return Pixels(result);
    };
    const auto refused = [&](const std::string& name, TEffectsFault fault, const std::string& says) {
        SCOPED_TRACE(name);
        try {
            EXPECT_EQ(runNamed(name), kUntouched);
            ADD_FAILURE() << "no error";
        } catch (const EEffectsModuleError& error) {
            EXPECT_EQ(error.Fault(), fault);
            EXPECT_NE(error.Message().find(says), std::string::npos) << error.Message();
        }
    };
    refused("Button3Effect", TEffectsFault::Unreadable, "No such file or directory");
    Place(path_, ReadFileText(TestModule("first")));
    EXPECT_EQ(runNamed("Button3Effect"), kNegative);
    Place(path_, ReadFileText(TestModule("second")));
    EXPECT_EQ(runNamed("Button3Effect"), kGrey);
    refused("NoSuchEffect", TEffectsFault::MissingEffect, "it has no NoSuchEffect(TImage& source, TImage& result)");
    // Not a C++ name: never looked up, so it cannot hit another symbol.
    refused("3Effect", TEffectsFault::MissingEffect, "it has no 3Effect(");
    refused("Button3Effect R6TImageS0_", TEffectsFault::MissingEffect, "it has no");
}

TEST_F(EffectsModuleTest, AnEffectMayCallAFunctionOfTheCoreThatTheCliDoesNotUse)
{
    Place(path_, ReadFileText(TestModule("first")));
    TEffectsModule module(path_.string());
    TImage source, result;
    Fill(result, kUntouched);
    module.Run(TFreeButton::Button4, source, result, WaitBlocking);
    EXPECT_EQ(Pixels(result)[0][0], JoinColor(SnapshotFileName("/", "2026-12-22", "01:02:03").Length(), 0, 0));
}

TEST_F(EffectsModuleTest, PackedPanesGoToAnEffectAndComeBackWithTheirRowsNotLent)
{
    // Handing the panes to the effect's process and taking them back reads and writes their rows
    // without lending them: the effect's write unpacks 1-bit pixels there, and so does the next
    // canvas write here, on either pane.
    Place(path_, ReadFileText(TestModule("first")));
    TEffectsModule module(path_.string());
    TImage source, result;
    for (TImage* image : { &source, &result }) {
        image->GetPicture()->GetBitmap()->SetLayout(2, 1, TPixelFormat::Bits1, {}, { clBlack, clWhite }, TPixelFill::Zero);
        image->SetSize(2, 1);
    }
    module.RunNamed("WriteUnpacksTheResult", source, result, WaitBlocking);
    EXPECT_EQ(Pixels(result), (TRows { { clWhite, clWhite } }));
    for (TImage* image : { &source, &result }) {
        image->GetCanvas()->SetPixel(1, 0, clBlack);
        EXPECT_TRUE(image->GetPicture()->GetBitmap()->Unpacked()) << (image == &source ? "source" : "result");
    }
}

TEST_F(EffectsModuleTest, AnEffectsErrorReachesTheCallerAndWhatItWroteIsNotTaken)
{
    Place(path_, ReadFileText(TestModule("first")));
    TEffectsModule module(path_.string());
    TImage source, result;
    Fill(source, kSource);
    try {
        module.Run(TFreeButton::Button5, source, result, WaitBlocking);
        FAIL() << "no error";
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message(), "Cannot run '5': Button5Effect gives up on purpose");
    }
    EXPECT_EQ(Pixels(source), kSource);
}

// Each bad module is refused with its reason on this click and the next, and no effect runs,
// not even the one of the build loaded before; the next good build is taken.
TEST_F(EffectsModuleTest, ABadModuleIsRefusedOnEveryClickAndRunsNoEffect)
{
    const std::string good = ReadFileText(TestModule("first"));
    // What a refused file holds is a good build, but another one: had it been loaded, "3" would give
    // its grey instead of the negative.
    const std::string second = ReadFileText(TestModule("second"));
    const auto placeBytes = [&](std::string bytes) { return [=, this] { Place(path_, bytes); }; };
    const auto placeThenChmod = [&](fs::perms mode) {
        return [=, this] {
            Place(path_, second);
            fs::permissions(path_, mode);
        };
    };
    struct Row {
        const char* what;
        std::function<void()> make;
        TEffectsFault fault;
        std::string reason;  // the whole reason, or its start with Reason::Starts
        bool asRootOnly = false;
        Reason match = Reason::Whole;
    };
    // The ELF header's e_phoff (8 bytes at 32) and e_phnum (2 bytes at 56), of a 64-bit module.
    const auto withProgramHeadersAt = [&](std::uint64_t offset) {
        std::string bytes = good;
        std::memcpy(bytes.data() + 32, &offset, sizeof offset);
        return bytes;
    };
    std::uint16_t headerCount = 0;
    std::memcpy(&headerCount, good.data() + 56, sizeof headerCount);
    const std::uint64_t headersEnd = 64 + std::uint64_t { headerCount } * 56;
    ASSERT_GT(headersEnd, 100u);
    const Row rows[] = {
        { "not a shared object", placeBytes("#!/bin/sh\necho effects\n"), TEffectsFault::NotModule, "it is not a shared object" },
        { "empty, as the linker starts", placeBytes(""), TEffectsFault::Truncated, "it is empty: is it still being built?" },
        { "cut inside its ELF header", placeBytes(good.substr(0, 20)), TEffectsFault::Truncated,
            "it is cut short (20 of the 64 bytes it needs): is it still being built?" },
        // Its code segment starts at 4096 bytes and runs past 6,000: loaded without the check, this
        // one faults (SIGBUS) inside the system loader. A cut in the debugging sections after the
        // segments loads, rightly: the loader never reads them.
        { "cut inside its segments", placeBytes(good.substr(0, 6000)), TEffectsFault::Truncated, "it is cut short (6,000 of the ", false,
            Reason::Starts },
        { "cut inside its program headers", placeBytes(good.substr(0, 100)), TEffectsFault::Truncated,
            "it is cut short (100 of the " + std::to_string(headersEnd) + " bytes it needs): is it still being built?" },
        // An offset that wraps round when the headers' size is added is no cut, and neither is one
        // past the largest module there can be.
        { "program headers at an offset that wraps round", placeBytes(withProgramHeadersAt(UINT64_MAX - 7)), TEffectsFault::NotModule,
            "it is damaged: its program headers would lie past the end of any module" },
        { "program headers a terabyte into the file", placeBytes(withProgramHeadersAt(std::uint64_t { 1 } << 40)), TEffectsFault::NotModule,
            "it is damaged: its program headers would lie past the end of any module" },
        { "Button3Effect of another signature", placeBytes(ReadFileText(TestModule("wrong_signature"))), TEffectsFault::MissingEffect,
            "it has no Button3Effect(TImage& source, TImage& result): is the function missing, or its signature another?" },
        { "a function the program lacks", placeBytes(ReadFileText(TestModule("undefined"))), TEffectsFault::Unloadable,
            "undefined symbol: EffectTheProgramLacks(TImage&)" },
        { "built against another version of the interface", placeBytes(ReadFileText(TestModule("other_interface"))), TEffectsFault::OtherInterface,
            "it was built against another interface (version 3) than the program's (version 2): build both from the same tree" },
        { "built against headers of the same sizes and another text", placeBytes(ReadFileText(TestModule("other_headers"))),
            TEffectsFault::OtherInterface, "it was built against another interface: other headers of platform/ and picture/ (hash ", false,
            Reason::Starts },
        { "writable by others", placeThenChmod(fs::perms(0757)), TEffectsFault::Unsafe,
            "it is writable by others (mode 0757); only its owner may write it" },
        // Group 100 is no user's private group ("users", of no members, on Debian).
        { "writable by a group not its owner's alone",
            [&, this] {
                placeThenChmod(fs::perms(0775))();
                ASSERT_EQ(::chown(path_.c_str(), static_cast<uid_t>(-1), 100), 0);
            },
            TEffectsFault::Unsafe, "it is writable by its group (mode 0775), not its owner's alone; only its owner may write it", true },
        { "a folder", [this] { fs::remove(path_); fs::create_directory(path_); }, TEffectsFault::Unsafe, "it is not a regular file" },
        // Refused by its name, before anything opens it.
        { "a fifo",
            [this] {
                fs::remove(path_);
                ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
            },
            TEffectsFault::Unsafe, "it is not a regular file" },
        { "owned by another user",
            [&, this] {
                Place(path_, second);
                ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
            },
            TEffectsFault::Unsafe, "it is owned by another user (uid 65534); it must be yours or root's", true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.asRootOnly && ::geteuid() != 0) {
            std::cout << "skipped, not root: " << row.what << "\n";
            continue;
        }
        TEffectsModule module(path_.string());
        Place(path_, good);
        ASSERT_EQ(RunButton3(module), kNegative);
        row.make();
        for (int click = 0; click < 2; ++click) {
            SCOPED_TRACE(click);
            TImage source, result;
            Fill(source, kSource);
            Fill(result, kUntouched);
            try {
                module.Run(TFreeButton::Button3, source, result, WaitBlocking);
                ADD_FAILURE() << "no error";
            } catch (const EEffectsModuleError& error) {
                EXPECT_EQ(error.Fault(), row.fault);
                const std::string start = "Cannot load the effects '" + path_.string() + "': ";
                EXPECT_EQ(error.Message().substr(0, start.size()), start);
                if (row.match == Reason::Whole)
                    EXPECT_EQ(error.Message(), start + row.reason);
                else
                    EXPECT_EQ(error.Message().substr(0, start.size() + row.reason.size()), start + row.reason);
            }
            EXPECT_EQ(Pixels(result), kUntouched);
        }
        Place(path_, second);
        EXPECT_EQ(RunButton3(module), kGrey);
    }
}

// Every folder from the module's own up to / (links resolved): one that another user could put
// another file into is refused, at every click until it is put right; a sticky one, as /tmp is,
// is not.
TEST_F(EffectsModuleTest, AModuleInAFolderAnotherUserMayWriteIsRefused)
{
    const fs::path outer = dir_ / "outer", inner = outer / "inner", link = dir_ / "link";
    const std::string good = ReadFileText(TestModule("first"));
    const auto chmodThere = [](fs::path folder, mode_t mode) {
        return [=] { ASSERT_EQ(::chmod(folder.c_str(), mode), 0); };
    };
    const auto chownThere = [](fs::path file, uid_t uid) {
        return [=] { ASSERT_EQ(::lchown(file.c_str(), uid, uid), 0); };
    };
    const std::string byOthers = "' is writable by others (mode ";
    struct Row {
        const char* what;
        fs::path module;
        std::function<void()> make;
        std::function<void()> undo;
        std::string reason;  // empty: it is loaded
        bool asRootOnly = false;
        bool needsRootsOwnGroup = false;
    };
    const Row rows[] = {
        { "its folder writable by others", inner / "m.so", chmodThere(inner, 0777), chmodThere(inner, 0755),
            "the folder '" + inner.string() + byOthers + "0777), who could put another file in its place; only its owner may write it" },
        { "its folder writable by a group not its owner's alone", inner / "m.so",
            [=] {
                chmodThere(inner, 0775)();
                ASSERT_EQ(::chown(inner.c_str(), static_cast<uid_t>(-1), 100), 0);
            },
            chmodThere(inner, 0755), "the folder '" + inner.string() + "' is writable by its group (mode 0775), not its owner's alone", true },
        // A umask of 002 with a group of one's own, as Debian gives every user: root's group here.
        { "its folder and the module writable by the owner's own group", inner / "m.so",
            [=] {
                chmodThere(inner, 0775)();
                chmodThere(inner / "m.so", 0775)();
            },
            {}, "", true, true },
        { "a folder above writable by others", inner / "m.so", chmodThere(outer, 0757), chmodThere(outer, 0755),
            "the folder '" + outer.string() + byOthers + "0757)" },
        { "a folder writable by others reached through a link", link / "m.so", chmodThere(inner, 0777), chmodThere(inner, 0755),
            "the folder '" + inner.string() + byOthers + "0777)" },
        { "its folder sticky and writable by all", inner / "m.so", chmodThere(inner, 01777), {}, "" },
        { "a folder above sticky and writable by all", inner / "m.so", chmodThere(outer, 01777), {}, "" },
        { "its folder another user's", inner / "m.so", chownThere(inner, 65534), chownThere(inner, 0),
            "the folder '" + inner.string() + "' is owned by another user (uid 65534)", true },
        { "a link of another user's", inner / "link.so", chownThere(inner / "link.so", 65534), chownThere(inner / "link.so", 0),
            "it is a link of another user (uid 65534); it must be yours or root's", true },
        { "a link of root's", inner / "link.so", {}, {}, "", true },
        // Where others may add names, a second name of the file may be another user's hard link to
        // a file that is not theirs.
        { "a second hard link in its sticky folder writable by all", inner / "m.so",
            [=] {
                chmodThere(inner, 01777)();
                fs::create_hard_link(inner / "m.so", inner / "again.so");
            },
            [=] { fs::remove(inner / "again.so"); },
            "it has 2 hard links in the folder '" + inner.string()
                + "', which others may write: one of them could have linked a file that is not a module there; a module there must have only one" },
        { "a second hard link in a folder of its owner's alone", inner / "m.so", [=] { fs::create_hard_link(inner / "m.so", inner / "again.so"); },
            {}, "" },
        { "a second hard link in a sticky folder above", inner / "m.so",
            [=] {
                chmodThere(outer, 01777)();
                fs::create_hard_link(inner / "m.so", outer / "again.so");
            },
            {}, "" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.asRootOnly && ::geteuid() != 0) {
            std::cout << "skipped, not root: " << row.what << "\n";
            continue;
        }
        if (row.needsRootsOwnGroup && !RootsGroupIsItsOwn()) {
            std::cout << "skipped, root's group has other members here: " << row.what << "\n";
            continue;
        }
        fs::remove_all(outer);
        fs::remove(link);
        fs::create_directories(inner);
        fs::permissions(outer, fs::perms(0755));
        fs::permissions(inner, fs::perms(0755));
        Place(inner / "m.so", good);
        fs::create_directory_symlink(inner, link);
        fs::create_symlink(inner / "m.so", inner / "link.so");
        if (row.make)
            row.make();
        TEffectsModule module(row.module.string());
        if (row.reason.empty()) {
            EXPECT_EQ(RunButton3(module), kNegative);
            continue;
        }
        for (int click = 0; click < 2; ++click) {
            SCOPED_TRACE(click);
            try {
                RunButton3(module);
                ADD_FAILURE() << "no error";
            } catch (const EEffectsModuleError& error) {
                EXPECT_EQ(error.Fault(), TEffectsFault::Unsafe);
                const std::string start = "Cannot load the effects '" + row.module.string() + "': " + row.reason;
                EXPECT_EQ(error.Message().substr(0, start.size()), start);
            }
        }
        EXPECT_FALSE(module.Loaded());
        row.undo();
        EXPECT_EQ(RunButton3(module), kNegative);
    }
}

// What the name showed when it was checked is what is opened: a name swapped after the check (by
// whoever may add names to a sticky folder, or by a rebuild) is refused instead of opened.
TEST_F(EffectsModuleTest, AFileThatTakesTheNameAfterItIsCheckedIsRefused)
{
    const std::string good = ReadFileText(TestModule("first"));
    struct Row {
        const char* what;
        std::function<void()> swap;
        std::string reason;  // empty: the checked file is opened
    };
    const Row rows[] = {
        { "nothing swapped", {}, "" },
        { "another file renamed over it", [&, this] { Place(path_, good); },
            "another file took its name while it was checked; if it is being built, try again once it is done" },
        { "a link in its place",
            [this] {
                fs::remove(path_);
                fs::create_symlink(dir_ / "other.so", path_);
            },
            "it was replaced by a link after it was checked; it must be a file of yours or root's" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Place(path_, good);
        WriteAll(dir_ / "other.so", good);
        const std::variant<TCheckedName, TModuleRefusal> name = CheckName(path_.string());
        ASSERT_TRUE(std::holds_alternative<TCheckedName>(name));
        if (row.swap)
            row.swap();
        const std::variant<TOpenedModule, TModuleRefusal> opened = OpenChecked(std::get<TCheckedName>(name));
        if (row.reason.empty()) {
            ASSERT_TRUE(std::holds_alternative<TOpenedModule>(opened));
            const TOpenedModule& module = std::get<TOpenedModule>(opened);
            struct stat now;
            ASSERT_EQ(::stat(path_.c_str(), &now), 0);
            EXPECT_EQ(module.Status.st_ino, now.st_ino);
            ::close(module.Descriptor);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<TModuleRefusal>(opened));
        EXPECT_EQ(std::get<TModuleRefusal>(opened).first, TEffectsFault::Unsafe);
        EXPECT_EQ(std::get<TModuleRefusal>(opened).second, row.reason);
    }
}

// A chmod changes the file's mode and change time only: the click after it checks the file anew,
// also when it comes within the same tick of the file system's clock as the refusal.
TEST_F(EffectsModuleTest, AChmodThatMakesARefusedModuleSafeTakesEffectAtTheNextClick)
{
    Place(path_, ReadFileText(TestModule("first")));
    ASSERT_EQ(::chmod(path_.c_str(), 0757), 0);
    TEffectsModule module(path_.string());
    EXPECT_THROW(RunButton3(module), EEffectsModuleError);
    EXPECT_THROW(RunButton3(module), EEffectsModuleError);
    ASSERT_EQ(::chmod(path_.c_str(), 0755), 0);
    EXPECT_EQ(RunButton3(module), kNegative);
    EXPECT_TRUE(module.Loaded());
}

// What `check` says when run in a child process as the user and group `id` (and no other groups),
// or nothing when this process cannot become another user.
std::optional<std::string> AsUser(uid_t id, const std::function<std::string()>& check)
{
    int ends[2];
    if (::geteuid() != 0 || ::pipe(ends) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        ::close(ends[0]);
        std::string said = "\1";
        if (::setgroups(0, nullptr) == 0 && ::setgid(id) == 0 && ::setuid(id) == 0)
            said = check();
        for (std::size_t written = 0; written < said.size();) {
            const ssize_t n = ::write(ends[1], said.data() + written, said.size() - written);
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (said == "\1")
        return std::nullopt;
    return said;
}

// Root's files are trusted by every user, as the system's own are: a module and folders of root's
// are taken when the program runs as somebody else (nobody, uid 65534), and so are that user's
// own; another user's are not.
TEST_F(EffectsModuleTest, AModuleOrFolderOfRootsIsTrustedWhenTheProgramRunsAsAnotherUser)
{
    constexpr uid_t kNobody = 65534, kDaemon = 1;
    const std::string good = ReadFileText(TestModule("first"));
    const fs::path users = dir_ / "nobodys", daemons = dir_ / "daemons";
    const auto chownThere = [](fs::path file, uid_t uid) {
        return [=] { ASSERT_EQ(::chown(file.c_str(), uid, uid), 0); };
    };
    struct Row {
        const char* what;
        fs::path module;
        std::function<void()> make;
        std::string said;  // "negative": loaded and run
    };
    const Row rows[] = {
        { "root's module in root's folders", path_, {}, "negative" },
        { "the user's own module in root's folders", path_, chownThere(path_, kNobody), "negative" },
        { "root's module in the user's own folder", users / "m.so", chownThere(users, kNobody), "negative" },
        { "another user's module", path_, chownThere(path_, kDaemon),
            "Cannot load the effects '" + path_.string() + "': it is owned by another user (uid 1); it must be yours or root's" },
        { "root's module in another user's folder", daemons / "m.so", chownThere(daemons, kDaemon),
            "Cannot load the effects '" + (daemons / "m.so").string() + "': the folder '" + daemons.string()
                + "' is owned by another user (uid 1), who could put another file in its place; it must be yours or root's" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(users);
        fs::remove_all(daemons);
        fs::create_directories(users);
        fs::create_directories(daemons);
        for (const fs::path& folder : { dir_, users, daemons })
            fs::permissions(folder, fs::perms(0755));
        for (const fs::path& module : { path_, users / "m.so", daemons / "m.so" })
            Place(module, good);
        if (row.make)
            row.make();
        const std::optional<std::string> said = AsUser(kNobody, [&] {
            try {
                TEffectsModule module(row.module.string());
                TImage source, result;
                Fill(source, kSource);
                Fill(result, kUntouched);
                module.Run(TFreeButton::Button3, source, result, WaitBlocking);
                return std::string(Pixels(result) == kNegative ? "negative" : "other pixels");
            } catch (const Exception& error) {
                return error.Message();
            }
        });
        if (!said)
            GTEST_SKIP() << "this process cannot run a check as another user (it is not root)";
        EXPECT_EQ(*said, row.said);
    }
}

// piaskownica-cli in a folder of its own with a module beside it.
class EffectsWordsTest : public EffectsModuleTest {
protected:
    void SetUp() override
    {
        EffectsModuleTest::SetUp();
        fs::copy_file(fs::path(PIASKOWNICA_BIN_DIR) / "piaskownica-cli", dir_ / "piaskownica-cli");
        TBitmap picture;
        picture.SetLayout(5, 3, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::Zero);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                picture.GetCanvas()->SetPixel(x, y, JoinColor(x * 60, y * 100, (x * 37 + y * 11) % 256));
        input_ = (dir_ / "in.bmp").string();
        picture.SaveToFile(input_);
    }

    // The CLI's exit status; its standard error in `err`.
    int Cli(const std::string& words, std::string& err)
    {
        const fs::path errFile = dir_ / "err.txt";
        const int status = std::system(((dir_ / "piaskownica-cli").string() + " " + words + " 2>" + errFile.string()).c_str());
        err = ReadFileText(errFile);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string input_;
};

TEST_F(EffectsWordsTest, Words3To5RunTheModuleBesideTheCliAsItRunsHere)
{
    // No module beside the CLI, one with empty bodies as the shipped file has them (the shipped
    // file itself is the user's to edit), and one with effects.
    struct Row {
        const char* what;
        fs::path built;
        bool changes;
    };
    const Row rows[] = {
        { "no module", {}, false },
        { "empty bodies", TestModule("empty"), false },
        { "a module with effects", TestModule("first"), true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(path_);
        if (!row.built.empty())
            Place(path_, ReadFileText(row.built));
        std::string err;
        ASSERT_EQ(Cli("open " + input_ + " 3 4 save " + (dir_ / "out.bmp").string() + " save-source " + (dir_ / "src.bmp").string(), err), 0) << err;

        TImage source, result;
        source.SetAutoSize(true);
        result.SetAutoSize(true);
        OpenPicture(source, result, input_);
        const TRows opened = Pixels(result);
        TEffectsModule module(path_.string());
        module.Run(TFreeButton::Button3, source, result, WaitBlocking);
        module.Run(TFreeButton::Button4, source, result, WaitBlocking);
        EXPECT_EQ(module.Loaded(), !row.built.empty());
        TBitmap out, src;
        out.LoadFromFile((dir_ / "out.bmp").string());
        src.LoadFromFile((dir_ / "src.bmp").string());
        EXPECT_EQ(Pixels(out), Pixels(result));
        EXPECT_EQ(Pixels(src), Pixels(source));
        EXPECT_EQ(Pixels(out) != opened, row.changes);
    }
}

TEST_F(EffectsWordsTest, ABadModuleIsTheWordsErrorAndNothingIsSaved)
{
    Place(path_, ReadFileText(TestModule("first")).substr(0, 1000));
    std::string err;
    EXPECT_EQ(Cli("open " + input_ + " 3 save " + (dir_ / "out.bmp").string(), err), 1);
    EXPECT_EQ(err.substr(0, err.find('(')), "Cannot load the effects '" + path_.string() + "': it is cut short ");
    EXPECT_FALSE(fs::exists(dir_ / "out.bmp"));

    Place(path_, ReadFileText(TestModule("first")));
    EXPECT_EQ(Cli("open " + input_ + " 5 save " + (dir_ / "out.bmp").string(), err), 1);
    EXPECT_EQ(err, "Cannot run '5': Button5Effect gives up on purpose\n");
    EXPECT_FALSE(fs::exists(dir_ / "out.bmp"));
}

TEST_F(EffectsWordsTest, HelpSaysWhereTheWords3To5ComeFrom)
{
    std::string err;
    const fs::path help = dir_ / "help.txt";
    ASSERT_EQ(Cli("--help >" + help.string(), err), 0);
    const std::string text = ReadFileText(help);
    EXPECT_NE(text.find("\n  3, 4, 5      "), std::string::npos) << text;
    EXPECT_NE(text.find("effects/FreeButtons.cpp"), std::string::npos) << text;
}

} // namespace
