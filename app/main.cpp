#include <csignal>

#include "SysUtils.h"
#include "TApplication.h"
#include "WinMain.h"

// The command line holds Qt's own options (-platform, ...) and at most one picture to open.
int main(int argc, char** argv)
{
    KeepStandardStreamsOpen();
    // Past a file-size limit a save's write fails with EFBIG and the save reports it, instead of
    // the signal ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    Application->SetCommandLine(argc, argv);
    const int status = WinMain(nullptr, nullptr, nullptr, 0);
    delete Application;
    Application = nullptr;
    return status;
}
