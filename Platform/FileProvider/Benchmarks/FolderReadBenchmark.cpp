// orvane-folder-read-bench FILE: opens FILE, reads it to its end in 1 MiB
// reads and prints `{"bytes": N, "seconds": S}`; the time includes the open
// (which, in a replicated folder, downloads contents that are not kept).
// The folder benchmark (Benchmarks/run-folder-benchmark) reads the same bytes
// with it through the folder and from local disk.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvane-folder-read-bench FILE\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "orvane-folder-read-bench: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::vector<char> buffer(1 << 20);
    long long total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            std::fprintf(stderr, "orvane-folder-read-bench: reading %s: %s\n", argv[1], std::strerror(errno));
            return 1;
        }
        if (got == 0) break;
        total += got;
    }
    ::close(fd);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("{\"bytes\": %lld, \"seconds\": %.6f}\n", total, elapsed.count());
    return 0;
}
