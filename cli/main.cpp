// piaskownica-cli: the window's buttons as words, applied in order to a source pane and a result
// pane that start as the window's do (blank, 256 by 256).

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "CliCompare.h"
#include "CliInfo.h"
#include "CliParse.h"
#include "CliSteps.h"
#include "CliUsage.h"
#include "CliWords.h"
#include "Exception.h"
#include "SysUtils.h"

namespace {

// What went to standard output must have got there: `info > /dev/full` is a failure.
void FinishOutput()
{
    const int error = std::fflush(stdout) != 0 ? errno : std::ferror(stdout) ? EIO : 0;
    if (error != 0)
        throw Exception("Cannot write the standard output: " + std::generic_category().message(error));
}

} // namespace

int main(int argc, char** argv)
{
    KeepStandardStreamsOpen();
    // Past a file-size limit a write then fails with EFBIG, which the save reports, instead of the
    // signal ending the program without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    // compare's 1 says that the pictures differ, so its failures are 2.
    int failureStatus = 1;
    try {
        const TKnownWord* first = argc >= 2 ? FindKnownWord(argv[1]) : nullptr;
        if (first != nullptr && first->Kind == TWord::Compare && !AsksForHelp(argc, argv)) {
            failureStatus = 2;
            const int status = Compare(ParseCompare(argc, argv));
            FinishOutput();
            return status;
        }
        if (first != nullptr && first->Kind == TWord::Info && !AsksForHelp(argc, argv)) {
            if (argc != 3)
                throw TUsageError { Quoted("info"), "it takes one file name" };
            PrintInfo(argv[2]);
            FinishOutput();
            return 0;
        }
        const std::vector<TStep> steps = Parse(argc, argv);
        if (steps.empty()) {
            std::fputs(Usage().c_str(), stdout);
            FinishOutput();
            return 0;
        }
        Run(steps);
        FinishOutput();
        return 0;
    } catch (const TUsageError& error) {
        std::fprintf(stderr, "Cannot run %s: %s\n", error.subject.c_str(), error.reason.c_str());
        return 2;
    } catch (const Exception& error) {
        std::fprintf(stderr, "%s\n", error.Message().c_str());
        return failureStatus;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Cannot run piaskownica-cli: there is not enough memory\n");
        return failureStatus;
    } catch (const std::exception& error) {
        // The last resort, for a failure none of ours put into words: still one line in our style.
        std::fprintf(stderr, "Cannot run piaskownica-cli: %s\n", error.what());
        return failureStatus;
    }
}
