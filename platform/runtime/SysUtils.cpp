/*
 * Small wrappers over the system's clock, descriptors, paths and working directory, with the text
 * forms that file names and messages need. Time goes from Now through the two formatters; the
 * other functions stand alone. A path that cannot be read comes back empty, and a folder that
 * cannot be entered gives false.
 */
#include "SysUtils.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

TDateTime Now()
{
    // The precise clock, not time(): that reads the kernel's coarse clock, which can still show the
    // last second a few milliseconds after every other program shows the next one.
    timespec precise {};
    clock_gettime(CLOCK_REALTIME, &precise);
    const std::time_t now = precise.tv_sec;
    std::tm local {};
    localtime_r(&now, &local);
    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    return TDateTime { local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec };
}

AnsiString DateToStr(const TDateTime& moment)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", moment.Year, moment.Month, moment.Day);
    return AnsiString(text);
}

AnsiString TimeToStr(const TDateTime& moment)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", moment.Hour, moment.Minute, moment.Second);
    return AnsiString(text);
}

std::string ExtractFilePath(const std::string& fileName)
{
    // The cut falls just after the last slash: "a/b.txt" gives "a/" and "/b.txt" gives "/", so a
    // name can be appended as it is.
    const auto slash = fileName.find_last_of('/');
    return slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
}

void KeepStandardStreamsOpen() noexcept
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: `fd` itself, those below it being open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        // When the numbers are equal the slot is already filled, and closing it would empty it
        // again; a failed open (-1) skips this too.
        if (opened > fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

bool SetCurrentDir(const std::string& folder)
{
    return ::chdir(folder.c_str()) == 0;
}

std::string ProgramFileName()
{
    std::error_code failed;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
    return failed ? std::string() : program.string();
}

std::string PrintableFileName(std::string_view fileName)
{
    std::string shown;
    shown.reserve(fileName.size());
    for (const char c : fileName) {
        // Compared unsigned: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
        // count as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\')
            shown += "\\\\";
        else if (c == '\n')
            shown += "\\n";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\r')
            shown += "\\r";
        else if (byte < 0x20 || byte == 0x7F) {
            // Room for four characters and the terminating zero.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}
