#include "EffectChild.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

#include "ChildProcess.h"
#include "EffectReport.h"
#include "EffectsModule.h"
#include "Exception.h"
#include "FreeButtons.h"
#include "Pieces.h"
#include "TImage.h"

namespace {

// The child's own descriptors, after it has closed every other one.
constexpr int kSocket = 3;
constexpr int kModule = 4;

constexpr const char* kInterfaceSymbol = "PiaskownicaEffectsInterface";
// The buttons' effects by their C++ names, which carry the signature: a function of another
// signature has another name, so it is not found instead of being called with the wrong arguments.
struct TEffectName {
    const char* Symbol;
    const char* Shown;
};
constexpr TEffectName kButtonNames[] = {
    { "_Z13Button3EffectR6TImageS0_", "Button3Effect(TImage& source, TImage& result)" },
    { "_Z13Button4EffectR6TImageS0_", "Button4Effect(TImage& source, TImage& result)" },
    { "_Z13Button5EffectR6TImageS0_", "Button5Effect(TImage& source, TImage& result)" },
};

std::atomic<TChildPhase> phase { TChildPhase::Setup };
// The effect's process. A process the effect forks inherits the handlers below but is no part of
// the report: it must end as a process of its own would, saying nothing on the socket.
pid_t effectProcess = 0;

bool InEffectProcess() noexcept
{
    return ::getpid() == effectProcess;
}
std::atomic<TChildPhase>* sharedPhase = nullptr;

void EnterPhase(TChildPhase next) noexcept
{
    phase = next;
    if (sharedPhase != nullptr)
        *sharedPhase = next;
}

// Writes all of it to the program, as the signal handlers may.
bool SendAll(const void* data, std::size_t size) noexcept
{
    return SendWhole(kSocket, data, size);
}

bool ReceiveAll(void* data, std::size_t size) noexcept
{
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(kSocket, at, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendHeader(TReportKind kind, std::uint64_t length, std::uint32_t flags = 0) noexcept
{
    if (!InEffectProcess())
        return false;
    const TReportHeader header { kReportMagic, kind, phase.load(), flags, length };
    return SendAll(&header, sizeof header);
}

[[noreturn]] void Report(TReportKind kind, const std::string& text, int status = 0) noexcept
{
    std::fflush(nullptr);
    if (!SendHeader(kind, text.size()))
        ::_exit(kReportLostStatus);
    SendAll(text.data(), text.size());
    ::_exit(status);
}

// The module cannot be loaded: the fault as a 32-bit number, then the reason.
[[noreturn]] void Refuse(TEffectsFault fault, const std::string& reason) noexcept
{
    const auto code = static_cast<std::uint32_t>(fault);
    std::string payload;
    try {
        payload = std::string(reinterpret_cast<const char*>(&code), sizeof code) + reason;
    } catch (...) {
        ::_exit(126);
    }
    Report(TReportKind::Refused, payload);
}

// What an exception in flight says: an Exception's message, a std::exception's what(), or the
// type of anything else.
std::string CurrentExceptionText()
{
    try {
        throw;
    } catch (const Exception& error) {
        return error.Message();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        std::string name = type != nullptr ? type->name() : "unknown";
        int status = 0;
        const std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
        if (status == 0 && plain)
            name = plain.get();
        return "it threw an exception of type " + name + ", which is no std::exception";
    }
}

// Reports the exception in flight: what ends the child whenever one leaves the module's code.
[[noreturn]] void ReportCurrentException() noexcept
{
    // Left uncaught in a process the effect forked: ended as such an exception ends any process.
    if (!InEffectProcess())
        std::abort();
    try {
        throw;
    } catch (const std::bad_alloc&) {
        Report(TReportKind::OutOfMemory, {});
    } catch (...) {
        // pthread_exit or a cancellation unwinding the effect's thread: no C++ exception, so it
        // has no type. A catch of it must never end, or glibc aborts the process ("exception not
        // rethrown"), which was reported as an abort with no line.
        if (abi::__cxa_current_exception_type() == nullptr)
            Report(TReportKind::ThreadEnded, {});
        std::string text;
        try {
            text = CurrentExceptionText();
        } catch (...) {
            text = "it threw an exception";
        }
        Report(TReportKind::Threw, text);
    }
}

// --- Crashes ---------------------------------------------------------------------------------

constexpr std::size_t kAltStackBytes = std::size_t { 256 } << 10;
constexpr int kCrashSignals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS };

// The lines of /proc/self/maps that name the module's memory file, gathered in the handler with
// nothing but open, read and close.
struct TMapsLines {
    char Text[8192];
    std::size_t Size = 0;
};

bool Mentions(const char* line, std::size_t length, const char* word) noexcept
{
    const std::size_t wordLength = std::strlen(word);
    for (std::size_t i = 0; i + wordLength <= length; ++i)
        if (std::memcmp(line + i, word, wordLength) == 0)
            return true;
    return false;
}

void GatherModuleMaps(TMapsLines& out) noexcept
{
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    static char chunk[4096];
    static char line[1024];
    std::size_t lineLength = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                if (lineLength < sizeof line)
                    line[lineLength++] = chunk[i];
                continue;
            }
            if (Mentions(line, lineLength, "piaskownica-effects") && out.Size + lineLength + 1 <= sizeof out.Text) {
                std::memcpy(out.Text + out.Size, line, lineLength);
                out.Size += lineLength;
                out.Text[out.Size++] = '\n';
            }
            lineLength = 0;
        }
    }
    ::close(fd);
}

void OnCrash(int signal, siginfo_t* info, void* context)
{
    if (!InEffectProcess()) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        ::_exit(128 + signal);
    }
    static TCrashRecord record;
    static TMapsLines maps;
    record = {};
    record.Signal = signal;
    record.Code = info->si_code;
    record.Address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    std::uint64_t stackPointer = 0;
    const auto* machine = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    record.Pc = static_cast<std::uint64_t>(machine->uc_mcontext.gregs[REG_RIP]);
    stackPointer = static_cast<std::uint64_t>(machine->uc_mcontext.gregs[REG_RSP]);
    if (signal == SIGSEGV && info->si_code > 0) {
        // The page fault's error code: bit 1 a write, bit 4 an instruction fetch.
        const auto error = static_cast<std::uint64_t>(machine->uc_mcontext.gregs[REG_ERR]);
        record.Access = (error & 16) != 0 ? TFaultAccess::Execute : (error & 2) != 0 ? TFaultAccess::Write : TFaultAccess::Read;
    }
#elif defined(__aarch64__)
    record.Pc = machine->uc_mcontext.pc;
    stackPointer = machine->uc_mcontext.sp;
#else
    (void)machine;
#endif
    // A fault just below the stack pointer is the stack running into its guard: a recursion
    // without end, most likely.
    constexpr std::uint64_t kNear = 64 << 10;
    if (signal == SIGSEGV && stackPointer != 0 && record.Address + kNear >= stackPointer && record.Address <= stackPointer + kNear)
        record.StackOverflow = 1;
    // A call through a bad function pointer faults on the jump, where no unwinder can start: the
    // call's return address, on top of the stack, is the first frame. Read with a system call,
    // which fails instead of faulting where the stack pointer is bad too.
    if (record.Access == TFaultAccess::Execute && stackPointer != 0) {
        std::uint64_t returnAddress = 0;
        iovec into { &returnAddress, sizeof returnAddress };
        iovec from { reinterpret_cast<void*>(stackPointer), sizeof returnAddress };
        if (::process_vm_readv(::getpid(), &into, 1, &from, 1, 0) == static_cast<ssize_t>(sizeof returnAddress) && returnAddress != 0)
            record.Frames[record.FrameCount++] = returnAddress;
    }
    void* frames[kCrashFrames];
    const int count = ::backtrace(frames, static_cast<int>(kCrashFrames - record.FrameCount));
    for (int i = 0; i < count; ++i)
        record.Frames[record.FrameCount++] = reinterpret_cast<std::uintptr_t>(frames[i]);
    maps.Size = 0;
    GatherModuleMaps(maps);
    if (!SendHeader(TReportKind::Crashed, sizeof record + maps.Size))
        ::_exit(kReportLostStatus);
    if (SendAll(&record, sizeof record))
        SendAll(maps.Text, maps.Size);
    ::_exit(128 + signal);
}

// A stack for the crash handler of the calling thread, so that it can report a stack overflow too.
void* TakeSignalStack() noexcept
{
    void* stack = ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED)
        return nullptr;
    stack_t alternate {};
    alternate.ss_sp = stack;
    alternate.ss_size = kAltStackBytes;
    ::sigaltstack(&alternate, nullptr);
    return stack;
}

// A thread the effect (or the module's start-up code) starts: its signal stack taken before its
// own code runs, and given back when it ends.
struct TThreadStart {
    void* (*Routine)(void*);
    void* Argument;
};

class TThreadSignalStack {
public:
    TThreadSignalStack() noexcept : stack_(TakeSignalStack()) { }
    ~TThreadSignalStack()
    {
        if (stack_ == nullptr)
            return;
        stack_t off {};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(stack_, kAltStackBytes);
    }
    TThreadSignalStack(const TThreadSignalStack&) = delete;
    TThreadSignalStack& operator=(const TThreadSignalStack&) = delete;

private:
    void* stack_;
};

void* StartWithSignalStack(void* start)
{
    const TThreadStart given = *static_cast<TThreadStart*>(start);
    delete static_cast<TThreadStart*>(start);
    static thread_local TThreadSignalStack stack;
    (void)stack;
    return given.Routine(given.Argument);
}

void InstallCrashHandlers()
{
    TakeSignalStack();
    // backtrace loads its unwinder at its first call, which the handler must not be the one to do.
    void* warmUp[2];
    ::backtrace(warmUp, 2);
    struct sigaction action {};
    action.sa_sigaction = OnCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const int signal : kCrashSignals)
        ::sigaction(signal, &action, nullptr);
    // An abort or a crash while one is reported ends the child by the signal itself.
    sigset_t crashes;
    sigemptyset(&crashes);
    for (const int signal : kCrashSignals)
        sigaddset(&crashes, signal);
    ::sigprocmask(SIG_UNBLOCK, &crashes, nullptr);
}

// --- Exits -----------------------------------------------------------------------------------

// exit() would run the program's own atexit handlers and static destructors, and write its copied
// stdio buffers, in the child: this handler, registered last and so run first, leaves at once.
void OnExit(int status, void*)
{
    std::fflush(nullptr);
    if (!InEffectProcess())
        ::_exit(status);
    const std::int32_t code = status;
    if (!SendHeader(TReportKind::ExitCalled, sizeof code))
        ::_exit(kReportLostStatus);
    SendAll(&code, sizeof code);
    ::_exit(status);
}

void OnQuickExit()
{
    std::fflush(nullptr);
    SendHeader(TReportKind::QuickExitCalled, 0);
}

// --- Setting up ------------------------------------------------------------------------------

// Moves the socket and the module's memory file to 3 and 4 and closes every other descriptor but
// standard input, output and error: the display connection, the program's files, everything.
void KeepOnlyOwnDescriptors(int socket, int module)
{
    const int movedSocket = ::fcntl(socket, F_DUPFD, 5);
    const int movedModule = ::fcntl(module, F_DUPFD, 5);
    if (movedSocket < 0 || movedModule < 0 || ::dup2(movedSocket, kSocket) != kSocket || ::dup2(movedModule, kModule) != kModule)
        ::_exit(126);
    if (::syscall(SYS_close_range, 5U, ~0U, 0U) != 0) {
        const long highest = ::sysconf(_SC_OPEN_MAX);
        for (long fd = 5; fd < (highest > 0 ? highest : 1024); ++fd)
            ::close(static_cast<int>(fd));
    }
}

struct TPaneBefore;
void ReadEveryPage(const TPaneBefore& pane);

// The result's pages that the fork left out: mapped afresh, their pages put in on several threads
// (one thread alone takes three times as long) unless the program's writes put them in, then
// filled by the program.
void TakeFreshPages(const TEffectChildJob& job, const TPaneBefore& source)
{
    if (job.FreshSize == 0) {
        ReadEveryPage(source);
        return;
    }
    void* at = ::mmap(job.FreshBegin, job.FreshSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (at != job.FreshBegin)
        ::_exit(126);
    // Huge pages where the system gives them on asking: putting in and filling 192 MiB then takes
    // 8-12 ms instead of 60-80 (an 8192x8192 24-bit "3" with an empty body, click to repaint 35-44 ms
    // instead of 90-130). Where it says never, this does nothing and 4K pages follow.
    ::madvise(at, job.FreshSize, MADV_HUGEPAGE);
    std::uint8_t* begin = job.FreshBegin;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (job.FreshMapping == TFreshMapping::ByTheChild) {
        ForEachPiece(job.FreshSize, kMinPieceBytes, [=](std::size_t from, std::size_t to) {
            // Whole pages, as madvise takes them; a page cut between two pieces goes to the first.
            from = (from + page - 1) / page * page;
            to = std::min(job.FreshSize, (to + page - 1) / page * page);
            if (from >= to)
                return;
            if (::madvise(begin + from, to - from, MADV_POPULATE_WRITE) != 0)
                for (std::size_t i = from; i < to; i += page)
                    begin[i] = 0;
        });
    }
    const auto ready = TSetupMessage::Ready;
    TSetupMessage answer {};
    if (!SendAll(&ready, 1))
        ::_exit(126);
    // While the program writes the result's bytes (0.6 ms of 8192x8192 24-bit).
    ReadEveryPage(source);
    if (!ReceiveAll(&answer, 1))
        ::_exit(126);
    if (answer == TSetupMessage::BytesFollow && !ReceiveAll(job.FreshBegin, job.FreshSize))
        ::_exit(126);
}

// The effect may take `margin` more bytes of address space than the child has now (but no more
// than it was allowed anyway): an effect that would eat the machine's memory gets std::bad_alloc
// instead of the system's out-of-memory killer.
void BoundMemory(std::size_t margin)
{
    if (margin == 0)
        return;
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    if (pages <= 0)
        return;
    rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    const rlim_t wanted = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + margin;
    if (limit.rlim_cur == RLIM_INFINITY || wanted < limit.rlim_cur)
        limit.rlim_cur = wanted;
    // The hard limit too: below it, the effect could raise its own limit back (setrlimit) and eat
    // the machine's memory after all.
    limit.rlim_max = limit.rlim_cur;
    ::setrlimit(RLIMIT_AS, &limit);
}

// --- The panes -------------------------------------------------------------------------------

struct TPaneBefore {
    const std::uint8_t* Bits = nullptr;
    std::size_t Size = 0;
    int Width = 0, Height = 0;
    TPixelFormat Format = TPixelFormat::Bits24;
    TColorMasks Masks;
    std::vector<TColor> Palette;
};


const TBitmap* PictureOf(TImage& image)
{
    const TBitmap* bitmap = image.GetPicture()->GetGraphic();
    return bitmap != nullptr && !bitmap->Empty() ? bitmap : nullptr;
}

TPaneBefore Before(TImage& image)
{
    TPaneBefore before;
    if (const TBitmap* bitmap = PictureOf(image)) {
        before = { bitmap->StoredBytes().data(), bitmap->GetBitsSize(), bitmap->GetWidth(), bitmap->GetHeight(), bitmap->GetPixelFormat(),
            bitmap->GetMasks(), bitmap->GetPalette() };
    }
    return before;
}

// The child's first read of each page after the fork is slow (the copied page tables are filled
// in as it reads): one byte a page, on several threads, before the effect reads the source pixel
// by pixel.
void ReadEveryPage(const TPaneBefore& pane)
{
    if (pane.Size < kMinPieceBytes)
        return;
    const std::uint8_t* bytes = pane.Bits;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::atomic<unsigned> sum { 0 };
    ForEachPiece(pane.Size, kMinPieceBytes, [&](std::size_t from, std::size_t to) {
        unsigned local = 0;
        for (std::size_t i = from; i < to; i += page)
            local += static_cast<const volatile std::uint8_t*>(bytes)[i];
        sum += local;
    });
}

// Whether any page of [bytes, bytes + size) was written since the fork: a page the child wrote is
// its own copy, mapped by it alone, which /proc/self/pagemap tells (bit 56). When it cannot be
// told, the answer is yes.
bool PagesWritten(const std::uint8_t* bytes, std::size_t size, const TEffectChildJob& job)
{
    if (size == 0)
        return false;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes) / page;
    const auto end = (reinterpret_cast<std::uintptr_t>(bytes) + size + page - 1) / page;
    const auto freshBegin = reinterpret_cast<std::uintptr_t>(job.FreshBegin);
    if (job.FreshSize != 0 && reinterpret_cast<std::uintptr_t>(bytes) < freshBegin + job.FreshSize
        && freshBegin < reinterpret_cast<std::uintptr_t>(bytes) + size)
        return true;
    const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    constexpr std::uint64_t kExclusive = std::uint64_t { 1 } << 56;
    constexpr std::uint64_t kSwapped = std::uint64_t { 1 } << 62;
    std::vector<std::uint64_t> entries(4096);
    bool written = false;
    for (std::uintptr_t at = begin; at < end && !written;) {
        const std::size_t count = std::min<std::size_t>(entries.size(), end - at);
        const ssize_t got = ::pread(fd, entries.data(), count * sizeof(std::uint64_t), static_cast<off_t>(at * sizeof(std::uint64_t)));
        if (got != static_cast<ssize_t>(count * sizeof(std::uint64_t))) {
            written = true;
            break;
        }
        for (std::size_t i = 0; i < count && !written; ++i)
            written = (entries[i] & (kExclusive | kSwapped)) != 0;
        at += count;
    }
    ::close(fd);
    return written;
}

TPaneRecord RecordOf(TImage& image, const TPaneBefore& before, const TEffectChildJob& job, std::vector<TColor>& palette)
{
    TPaneRecord record {};
    record.ViewWidth = image.GetWidth();
    record.ViewHeight = image.GetHeight();
    record.AutoSize = image.GetAutoSize();
    record.Stretch = image.GetStretch();
    const TBitmap* bitmap = PictureOf(image);
    if (bitmap == nullptr) {
        record.Kind = before.Bits == nullptr ? TPaneKind::Unchanged : TPaneKind::NoPicture;
        return record;
    }
    // Packs 1-, 2- and 4-bit pixels that the effect unpacked.
    const std::uint8_t* bits = bitmap->StoredBytes().data();
    const bool sameLayout = bits == before.Bits && bitmap->GetBitsSize() == before.Size && bitmap->GetWidth() == before.Width
        && bitmap->GetHeight() == before.Height && bitmap->GetPixelFormat() == before.Format && bitmap->GetMasks() == before.Masks
        && bitmap->GetPalette() == before.Palette;
    if (sameLayout && !PagesWritten(bits, before.Size, job)) {
        record.Kind = TPaneKind::Unchanged;
        return record;
    }
    record.Kind = TPaneKind::Picture;
    record.Width = bitmap->GetWidth();
    record.Height = bitmap->GetHeight();
    record.Format = static_cast<std::uint32_t>(bitmap->GetPixelFormat());
    record.Masks = bitmap->GetMasks();
    palette = bitmap->GetPalette();
    record.PaletteEntries = static_cast<std::uint32_t>(palette.size());
    record.Address = reinterpret_cast<std::uintptr_t>(bits);
    record.Size = bitmap->GetBitsSize();
    return record;
}

// Whether this process has no thread but the calling one and no child process. It is the reaper
// of whatever its descendants leave (PR_SET_CHILD_SUBREAPER), so with no child it has no
// descendant at all, and with no other thread none can be started before it ends.
bool Alone() noexcept
{
    int threads = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* task = ::readdir(tasks))
            if (task->d_name[0] != '.')
                ++threads;
        ::closedir(tasks);
    }
    if (threads != 1)
        return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(::syscall(SYS_gettid)));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char any = 0;
    ssize_t got = 0;
    while ((got = ::read(fd, &any, 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return got == 0;
}

[[noreturn]] void HandBack(const TEffectChildJob& job, const TPaneBefore& sourceBefore, const TPaneBefore& resultBefore)
{
    // The effect returned in a process it forked, too: only its own process hands back.
    if (!InEffectProcess())
        ::_exit(0);
    EnterPhase(TChildPhase::HandingBack);
    std::fflush(nullptr);
    std::vector<TColor> palettes[2];
    const TPaneRecord records[2] = { RecordOf(*job.Source, sourceBefore, job, palettes[0]),
        RecordOf(*job.Result, resultBefore, job, palettes[1]) };
    std::uint64_t length = sizeof records;
    for (const auto& palette : palettes)
        length += palette.size() * sizeof(TColor);
    if (!SendHeader(TReportKind::Done, length, Alone() ? kReportAlone : 0))
        ::_exit(kReportLostStatus);
    for (int i = 0; i < 2; ++i)
        if (!SendAll(&records[i], sizeof records[i]) || !SendAll(palettes[i].data(), palettes[i].size() * sizeof(TColor)))
            ::_exit(0);
    for (;;) {
        TParentCommand command {};
        if (!ReceiveAll(&command, 1) || command != TParentCommand::SendBytes)
            ::_exit(0);
        for (const TPaneRecord& record : records)
            if (record.Kind == TPaneKind::Picture && !SendAll(reinterpret_cast<const void*>(record.Address), record.Size))
                ::_exit(0);
    }
}

} // namespace

// Every thread of this program starts here. In an effect's process, once the module is being
// loaded, a thread gets a signal stack of its own first, as the effect's own thread has: without
// one, a stack overflow in a thread the effect started would end the process before the crash
// report could name its line. Everywhere else this is the system's pthread_create as it is.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) noexcept
{
    using TCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<TCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (create == nullptr)
        return EAGAIN;
    if (!InEffectProcess() || phase.load() == TChildPhase::Setup)
        return create(thread, attributes, routine, argument);
    auto* start = new (std::nothrow) TThreadStart { routine, argument };
    if (start == nullptr)
        return EAGAIN;
    const int error = create(thread, attributes, StartWithSignalStack, start);
    if (error != 0)
        delete start;
    return error;
}

std::string ChildModuleName()
{
    return "/proc/self/fd/" + std::to_string(kModule);
}

void RunEffectChild(int socket, const TEffectChildJob& job)
{
    sharedPhase = job.SharedPhase;
    effectProcess = ::getpid();
    // What the effect's processes leave when they end comes to this one while it lives, so that
    // it knows at the end whether it leaves anything (Alone).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    KeepOnlyOwnDescriptors(socket, job.ModuleMemory);
    // Nothing may reach the window's widgets from here: the panes tell no one of their changes.
    job.Source->SetOnChange({});
    job.Result->SetOnChange({});
    // Printing to find a fault works even when the effect then crashes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The process has a group of its own, never the terminal's foreground one: a read of the
    // terminal would stop it (SIGTTIN) until the user pressed Esc or Ctrl+C, not knowing why, and
    // with `stty tostop` a write would too. Ignored, the read fails at once and the write is shown.
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
    InstallCrashHandlers();
    std::set_terminate([] {
        if (std::current_exception())
            ReportCurrentException();
        std::abort();
    });
    ::on_exit(OnExit, nullptr);
    ::at_quick_exit(OnQuickExit);

    const TPaneBefore sourceBefore = Before(*job.Source);
    TakeFreshPages(job, sourceBefore);
    const TPaneBefore resultBefore = Before(*job.Result);
    BoundMemory(job.MemoryMargin);

    EnterPhase(TChildPhase::Loading);
    // RTLD_NOW: a symbol the program lacks fails here, not at the first call of an effect.
    void* handle = nullptr;
    try {
        handle = ::dlopen(ChildModuleName().c_str(), RTLD_NOW | RTLD_LOCAL);
    } catch (...) {
        ReportCurrentException();
    }
    ::close(kModule);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        Refuse(TEffectsFault::Unloadable, error != nullptr ? error : "unknown error");
    }
    const auto* built = static_cast<const TEffectsInterface*>(::dlsym(handle, kInterfaceSymbol));
    if (built == nullptr)
        Refuse(TEffectsFault::OtherInterface, "it does not say which interface it was built against: build it as piaskownica-effects");
    // The version alone first: a module of another version may hold a shorter structure.
    if (built->Version != kEffectsInterface.Version)
        Refuse(TEffectsFault::OtherInterface,
            "it was built against another interface (version " + std::to_string(built->Version) + ") than the program's (version "
                + std::to_string(kEffectsInterface.Version) + "): build both from the same tree");
    if (!(*built == kEffectsInterface)) {
        const std::string builtHash(built->HeadersHash, strnlen(built->HeadersHash, sizeof built->HeadersHash));
        Refuse(TEffectsFault::OtherInterface,
            "it was built against another interface: other headers of platform/ and picture/ (hash " + builtHash.substr(0, 12) + ", views of "
                + std::to_string(built->ImageSize) + " bytes) than the program's (hash " + std::string(kEffectsInterface.HeadersHash).substr(0, 12)
                + ", views of " + std::to_string(kEffectsInterface.ImageSize)
                + " bytes); a header changed since the program was built: rebuild both from the same tree");
    }
    if (job.CheckButtons)
        for (const TEffectName& name : kButtonNames)
            if (::dlsym(handle, name.Symbol) == nullptr)
                Refuse(TEffectsFault::MissingEffect,
                    std::string("it has no ") + name.Shown + ": is the function missing, or its signature another?");
    using TEffect = void (*)(TImage& source, TImage& result);
    const auto effect = reinterpret_cast<TEffect>(::dlsym(handle, job.Symbol.c_str()));
    if (effect == nullptr)
        Report(TReportKind::NoFunction, {});

    EnterPhase(TChildPhase::Running);
    try {
        effect(*job.Source, *job.Result);
    } catch (...) {
        ReportCurrentException();
    }
    HandBack(job, sourceBefore, resultBefore);
}
