#pragma once

// What the process of an effect tells the program, on their socket. Both ends are this program,
// but the child runs the user's code, which may write anything there: the program checks every
// field before it uses it.

#include <cstdint>

#include "TColor.h"
#include "TPixelFormat.h"

// The one report a child sends, at its end.
enum class TReportKind : std::uint32_t {
    Done = 1,          // the effect returned; pane records follow
    Refused,           // the module cannot be loaded: a TEffectsFault, then the reason
    NoFunction,        // the module lacks the function asked for
    Threw,             // an exception left the effect: its text
    OutOfMemory,       // std::bad_alloc left the effect
    ExitCalled,        // the effect called exit(): a 32-bit status
    QuickExitCalled,   // the effect called quick_exit()
    ThreadEnded,       // the effect ended its own thread (pthread_exit)
    Crashed,           // a fatal signal: a TCrashRecord, then the module's lines of /proc/self/maps
};

// Where the child was when it ended.
enum class TChildPhase : std::uint32_t {
    Setup,       // our own preparations, before any of the module's code
    Loading,     // the system loader, with the module's start-up code (static constructors)
    Running,     // the effect
    HandingBack, // our own again, after the effect returned
};

inline constexpr std::uint32_t kReportMagic = 0x50455246;  // "PERF"

// The child's exit status when it could not send its report: the effect closed (or replaced) the
// socket's descriptor, so nothing can come back.
inline constexpr int kReportLostStatus = 125;

struct TReportHeader {
    std::uint32_t Magic;
    TReportKind Kind;
    TChildPhase Phase;
    std::uint32_t Flags;   // kReportAlone, or none
    std::uint64_t Length;  // of what follows
};

// Said with Done: the process has no thread but the one that reports and no process of its own,
// so its end leaves nothing behind and the program need not wait for it.
inline constexpr std::uint32_t kReportAlone = 1;

// Whether the page fault was a read, a write or a jump.
enum class TFaultAccess : std::uint32_t { Unknown, Read, Write, Execute };

inline constexpr int kCrashFrames = 64;

struct TCrashRecord {
    std::int32_t Signal;
    std::int32_t Code;  // si_code
    std::uint64_t Address;
    std::uint64_t Pc;
    TFaultAccess Access;
    std::uint32_t StackOverflow;
    std::uint32_t FrameCount;
    std::uint32_t Reserved;
    std::uint64_t Frames[kCrashFrames];  // return addresses, innermost first
};

// One pane as the effect left it.
enum class TPaneKind : std::uint32_t {
    Unchanged,  // the same bitmap, not one of its bytes written: the program keeps its own
    NoPicture,  // an empty bitmap (or none)
    Picture,    // a bitmap of this layout, its bytes at Address in the child
};

struct TPaneRecord {
    std::int32_t ViewWidth;
    std::int32_t ViewHeight;
    std::uint32_t AutoSize;
    std::uint32_t Stretch;
    TPaneKind Kind;
    std::int32_t Width;
    std::int32_t Height;
    std::uint32_t Format;  // TPixelFormat
    TColorMasks Masks;
    std::uint32_t PaletteEntries;  // TColor entries right after the record
    std::uint64_t Address;
    std::uint64_t Size;
};

// What the program answers a Done report.
enum class TParentCommand : std::uint8_t {
    SendBytes = 'B',  // the pixels cannot be read from the child's memory: write them to the socket
    Finish = 'X',     // all taken
};

// Before the effect, when the result's pixels are handed over fresh (see EffectChild.h).
enum class TSetupMessage : std::uint8_t {
    Ready = 'R',        // child: the result's pages are mapped (and put in, unless the writes do)
    Written = 'W',      // program: written straight into them
    BytesFollow = 'S',  // program: they follow on the socket
};
