/*
 * Lets one process own a Unix socket and take lists of strings from later processes. claim() binds
 * the socket and starts a thread in serve(), which accepts a connection, checks the peer, reads
 * one message, answers it and posts the strings to the main queue. forward() is the other end: it
 * builds the same message, sends it and waits for the answer. Both ends use the same read and
 * write helpers, which work against one deadline per connection. The destructor stops the thread
 * before it releases the descriptors the thread polls.
 */
#include "Platform/Desktop/InstanceChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Platform/Foundation/MainQueue.h"

namespace desktop {
namespace {

// Both ends must agree on these 14 bytes. With them, a message holding the single item "a" is 14 +
// 4 + 4 + 1 = 23 bytes long.
constexpr std::string_view magic = "ORVANE-OPEN 1\n";
// Covers the whole exchange on a connection, not each read or write, so a peer that trickles bytes
// cannot extend it.
constexpr int ioTimeoutMilliseconds = 5000;

using Clock = std::chrono::steady_clock;

void ensurePrivateFolder(const std::filesystem::path& folder) {
    // An existing folder is fine here because the checks below judge it. Only the last path
    // component is made; its parent must exist.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw InstanceChannelError(InstanceChannelError::unsafeFolder,
                                   "Cannot make the folder " + folder.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    // lstat does not follow links, so a link fails the directory test. The mask rejects any group
    // or other permission: 0755 & 077 leaves 055 and is refused, 0700 leaves 0.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        throw InstanceChannelError(InstanceChannelError::unsafeFolder,
                                   "The folder " + folder.string() + " is not private to this user.");
    }
}

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The terminating zero must fit too, hence >= and the size + 1 copied below. With Linux's
    // 108-byte sun_path the longest path is 107 bytes.
    if (text.size() >= sizeof(address.sun_path)) {
        throw InstanceChannelError(InstanceChannelError::socketFailed, "The socket path is too long: " + text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// The kernel supplies these credentials, so the peer cannot choose them. A failed query counts as
// a foreign user.
bool peerIsOwnUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == ::geteuid();
}

// Waits for `events` on fd until the deadline; false on timeout or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Recomputed on each pass, so a poll interrupted by a signal resumes with only the time
        // left. Less than a whole millisecond truncates to 0 and counts as timeout; a negative
        // value must not reach poll, which would wait without limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready > 0) {
            // A hang-up counts as ready so that the following recv or send can find out what
            // happened, including data still buffered before the close.
            return (entry.revents & (events | POLLHUP)) != 0 && (entry.revents & POLLNVAL) == 0;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Gathers a stream that may arrive in pieces. A size of 0 succeeds without waiting, which is how
// an empty item is read.
bool readExactly(int fd, void* buffer, size_t size, Clock::time_point deadline) {
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        if (!waitFor(fd, POLLIN, deadline)) {
            return false;
        }
        // The socket itself is blocking; MSG_DONTWAIT keeps this call from outlasting the
        // deadline. If nothing is there after all, the loop goes back to waitFor.
        const ssize_t got = ::recv(fd, bytes, size, MSG_DONTWAIT);
        // The peer closed before sending everything, so the message is incomplete.
        if (got == 0) {
            return false;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool writeExactly(int fd, const void* buffer, size_t size, Clock::time_point deadline) {
    const auto* bytes = static_cast<const char*>(buffer);
    while (size > 0) {
        if (!waitFor(fd, POLLOUT, deadline)) {
            return false;
        }
        // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by
        // default ends the process.
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return false;
        }
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Most significant byte first, whatever the machine's own order: 300 is sent as 00 00 01 2C.
void appendLength(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

bool readLength(int fd, uint32_t& value, Clock::time_point deadline) {
    unsigned char bytes[4];
    if (!readExactly(fd, bytes, 4, deadline)) {
        return false;
    }
    // The bytes are unsigned and widened before shifting, so a top byte of 0x80 or more does not
    // run into a sign bit. 00 00 01 2C gives 256 + 44 = 300.
    value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    return true;
}

// A connected socket to `path`, or -1 with errno set.
int connectTo(const std::filesystem::path& path) {
    const sockaddr_un address = addressOf(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may change errno, and claim() decides by it whether the socket file is stale.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

std::filesystem::path InstanceChannel::defaultSocketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value is ignored. The fallback carries the user id because /tmp
    // is shared by all users.
    if (runtime && *runtime == '/') {
        return std::filesystem::path(runtime) / "orvane" / "host.socket";
    }
    return std::filesystem::path("/tmp") / ("orvane-" + std::to_string(::geteuid())) / "host.socket";
}

std::unique_ptr<InstanceChannel> InstanceChannel::claim(const std::filesystem::path& socket, Receiver receive) {
    ensurePrivateFolder(socket.parent_path());
    const sockaddr_un address = addressOf(socket);
    // The first pass may find a leftover socket file and remove it; the second then binds the
    // freed path. Two passes bound the retrying if the path stays occupied.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw InstanceChannelError(InstanceChannelError::socketFailed, std::strerror(errno));
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            if (::listen(fd, 8) != 0) {
                const int saved = errno;
                ::close(fd);
                throw InstanceChannelError(InstanceChannelError::socketFailed, std::strerror(saved));
            }
            return std::unique_ptr<InstanceChannel>(new InstanceChannel(socket, fd, std::move(receive)));
        }
        const int bindError = errno;
        ::close(fd);
        if (bindError != EADDRINUSE) {
            throw InstanceChannelError(InstanceChannelError::socketFailed,
                                       "Cannot listen at " + socket.string() + ": " + std::strerror(bindError));
        }
        // Someone listens there, or a dead instance left its socket behind.
        const int probe = connectTo(socket);
        // A connection that succeeds proves a live listener. The probe sends nothing, so a serving
        // instance sees the stream end and drops it.
        if (probe >= 0) {
            ::close(probe);
            return nullptr;
        }
        // ECONNREFUSED means a file without a listener; ENOENT means the file vanished since bind
        // failed. Other errors do not show that the path is stale, so nothing is deleted.
        if (errno != ECONNREFUSED && errno != ENOENT) {
            throw InstanceChannelError(InstanceChannelError::socketFailed, std::strerror(errno));
        }
        struct stat info {};
        // Only a socket is removed. A regular file at this path stays, and claim() ends by
        // throwing.
        if (::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            ::unlink(socket.c_str());
        }
    }
    throw InstanceChannelError(InstanceChannelError::socketFailed, "Cannot listen at " + socket.string());
}

void InstanceChannel::forward(const std::filesystem::path& socket, const std::vector<std::string>& items) {
    ensurePrivateFolder(socket.parent_path());
    if (items.size() > maximumItems) {
        throw InstanceChannelError(InstanceChannelError::refused, "Too many items to hand over.");
    }
    // The whole message is built before connecting, so an oversized item throws with nothing sent
    // and the deadline covers only the exchange.
    std::string message(magic);
    appendLength(message, static_cast<uint32_t>(items.size()));
    for (const auto& item : items) {
        if (item.size() > maximumItemLength) {
            throw InstanceChannelError(InstanceChannelError::refused, "An item is too long to hand over.");
        }
        appendLength(message, static_cast<uint32_t>(item.size()));
        message += item;
    }
    const int fd = connectTo(socket);
    if (fd < 0) {
        throw InstanceChannelError(InstanceChannelError::noInstance, "No running instance listens.");
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(ioTimeoutMilliseconds);
    char answer = 0;
    // The order matters: the peer's user is checked before any item leaves this process, and the
    // answer is awaited only after the full message was written.
    const bool ok = peerIsOwnUser(fd) && writeExactly(fd, message.data(), message.size(), deadline) &&
                    readExactly(fd, &answer, 1, deadline) && answer == 'A';
    ::close(fd);
    if (!ok) {
        throw InstanceChannelError(InstanceChannelError::refused, "The running instance did not take the items.");
    }
}

InstanceChannel::InstanceChannel(std::filesystem::path path, int listenFd, Receiver receive)
    : path_(std::move(path)), listenFd_(listenFd), receive_(std::move(receive)) {
    struct stat info {};
    // Remembers which file bind created, so the destructor can tell it from a later one at the
    // same path.
    if (::lstat(path_.c_str(), &info) == 0) {
        socketInode_ = info.st_ino;
    }
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw InstanceChannelError(InstanceChannelError::socketFailed, std::strerror(errno));
    }
    // Started last, because serve() uses the descriptors and the receiver at once.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

InstanceChannel::~InstanceChannel() {
    thread_.request_stop();
    const char byte = 1;
    // serve() polls without a timeout, so the stop flag alone would not wake it; this byte does.
    // The flag is set first, so the woken thread sees it.
    [[maybe_unused]] ssize_t written = ::write(wakePipe_[1], &byte, 1);
    if (thread_.joinable()) {
        // The descriptors may be closed only after this, since serve() still uses them. A client
        // being served can delay the join until its deadline.
        thread_.join();
    }
    ::close(listenFd_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    // Remove the socket only while it is still ours (a newer instance may
    // have replaced it after a failure here).
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_ino == socketInode_ && S_ISSOCK(info.st_mode)) {
        ::unlink(path_.c_str());
    }
}

void InstanceChannel::serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake byte is never read, as any event on the pipe ends the loop.
        if (entries[1].revents != 0 || stop.stop_requested()) {
            return;
        }
        if ((entries[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::vector<std::string> items;
        bool ok = peerIsOwnUser(fd);
        const auto deadline = Clock::now() + std::chrono::milliseconds(ioTimeoutMilliseconds);
        if (ok) {
            std::string header(magic.size(), '\0');
            ok = readExactly(fd, header.data(), header.size(), deadline) && header == magic;
        }
        uint32_t count = 0;
        // Once ok is false the later reads are skipped, and count is checked before the loop
        // relies on it.
        ok = ok && readLength(fd, count, deadline) && count <= maximumItems;
        for (uint32_t i = 0; ok && i < count; ++i) {
            uint32_t length = 0;
            // The length is checked before the string is allocated, so a message holds at most 64
            // * 16 KiB = 1 MiB of item bytes.
            ok = readLength(fd, length, deadline) && length <= maximumItemLength;
            if (ok) {
                std::string item(length, '\0');
                ok = readExactly(fd, item.data(), length, deadline);
                items.push_back(std::move(item));
            }
        }
        if (ok) {
            // Confirms that every item arrived, not that the receiver has run.
            const char answer = 'A';
            writeExactly(fd, &answer, 1, deadline);
            // The lambda owns copies of the receiver and the items, so it does not touch the
            // channel, which may be destroyed before the main queue runs it.
            foundation::MainQueue::post([receive = receive_, items = std::move(items)]() mutable {
                receive(std::move(items));
            });
        }
        ::close(fd);
    }
}

}  // namespace desktop
