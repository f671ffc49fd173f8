// plain-copy IN OUT: reads IN into one buffer with read() and writes it to OUT with write(), in
// 512 KiB pieces. The least any program that loads a file and saves it must do; bench/compare
// times it next to the real tools.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>

namespace {

int Fail(const char* what, const char* fileName)
{
    std::fprintf(stderr, "plain-copy: cannot %s '%s': %s\n", what, fileName, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: plain-copy IN OUT\n");
        return 2;
    }
    const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Fail("open", argv[1]);
    struct stat info {};
    if (fstat(in, &info) != 0)
        return Fail("read", argv[1]);
    const auto size = static_cast<std::size_t>(info.st_size);
    const auto buffer = std::make_unique_for_overwrite<char[]>(size);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = read(in, buffer.get() + done, size - done);
        if (n <= 0)
            return Fail("read", argv[1]);
        done += static_cast<std::size_t>(n);
    }
    close(in);

    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return Fail("create", argv[2]);
    for (std::size_t done = 0; done < size;) {
        // In 512 KiB pieces, as piaskownica's own save does: one large write makes the kernel
        // look for 2 MiB blocks of page cache, which can cost seconds on a fragmented machine.
        const ssize_t n = write(out, buffer.get() + done, std::min<std::size_t>(size - done, 512 * 1024));
        if (n <= 0)
            return Fail("write", argv[2]);
        done += static_cast<std::size_t>(n);
    }
    if (close(out) != 0)
        return Fail("write", argv[2]);
    return 0;
}
