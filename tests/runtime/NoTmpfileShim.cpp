// Preloaded (LD_PRELOAD) into a test or the CLI, this takes away what many file systems lack:
// opening with O_TMPFILE fails with EOPNOTSUPP, and every lock (flock, fcntl) fails with ENOLCK,
// as on a network file system. A save run under it takes the path of named temporary files.

#include <cerrno>
#include <cstdarg>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

namespace {

// RTLD_NEXT searches the libraries after this one in load order, so it finds the function that the
// wrapper of the same name hides. Calling that name directly would come back to the wrapper and
// recurse without end. The cast is unchecked: TFunction must match the real signature.
template <typename TFunction>
TFunction Next(const char* name)
{
    return reinterpret_cast<TFunction>(dlsym(RTLD_NEXT, name));
}

bool WantsTmpfile(int flags)
{
    // On Linux O_TMPFILE contains the O_DIRECTORY bit, so all its bits must be compared. A test
    // for any common bit would also refuse a plain open of a directory.
    return (flags & O_TMPFILE) == O_TMPFILE;
}

// Whether the call carries a mode argument, as for the C library's own open().
bool HasMode(int flags)
{
    return (flags & O_CREAT) != 0 || WantsTmpfile(flags);
}

// Fails the way these C calls do: the reason in errno and -1 as the result.
int Refuse(int error)
{
    errno = error;
    return -1;
}

// Takes in the waiting and non-waiting forms of both process locks and open file description
// locks. Other commands, F_GETLK among them, are not counted as locks and reach the real fcntl.
bool IsLock(int command)
{
    return command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK || command == F_OFD_SETLKW;
}

} // namespace

// The mode is read only when the flags say the caller passed one, since reading an absent variadic
// argument is undefined. With O_WRONLY | O_CREAT and 0600 the real function gets 0600; with
// O_RDONLY it gets 0, which it ignores. The static keeps the address, so each wrapper looks its
// function up once, on the first call it lets through.
#define PIASKOWNICA_OPEN(name)                                                   \
    int name(const char* path, int flags, ...)                                   \
    {                                                                            \
        mode_t mode = 0;                                                         \
        if (HasMode(flags)) {                                                    \
            va_list args;                                                        \
            va_start(args, flags);                                               \
            mode = va_arg(args, mode_t);                                         \
            va_end(args);                                                        \
        }                                                                        \
        if (WantsTmpfile(flags))                                                 \
            return Refuse(EOPNOTSUPP);                                           \
        static const auto next = Next<int (*)(const char*, int, ...)>(#name);    \
        return next(path, flags, mode);                                          \
    }

// As for open, with the folder descriptor handed on unchanged, so relative paths still resolve
// against it.
#define PIASKOWNICA_OPENAT(name)                                                 \
    int name(int folder, const char* path, int flags, ...)                       \
    {                                                                            \
        mode_t mode = 0;                                                         \
        if (HasMode(flags)) {                                                    \
            va_list args;                                                        \
            va_start(args, flags);                                               \
            mode = va_arg(args, mode_t);                                         \
            va_end(args);                                                        \
        }                                                                        \
        if (WantsTmpfile(flags))                                                 \
            return Refuse(EOPNOTSUPP);                                           \
        static const auto next = Next<int (*)(int, const char*, int, ...)>(#name); \
        return next(folder, path, flags, mode);                                  \
    }

// The type of the third argument depends on the command: a pointer, an int or nothing. It is
// fetched as a pointer-sized value and forwarded uninterpreted, so one wrapper serves every
// command that is not a lock.
#define PIASKOWNICA_FCNTL(name)                                                  \
    int name(int fd, int command, ...)                                           \
    {                                                                            \
        va_list args;                                                            \
        va_start(args, command);                                                 \
        void* argument = va_arg(args, void*);                                    \
        va_end(args);                                                            \
        if (IsLock(command))                                                     \
            return Refuse(ENOLCK);                                               \
        static const auto next = Next<int (*)(int, int, ...)>(#name);            \
        return next(fd, command, argument);                                      \
    }

extern "C" {

// C linkage keeps the names unmangled, which is what lets them take the place of the C library's.
// The 64 names are needed as well, because programs built with large file support call those
// instead.
PIASKOWNICA_OPEN(open)
PIASKOWNICA_OPEN(open64)
PIASKOWNICA_OPENAT(openat)
PIASKOWNICA_OPENAT(openat64)
PIASKOWNICA_FCNTL(fcntl)
PIASKOWNICA_FCNTL(fcntl64)

int flock(int, int)
{
    // Unlocking fails like locking, whatever the operation, so no real function is looked up.
    return Refuse(ENOLCK);
}

} // extern "C"
