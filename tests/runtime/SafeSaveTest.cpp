// Saving never harms what it replaces: whatever goes wrong, the earlier file of that name stays
// whole, what is not a regular file is left as it is, links stay links, nothing is left behind
// past the next save, and the error names the file and the reason.
//
// These tests run twice: as they are, where /tmp has unnamed temporary files (O_TMPFILE), and
// under a preloaded shim that takes O_TMPFILE and every lock away, so saves use named ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Exception.h"
#include "SafeSave.h"
#include "TestFiles.h"

namespace fs = std::filesystem;

// Set to an errno, the next close of a file open for writing fails with it, after closing the file
// as Linux does, the way a network file system reports a write-back that failed. This program's
// close stands in front of the C library's (or a sanitizer's, in front of that) for all of it.
std::atomic<int> failNextWriteClose { 0 };

extern "C" int close(int fd)
{
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
    const int error = failNextWriteClose.load() != 0 && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY
        ? failNextWriteClose.exchange(0) : 0;
    const int result = next(fd);
    if (error == 0)
        return result;
    errno = error;
    return -1;
}

namespace {

// `size` bytes that depend on `seed`.
std::vector<std::uint8_t> Bytes(std::size_t size, int seed)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(seed) * 13 + (i >> 12));
    return bytes;
}

std::vector<std::uint8_t> Text(const std::string& text)
{
    return { text.begin(), text.end() };
}

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The folder's entries, sorted, each with what it is: "name" for a regular file, "name/" for a
// folder, "name -> destination" for a link, and the kind in parentheses for anything else.
std::string Listing(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        struct stat st {};
        lstat(entry.path().c_str(), &st);
        if (S_ISDIR(st.st_mode))
            name += "/";
        else if (S_ISLNK(st.st_mode))
            name += " -> " + fs::read_symlink(entry.path()).string();
        else if (S_ISFIFO(st.st_mode))
            name += " (FIFO)";
        else if (S_ISSOCK(st.st_mode))
            name += " (socket)";
        else if (S_ISCHR(st.st_mode))
            name += " (device " + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev)) + ")";
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The message of the error a save raises, or "saved".
std::string SaveResult(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    try {
        SaveFileSafely(path.string(), bytes);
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

// Whether a save into `dir` gets an unnamed temporary file: not under the shim.
bool HasUnnamedFiles(const fs::path& dir)
{
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool UnderShim()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "no_tmpfile_shim") != nullptr;
}

// Whether the (stopped) process `pid` has a file in `dir` open: a save in the middle of writing.
bool HasFileOpenIn(pid_t pid, const fs::path& dir)
{
    const std::string prefix = dir.string() + "/";
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        if (fs::read_symlink(fd.path(), error).string().starts_with(prefix))
            return true;
    return false;
}

class SafeSaveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("piaskownica-save-test-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Otherwise the run under the shim would quietly test the unnamed path twice.
        if (UnderShim()) {
            ASSERT_FALSE(HasUnnamedFiles(dir_)) << "the shim is preloaded but O_TMPFILE still works";
            const int fd = open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_NE(flock(fd, LOCK_EX), 0);
            EXPECT_EQ(errno, ENOLCK);
            close(fd);
        }
    }
    void TearDown() override
    {
        for (const auto& entry : fs::recursive_directory_iterator(dir_))
            if (entry.symlink_status().type() == fs::file_type::directory)
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }

    fs::path dir_;
};

TEST_F(SafeSaveTest, ReplacesAFileKeepingItsPermissionsAndLeavesNothingElse)
{
    const fs::path path = dir_ / "Image-2016-12-10-09-05.bmp";
    const mode_t oldUmask = umask(022);
    SaveFileSafely(path.string(), Bytes(10, 1));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644)); // 0666 less the umask, like any new file

    fs::permissions(path, fs::perms(0640));
    const auto second = Bytes(20, 2);
    SaveFileSafely(path.string(), second);
    umask(oldUmask);
    EXPECT_EQ(ReadFileBytes(path), second);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640)); // a replaced file keeps its permissions
    EXPECT_EQ(Listing(dir_), path.filename().string());

    // The longest name a folder holds: the temporary name has to be shortened to fit.
    const fs::path longest = dir_ / (std::string(251, 'x') + ".bmp");
    fs::remove(path);
    SaveFileSafely(longest.string(), second);
    SaveFileSafely(longest.string(), Bytes(30, 3));
    EXPECT_EQ(ReadFileBytes(longest), Bytes(30, 3));
    EXPECT_EQ(Listing(dir_), longest.filename().string());
}

// The permission bits, set-id and sticky bits included, of the file that this process has open in
// `dir` (a save's new file, named or not); 0 when there is none.
mode_t ModeOfFileOpenIn(const fs::path& dir)
{
    const std::string prefix = dir.string() + "/";
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", error)) {
        struct stat st {};
        if (fs::read_symlink(fd.path(), error).string().starts_with(prefix) && stat(fd.path().c_str(), &st) == 0)
            return st.st_mode & 07777;
    }
    return 0;
}

TEST_F(SafeSaveTest, TheNewFileIsItsOwnersAloneUntilItGetsItsBitsAtTheRename)
{
    // With umask 0 a new name gets 0666; a replaced file's bits are kept, but not its set-user-id,
    // set-group-id and sticky bits.
    const mode_t oldUmask = umask(0);
    struct TCase {
        const char* Name;
        mode_t Existing; // 0: a new name
        mode_t After;
    };
    const TCase cases[] = {
        { "new.bmp", 0, 0666 },
        { "shared.bmp", 0664, 0664 },
        { "program.bmp", 07755, 0755 },
        { "setgid.bmp", 02640, 0640 },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path path = dir_ / c.Name;
        if (c.Existing != 0) {
            WriteText(path, "old");
            ASSERT_EQ(chmod(path.c_str(), c.Existing), 0);
        }
        TSafeSave save(path.string());
        save.Write(Bytes(100, 21));
        EXPECT_EQ(ModeOfFileOpenIn(dir_), 0600u) << std::oct << ModeOfFileOpenIn(dir_);
        save.Commit();
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.After) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(ReadFileBytes(path), Bytes(100, 21));
    }
    umask(oldUmask);
}

struct TRefusal {
    std::string Path;
    std::string Reason;
    int ErrorCode = 0; // the errno behind the reason, 0 for a refusal of our own
};

// Each save must fail with its reason and leave `dir` as it was.
void ExpectRefusedAndUnchanged(const fs::path& dir, const std::vector<TRefusal>& cases)
{
    const std::string before = Listing(dir);
    for (const TRefusal& c : cases) {
        SCOPED_TRACE(c.Path);
        try {
            SaveFileSafely(c.Path, Bytes(100, 4));
            ADD_FAILURE() << "saved";
        } catch (const EFCreateError& error) {
            EXPECT_EQ(error.Message(), "Cannot save '" + c.Path + "': " + c.Reason);
            EXPECT_EQ(error.ErrorCode(), c.ErrorCode);
        }
        EXPECT_EQ(Listing(dir), before);
    }
}

TEST_F(SafeSaveTest, WhatIsNotARegularFileIsRefusedAndLeftAsItIs)
{
    WriteText(dir_ / "file", "keep");
    fs::create_directory(dir_ / "folder");
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (dir_ / "socket").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(listener);
    fs::create_symlink("folder", dir_ / "to-folder");
    fs::create_symlink("fifo", dir_ / "to-fifo");
    fs::create_symlink("to-fifo", dir_ / "to-to-fifo");
    fs::create_symlink("loop", dir_ / "loop");
    ASSERT_EQ(Listing(dir_), "fifo (FIFO), file, folder/, loop -> loop, socket (socket), to-fifo -> fifo, "
        "to-folder -> folder, to-to-fifo -> to-fifo");

    // /dev/stdout into a pipe: the link's text ("pipe:[...]") names no file.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string pipeLink = "/proc/self/fd/" + std::to_string(pipeFds[1]);

    const std::string d = dir_.string();
    ExpectRefusedAndUnchanged(dir_, {
        { pipeLink, "it links to a FIFO, which is not a regular file" },
        { d + "/folder", "it is not a regular file but a folder" },
        { d + "/folder/", "it is not a regular file but a folder" },
        { d + "/to-folder", "it links to '" + d + "/folder', which is not a regular file but a folder" },
        { d + "/fifo", "it is not a regular file but a FIFO" },
        { d + "/to-to-fifo", "it links to '" + d + "/fifo', which is not a regular file but a FIFO" },
        { d + "/socket", "it is not a regular file but a socket" },
        { d + "/loop", "Too many levels of symbolic links", ELOOP },
        { d + "/file/x.bmp", "Not a directory", ENOTDIR },
        { "/dev/null/x.bmp", "Not a directory", ENOTDIR },
        { d + "/missing/x.bmp", "the folder '" + d + "/missing' does not exist", ENOENT },
        { d + "/new-folder/", "the folder '" + d + "/new-folder' does not exist", ENOENT },
        { "", "the file name is empty" },
    });
    EXPECT_EQ(Listing(dir_ / "folder"), "");
    EXPECT_EQ(ReadFileBytes(dir_ / "file"), Text("keep"));
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST_F(SafeSaveTest, DeviceIsRefusedAndLeftAsItIs)
{
    // A save to /dev/null as root must leave it a device: a node of the same kind, made here, which
    // takes root and a container that allows mknod.
    if (geteuid() != 0 || mknod((dir_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "no device node to try: it takes root, and a container that allows mknod";
    fs::create_symlink("null", dir_ / "to-null");
    ASSERT_EQ(Listing(dir_), "null (device 1,3), to-null -> null");
    const std::string d = dir_.string();
    ExpectRefusedAndUnchanged(dir_, {
        { d + "/null", "it is not a regular file but a character device" },
        { d + "/to-null", "it links to '" + d + "/null', which is not a regular file but a character device" },
    });
}

TEST_F(SafeSaveTest, ReadOnlyFolderAndFileAreRefusedAndKept)
{
    // Permission bits do not stop root; read-only bind mounts, in a mount namespace of a child
    // process (gone with it), do.
    const fs::path locked = dir_ / "locked", readOnly = dir_ / "read-only.bmp";
    fs::create_directory(locked);
    WriteText(locked / "kept.bmp", "keep");
    WriteText(readOnly, "keep");
    const bool root = geteuid() == 0;
    const std::string report = InChild([&]() -> std::string {
        if (root) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("skip: no mount namespace: ") + std::strerror(errno);
            for (const fs::path& path : { locked, readOnly })
                if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0
                    || mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                    return std::string("skip: no read-only bind mount: ") + std::strerror(errno);
        } else {
            fs::permissions(locked, fs::perms(0555));
            fs::permissions(readOnly, fs::perms(0444));
        }
        return SaveResult(locked / "new.bmp", Bytes(10, 5)) + "\n" + SaveResult(locked / "kept.bmp", Bytes(10, 6)) + "\n"
            + SaveResult(readOnly, Bytes(10, 7));
    });
    if (report.starts_with("skip: "))
        GTEST_SKIP() << report;
    const std::string folderReason = root ? "Read-only file system" : "the folder '" + locked.string() + "' cannot be written";
    EXPECT_EQ(report, "Cannot save '" + (locked / "new.bmp").string() + "': " + folderReason + "\n"
            + "Cannot save '" + (locked / "kept.bmp").string() + "': " + folderReason + "\n"
            + "Cannot save '" + readOnly.string() + "': " + (root ? "Read-only file system" : "Permission denied"));
    EXPECT_EQ(Listing(dir_), "locked/, read-only.bmp");
    EXPECT_EQ(Listing(locked), "kept.bmp");
    EXPECT_EQ(ReadFileBytes(locked / "kept.bmp"), Text("keep"));
    EXPECT_EQ(ReadFileBytes(readOnly), Text("keep"));
}

TEST_F(SafeSaveTest, AFolderThatCannotBeWrittenIsSaidSo)
{
    // A file that may be written, in a folder that may not: the rename needs the folder. Root may
    // write anywhere, so as root the saves are made as nobody.
    const fs::path locked = dir_ / "locked";
    fs::permissions(dir_, fs::perms(0755));
    fs::create_directory(locked);
    WriteText(locked / "writable.bmp", "keep");
    fs::permissions(locked / "writable.bmp", fs::perms(0666));
    fs::permissions(locked, fs::perms(0555));
    // A file straight in /, whose folder is named as /.
    const std::string topLevel = "/piaskownica-save-test-" + std::to_string(getpid()) + ".bmp";
    const std::string report = InChild([&]() -> std::string {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return "cannot become nobody";
        std::string text;
        for (const std::string& name : { (locked / "writable.bmp").string(), (locked / "new.bmp").string(), topLevel }) {
            try {
                SaveFileSafely(name, Bytes(10, 22));
                text += "saved\n";
            } catch (const EFCreateError& error) {
                text += error.Message() + (error.ErrorCode() == EACCES ? " (EACCES)\n" : " (another errno)\n");
            }
        }
        return text;
    });
    const std::string reason = "': the folder '" + locked.string() + "' cannot be written (EACCES)\n";
    EXPECT_EQ(report, "Cannot save '" + (locked / "writable.bmp").string() + reason
            + "Cannot save '" + (locked / "new.bmp").string() + reason
            + "Cannot save '" + topLevel + "': the folder '/' cannot be written (EACCES)\n");
    EXPECT_EQ(Listing(locked), "writable.bmp");
    EXPECT_EQ(ReadFileBytes(locked / "writable.bmp"), Text("keep"));
}

TEST_F(SafeSaveTest, ControlCharactersInNamesAreShownEscaped)
{
    // A name may hold any byte but '/' and NUL: a message shows it on one line, and can be told
    // from any other name.
    struct TCase {
        std::string Folder;
        std::string Shown;
    };
    const TCase cases[] = {
        { "new\nline", "new\\nline" },
        { "tab\tand\rreturn", "tab\\tand\\rreturn" },
        { "\x1b[31mred", "\\x1b[31mred" },
        { "del\x7f", "del\\x7f" },
        { "back\\slash", "back\\\\slash" },
        { "zdj\u0119cie", "zdj\u0119cie" }, // UTF-8 stays as it is
    };
    const std::string d = dir_.string();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Shown);
        EXPECT_EQ(SaveResult(dir_ / c.Folder / "x.bmp", Bytes(10, 23)),
            "Cannot save '" + d + "/" + c.Shown + "/x.bmp': the folder '" + d + "/" + c.Shown + "' does not exist");
    }
}

TEST_F(SafeSaveTest, LinksAreFollowedAndStayLinks)
{
    const fs::path pics = dir_ / "pics", real = pics / "real.bmp";
    fs::create_directory(pics);
    SaveFileSafely(real.string(), Bytes(10, 8));
    fs::permissions(real, fs::perms(0600));
    fs::create_symlink("pics/real.bmp", dir_ / "link.bmp"); // relative: from the link's own folder
    fs::create_symlink("link.bmp", dir_ / "chain.bmp");
    fs::create_symlink(real, dir_ / "absolute.bmp");
    fs::create_symlink("pics/new.bmp", dir_ / "dangling.bmp");
    // Relative to pics/, where this link lives, not to the folder it is reached from.
    fs::create_symlink("../top.bmp", pics / "up.bmp");
    fs::create_symlink("pics/up.bmp", dir_ / "via.bmp");

    struct TCase {
        const char* Link;
        fs::path Saves;
    };
    const TCase cases[] = {
        { "link.bmp", real },
        { "chain.bmp", real },
        { "absolute.bmp", real },
        { "dangling.bmp", pics / "new.bmp" },
        { "via.bmp", dir_ / "top.bmp" },
    };
    int seed = 10, realSeed = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Link);
        SaveFileSafely((dir_ / c.Link).string(), Bytes(50, ++seed));
        EXPECT_EQ(ReadFileBytes(c.Saves), Bytes(50, seed));
        if (c.Saves == real)
            realSeed = seed;
    }
    EXPECT_EQ(fs::status(real).permissions(), fs::perms(0600));
    EXPECT_EQ(Listing(dir_), "absolute.bmp -> " + real.string() + ", chain.bmp -> link.bmp, dangling.bmp -> pics/new.bmp, "
            "link.bmp -> pics/real.bmp, pics/, top.bmp, via.bmp -> pics/up.bmp");
    EXPECT_EQ(Listing(pics), "new.bmp, real.bmp, up.bmp -> ../top.bmp");

    // A hard link is a second name for the same file: the name saved to gets the new contents, the
    // other keeps the old ones.
    fs::create_hard_link(real, pics / "hard.bmp");
    SaveFileSafely((pics / "hard.bmp").string(), Bytes(60, 20));
    EXPECT_EQ(ReadFileBytes(pics / "hard.bmp"), Bytes(60, 20));
    EXPECT_EQ(ReadFileBytes(real), Bytes(50, realSeed));
    EXPECT_EQ(fs::hard_link_count(real), 1u);
}

// Sets the kernel's fs.protected_symlinks for as long as it lives, where it may, and restores it.
// Other test runs on the machine may do the same at once: a lock on the setting's file keeps each
// from taking another's changed value for the one to restore. Where there is no lock (the shim
// takes them away) the setting is left alone.
class TProtectedSymlinks {
public:
    TProtectedSymlinks() : fd_(open(kSetting, O_RDONLY | O_CLOEXEC))
    {
        locked_ = fd_ >= 0 && flock(fd_, LOCK_EX) == 0;
        original_ = Current();
    }
    ~TProtectedSymlinks()
    {
        Set(original_);
        if (fd_ >= 0)
            close(fd_); // and with it the lock
    }
    TProtectedSymlinks(const TProtectedSymlinks&) = delete;
    TProtectedSymlinks& operator=(const TProtectedSymlinks&) = delete;

    int Original() const { return original_; }
    // Whether the setting is now `value`.
    bool Set(int value)
    {
        if (locked_ && Current() != value)
            std::ofstream(kSetting) << value;
        return Current() == value;
    }

private:
    static constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";

    static int Current()
    {
        int value = -1;
        std::ifstream(kSetting) >> value;
        return value;
    }

    int fd_;
    bool locked_ = false;
    int original_ = -1;
};

TEST_F(SafeSaveTest, AnotherUsersLinkInASharedFolderIsNotFollowed)
{
    // Two users, root and nobody: in a sticky folder that all may write (as /tmp), a link is
    // followed only when it belongs to the one who saves or to the folder's owner, whatever the
    // kernel's own setting for the links it follows.
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users takes root";
    constexpr uid_t kRoot = 0, kNobody = 65534;
    fs::permissions(dir_, fs::perms(0755));
    auto folder = [&](const char* name, fs::perms mode, uid_t owner) {
        fs::create_directory(dir_ / name);
        EXPECT_EQ(chown((dir_ / name).c_str(), owner, owner), 0);
        EXPECT_EQ(chmod((dir_ / name).c_str(), static_cast<mode_t>(mode)), 0);
    };
    folder("shared", fs::perms(01777), kRoot);
    folder("nobodys-shared", fs::perms(01777), kNobody);
    folder("plain", fs::perms(0777), kRoot);          // writable by all, not sticky
    folder("sticky-only", fs::perms(01755), kRoot);   // sticky, writable by its owner only
    folder("private", fs::perms(0700), kRoot);        // what nobody may not even look into
    folder("open", fs::perms(0777), kRoot);           // where both may save
    const fs::path secret = dir_ / "private/secret.bmp";
    WriteText(secret, "keep");

    struct TCase {
        const char* Link;
        uid_t LinkOwner;
        const char* Destination; // the link's text, under dir_
        uid_t Saver;
        const char* Expected;    // "saved", or the reason of the refusal
    };
    const std::string refused = "another user's symbolic link in a shared folder, which is not followed";
    const std::string d = dir_.string();
    const std::string viaChain = "it links to '" + d + "/shared/evil.bmp', " + refused;
    const TCase cases[] = {
        { "shared/to-secret.bmp", kNobody, "private/secret.bmp", kRoot, "" },
        { "shared/to-new.bmp", kNobody, "private/new.bmp", kRoot, "" }, // would create a file
        { "shared/evil.bmp", kNobody, "private/secret.bmp", kRoot, "" },
        { "chain.bmp", kRoot, "shared/evil.bmp", kRoot, viaChain.c_str() },
        { "shared/roots.bmp", kRoot, "open/a.bmp", kNobody, "saved" },       // the folder's owner's
        { "shared/own.bmp", kNobody, "open/b.bmp", kNobody, "saved" },       // the saver's own
        { "shared/roots-own.bmp", kRoot, "open/c.bmp", kRoot, "saved" },
        { "nobodys-shared/x.bmp", kNobody, "open/d.bmp", kRoot, "saved" },  // the folder's owner's
        { "plain/x.bmp", kNobody, "open/e.bmp", kRoot, "saved" },
        { "sticky-only/x.bmp", kNobody, "open/f.bmp", kRoot, "saved" },
    };
    for (const TCase& c : cases) {
        const fs::path link = dir_ / c.Link;
        fs::create_symlink(dir_ / c.Destination, link);
        ASSERT_EQ(lchown(link.c_str(), c.LinkOwner, c.LinkOwner), 0);
    }

    TProtectedSymlinks setting;
    for (const int value : { setting.Original(), 1 - setting.Original() }) {
        if (!setting.Set(value)) {
            std::printf("fs.protected_symlinks cannot be set to %d here: tried at %d only\n", value, setting.Original());
            continue;
        }
        SCOPED_TRACE("fs.protected_symlinks = " + std::to_string(value));
        int seed = 30;
        for (const TCase& c : cases) {
            SCOPED_TRACE(c.Link);
            const fs::path link = dir_ / c.Link;
            const auto bytes = Bytes(40, ++seed);
            const std::string result = InChild([&]() -> std::string {
                if (c.Saver != kRoot && (setgid(c.Saver) != 0 || setuid(c.Saver) != 0))
                    return "cannot become the saver";
                return SaveResult(link, bytes);
            });
            const std::string reason = *c.Expected ? c.Expected : "it is " + refused;
            if (reason == "saved") {
                EXPECT_EQ(result, "saved");
                EXPECT_EQ(ReadFileBytes(dir_ / c.Destination), bytes);
            } else {
                EXPECT_EQ(result, "Cannot save '" + link.string() + "': " + reason);
            }
            EXPECT_TRUE(fs::is_symlink(link));
        }
        EXPECT_EQ(Listing(dir_ / "private"), "secret.bmp");
        EXPECT_EQ(ReadFileBytes(secret), Text("keep"));
    }
}

TEST_F(SafeSaveTest, AFailedRenameIsAnErrorAndLeavesNoTemporaryFile)
{
    // The last step fails: a folder has taken the name between the start of the save and its
    // rename, which cannot replace a folder with a file.
    const fs::path path = dir_ / "x.bmp";
    std::string result = "saved";
    {
        TSafeSave save(path.string());
        save.Write(Bytes(500, 12));
        fs::create_directories(path / "inside");
        try {
            save.Commit();
        } catch (const EFCreateError& error) {
            result = error.Message();
        }
    }
    EXPECT_EQ(result, "Cannot save '" + path.string() + "': Is a directory");
    EXPECT_EQ(Listing(dir_), "x.bmp/");
    EXPECT_EQ(Listing(path), "inside/");
}

TEST_F(SafeSaveTest, AFailedCloseStopsTheSaveBeforeTheRename)
{
    const fs::path path = dir_ / "x.bmp";
    SaveFileSafely(path.string(), Bytes(300, 24));
    std::string result = "saved";
    int errorCode = 0;
    {
        TSafeSave save(path.string());
        save.Write(Bytes(400, 25));
        failNextWriteClose = EIO;
        try {
            save.Commit();
        } catch (const EFCreateError& error) {
            result = error.Message();
            errorCode = error.ErrorCode();
        }
        EXPECT_EQ(failNextWriteClose.exchange(0), 0) << "the save closed no file";
    }
    EXPECT_EQ(result, "Cannot save '" + path.string() + "': Input/output error");
    EXPECT_EQ(errorCode, EIO);
    EXPECT_EQ(ReadFileBytes(path), Bytes(300, 24));
    EXPECT_EQ(Listing(dir_), "x.bmp");
}

TEST_F(SafeSaveTest, FileTooLargeKeepsEarlierFile)
{
    // A file size limit makes writes fail with EFBIG part way, as a full disk does with ENOSPC,
    // and needs no privileges.
    const fs::path path = dir_ / "x.bmp";
    const auto earlier = Bytes(300, 9);
    SaveFileSafely(path.string(), earlier);
    const std::string report = InChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit { 100000, 100000 };
        setrlimit(RLIMIT_FSIZE, &limit);
        return SaveResult(path, Bytes(196662, 10));
    });
    EXPECT_EQ(report, "Cannot save '" + path.string() + "': File too large");
    EXPECT_EQ(ReadFileBytes(path), earlier);
    EXPECT_EQ(Listing(dir_), "x.bmp");
}

TEST_F(SafeSaveTest, FullAndReadOnlyDiskKeepEarlierFile)
{
    // A 64 KiB tmpfs in a mount namespace of a child process: it goes away with the child.
    const fs::path disk = dir_ / "disk";
    fs::create_directory(disk);
    const fs::path path = disk / "x.bmp";
    const std::string report = InChild([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("skip: no mount namespace: ") + std::strerror(errno);
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
            return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
        SaveFileSafely(path.string(), Bytes(1200, 11));
        auto state = [&] {
            return std::string(ReadFileBytes(path) == Bytes(1200, 11) ? "intact" : "changed") + " [" + Listing(disk) + "]";
        };
        std::string text = SaveResult(path, Bytes(196662, 12)) + ", " + state() + "\n";
        if (mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k") != 0)
            return std::string("skip: cannot remount read-only: ") + std::strerror(errno);
        text += SaveResult(path, Bytes(50, 13)) + ", " + state();
        return text;
    });
    if (report.starts_with("skip: "))
        GTEST_SKIP() << report;
    EXPECT_EQ(report, "Cannot save '" + path.string() + "': No space left on device, intact [x.bmp]\n"
            "Cannot save '" + path.string() + "': Read-only file system, intact [x.bmp]");
}

TEST_F(SafeSaveTest, KilledSavesLeaveAWholeFileAndNothingPastTheNextSave)
{
    // A child saves two 6 MiB contents in turn under one name until it is stopped at a random
    // moment, looked at, and killed. The file must always be one of the two, whole, and whatever
    // the kill left is gone after the next save into the folder, of another name.
    const fs::path path = dir_ / "x.bmp";
    const auto first = Bytes(6 << 20, 14), second = Bytes(6 << 20, 15);
    SaveFileSafely(path.string(), first);
    const bool unnamed = HasUnnamedFiles(dir_);
    std::mt19937 random(1);
    // Rounds that show the path at work. Unnamed: stopped while writing, and nothing in the
    // folder but the file. Named: stopped with the temporary file there, left behind by the kill.
    int shown = 0;
    for (int round = 0; round < 300 && (round < 20 || shown < 3); ++round) {
        SCOPED_TRACE(round);
        const pid_t pid = fork();
        if (pid == 0) {
            try {
                for (;;) {
                    SaveFileSafely(path.string(), second);
                    SaveFileSafely(path.string(), first);
                }
            } catch (...) {
                _exit(1);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        kill(pid, SIGSTOP);
        int status = 0;
        waitpid(pid, &status, WUNTRACED);
        ASSERT_TRUE(WIFSTOPPED(status)) << "the saving child failed on its own";
        const bool writing = HasFileOpenIn(pid, dir_);
        const std::string atStop = Listing(dir_);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);

        const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
        EXPECT_TRUE(bytes == first || bytes == second) << "a file of " << bytes.size() << " bytes";
        if (unnamed ? writing && atStop == "x.bmp" : atStop != "x.bmp")
            ++shown;
        SaveFileSafely((dir_ / "y.bmp").string(), Bytes(10, 16));
        EXPECT_EQ(Listing(dir_), "x.bmp, y.bmp") << "left by the kill: " << atStop;
        fs::remove(dir_ / "y.bmp");
    }
    // Otherwise every kill fell between saves and this showed nothing.
    EXPECT_GE(shown, 3);
}

TEST_F(SafeSaveTest, ConcurrentSavesOfOneNameEachLeaveAWholeFile)
{
    // Two processes save their own 4 MiB contents under one name, 20 times each, while this one
    // reads it: without a lock, neither may take the other's temporary file for a leftover.
    const fs::path path = dir_ / "x.bmp";
    const std::vector<std::uint8_t> contents[] = { Bytes(4 << 20, 17), Bytes(4 << 20, 18) };
    SaveFileSafely(path.string(), contents[0]);
    std::vector<pid_t> savers;
    for (const auto& mine : contents) {
        const pid_t pid = fork();
        if (pid == 0) {
            try {
                for (int i = 0; i < 20; ++i)
                    SaveFileSafely(path.string(), mine);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s\n", error.what());
                _exit(1);
            }
            _exit(0);
        }
        savers.push_back(pid);
    }
    int reads = 0, whole = 0;
    std::vector<int> statuses;
    while (statuses.size() < savers.size()) {
        const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
        ++reads;
        whole += bytes == contents[0] || bytes == contents[1];
        int status = 0;
        if (waitpid(-1, &status, WNOHANG) > 0)
            statuses.push_back(status);
    }
    EXPECT_EQ(whole, reads);
    for (int status : statuses)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
    const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
    EXPECT_TRUE(bytes == contents[0] || bytes == contents[1]);
    EXPECT_EQ(Listing(dir_), "x.bmp");
}

} // namespace
