#pragma once

// The CLI (or a copy of it) as a real process, for the tests that run it: its status, and what it
// wrote to its standard output and error, read back from files.

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "TestFiles.h"

struct TRun {
    int status = -1;  // the exit status, 128 + the signal that ended it, or -1 when it did not run
    std::string out;
    std::string err;
};

// Where a run's standard output and error go: files made anew, or a device (/dev/null, /dev/full).
struct TRunFiles {
    std::string Out;
    std::string Err;
};

// Starts `command` (the program, then its words) with our standard input and our environment,
// where `environment` ("NAME=value") takes the place of ours of the same names. -1 when it
// cannot start.
pid_t StartRun(std::vector<std::string> command, const TRunFiles& files, const std::vector<std::string>& environment = {});

// Waits for the run (none when `pid` is -1) and reads back what `files` hold.
TRun WaitRun(pid_t pid, const TRunFiles& files);

// Starts and waits.
TRun RunProgram(std::vector<std::string> command, const TRunFiles& files, const std::vector<std::string>& environment = {});

