#include <csignal>

#include "TApplication.h"
#include "WinMain.h"

// The command line is ignored: the program has no options.
int main()
{
    // Past a file-size limit a save's write fails with EFBIG and the save reports it, instead of
    // the signal ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    const int status = WinMain(nullptr, nullptr, nullptr, 0);
    delete Application;
    Application = nullptr;
    return status;
}
