#include "TApplication.h"
#include "WinMain.h"

// The command line is ignored: the program has no options.
int main()
{
    const int status = WinMain(nullptr, nullptr, nullptr, 0);
    delete Application;
    Application = nullptr;
    return status;
}
