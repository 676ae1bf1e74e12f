// The folder benchmark's reference for reads through FUSE: a plain libfuse
// mount (its path API, as the replicated folder uses) that shows the files
// of one local folder read-only, served from their descriptors with the
// kernel's page cache kept, so that its warm reads are what the kernel
// allows a FUSE file system.
//
//   orvane-folder-passthrough-bench SOURCE MOUNTPOINT
//
// Serves until it is unmounted (or killed); failures print "error: ..." on
// standard error and exit with status 1.
#define FUSE_USE_VERSION 314
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

std::string source;

std::string under(const char* path) { return source + path; }

void* onInit(fuse_conn_info* connection, fuse_config* config) {
    config->kernel_cache = 1;
    config->entry_timeout = 3600;
    config->attr_timeout = 3600;
    if (connection->capable & FUSE_CAP_SPLICE_WRITE) connection->want |= FUSE_CAP_SPLICE_WRITE;
    if (connection->capable & FUSE_CAP_SPLICE_MOVE) connection->want |= FUSE_CAP_SPLICE_MOVE;
    return nullptr;
}

int onGetattr(const char* path, struct stat* info, fuse_file_info*) {
    return ::lstat(under(path).c_str(), info) == 0 ? 0 : -errno;
}

int onReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    DIR* folder = ::opendir(under(path).c_str());
    if (!folder) return -errno;
    while (const dirent* entry = ::readdir(folder)) {
        if (fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags(0)) != 0) break;
    }
    ::closedir(folder);
    return 0;
}

int onOpen(const char* path, fuse_file_info* info) {
    if ((info->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    const int fd = ::open(under(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    info->fh = static_cast<uint64_t>(fd);
    return 0;
}

int onReadBuf(const char*, fuse_bufvec** result, size_t size, off_t offset, fuse_file_info* info) {
    auto* vector = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
    if (!vector) return -ENOMEM;
    *vector = FUSE_BUFVEC_INIT(size);
    vector->buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    vector->buf[0].fd = static_cast<int>(info->fh);
    vector->buf[0].pos = offset;
    *result = vector;
    return 0;
}

int onRelease(const char*, fuse_file_info* info) {
    ::close(static_cast<int>(info->fh));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: orvane-folder-passthrough-bench SOURCE MOUNTPOINT\n";
        return 2;
    }
    char* resolved = ::realpath(argv[1], nullptr);
    if (!resolved) {
        std::cerr << "error: " << argv[1] << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    source = resolved;
    std::free(resolved);
    fuse_operations ops{};
    ops.init = onInit;
    ops.getattr = onGetattr;
    ops.readdir = onReaddir;
    ops.open = onOpen;
    ops.read_buf = onReadBuf;
    ops.release = onRelease;
    std::string program = "orvane-folder-passthrough-bench";
    std::string options = "-o";
    std::string names = "fsname=passthrough,subtype=passthrough,ro";
    std::string foreground = "-f";
    std::string point = argv[2];
    char* arguments[] = {program.data(), foreground.data(), options.data(), names.data(), point.data(), nullptr};
    const int status = fuse_main(5, arguments, &ops, nullptr);
    if (status != 0) std::cerr << "error: the folder could not be served (" << status << ")\n";
    return status == 0 ? 0 : 1;
}
