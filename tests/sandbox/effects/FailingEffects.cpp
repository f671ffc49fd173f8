// An effects module of effects that fail, one a function, for the tests of effects run in a
// process of their own (tests/sandbox/EffectProcessTest.cpp). Button3Effect runs the one named by
// PIASKOWNICA_TEST_EFFECT, so the CLI's word 3 reaches each; PIASKOWNICA_TEST_STARTUP makes the
// module's start-up code fail. A line the tests expect in a message is marked "// line: NAME".

#include <cassert>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ColorRules.h"
#include "Exception.h"
#include "FreeButtons.h"

// The negative of the source in the result, as a good effect.
void Negative(TImage& source, TImage& result)
{
    for (int y = 0; y < source.GetHeight(); ++y)
        for (int x = 0; x < source.GetWidth(); ++x) {
            const TChannels c = SplitColor(source.GetCanvas()->GetPixel(x, y));
            result.GetCanvas()->SetPixel(x, y, JoinColor(255 - c.Red, 255 - c.Green, 255 - c.Blue));
        }
}

// Each failing effect writes both panes first: none of it may reach the program.
void Scribble(TImage& source, TImage& result)
{
    source.GetCanvas()->SetPixel(0, 0, JoinColor(1, 2, 3));
    result.GetCanvas()->SetPixel(0, 0, JoinColor(4, 5, 6));
}

void WriteToNull(TImage& source, TImage& result)
{
    Scribble(source, result);
    volatile int* volatile address = nullptr;
    *address = 1;  // line: write-null
}

void ReadWild(TImage& source, TImage& result)
{
    Scribble(source, result);
    const volatile int* volatile address = reinterpret_cast<const volatile int*>(std::uintptr_t { 0x10 });
    result.GetCanvas()->SetPixel(1, 0, *address);  // line: read-wild
}

void BusError(TImage& source, TImage& result)
{
    Scribble(source, result);
    // A mapping of an empty file: its page lies past the file's end.
    const int file = ::memfd_create("empty", 0);
    const auto* page = static_cast<const volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, file, 0));
    result.GetCanvas()->SetPixel(1, 0, page[0]);  // line: bus
}

void CallNull(TImage& source, TImage& result)
{
    Scribble(source, result);
    void (*volatile function)() = nullptr;
    function();  // line: call-null
    result.GetCanvas()->SetPixel(1, 0, 0);
}

// The same call as the last statement, which an optimising compiler makes a jump.
void CallNullLast(TImage& source, TImage& result)
{
    Scribble(source, result);
    void (*volatile function)(TImage&, TImage&) = nullptr;
    function(source, result);  // line: call-null-last
}

void IllegalInstruction(TImage& source, TImage& result)
{
    Scribble(source, result);
    __builtin_trap();  // line: illegal
}

void DivideByZero(TImage& source, TImage& result)
{
    Scribble(source, result);
    volatile int zero = 0;
    result.GetCanvas()->SetPixel(1, 0, source.GetWidth() / zero);  // line: divide
}

void Abort(TImage& source, TImage& result)
{
    Scribble(source, result);
    std::abort();  // line: abort
}

void FailedAssert(TImage& source, TImage& result)
{
    Scribble(source, result);
    assert(source.GetWidth() < 0);  // line: assert
}

// Calls itself without end; the room on each frame keeps it from becoming a loop.
volatile int depthLimit = -1;
int Deeper(int depth)  // line: deeper
{
    volatile char room[256];
    room[depth % 256] = 1;
    if (depth == depthLimit)
        return 0;
    return Deeper(depth + 1) + room[0];  // line: recurse
}

void Recurse(TImage& source, TImage& result)
{
    Scribble(source, result);
    result.GetCanvas()->SetPixel(1, 0, Deeper(0));
}

// The same recursion in a thread of the effect's own.
void RecurseInThread(TImage& source, TImage& result)
{
    Scribble(source, result);
    int got = 0;
    std::thread([&got] { got = Deeper(0); }).join();
    result.GetCanvas()->SetPixel(1, 0, got);
}

void ThrowException(TImage& source, TImage& result)
{
    Scribble(source, result);
    throw Exception("boom");
}

void ThrowStd(TImage& source, TImage& result)
{
    Scribble(source, result);
    throw std::runtime_error("a standard boom");
}

void ThrowInt(TImage& source, TImage& result)
{
    Scribble(source, result);
    throw 42;
}

void EndThread(TImage& source, TImage& result)
{
    Scribble(source, result);
    ::pthread_exit(nullptr);
}

void AskTooMuch(TImage& source, TImage& result)
{
    Scribble(source, result);
    volatile std::size_t huge = std::size_t { 1 } << 44;
    // Volatile, here and in FillMemory: clang drops an allocation nothing can see.
    char* volatile bytes = new char[huge];
    result.GetCanvas()->SetPixel(1, 0, bytes[0]);
}

// Takes memory and uses it, 64 MiB at a time, until there is no more.
void FillMemory(TImage& source, TImage& result)
{
    Scribble(source, result);
    constexpr std::size_t kChunk = std::size_t { 64 } << 20;
    for (;;) {
        char* volatile chunk = new char[kChunk];
        std::memset(chunk, 1, kChunk);
    }
}

// Raises its process's limit of address space as far as it may, then asks for more than that
// process may take, as an effect that wants room of its own might.
void RaiseLimitThenAsk(TImage& source, TImage& result)
{
    Scribble(source, result);
    rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_AS, &limit);
    // Reserved and never touched: without the limit the system hands it over at once.
    constexpr std::size_t kHuge = std::size_t { 64 } << 30;
    void* const at = ::mmap(nullptr, kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED)
        throw std::bad_alloc();
    ::munmap(at, kHuge);
}

void CallExit(TImage& source, TImage& result)
{
    Scribble(source, result);
    std::exit(3);
}

void CallUnderscoreExit(TImage& source, TImage& result)
{
    Scribble(source, result);
    ::_exit(4);
}

void CallQuickExit(TImage& source, TImage& result)
{
    Scribble(source, result);
    std::quick_exit(5);
}

void Loop(TImage& source, TImage& result)
{
    Scribble(source, result);
    volatile int turns = 0;
    for (;;)
        turns = turns + 1;
}

void KillSelf(TImage& source, TImage& result)
{
    Scribble(source, result);
    ::kill(::getpid(), SIGKILL);
    ::pause();
}

// Harms that must stay in the effect's own process; each then gives the negative.
void WritePastRow(TImage& source, TImage& result)
{
    Negative(source, result);
    std::uint8_t* last = result.GetPicture()->GetBitmap()->GetScanLine(0);
    std::memset(last + result.GetPicture()->GetBitmap()->GetStride(), 0xAB, 64);
}

void CloseDescriptors(TImage& source, TImage& result)
{
    Negative(source, result);
    for (int fd = 0; fd < 1024; ++fd)
        ::close(fd);
}

// Writes where its process's report goes, as an effect that takes descriptor 3 for its own.
void WriteToReport(TImage& source, TImage& result)
{
    const char text[] = "a line of the effect's own, longer than a report's header";
    if (::write(3, text, sizeof text) < 0)
        throw Exception("no descriptor 3");
    Negative(source, result);
}

// Closes them and lives on, as an effect that goes on working after it did.
void CloseDescriptorsAndWait(TImage& source, TImage& result)
{
    CloseDescriptors(source, result);
    for (;;)
        ::pause();
}

// Prints a line on standard output and one on standard error, then the negative.
void Print(TImage& source, TImage& result)
{
    std::printf("a line of the effect on standard output\n");
    std::fprintf(stderr, "a line of the effect on standard error\n");
    Negative(source, result);
}

// Reads a key from its standard input, as an effect that waits for one; then the negative.
void ReadInput(TImage& source, TImage& result)
{
    char key = 0;
    if (::read(0, &key, 1) > 0)
        throw Exception("a key that nobody typed");
    Negative(source, result);
}

void ChangeFolder(TImage& source, TImage& result)
{
    Negative(source, result);
    if (::chdir("/") != 0)
        throw Exception("no /");
}

void ForkAndStay(TImage& source, TImage& result)
{
    if (::fork() == 0)
        for (;;)
            ::pause();
    Negative(source, result);
}

// A process forked to do a part of the work, which ends by exit(), an exception or a return from
// the effect: none of it is the effect's report.
void ForkAndWait(TImage& source, TImage& result, int how)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (how == 0)
            std::exit(0);
        if (how == 1)
            throw std::runtime_error("from the forked process");
        return;
    }
    ::waitpid(child, nullptr, 0);
    Negative(source, result);
}

void ForkAndExit(TImage& source, TImage& result)
{
    ForkAndWait(source, result, 0);
}

void ForkAndThrow(TImage& source, TImage& result)
{
    ForkAndWait(source, result, 1);
}

void ForkAndReturn(TImage& source, TImage& result)
{
    ForkAndWait(source, result, 2);
}

// Starts a process that leaves the effect's process group (setsid()), as a server an effect
// starts would, and a second one below it; each appends its pid to the file named by
// PIASKOWNICA_TEST_PID_FILE and sleeps for minutes with the standard output it inherited.
// Returns once both are there.
[[noreturn]] void SleepEscaped(int ready)
{
    const char* file = std::getenv("PIASKOWNICA_TEST_PID_FILE");
    const std::string line = std::to_string(::getpid()) + "\n";
    if (FILE* pids = file != nullptr ? std::fopen(file, "a") : nullptr) {
        std::fputs(line.c_str(), pids);
        std::fclose(pids);
    }
    (void)!::write(ready, "x", 1);
    ::sleep(300);
    ::_exit(0);
}

void AwaitEscaped(int (&ready)[2], int count)
{
    ::close(ready[1]);
    char byte = 0;
    for (int started = 0; started < count; ++started)
        if (::read(ready[0], &byte, 1) != 1)
            throw Exception("the escaped processes did not start");
    ::close(ready[0]);
}

void Escape()
{
    int ready[2];
    if (::pipe(ready) != 0)
        throw Exception("no pipe");
    if (::fork() == 0) {
        ::setsid();
        ::fork();
        SleepEscaped(ready[1]);
    }
    AwaitEscaped(ready, 2);
}

// The same through a process that ends at once, reaped by the effect: what it started is no
// child of the effect's, and the effect's process has no child left when it returns.
void EscapeThroughOneThatEnds(TImage& source, TImage& result)
{
    int ready[2];
    if (::pipe(ready) != 0)
        throw Exception("no pipe");
    const pid_t first = ::fork();
    if (first == 0) {
        ::setsid();
        if (::fork() == 0)
            SleepEscaped(ready[1]);
        ::_exit(0);
    }
    AwaitEscaped(ready, 1);
    ::waitpid(first, nullptr, 0);
    Negative(source, result);
}

void EscapeAndReturn(TImage& source, TImage& result)
{
    Escape();
    Negative(source, result);
}

void EscapeAndCrash(TImage& source, TImage& result)
{
    Escape();
    WriteToNull(source, result);
}

void EscapeAndExit(TImage& source, TImage& result)
{
    Escape();
    CallExit(source, result);
}

void EscapeAndLoop(TImage& source, TImage& result)
{
    Escape();
    Loop(source, result);
}

void StartThread(TImage& source, TImage& result)
{
    std::thread([] {
        for (;;)
            ::pause();
    }).detach();
    Negative(source, result);
}

// The panes given new shapes: the source an 8-bit palette picture of 3x2, the result a new
// bitmap of 32 bits, 4x5, its view sized apart from it.
void Reshape(TImage& source, TImage& result)
{
    source.GetPicture()->GetBitmap()->SetLayout(3, 2, TPixelFormat::Bits8, {}, { 0, JoinColor(10, 20, 30), JoinColor(200, 0, 0) },
        TPixelFill::Zero);
    source.GetCanvas()->SetPixel(2, 1, JoinColor(200, 0, 0));
    TBitmap fresh;
    fresh.SetLayout(4, 5, TPixelFormat::Bits32, kMasks888, {}, TPixelFill::White);
    fresh.GetCanvas()->SetPixel(3, 4, JoinColor(9, 8, 7));
    *result.GetPicture()->GetBitmap() = std::move(fresh);
    result.SetAutoSize(false);
    result.SetSize(40, 50);
}

// Writes the source's rows straight, with no change notice.
void WriteSourceRows(TImage& source, TImage& result)
{
    TBitmap* bitmap = source.GetPicture()->GetBitmap();
    std::memset(bitmap->GetScanLine(bitmap->GetHeight() - 1), 0x22, bitmap->GetStride());
    Negative(source, result);
}

// Reads the source only.
void OnlyReads(TImage& source, TImage& result)
{
    Negative(source, result);
}

void Button3Effect(TImage& source, TImage& result)
{
    using TEffect = void (*)(TImage&, TImage&);
    static const std::map<std::string, TEffect> effects {
        { "WriteToNull", WriteToNull }, { "ReadWild", ReadWild }, { "CallNull", CallNull }, { "CallNullLast", CallNullLast }, { "BusError", BusError },
        { "IllegalInstruction", IllegalInstruction }, { "DivideByZero", DivideByZero }, { "Abort", Abort },
        { "FailedAssert", FailedAssert }, { "Recurse", Recurse }, { "RecurseInThread", RecurseInThread }, { "ThrowException", ThrowException }, { "ThrowStd", ThrowStd },
        { "ThrowInt", ThrowInt }, { "AskTooMuch", AskTooMuch }, { "FillMemory", FillMemory }, { "CallExit", CallExit },
        { "CallUnderscoreExit", CallUnderscoreExit }, { "CallQuickExit", CallQuickExit }, { "Loop", Loop }, { "KillSelf", KillSelf },
        { "CloseDescriptors", CloseDescriptors }, { "CloseDescriptorsAndWait", CloseDescriptorsAndWait },
        { "WriteToReport", WriteToReport }, { "ReadInput", ReadInput }, { "Print", Print }, { "ChangeFolder", ChangeFolder },
        { "ForkAndExit", ForkAndExit }, { "ForkAndThrow", ForkAndThrow }, { "ForkAndReturn", ForkAndReturn }, { "Negative", Negative },
        { "EscapeAndReturn", EscapeAndReturn }, { "EscapeThroughOneThatEnds", EscapeThroughOneThatEnds }, { "EscapeAndCrash", EscapeAndCrash },
    };
    const char* name = std::getenv("PIASKOWNICA_TEST_EFFECT");
    const auto found = effects.find(name != nullptr ? name : "Negative");
    if (found == effects.end())
        throw Exception("no test effect " + std::string(name));
    found->second(source, result);
}

void Button4Effect(TImage&, TImage&)
{
}

void Button5Effect(TImage&, TImage&)
{
}

namespace {

int StartUp()
{
    const char* what = std::getenv("PIASKOWNICA_TEST_STARTUP");
    const std::string failure = what != nullptr ? what : "";
    if (failure == "crash") {
        volatile int* volatile address = nullptr;
        *address = 2;  // line: startup-crash
    }
    if (failure == "exit")
        std::exit(7);
    if (failure == "throw")
        throw std::runtime_error("no start");
    if (failure == "loop")
        for (volatile int turns = 0;;)
            turns = turns + 1;
    return 1;
}

[[maybe_unused]] const int startedUp = StartUp();

} // namespace
