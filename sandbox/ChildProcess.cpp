#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <string>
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

std::mutex abandonedLock;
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

} // namespace

TChildProcess::TChildProcess(const std::function<void(int socket)>& body, const std::string& what)
{
    ReapAbandonedChildren();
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
    // Buffered output would be written by both processes.
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(ends[1]);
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
    ::close(ends[1]);
    // The parent sets the group too, so that Stop reaches it even before the child has run.
    ::setpgid(pid_, pid_);
    pidfd_ = PidDescriptor(pid_);
    watch_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (pidfd_ < 0 || watch_ < 0) {
        Abandon();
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
        Abandon();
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

TChildEnding TChildProcess::Wait()
{
    if (ending_)
        return *ending_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            // Someone else reaped it: all that is known is that it is gone.
            ending_ = TChildEnding { false, SIGKILL, stopped_ };
            return *ending_;
        }
    }
    // What it forked goes with it.
    ::kill(-pid_, SIGKILL);
    ending_ = EndingOf(status, stopped_);
    return *ending_;
}

TChildEnding TChildProcess::End()
{
    if (!ending_)
        ::kill(-pid_, SIGKILL);
    return Wait();
}

void TChildProcess::Abandon() noexcept
{
    if (ending_ || pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    ending_ = TChildEnding { false, SIGKILL, stopped_ };
    try {
        const std::lock_guard lock(abandonedLock);
        Abandoned().push_back(pid_);
    } catch (...) {
        // Without room to remember it, it stays a zombie until the program ends.
    }
}

void ReapAbandonedChildren() noexcept
{
    const std::lock_guard lock(abandonedLock);
    std::vector<pid_t>& pids = Abandoned();
    std::erase_if(pids, [](pid_t pid) {
        const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
        return got == pid || (got < 0 && errno == ECHILD);
    });
}
