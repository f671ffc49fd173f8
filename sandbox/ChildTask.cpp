#include "ChildTask.h"

#include <cerrno>
#include <csignal>
#include <poll.h>

namespace {

volatile std::sig_atomic_t stopAsked = 0;

void AskStop(int)
{
    stopAsked = 1;
}

} // namespace

void WaitBlocking(TChildTask& task)
{
    // The signals are held back but inside ppoll, so one that comes just before the wait is not
    // lost; they are caught even where the CLI was started with them ignored (in the background of
    // a script), so that ending the CLI ends the work too.
    sigset_t held, before;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &held, &before);
    struct sigaction ask {}, oldInt {}, oldTerm {};
    ask.sa_handler = AskStop;
    sigemptyset(&ask.sa_mask);
    ::sigaction(SIGINT, &ask, &oldInt);
    ::sigaction(SIGTERM, &ask, &oldTerm);
    stopAsked = 0;
    bool stopped = false;
    sigset_t during = before;
    sigdelset(&during, SIGINT);
    sigdelset(&during, SIGTERM);
    for (;;) {
        pollfd ended { task.Descriptor(), POLLIN, 0 };
        const int ready = ::ppoll(&ended, 1, nullptr, &during);
        if (stopAsked != 0 && !stopped) {
            task.Stop();
            stopped = true;
        }
        if (ready > 0 || (ready < 0 && errno != EINTR))
            break;
    }
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}
