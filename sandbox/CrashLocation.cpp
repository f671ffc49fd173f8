/*
 * Turns an address inside a loaded module into text for a reader: a source file and line, or else
 * a symbol and offset. The lines of a process's memory map are first reduced to the module's own
 * mappings, which then tell whether an address belongs to it and where it was loaded. The debug
 * information is read with libdwfl in a forked helper, which sends the text back through a pipe.
 * An empty string means that no location was found.
 */
#include "CrashLocation.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A source path as the user knows it: from the effects' folder on ("effects/FreeButtons.cpp"),
// since the module is built from the source tree's effects/ with absolute paths.
std::string ShownPath(std::string path)
{
    const std::string folder = "/effects/";
    // The last match counts, so a checkout that itself lies below another folder of that name is
    // still shortened fully; the + 1 drops the leading slash.
    if (const std::size_t at = path.rfind(folder); at != std::string::npos)
        return path.substr(at + 1);
    return path;
}

std::string Demangled(const char* name)
{
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence free as the deleter. A name that is
    // not a mangled one, such as a C function's, sets a non-zero status and is returned unchanged.
    const std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && plain ? plain.get() : name;
}

std::string LocationHere(int memory, std::uint64_t base, std::uint64_t address)
{
    static char* debuginfoPath = nullptr;
    const Dwfl_Callbacks callbacks { dwfl_build_id_find_elf, dwfl_standard_find_debuginfo, dwfl_offline_section_address, &debuginfoPath };
    Dwfl* dwfl = dwfl_begin(&callbacks);
    if (dwfl == nullptr)
        return {};
    std::string text;
    // libdwfl takes over the descriptor when the report succeeds, so it gets a duplicate and the
    // caller's stays open; after a failure the duplicate is still ours to close.
    const int fd = ::dup(memory);
    Dwfl_Module* module = fd >= 0 ? dwfl_report_elf(dwfl, "piaskownica-effects", "piaskownica-effects.so", fd, base, false) : nullptr;
    if (module == nullptr && fd >= 0)
        ::close(fd);
    dwfl_report_end(dwfl, nullptr, nullptr);
    if (module != nullptr) {
        int line = 0;
        const char* file = nullptr;
        if (Dwfl_Line* found = dwfl_module_getsrc(module, address))
            file = dwfl_lineinfo(found, nullptr, &line, nullptr, nullptr, nullptr);
        if (file != nullptr && line > 0) {
            text = ShownPath(file) + ":" + std::to_string(line);
        } else {
            // Without line information the nearest symbol has to do: an address 26 bytes past its
            // start ends in "+0x1a".
            GElf_Off offset = 0;
            GElf_Sym symbol;
            if (const char* name = dwfl_module_addrinfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr)) {
                char hex[32];
                std::snprintf(hex, sizeof hex, "+0x%llx", static_cast<unsigned long long>(offset));
                text = Demangled(name) + hex;
            }
        }
    }
    dwfl_end(dwfl);
    return text;
}

} // namespace

std::vector<TModuleMapping> ModuleMappings(const std::string& mapsLines, ino_t inode)
{
    std::vector<TModuleMapping> mappings;
    std::istringstream lines(mapsLines);
    for (std::string line; std::getline(lines, line);) {
        unsigned long long start = 0, end = 0, offset = 0, node = 0;
        char permissions[8];
        unsigned major = 0, minor = 0;
        // All seven fields must parse, and the path after them is ignored. With inode 42,
        // "1000-3000 r-xp 1000 00:01 42" gives Start 0x1000, End 0x3000 and Offset 0x1000. %7s
        // leaves room for the terminating zero in permissions.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu", &start, &end, permissions, &offset, &major, &minor, &node) == 7
            && node == inode)
            mappings.push_back({ start, end, offset });
    }
    return mappings;
}

bool InModule(const std::vector<TModuleMapping>& mappings, std::uint64_t address)
{
    for (const TModuleMapping& mapping : mappings)
        if (address >= mapping.Start && address < mapping.End)
            return true;
    return false;
}

std::string ModuleLocation(int memory, const std::vector<TModuleMapping>& mappings, std::uint64_t address)
{
    std::uint64_t base = 0;
    bool found = false;
    // The mapping of the file's offset 0 marks where the module was loaded; without one the
    // address cannot be related to the file.
    for (const TModuleMapping& mapping : mappings)
        if (mapping.Offset == 0) {
            base = mapping.Start;
            found = true;
        }
    if (!found || !InModule(mappings, address))
        return {};
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return {};
    const pid_t helper = ::fork();
    if (helper < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        return {};
    }
    if (helper == 0) {
        ::close(pipe[0]);
        const std::string text = LocationHere(memory, base, address);
        for (std::size_t written = 0; written < text.size();) {
            const ssize_t n = ::write(pipe[1], text.data() + written, text.size() - written);
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string text;
    char chunk[512];
    // Reads to end of file, which comes only because the parent has closed its own writing end.
    // Waiting for the helper before reading could hang both, were its text to fill the pipe.
    for (;;) {
        const ssize_t n = ::read(pipe[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    // Text counts only from a helper that exited normally with 0; if it crashed on the debug
    // information, whatever it had sent is dropped.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}
