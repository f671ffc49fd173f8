#include "EffectsModule.h"

#include <algorithm>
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
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include "BmpComplaint.h"
#include "ModuleTrust.h"
#include "SysUtils.h"

namespace {

constexpr const char* kModuleFileName = "piaskownica-effects.so";
constexpr const char* kInterfaceSymbol = "PiaskownicaEffectsInterface";
// A module of a few effects is well under a megabyte; past this the file is no module of ours,
// and it is not read into memory.
constexpr off_t kMaxModuleBytes = off_t { 256 } << 20;

// The effects by their C++ names, which carry the signature: a function of another signature has
// another name, so it is not found instead of being called with the wrong arguments.
struct TEffectName {
    const char* Symbol;
    const char* Shown;
};
constexpr TEffectName kEffectNames[] = {
    { "_Z13Button3EffectR6TImageS0_", "Button3Effect(TImage& source, TImage& result)" },
    { "_Z13Button4EffectR6TImageS0_", "Button4Effect(TImage& source, TImage& result)" },
    { "_Z13Button5EffectR6TImageS0_", "Button5Effect(TImage& source, TImage& result)" },
};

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

void TEffectsModule::Run(TFreeButton button, TImage& source, TImage& result, const TWaitForTask& wait)
{
    Update(wait);
    if (const TEffect effect = effects_[static_cast<int>(button)])
        effect(source, result);
}

void TEffectsModule::Update(const TWaitForTask& wait)
{
    rebuild_.Freshen(wait);
    if (const std::optional<EEffectsModuleError> failure = Refresh())
        throw *failure;
}

void TEffectsModule::RunNamed(const std::string& name, TImage& source, TImage& result, const TWaitForTask& wait)
{
    Update(wait);
    if (handle_ == nullptr)
        throw EEffectsModuleError(TEffectsFault::Unreadable, path_, SystemMessage(ENOENT));
    // A name of letters, digits and underscores, not starting with a digit, is mangled as its
    // length and itself; any other could not be the name of such a function.
    const bool identifier = !name.empty() && !std::isdigit(static_cast<unsigned char>(name.front()))
        && std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    const std::string symbol = "_Z" + std::to_string(name.size()) + name + "R6TImageS0_";
    const auto effect = identifier ? reinterpret_cast<TEffect>(::dlsym(handle_, symbol.c_str())) : nullptr;
    if (effect == nullptr)
        throw EEffectsModuleError(TEffectsFault::MissingEffect, path_,
            "it has no " + name + "(TImage& source, TImage& result): is the function missing, or its signature another?");
    effect(source, result);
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
        // moment; the module loaded before stays in use.
        if (path_.empty() || errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        return EEffectsModuleError(TEffectsFault::Unreadable, path_, SystemMessage(errno));
    }
    TFileIdentity identity = identityOf(status);
    if (loaded_ && *loaded_ == identity)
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

    // Every build gets a memory file and so a name of its own. The descriptor stays open as long
    // as the module is loaded, which is for good: a closed one's number, and with it the name
    // /proc/self/fd/N, would come back for the next build, and the system loader would hand back
    // the module it already has under that name. Sealed, the copy can be neither cut short nor
    // changed while it is mapped.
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
    const std::string memoryName = "/proc/self/fd/" + std::to_string(memory.Get());
    // RTLD_NOW: a symbol the program lacks fails here, not at the first call of an effect.
    // RTLD_LOCAL: the names of one build never stand in for those of the next.
    void* const handle = ::dlopen(memoryName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return fail(TEffectsFault::Unloadable, LoaderReason(::dlerror(), memoryName));
    // Loaded, the module is never closed: an effect may have left pointers into it behind (a
    // picture's callback, an error's type), and dlclose does not reliably unload a C++ module
    // anyway. That leaks one mapping and one memory file per reload, a few hundred kilobytes,
    // which a session of trying effects can afford. A module refused below stays mapped too: its
    // constructors have run.
    memory.Keep();

    const auto* built = static_cast<const TEffectsInterface*>(::dlsym(handle, kInterfaceSymbol));
    if (built == nullptr)
        return fail(TEffectsFault::OtherInterface, "it does not say which interface it was built against: build it as piaskownica-effects");
    // The version alone first: a module of another version may hold a shorter structure.
    if (built->Version != kEffectsInterface.Version)
        return fail(TEffectsFault::OtherInterface,
            "it was built against another interface (version " + std::to_string(built->Version) + ") than the program's (version "
                + std::to_string(kEffectsInterface.Version) + "): build both from the same tree");
    if (!(*built == kEffectsInterface)) {
        const std::string builtHash(built->HeadersHash, strnlen(built->HeadersHash, sizeof built->HeadersHash));
        return fail(TEffectsFault::OtherInterface,
            "it was built against another interface: other headers of platform/ and picture/ (hash " + builtHash.substr(0, 12) + ", views of "
                + std::to_string(built->ImageSize) + " bytes) than the program's (hash " + std::string(kEffectsInterface.HeadersHash).substr(0, 12)
                + ", views of " + std::to_string(kEffectsInterface.ImageSize)
                + " bytes); a header changed since the program was built: rebuild both from the same tree");
    }
    TEffect found[3] = {};
    for (int i = 0; i < 3; ++i) {
        found[i] = reinterpret_cast<TEffect>(::dlsym(handle, kEffectNames[i].Symbol));
        if (found[i] == nullptr)
            return fail(TEffectsFault::MissingEffect,
                std::string("it has no ") + kEffectNames[i].Shown + ": is the function missing, or its signature another?");
    }
    std::copy(std::begin(found), std::end(found), std::begin(effects_));
    handle_ = handle;
    loaded_ = identity;
    failed_.reset();
    return std::nullopt;
}
