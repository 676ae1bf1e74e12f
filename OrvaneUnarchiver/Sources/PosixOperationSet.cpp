#include "OrvaneUnarchiver/Sources/PosixOperationSet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace orvane {
namespace {

// Read-ahead for the archive: headers and small entries come in 512-byte
// pieces, which one read per piece would make slow.  Requests at least this
// large take what was read ahead and read the rest directly.
constexpr std::size_t readAheadSize = 64 * 1024;

struct PosixFile {
    int fd;
    unsigned char* readAhead;  // null for output files
    std::size_t pending;       // bytes of readAhead not yet handed out
    std::size_t offset;        // where they start
    char path[4096];           // output files: the path they were opened with
};

// The output file this thread opened last and has not closed.  Setting the
// times of that same path goes through its descriptor, which saves a path
// lookup per file.
thread_local PosixFile* lastOutput = nullptr;

// read() until `size` bytes, the end of the file or an error.
std::int64_t readFully(int fd, unsigned char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return static_cast<std::int64_t>(done);
}

void* allocate(std::int64_t size) {
    if (size < 0) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size));
}

void release(void* block) { std::free(block); }

void* openReadableFile(const char* path) {
    auto* readAhead = static_cast<unsigned char*>(std::malloc(readAheadSize));
    if (!readAhead) {
        return nullptr;
    }
    // Only a regular file is an archive: a FIFO, a device or a folder is
    // refused, without waiting (opening a FIFO waits for a writer) and
    // before anything is read (a device may never end).  The path is looked
    // at through a descriptor that opens nothing, and the file behind that
    // very descriptor is then opened for reading.
    int fd = -1;
    const int probe = ::open(path, O_PATH | O_CLOEXEC);
    struct stat info {};
    if (probe >= 0 && ::fstat(probe, &info) == 0 && S_ISREG(info.st_mode)) {
        char reopen[64];
        std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", probe);
        do {
            fd = ::open(reopen, O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
    }
    if (probe >= 0) {
        ::close(probe);
    }
    auto* file = fd < 0 ? nullptr : new (std::nothrow) PosixFile{fd, readAhead, 0, 0, {}};
    if (!file) {
        if (fd >= 0) {
            ::close(fd);
        }
        std::free(readAhead);
    }
    return file;
}

void* openWritableFile(const char* path) {
    const std::size_t length = std::strlen(path);
    if (length >= sizeof(PosixFile::path)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return nullptr;
    }
    auto* file = new (std::nothrow) PosixFile{fd, nullptr, 0, 0, {}};
    if (!file) {
        ::close(fd);
        return nullptr;
    }
    std::memcpy(file->path, path, length + 1);
    lastOutput = file;
    return file;
}

std::int64_t readFileData(void* handle, std::int64_t size, void* buffer) {
    auto* file = static_cast<PosixFile*>(handle);
    if (!file || size <= 0) {
        return 0;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    const auto wanted = static_cast<std::size_t>(size);
    if (!file->readAhead) {
        return readFully(file->fd, out, wanted);
    }
    std::size_t done = 0;
    while (done < wanted) {
        if (file->pending == 0) {
            if (wanted >= readAheadSize) {
                // A large request: after what was read ahead, straight into
                // the caller's buffer.
                return static_cast<std::int64_t>(done) + readFully(file->fd, out + done, wanted - done);
            }
            ssize_t n;
            do {
                n = ::read(file->fd, file->readAhead, readAheadSize);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                break;
            }
            file->pending = static_cast<std::size_t>(n);
            file->offset = 0;
        }
        const std::size_t take = file->pending < wanted - done ? file->pending : wanted - done;
        std::memcpy(out + done, file->readAhead + file->offset, take);
        file->offset += take;
        file->pending -= take;
        done += take;
    }
    return static_cast<std::int64_t>(done);
}

std::int64_t writeFileData(void* handle, std::int64_t size, const void* buffer) {
    auto* file = static_cast<PosixFile*>(handle);
    if (!file || size <= 0) {
        return 0;
    }
    const auto* in = static_cast<const unsigned char*>(buffer);
    const auto wanted = static_cast<std::size_t>(size);
    std::size_t done = 0;
    while (done < wanted) {
        const ssize_t n = ::write(file->fd, in + done, wanted - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return static_cast<std::int64_t>(done);
}

void closeFile(void* handle) {
    auto* file = static_cast<PosixFile*>(handle);
    if (!file) {
        return;
    }
    if (file == lastOutput) {
        lastOutput = nullptr;
    }
    ::close(file->fd);
    std::free(file->readAhead);
    delete file;
}

std::int32_t createFolder(const char* path) { return ::mkdir(path, 0777) == 0 ? 0 : -1; }

std::int32_t setTimestamp(const char* path, std::uint32_t seconds) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                      {static_cast<time_t>(seconds), 0}};
    if (lastOutput && std::strcmp(lastOutput->path, path) == 0) {
        return ::futimens(lastOutput->fd, times) == 0 ? 0 : -1;
    }
    return ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

constexpr OperationSet operations{allocate,      release,      openReadableFile,
                                  openWritableFile, readFileData, writeFileData,
                                  closeFile,     createFolder, setTimestamp};

}  // namespace

const OperationSet& posixOperationSet() { return operations; }

}  // namespace orvane
