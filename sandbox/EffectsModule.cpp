#include "EffectsModule.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <poll.h>
#include <sys/uio.h>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "BmpComplaint.h"
#include "ChildProcess.h"
#include "CrashLocation.h"
#include "EffectChild.h"
#include "EffectReport.h"
#include "Pieces.h"
#include "ModuleTrust.h"
#include "SysUtils.h"

namespace {

constexpr const char* kModuleFileName = "piaskownica-effects.so";
// A module of a few effects is well under a megabyte; past this the file is no module of ours,
// and it is not read into memory.
constexpr off_t kMaxModuleBytes = off_t { 256 } << 20;

#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#else
constexpr int kMachine = -1;  // not checked here; the system loader still refuses a foreign one
#endif

std::string SystemMessage(int error)
{
    return std::generic_category().message(error);
}

class TFileDescriptor {
public:
    explicit TFileDescriptor(int fd) noexcept : fd_(fd) {}
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;
    ~TFileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int Get() const noexcept { return fd_; }
    // Keeps the descriptor open for the rest of the process.
    int Keep() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Why the bytes of a file are not a whole shared object of this machine, or nothing when they
// are. The system loader maps the file by its program headers and takes their contents on
// trust: a segment past the end of the file faults (SIGBUS) when it is touched, so every part the
// headers name must lie inside the file.
std::optional<std::pair<TEffectsFault, std::string>> LayoutProblem(const std::vector<unsigned char>& bytes)
{
    using Header = ElfW(Ehdr);
    using ProgramHeader = ElfW(Phdr);
    const std::uint64_t size = bytes.size();
    const auto cutShort = [&](std::uint64_t needed) {
        return std::pair { TEffectsFault::Truncated,
            "it is cut short (" + Grouped(size) + " of the " + Grouped(needed) + " bytes it needs): is it still being built?" };
    };
    if (size == 0)
        return std::pair { TEffectsFault::Truncated, std::string("it is empty: is it still being built?") };
    if (std::memcmp(bytes.data(), ELFMAG, std::min<std::uint64_t>(size, SELFMAG)) != 0)
        return std::pair { TEffectsFault::NotModule, std::string("it is not a shared object") };
    if (size < sizeof(Header))
        return cutShort(sizeof(Header));
    Header header;
    std::memcpy(&header, bytes.data(), sizeof header);
    const bool native = header.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)
        && header.e_ident[EI_DATA] == (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB)
        && (kMachine < 0 || header.e_machine == kMachine);
    if (!native)
        return std::pair { TEffectsFault::NotModule, std::string("it is built for another kind of machine") };
    if (header.e_type != ET_DYN || header.e_phentsize != sizeof(ProgramHeader))
        return std::pair { TEffectsFault::NotModule, std::string("it is not a shared object") };
    // A part that would end past the largest module read can be in no file: the headers are
    // damaged, not cut short (and the sum may wrap round).
    const auto damaged = [](const char* what) {
        return std::pair { TEffectsFault::NotModule, std::string("it is damaged: its ") + what + " would lie past the end of any module" };
    };
    constexpr std::uint64_t kLimit = kMaxModuleBytes;
    const std::uint64_t headersBytes = std::uint64_t { header.e_phnum } * sizeof(ProgramHeader);
    if (header.e_phoff > kLimit || header.e_phoff + headersBytes > kLimit)
        return damaged("program headers");
    if (header.e_phoff + headersBytes > size)
        return cutShort(header.e_phoff + headersBytes);
    std::uint64_t needed = 0;
    for (int i = 0; i < header.e_phnum; ++i) {
        ProgramHeader segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof(ProgramHeader), sizeof segment);
        if (segment.p_filesz == 0)
            continue;
        if (segment.p_offset > kLimit || segment.p_filesz > kLimit - segment.p_offset)
            return damaged("segments");
        needed = std::max<std::uint64_t>(needed, segment.p_offset + segment.p_filesz);
    }
    if (needed > size)
        return cutShort(needed);
    return std::nullopt;
}

// The system loader's message without the memory file's name, with C++ names demangled:
// "undefined symbol: Foo(int)".
std::string LoaderReason(const char* error, const std::string& memoryName)
{
    std::string reason = error != nullptr ? error : "unknown error";
    if (reason.starts_with(memoryName + ": "))
        reason.erase(0, memoryName.size() + 2);
    const std::string undefined = "undefined symbol: ";
    if (const std::size_t at = reason.find(undefined); at != std::string::npos) {
        const std::size_t start = at + undefined.size();
        const std::size_t end = std::min(reason.find_first_of(" \t,", start), reason.size());
        int status = 0;
        const std::unique_ptr<char, decltype(&std::free)> plain(
            abi::__cxa_demangle(reason.substr(start, end - start).c_str(), nullptr, nullptr, &status), &std::free);
        if (status == 0 && plain)
            reason.replace(start, end - start, plain.get());
    }
    return reason;
}

} // namespace

EEffectsModuleError::EEffectsModuleError(TEffectsFault fault, const std::string& path, const std::string& reason)
    : Exception("Cannot load the effects '" + PrintableFileName(path) + "': " + reason)
    , fault_(fault)
{
}

bool TEffectsModule::TFileIdentity::operator==(const TFileIdentity& other) const noexcept
{
    return Device == other.Device && Inode == other.Inode && Size == other.Size
        && Modified.tv_sec == other.Modified.tv_sec && Modified.tv_nsec == other.Modified.tv_nsec
        && Changed.tv_sec == other.Changed.tv_sec && Changed.tv_nsec == other.Changed.tv_nsec && Mode == other.Mode && Owner == other.Owner
        && Group == other.Group;
}

TEffectsModule::TEffectsModule(std::string path)
    : path_(std::move(path))
    , rebuild_(path_)
{
}

std::string TEffectsModule::BesideProgram()
{
    const std::string program = ProgramFileName();
    if (program.empty())
        return {};
    return ExtractFilePath(program) + kModuleFileName;
}

TEffectCall TEffectCall::Of(TFreeButton button)
{
    const int number = 3 + static_cast<int>(button);
    return { "Button" + std::to_string(number) + "Effect", std::to_string(number) };
}

TEffectsModule::~TEffectsModule()
{
    Forget(good_);
    Forget(fresh_);
}

void TEffectsModule::Forget(std::optional<TModuleCopy>& copy) noexcept
{
    if (copy)
        ::close(copy->Memory);
    copy.reset();
}

void TEffectsModule::Update(const TWaitForTask& wait)
{
    rebuild_.Freshen(wait);
    if (const std::optional<EEffectsModuleError> failure = Refresh())
        throw *failure;
}

void TEffectsModule::Run(const TEffectCall& call, TImage& source, TImage& result, const TWaitForTask& wait)
{
    Update(wait);
    RunUpdated(call, source, result, wait);
}

void TEffectsModule::RunNamed(const std::string& name, TImage& source, TImage& result, const TWaitForTask& wait)
{
    Update(wait);
    if (!fresh_ && !good_)
        throw EEffectsModuleError(TEffectsFault::Unreadable, path_, SystemMessage(ENOENT));
    RunUpdated(TEffectCall { name, "example " + name }, source, result, wait);
}

std::optional<EEffectsModuleError> TEffectsModule::Refresh()
{
    // The change time, mode and owner are in the identity too: a chmod or chown that makes a
    // refused file safe changes them, and nothing else; the mode and owner also when it comes in
    // the same tick of the file system's clock as the refusal.
    const auto identityOf = [](const struct stat& status) {
        return TFileIdentity { status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim, status.st_mode, status.st_uid, status.st_gid };
    };
    struct stat status;
    if (path_.empty() || ::stat(path_.c_str(), &status) != 0) {
        // No module: nothing to load. While the linker replaces it the name may be missing for a
        // moment; the build taken before stays in use.
        if (path_.empty() || errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        return EEffectsModuleError(TEffectsFault::Unreadable, path_, SystemMessage(errno));
    }
    TFileIdentity identity = identityOf(status);
    if (good_ && good_->File == identity) {
        Forget(fresh_);
        return std::nullopt;
    }
    if (fresh_ && fresh_->File == identity)
        return std::nullopt;
    if (failed_ && failed_->File == identity)
        return failed_->Error;

    const auto fail = [&](TEffectsFault fault, const std::string& reason) {
        failed_ = TFailure { identity, EEffectsModuleError(fault, path_, reason) };
        return failed_->Error;
    };
    // The name is checked before the file is opened, and what is opened must be the file checked;
    // from there on everything is about the open file, whatever the name points to now. What is
    // wrong with the name or a folder is not remembered: a chmod of a folder changes nothing of
    // the file, and the next click should see it.
    const std::variant<TCheckedName, TModuleRefusal> name = CheckName(path_);
    if (const auto* refusal = std::get_if<TModuleRefusal>(&name))
        return EEffectsModuleError(refusal->first, path_, refusal->second);
    std::variant<TOpenedModule, TModuleRefusal> opened = OpenChecked(std::get<TCheckedName>(name));
    if (const auto* refusal = std::get_if<TModuleRefusal>(&opened))
        return EEffectsModuleError(refusal->first, path_, refusal->second);
    const TFileDescriptor file(std::get<TOpenedModule>(opened).Descriptor);
    status = std::get<TOpenedModule>(opened).Status;
    identity = identityOf(status);
    if (const std::optional<TModuleRefusal> problem = FileProblem(status))
        return fail(problem->first, problem->second);
    if (status.st_size > kMaxModuleBytes)
        return fail(TEffectsFault::NotModule, "it is not a shared object of effects (" + Grouped(status.st_size) + " bytes)");

    // The whole file, read once: what is checked is what is loaded.
    std::variant<std::vector<unsigned char>, TModuleRefusal> read = ReadWhole(file.Get(), status);
    if (const auto* refusal = std::get_if<TModuleRefusal>(&read))
        return fail(refusal->first, refusal->second);
    const std::vector<unsigned char> bytes = std::move(std::get<std::vector<unsigned char>>(read));
    if (const auto problem = LayoutProblem(bytes))
        return fail(problem->first, problem->second);

    // Sealed, the copy can be neither cut short nor changed while a child has it mapped.
    TFileDescriptor memory(::memfd_create("piaskownica-effects", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memory.Get() < 0)
        return fail(TEffectsFault::Unreadable, "no memory file for it: " + SystemMessage(errno));
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(memory.Get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(TEffectsFault::Unreadable, "no memory for its copy: " + SystemMessage(errno));
        written += static_cast<std::size_t>(n);
    }
    if (::fcntl(memory.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return fail(TEffectsFault::Unreadable, "its copy cannot be sealed: " + SystemMessage(errno));
    Forget(fresh_);
    fresh_ = TModuleCopy { identity, memory.Keep() };
    return std::nullopt;
}

void TEffectsModule::RunUpdated(const TEffectCall& call, TImage& source, TImage& result, const TWaitForTask& wait)
{
    const bool trying = fresh_.has_value();
    if (!trying && !good_)
        return;
    const auto promote = [&] {
        if (trying) {
            Forget(good_);
            good_ = std::exchange(fresh_, std::nullopt);
        }
    };
    bool loaded = false;
    TOutcome outcome = TOutcome::Done;
    try {
        outcome = RunOnce(trying ? *fresh_ : *good_, call, source, result, wait, loaded);
    } catch (const EEffectFailed&) {
        if (loaded)
            promote();
        throw;
    }
    if (outcome == TOutcome::Done) {
        promote();
        return;
    }
    // Refused by the system loader or by what the module holds: remembered for this file, as the
    // program's own refusals are.
    if (trying) {
        failed_ = TFailure { fresh_->File, *refused_ };
        Forget(fresh_);
    }
    throw *refused_;
}

namespace {

// Pictures smaller than this go to the child with the fork's copy-on-write pages; bigger ones'
// whole pages are left out of the fork and handed over fresh (EffectChild.h).
constexpr std::size_t kFreshPagesFrom = std::size_t { 1 } << 20;
// The address space an effect may add: room for several copies of both pictures and a good deal
// more, within what the machine has free.
constexpr std::size_t kMemoryMarginBase = std::size_t { 2 } << 30;
// A report longer than this is no report of ours.
constexpr std::uint64_t kMaxReportBytes = std::uint64_t { 1 } << 20;

std::string Prefix(const TEffectCall& call)
{
    return "Cannot run '" + PrintableFileName(call.Word) + "': ";
}

// Who did what went wrong: the effect, or the module's start-up code while it was loaded.
std::string Who(const TEffectCall& call, TChildPhase phase)
{
    switch (phase) {
    case TChildPhase::Setup: return "the process of " + call.Function;
    case TChildPhase::Loading: return "the effects module's start-up code";
    case TChildPhase::Running: return call.Function;
    case TChildPhase::HandingBack: return "the process of " + call.Function;
    }
    return call.Function;
}

std::string SignalName(int signal)
{
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

std::string Hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::size_t MemoryAvailable()
{
    std::FILE* info = std::fopen("/proc/meminfo", "r");
    if (info == nullptr)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, info) != nullptr)
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1)
            break;
    std::fclose(info);
    return static_cast<std::size_t>(kib) << 10;
}

std::size_t PictureBytes(TImage& image)
{
    const TBitmap* bitmap = image.GetPicture()->GetGraphic();
    return bitmap != nullptr ? bitmap->GetBitsSize() : 0;
}

// What a fatal signal was, in words: "segmentation fault, a write to address 0x0".
std::string CrashWords(const TCrashRecord& crash)
{
    switch (crash.Signal) {
    case SIGSEGV:
        if (crash.StackOverflow != 0)
            return "stack overflow: a recursion without end?";
        switch (crash.Access) {
        case TFaultAccess::Read: return "segmentation fault, a read of address " + Hex(crash.Address);
        case TFaultAccess::Write: return "segmentation fault, a write to address " + Hex(crash.Address);
        case TFaultAccess::Execute: return "segmentation fault, a jump to address " + Hex(crash.Address);
        case TFaultAccess::Unknown: break;
        }
        return crash.Code > 0 ? "segmentation fault at address " + Hex(crash.Address) : "segmentation fault";
    case SIGBUS: return "bus error at address " + Hex(crash.Address) + ": a mapped file cut short?";
    case SIGILL: return "illegal instruction";
    case SIGFPE:
        if (crash.Code == FPE_INTDIV)
            return "integer division by zero";
        if (crash.Code == FPE_INTOVF)
            return "integer overflow";
        return "arithmetic error";
    case SIGABRT: return "abort(), which a failed assert calls";
    case SIGTRAP: return "trap";
    case SIGSYS: return "bad system call";
    }
    return SignalName(crash.Signal);
}


// One pane as the child handed it back.
struct TIncomingPane {
    TPaneRecord Record {};
    std::vector<TColor> Palette;
    std::uint8_t* Target = nullptr;  // where its bytes go
    bool InPlace = false;            // into the pane's own bitmap, of the same layout
    std::optional<TBitmap> Fresh;    // or into a new one
};

bool SameLayout(const TBitmap& bitmap, const TIncomingPane& pane)
{
    const TPaneRecord& record = pane.Record;
    return !bitmap.Empty() && bitmap.GetWidth() == record.Width && bitmap.GetHeight() == record.Height
        && static_cast<std::uint32_t>(bitmap.GetPixelFormat()) == record.Format && bitmap.GetMasks() == record.Masks
        && bitmap.GetPalette() == pane.Palette && bitmap.GetBitsSize() == record.Size;
}

// The copies of the result between the processes, on huge pages, where the kernel's page handling
// is small: more threads than the usual 8 still help (8192x8192 24-bit "3" with one read and one
// write a pixel, click to repaint: 94.7-94.9 ms on up to 16 threads, 96.1-99.0 on 8).
constexpr unsigned kCopyPieces = 16;

// Which way CopyChildMemory copies.
enum class TCopyWay : std::uint8_t { FromChild, ToChild };

// Copies `size` bytes between `here` in this process and `there` in the child, straight from or
// into its memory, in pieces side by side; false with errno set where it fails (EPERM or ENOSYS
// where the system does not allow it, ENOMEM or EFAULT where the child's pages could not be had).
bool CopyChildMemory(pid_t pid, std::uint8_t* here, std::uint64_t there, std::size_t size, TCopyWay way)
{
    std::atomic<int> error { 0 };
    ForEachPiece(size, kMinPieceBytes, [&](std::size_t begin, std::size_t end) {
        while (begin < end) {
            iovec local { here + begin, end - begin };
            iovec remote { reinterpret_cast<void*>(there + begin), end - begin };
            const ssize_t n = way == TCopyWay::FromChild ? ::process_vm_readv(pid, &local, 1, &remote, 1, 0)
                                                         : ::process_vm_writev(pid, &local, 1, &remote, 1, 0);
            if (n <= 0) {
                error = n < 0 ? errno : EFAULT;
                return;
            }
            begin += static_cast<std::size_t>(n);
        }
    }, kCopyPieces);
    errno = error;
    return error == 0;
}

// Whether fresh memory advised so comes on huge pages: the setting says "always" or "madvise".
bool HugePagesOnAsking()
{
    static const bool on = [] {
        std::FILE* setting = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
        if (setting == nullptr)
            return false;
        char text[128] = {};
        const std::size_t got = std::fread(text, 1, sizeof text - 1, setting);
        std::fclose(setting);
        const std::string_view said(text, got);
        return said.find("[always]") != std::string_view::npos || said.find("[madvise]") != std::string_view::npos;
    }();
    return on;
}

// Takes both panes back from a Done report, or raises NotHandedBack.
void TakeBack(TChildProcess& child, const TReportHeader& header, const std::string& payload, TImage* const (&panes)[2], TPixelPassing passing,
    const std::string& prefix)
{
    const auto fail = [&](const std::string& why) {
        child.End();
        return EEffectFailed(TEffectFailure::NotHandedBack, prefix + "its pictures could not be taken back: " + why);
    };
    TIncomingPane incoming[2];
    std::size_t at = 0;
    for (TIncomingPane& pane : incoming) {
        if (payload.size() - at < sizeof pane.Record)
            throw fail("the report is cut short");
        std::memcpy(&pane.Record, payload.data() + at, sizeof pane.Record);
        at += sizeof pane.Record;
        const TPaneRecord& record = pane.Record;
        if (record.PaletteEntries > 256 || payload.size() - at < record.PaletteEntries * sizeof(TColor))
            throw fail("the report is cut short");
        pane.Palette.resize(record.PaletteEntries);
        if (record.PaletteEntries != 0)
            std::memcpy(pane.Palette.data(), payload.data() + at, record.PaletteEntries * sizeof(TColor));
        at += record.PaletteEntries * sizeof(TColor);
        if (record.Kind != TPaneKind::Unchanged && record.Kind != TPaneKind::NoPicture && record.Kind != TPaneKind::Picture)
            throw fail("the report is none of ours");
    }
    for (int i = 0; i < 2; ++i) {
        TIncomingPane& pane = incoming[i];
        if (pane.Record.Kind != TPaneKind::Picture)
            continue;
        if (pane.Record.Format > static_cast<std::uint32_t>(TPixelFormat::Bits32))
            throw fail("a picture of no pixel format");
        TBitmap& own = *panes[i]->GetPicture()->GetBitmap();
        if (SameLayout(own, pane)) {
            pane.InPlace = true;
            pane.Target = own.StoredBytes().data();
            continue;
        }
        try {
            pane.Fresh.emplace();
            pane.Fresh->SetLayout(pane.Record.Width, pane.Record.Height, static_cast<TPixelFormat>(pane.Record.Format), pane.Record.Masks,
                pane.Palette, TPixelFill::Uninitialised);
        } catch (const std::bad_alloc&) {
            throw fail(NotEnoughMemoryFor(pane.Record.Width, pane.Record.Height));
        } catch (const Exception& error) {
            throw fail(error.Message());
        }
        if (pane.Fresh->GetBitsSize() != pane.Record.Size)
            throw fail("a picture whose bytes do not add up");
        pane.Target = pane.Fresh->StoredBytes().data();
    }
    bool bySocket = passing == TPixelPassing::Socket;
    for (TIncomingPane& pane : incoming) {
        if (bySocket || pane.Record.Kind != TPaneKind::Picture)
            continue;
        if (!CopyChildMemory(child.Pid(), pane.Target, pane.Record.Address, pane.Record.Size, TCopyWay::FromChild)) {
            if (errno != EPERM && errno != ENOSYS)
                throw fail(SystemMessage(errno));
            bySocket = true;
        }
    }
    if (bySocket) {
        const auto command = TParentCommand::SendBytes;
        if (!child.Send(&command, 1))
            throw fail("its process ended");
        for (TIncomingPane& pane : incoming)
            if (pane.Record.Kind == TPaneKind::Picture && !child.Receive(pane.Target, pane.Record.Size))
                throw fail("its process ended");
    }
    // A process that leaves nothing behind is not waited for: its end (192 MiB of pages given
    // back, 2 to 4 ms) is no part of the click.
    if ((header.Flags & kReportAlone) != 0)
        child.Abandon();
    else
        child.End();

    for (int i = 0; i < 2; ++i) {
        TImage& image = *panes[i];
        const TIncomingPane& pane = incoming[i];
        if (image.GetAutoSize() != (pane.Record.AutoSize != 0))
            image.SetAutoSize(pane.Record.AutoSize != 0);
        if (image.GetStretch() != (pane.Record.Stretch != 0))
            image.SetStretch(pane.Record.Stretch != 0);
        switch (pane.Record.Kind) {
        case TPaneKind::Unchanged: break;
        case TPaneKind::NoPicture:
            if (image.HasPicture())
                image.GetPicture()->GetBitmap()->SetLayout(0, 0, TPixelFormat::Bits24, kMasks888, {}, TPixelFill::Zero);
            break;
        case TPaneKind::Picture:
            if (pane.InPlace)
                image.GetPicture()->GetBitmap()->Changed();
            else
                *image.GetPicture()->GetBitmap() = std::move(*incoming[i].Fresh);
            break;
        }
        if (image.GetWidth() != pane.Record.ViewWidth || image.GetHeight() != pane.Record.ViewHeight)
            image.SetSize(pane.Record.ViewWidth, pane.Record.ViewHeight);
    }
}
} // namespace

TEffectsModule::TOutcome TEffectsModule::RunOnce(const TModuleCopy& copy, const TEffectCall& call, TImage& source, TImage& result,
    const TWaitForTask& wait, bool& loaded)
{
    loaded = false;
    const auto fail = [&](TEffectFailure failure, const std::string& what) { return EEffectFailed(failure, Prefix(call) + what); };
    const auto noFunction = [&] {
        return EEffectsModuleError(TEffectsFault::MissingEffect, path_,
            "it has no " + call.Function + "(TImage& source, TImage& result): is the function missing, or its signature another?");
    };
    // A name of letters, digits and underscores, not starting with a digit, is mangled as its
    // length and itself; any other could not be the name of such a function.
    const std::string& name = call.Function;
    const bool identifier = !name.empty() && !std::isdigit(static_cast<unsigned char>(name.front()))
        && std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    if (!identifier)
        throw noFunction();

    TEffectChildJob job;
    job.ModuleMemory = copy.Memory;
    job.Symbol = "_Z" + std::to_string(call.Function.size()) + call.Function + "R6TImageS0_";
    job.CheckButtons = true;
    job.Source = &source;
    job.Result = &result;
    // Both panes' rows packed, as they are handed back: the child then writes no page of them
    // that the effect did not.
    if (const TBitmap* bitmap = source.GetPicture()->GetGraphic())
        (void)bitmap->StoredBytes();
    TBitmap* resultBitmap = result.GetPicture()->HasGraphic() ? result.GetPicture()->GetBitmap() : nullptr;
    if (resultBitmap != nullptr && !resultBitmap->Empty() && resultBitmap->GetBitsSize() >= kFreshPagesFrom) {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto bits = reinterpret_cast<std::uintptr_t>(resultBitmap->StoredBytes().data());
        const std::uintptr_t begin = (bits + page - 1) / page * page;
        const std::uintptr_t end = (bits + resultBitmap->GetBitsSize()) / page * page;
        if (end > begin && ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTFORK) == 0) {
            job.FreshBegin = reinterpret_cast<std::uint8_t*>(begin);
            job.FreshSize = end - begin;
            // 192 MiB on huge pages: put in by the child and then written 8-9 ms, put in by the
            // writes 4-5 ms. On 4K pages the writes would take the faults one by one, no faster.
            job.FreshMapping = HugePagesOnAsking() ? TFreshMapping::ByTheWrites : TFreshMapping::ByTheChild;
        }
    }
    job.MemoryMargin = kMemoryMarginBase + 4 * (PictureBytes(source) + PictureBytes(result));
    if (const std::size_t available = MemoryAvailable(); available != 0)
        job.MemoryMargin = std::min(job.MemoryMargin, available);

    // The child's phase where the program can read it after ending the child; without the page,
    // a stop names the effect wherever the child was.
    void* const phasePage = ::mmap(nullptr, sizeof(std::atomic<TChildPhase>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    const std::unique_ptr<std::atomic<TChildPhase>, void (*)(std::atomic<TChildPhase>*)> sharedPhase(
        phasePage != MAP_FAILED ? new (phasePage) std::atomic<TChildPhase>(TChildPhase::Setup) : nullptr,
        [](std::atomic<TChildPhase>* page) { ::munmap(page, sizeof *page); });
    job.SharedPhase = sharedPhase.get();
    const auto stopped = [&] {
        const bool inStartUp = sharedPhase && sharedPhase->load() == TChildPhase::Loading;
        return fail(TEffectFailure::Stopped, (inStartUp ? Who(call, TChildPhase::Loading) : call.Function) + " was stopped");
    };

    std::optional<TChildProcess> child;
    try {
        child.emplace([&](int socket) { RunEffectChild(socket, job); }, "'" + PrintableFileName(call.Word) + "'");
    } catch (...) {
        if (job.FreshSize != 0)
            ::madvise(job.FreshBegin, job.FreshSize, MADV_DOFORK);
        throw;
    }
    if (job.FreshSize != 0) {
        ::madvise(job.FreshBegin, job.FreshSize, MADV_DOFORK);
        TSetupMessage ready {};
        if (!child->Receive(&ready, 1) || ready != TSetupMessage::Ready) {
            child->End();
            throw fail(TEffectFailure::Killed, "its process could not be set up (no memory for a copy of the result?)");
        }
        const bool written = passing_ == TPixelPassing::Memory && CopyChildMemory(child->Pid(), job.FreshBegin, reinterpret_cast<std::uintptr_t>(job.FreshBegin), job.FreshSize, TCopyWay::ToChild);
        if (!written && passing_ == TPixelPassing::Memory && (errno == ENOMEM || errno == EFAULT)) {
            child->End();
            throw fail(TEffectFailure::Killed, "its process could not be set up (no memory for a copy of the result?)");
        }
        const TSetupMessage answer = written ? TSetupMessage::Written : TSetupMessage::BytesFollow;
        if (!child->Send(&answer, 1) || (!written && !child->Send(job.FreshBegin, job.FreshSize))) {
            child->End();
            throw fail(TEffectFailure::Killed, "its process ended before it started");
        }
    }

    wait(*child);
    if (child->StopRequested()) {
        child->End();
        throw stopped();
    }

    TReportHeader header {};
    const bool received = child->Receive(&header, sizeof header);
    if (!received || header.Magic != kReportMagic || header.Length > kMaxReportBytes) {
        // A socket closed with no report by a child that lives on, or that said so as it left, was
        // closed by the effect itself. A child that dies closes it a moment before it ends.
        const bool livesOn = !received && !child->EndsWithin(100);
        const TChildEnding ending = child->End();
        if (ending.Stopped)
            throw stopped();
        if (livesOn || (!received && ending.Exited && ending.Status == kReportLostStatus))
            throw fail(TEffectFailure::NotHandedBack,
                call.Function + " closed the descriptor its process reports through, so nothing it did can come back");
        // What came first on the socket is no report: the effect wrote there itself.
        if (received)
            throw fail(TEffectFailure::NotHandedBack,
                call.Function + " wrote to the descriptor its process reports through, so nothing it did can come back");
        if (ending.Exited)
            throw fail(TEffectFailure::Exited, call.Function + " ended its process with status " + std::to_string(ending.Status) + " (_exit, or an exec of another program?)");
        if (ending.Status == SIGKILL)
            throw fail(TEffectFailure::Killed,
                call.Function + " was killed (SIGKILL): by another program, or by the system when memory ran short");
        throw fail(TEffectFailure::Killed, call.Function + " was ended by " + SignalName(ending.Status) + " (" + ::strsignal(ending.Status) + ")");
    }
    std::string payload(static_cast<std::size_t>(header.Length), '\0');
    if (!child->Receive(payload.data(), payload.size())) {
        child->End();
        throw fail(TEffectFailure::Killed, call.Function + " ended while it reported");
    }
    loaded = header.Phase == TChildPhase::Running || header.Phase == TChildPhase::HandingBack;
    const std::string who = Who(call, header.Phase);
    switch (header.Kind) {
    case TReportKind::Done: break;
    case TReportKind::Refused: {
        child->End();
        std::uint32_t fault = 0;
        if (payload.size() < sizeof fault)
            throw fail(TEffectFailure::Killed, "its process gave a report that is none");
        std::memcpy(&fault, payload.data(), sizeof fault);
        const std::string reason = payload.substr(sizeof fault);
        const auto kind = fault <= static_cast<std::uint32_t>(TEffectsFault::MissingEffect) ? static_cast<TEffectsFault>(fault)
                                                                                             : TEffectsFault::Unloadable;
        refused_ = EEffectsModuleError(kind, path_, kind == TEffectsFault::Unloadable ? LoaderReason(reason.c_str(), ChildModuleName()) : reason);
        return TOutcome::Refused;
    }
    case TReportKind::NoFunction: child->End(); throw noFunction();
    case TReportKind::Threw: child->End(); throw fail(TEffectFailure::Threw, header.Phase == TChildPhase::Running ? payload : who + ": " + payload);
    case TReportKind::OutOfMemory: child->End(); throw fail(TEffectFailure::OutOfMemory, who + " ran out of memory");
    case TReportKind::ThreadEnded:
        child->End();
        throw fail(TEffectFailure::Threw, who + " ended the thread it ran on (pthread_exit?), so it never returned");
    case TReportKind::ExitCalled: {
        child->End();
        std::int32_t status = 0;
        std::memcpy(&status, payload.data(), std::min(payload.size(), sizeof status));
        throw fail(TEffectFailure::Exited, who + " called exit(" + std::to_string(status) + ")");
    }
    case TReportKind::QuickExitCalled: {
        const TChildEnding ending = child->Wait();
        throw fail(TEffectFailure::Exited, who + " called quick_exit(" + std::to_string(ending.Exited ? ending.Status : 0) + ")");
    }
    case TReportKind::Crashed: {
        child->End();
        TCrashRecord crash {};
        if (payload.size() < sizeof crash)
            throw fail(TEffectFailure::Crashed, who + " crashed");
        std::memcpy(&crash, payload.data(), sizeof crash);
        struct stat memory;
        const std::vector<TModuleMapping> mappings
            = ::fstat(copy.Memory, &memory) == 0 ? ModuleMappings(payload.substr(sizeof crash), memory.st_ino) : std::vector<TModuleMapping>();
        // The innermost frame inside the module: where it faulted, or for abort() and a failed
        // assert the call that led there (a return address, so one byte back is the call).
        std::string where;
        if (InModule(mappings, crash.Pc)) {
            where = ModuleLocation(copy.Memory, mappings, crash.Pc);
        } else {
            for (std::uint32_t i = 0; i < std::min<std::uint32_t>(crash.FrameCount, kCrashFrames) && where.empty(); ++i)
                if (InModule(mappings, crash.Frames[i] - 1))
                    where = ModuleLocation(copy.Memory, mappings, crash.Frames[i] - 1);
        }
        const std::string verb = crash.Signal == SIGABRT ? " aborted (" : " crashed (";
        throw fail(TEffectFailure::Crashed, who + verb + CrashWords(crash) + ")" + (where.empty() ? "" : " at " + where));
    }
    default: child->End(); throw fail(TEffectFailure::Killed, "its process gave a report that is none");
    }
    TImage* const panes[2] = { &source, &result };
    TakeBack(*child, header, payload, panes, passing_, Prefix(call));
    return TOutcome::Done;
}
