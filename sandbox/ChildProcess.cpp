#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "Exception.h"

namespace {

// The pids of our children's processes not yet reaped; while there are any, this process is the
// reaper of what they leave (PR_SET_CHILD_SUBREAPER).
std::mutex tasksLock;
std::vector<pid_t>& Tasks()
{
    static std::vector<pid_t> pids;
    return pids;
}

// Children ended without waiting for them (Abandon), reaped once they are gone.
std::vector<pid_t>& Abandoned()
{
    static std::vector<pid_t> pids;
    return pids;
}

int PidDescriptor(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void CloseQuietly(int& fd) noexcept
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

TChildEnding EndingOf(int status, bool stopped)
{
    TChildEnding ending;
    ending.Stopped = stopped;
    if (WIFEXITED(status)) {
        ending.Exited = true;
        ending.Status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        ending.Status = WTERMSIG(status);
    }
    return ending;
}

// Now in clock ticks since boot, rounded down as /proc rounds a process's start time.
unsigned long long TicksSinceBoot() noexcept
{
    timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto tick = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    return static_cast<unsigned long long>(now.tv_sec) * tick + static_cast<unsigned long long>(now.tv_nsec) / (1000000000ULL / tick);
}

// The fields of /proc/PID/stat after the command's name, which may hold spaces and parentheses;
// empty when the process is gone.
std::string StatusFields(pid_t pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return {};
    char text[1024];
    ssize_t got = 0;
    while ((got = ::read(file, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    ::close(file);
    const std::string_view all(text, got > 0 ? static_cast<std::size_t>(got) : 0);
    const std::size_t end = all.rfind(')');
    return end == std::string_view::npos ? std::string() : std::string(all.substr(end + 1));
}

// Field `number` of /proc/PID/stat (4 the parent, 22 the start time), or nothing.
std::optional<unsigned long long> StatusField(const std::string& fields, int number)
{
    std::size_t at = 0;
    for (int field = 3; at < fields.size(); ++field) {
        at = fields.find_first_not_of(' ', at);
        if (at == std::string::npos)
            break;
        const std::size_t end = std::min(fields.find(' ', at), fields.size());
        if (field == number) {
            unsigned long long value = 0;
            if (std::from_chars(fields.data() + at, fields.data() + end, value).ec != std::errc())
                return std::nullopt;
            return value;
        }
        at = end;
    }
    return std::nullopt;
}

void AddPids(std::string_view text, std::vector<pid_t>& pids)
{
    for (std::size_t at = 0; at < text.size();) {
        at = text.find_first_of("0123456789", at);
        if (at == std::string_view::npos)
            break;
        int pid = 0;
        const auto parsed = std::from_chars(text.data() + at, text.data() + text.size(), pid);
        pids.push_back(pid);
        at = static_cast<std::size_t>(parsed.ptr - text.data());
    }
}

// The children of every thread of this process, from /proc/self/task/*/children; or, where the
// kernel has no such lists, every process /proc shows with this one as its parent.
std::vector<pid_t> OwnChildren()
{
    std::vector<pid_t> pids;
    bool listed = false;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* task = ::readdir(tasks)) {
            if (task->d_name[0] == '.')
                continue;
            const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
            const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (file < 0)
                continue;
            listed = true;
            std::string text;
            char chunk[4096];
            for (ssize_t n; (n = ::read(file, chunk, sizeof chunk)) != 0;) {
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    break;
                text.append(chunk, static_cast<std::size_t>(n));
            }
            ::close(file);
            AddPids(text, pids);
        }
        ::closedir(tasks);
    }
    if (listed)
        return pids;
    const auto self = static_cast<unsigned long long>(::getpid());
    if (DIR* all = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(all)) {
            int pid = 0;
            const std::string_view name(entry->d_name);
            if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size() || pid <= 0)
                continue;
            if (StatusField(StatusFields(pid), 4) == self)
                pids.push_back(pid);
        }
        ::closedir(all);
    }
    return pids;
}

// Ends and reaps every child of this process started since `since` (clock ticks since boot) that
// is no task of ours: what an effect's process forked and left, handed to this process as its
// reaper once its parent was gone (setsid() takes it out of the group ended with the run), and
// the zombies of what ended by itself. Each is signalled and waited for through a descriptor of
// its own process, taken while it is our unreaped child, so a pid used again is never touched;
// once one is gone, what it forked is ours in turn, so the look is taken again until it finds
// none. Children started before the run (by Qt, or a build's tools) are left alone, and so are
// the rebuild's and the crash location's helpers, which run and are reaped before or after the
// effect's process, never beside it.
void EndLeftoversSince(unsigned long long since) noexcept
{
    try {
        for (bool ended = true; ended;) {
            ended = false;
            for (const pid_t pid : OwnChildren()) {
                {
                    // Abandoned ones are reaped by ReapAbandoned alone, so that no pid is waited
                    // for twice.
                    const std::lock_guard lock(tasksLock);
                    if (std::find(Tasks().begin(), Tasks().end(), pid) != Tasks().end()
                        || std::find(Abandoned().begin(), Abandoned().end(), pid) != Abandoned().end())
                        continue;
                }
                int process = PidDescriptor(pid);
                if (process < 0)
                    continue;
                // Not our child (ECHILD): some other process with the pid now.
                siginfo_t info {};
                const bool ours = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
                const std::optional<unsigned long long> started = ours ? StatusField(StatusFields(pid), 22) : std::nullopt;
                // One this process may not signal (it took another user's ids, which only
                // privileges allow) is left, not waited for without end.
                if (started && *started >= since && ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0) == 0) {
                    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process), &info, WEXITED) < 0 && errno == EINTR) {
                    }
                    ended = true;
                }
                CloseQuietly(process);
            }
        }
    } catch (...) {
        // Without memory for the list, what is left stays until the program ends.
    }
}

void ReapAbandoned() noexcept
{
    const std::lock_guard lock(tasksLock);
    std::erase_if(Abandoned(), [](pid_t pid) {
        int status = 0;
        pid_t got = 0;
        while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        return got != 0;
    });
}

void BeATask(pid_t pid)
{
    const std::lock_guard lock(tasksLock);
    Tasks().push_back(pid);
}

void NoLongerATask(pid_t pid) noexcept
{
    const std::lock_guard lock(tasksLock);
    std::erase(Tasks(), pid);
}

// After a run: its leftovers ended, and this process no reaper of others' once no child of ours
// runs.
void EndLeftovers(unsigned long long since) noexcept
{
    EndLeftoversSince(since);
    const std::lock_guard lock(tasksLock);
    if (Tasks().empty())
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace

TChildProcess::TChildProcess(const std::function<void(int socket)>& body, const std::string& what)
{
    const auto fail = [&](const char* step) {
        const int error = errno;
        CloseQuietly(socket_);
        CloseQuietly(pidfd_);
        CloseQuietly(watch_);
        throw Exception("Cannot run " + what + ": " + step + " (" + std::generic_category().message(error) + ")");
    };
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        fail("no channel to a process of its own");
    socket_ = ends[0];
    ReapAbandoned();
    {
        // Room for its pid before there is a child to lose, and for it among the abandoned.
        const std::lock_guard lock(tasksLock);
        Tasks().reserve(Tasks().size() + 1);
        Abandoned().reserve(Abandoned().size() + 1);
    }
    // What the child forks and leaves is handed to this process when the child is gone, not to
    // init, so that the run's end can end it too. Only while a child runs: what other programs
    // this one starts leave goes to init as ever.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    since_ = TicksSinceBoot();
    // Buffered output would be written by both processes.
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(ends[1]);
        EndLeftovers(since_);
        fail("no process of its own");
    }
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::close(ends[0]);
        // Nothing may unwind into the caller's frames, which the child has copies of.
        try {
            body(ends[1]);
        } catch (...) {
        }
        ::_exit(127);
    }
    BeATask(pid_);
    ::close(ends[1]);
    // The parent sets the group too, so that Stop reaches it even before the child has run.
    ::setpgid(pid_, pid_);
    pidfd_ = PidDescriptor(pid_);
    watch_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (pidfd_ < 0 || watch_ < 0) {
        const int error = errno;
        End();
        errno = error;
        fail("no way to watch its process");
    }
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = socket_;
    ::epoll_ctl(watch_, EPOLL_CTL_ADD, socket_, &event);
    event.data.fd = pidfd_;
    ::epoll_ctl(watch_, EPOLL_CTL_ADD, pidfd_, &event);
}

TChildProcess::~TChildProcess()
{
    if (!ending_)
        End();
    CloseQuietly(socket_);
    CloseQuietly(pidfd_);
    CloseQuietly(watch_);
}

void TChildProcess::Stop() noexcept
{
    stopped_ = true;
    if (!ending_)
        ::kill(-pid_, SIGKILL);
}

bool TChildProcess::Receive(void* data, std::size_t size)
{
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(socket_, at, size, MSG_DONTWAIT);
        if (n > 0) {
            at += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // Nothing yet: wait for more, or for the child to be gone. Once it is, what it wrote is
        // all there is, whoever else holds the socket.
        pollfd watched[2] = { { socket_, POLLIN, 0 }, { pidfd_, POLLIN, 0 } };
        if (::poll(watched, 2, -1) < 0 && errno != EINTR)
            return false;
        if ((watched[1].revents & POLLIN) != 0 && (watched[0].revents & POLLIN) == 0)
            return false;
    }
    return true;
}

bool SendWhole(int socket, const void* data, std::size_t size) noexcept
{
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(socket, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool TChildProcess::Send(const void* data, std::size_t size)
{
    return SendWhole(socket_, data, size);
}

bool TChildProcess::EndsWithin(int milliseconds)
{
    if (ending_)
        return true;
    pollfd process { pidfd_, POLLIN, 0 };
    int got = 0;
    while ((got = ::poll(&process, 1, milliseconds)) < 0 && errno == EINTR) {
    }
    return got > 0 && (process.revents & POLLIN) != 0;
}

TChildEnding TChildProcess::Wait() noexcept
{
    if (ending_)
        return *ending_;
    // Gone but not yet reaped, it keeps its pid, and the group its number: only then is the rest
    // of the group ended, so that the number is no other group's.
    siginfo_t gone {};
    if (pidfd_ >= 0)
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &gone, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // Reaped by someone else, all that is known is that it is gone.
    ending_ = got == pid_ ? EndingOf(status, stopped_) : TChildEnding { false, SIGKILL, stopped_ };
    NoLongerATask(pid_);
    EndLeftovers(since_);
    return *ending_;
}

void TChildProcess::Abandon() noexcept
{
    if (ending_)
        return;
    if (pidfd_ >= 0)
        ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    else
        ::kill(pid_, SIGKILL);
    ending_ = TChildEnding { false, SIGKILL, stopped_ };
    const std::lock_guard lock(tasksLock);
    std::erase(Tasks(), pid_);
    Abandoned().push_back(pid_);
    if (Tasks().empty())
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TChildEnding TChildProcess::End() noexcept
{
    if (!ending_)
        ::kill(-pid_, SIGKILL);
    return Wait();
}
