/*
 * Takes connected Unix sockets from the accept thread, an inherited descriptor or a direct offer,
 * and turns each into an XPCConnection that the delegate accepts or refuses on the serial queue. A
 * socket passes through offer(), is held in waiting_ until resume(), then goes to startOffer();
 * connectionEnded() later drops the connection. State shared between threads sits under mutex_,
 * which is released before the delegate or a connection's invalidate() is called. The delegate has
 * to be set before resume(), since a socket decided without one is refused. Transactions are
 * counted for the whole process, apart from any listener.
 */
#include "Platform/Foundation/XPC/XPCListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "Platform/Foundation/SerialQueue.h"

namespace foundation {
namespace {

constexpr int kServiceSocketFd = 3;

// `open` changes only under `mutex`, and `none` is signalled when the count falls back to zero.
struct Transactions {
    std::mutex mutex;
    std::condition_variable none;
    std::size_t open = 0;
};

// Never destroyed: a worker may still be leaving its transaction while the
// process exits.
Transactions& transactions() {
    static auto* t = new Transactions;
    return *t;
}

bool isConnectedStreamSocket(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return false;
    }
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
        return false;
    }
    // getsockopt() writes the size it used back into `length`, so it is set again before the next
    // call.
    length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

}  // namespace

XPCTransaction::XPCTransaction() {
    std::lock_guard lock(transactions().mutex);
    ++transactions().open;
}

XPCTransaction::~XPCTransaction() {
    std::lock_guard lock(transactions().mutex);
    if (--transactions().open == 0) {
        transactions().none.notify_all();
    }
}

void XPCTransaction::waitUntilNoneOpen() {
    std::unique_lock lock(transactions().mutex);
    transactions().none.wait(lock, [] { return transactions().open == 0; });
}

XPCListener::XPCListener(Passkey) : queue_(std::make_shared<SerialQueue>("xpc.listener")) {}

XPCListener::~XPCListener() {
    // The accept thread uses `this` and wakeFd_, so it is stopped before the descriptor is closed.
    // Sockets left in waiting_ never reached a connection, so the listener closes them itself.
    stopAccepting();
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
    for (int fd : waiting_) {
        ::close(fd);
    }
}

std::shared_ptr<XPCListener> XPCListener::named(const std::string& path, uid_t allowedUser) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A zero byte must follow the path in sun_path: with Linux's 108 bytes, 107 characters pass
    // and 108 are refused. An embedded zero is refused because the calls that use c_str() would
    // see a shorter path than the one given.
    if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) {
        throw std::invalid_argument("XPC: the socket path is empty or too long: " + path);
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    auto fail = [&](const char* what) {
        const int error = errno;
        throw std::system_error(error, std::generic_category(), std::string("XPC: cannot ") + what + " " + path);
    };
    // A socket file left by a listener that is gone; anything else at the
    // path is not ours to remove, and bind() then fails.
    struct stat existing {};
    // lstat() looks at the path itself, so a symbolic link to a socket elsewhere is not taken for
    // a stale socket file.
    if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail("make a socket for");
    }
    // The mode is set between bind() and listen(): no client can connect before listen(), so none
    // gets in under the mode the umask left.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
        // close() may change errno, which fail() reads, so the cause is kept across it.
        const int error = errno;
        ::close(fd);
        errno = error;
        fail("listen on");
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = error;
        fail("make the wake-up descriptor of");
    }
    auto listener = std::make_shared<XPCListener>(Passkey{});
    listener->listenFd_ = fd;
    listener->wakeFd_ = wake;
    listener->socketPath_ = path;
    listener->allowedUser_ = allowedUser;
    return listener;
}

void XPCListener::setIdleTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    idleTimeout_ = std::max(timeout, std::chrono::milliseconds(1));
}

// Picks connections under the lock and invalidates them after releasing it, as connectionEnded()
// takes the same mutex. With `makeRoom`, the longest idle one is closed only when none has reached
// the timeout: at 120 s, idle times of 130, 50 and 10 s close just the first, while 50 and 10 s
// close the one at 50. A connection without an idleSince() is passed over.
bool XPCListener::closeIdle(bool makeRoom) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<XPCConnection>> closing;
    bool madeRoom = false;
    {
        std::lock_guard lock(mutex_);
        std::shared_ptr<XPCConnection> oldest;
        std::chrono::steady_clock::time_point oldestSince{};
        for (const auto& connection : connections_) {
            const auto since = connection->idleSince();
            if (!since) continue;
            if (now - *since >= idleTimeout_) {
                closing.push_back(connection);
            } else if (!oldest || *since < oldestSince) {
                oldest = connection;
                oldestSince = *since;
            }
        }
        if (makeRoom && closing.empty() && oldest) closing.push_back(oldest);
        madeRoom = makeRoom && !closing.empty();
    }
    for (const auto& connection : closing) connection->invalidate();
    return madeRoom;
}

void XPCListener::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int wait = 0;
        {
            std::lock_guard lock(mutex_);
            // Idle connections are looked for between polls, so the wait follows the timeout: 200
            // ms gives 50 ms, and the default two minutes would give 30 s but is cut to 1 s. Below
            // 4 ms the division gives 0, which is raised to 1 so that the loop does not spin.
            wait = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(idleTimeout_.count() / 4, 1, 1000));
        }
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake-up count is never read back, so the descriptor stays readable and a stop
        // requested before this poll() is not lost.
        if (fds[1].revents != 0) {
            return;
        }
        closeIdle(false);
        if (ready == 0) {
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // The pause polls the wake-up descriptor alone, so a stop cuts it short and the next
            // round returns.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of resources: let the backlog wait a moment rather
                // than spinning on the same failure.
                ::poll(fds + 1, 1, 100);
                continue;
            }
            return;
        }
        ucred cred{};
        socklen_t length = sizeof cred;
        // The kernel recorded these credentials when the peer connected, so nothing the peer sends
        // affects them. A failed query counts as another user.
        const bool sameUser = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
                              cred.uid == allowedUser_;
        bool room = false;
        {
            std::lock_guard lock(mutex_);
            // Sockets still waiting for the delegate's decision count too, or a burst of clients
            // could pass the limit before reaching connections_.
            room = connections_.size() + deciding_ < kMaxNamedConnections;
        }
        // A full table: the connection idle longest gives way.
        if (sameUser && !room) room = closeIdle(true);
        if (!sameUser || !room) {
            ::close(fd);
            continue;
        }
        offer(fd);
    }
}

// May run more than once, from invalidate() and again from the destructor: the thread is moved out
// under the lock, so one caller at most joins it, and listenFd_ is -1 once closed. The join
// happens without mutex_, because acceptLoop() takes that mutex and could otherwise never finish.
void XPCListener::stopAccepting() {
    std::thread acceptThread;
    {
        std::lock_guard lock(mutex_);
        acceptThread = std::move(acceptThread_);
    }
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    }
    if (acceptThread.joinable()) {
        if (acceptThread.get_id() == std::this_thread::get_id()) {
            acceptThread.detach();
        } else {
            acceptThread.join();
        }
    }
    std::lock_guard lock(mutex_);
    if (listenFd_ >= 0 && !acceptThread_.joinable()) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(socketPath_.c_str());
    }
}

std::shared_ptr<XPCListener> XPCListener::anonymous() { return std::make_shared<XPCListener>(Passkey{}); }

std::shared_ptr<XPCListener> XPCListener::makeForSocket(int fd) {
    auto listener = std::make_shared<XPCListener>(Passkey{});
    listener->singleSocket_ = true;
    // The new listener is not resumed yet, so this only puts the socket in waiting_ and leaves the
    // caller time to set a delegate.
    listener->offer(fd);
    return listener;
}

std::shared_ptr<XPCListener> XPCListener::service() {
    const char* name = std::getenv("XPC_SERVICE_NAME");
    if (!name || !*name || !isConnectedStreamSocket(kServiceSocketFd)) {
        throw std::runtime_error("not started as an XPC service (no service socket)");
    }
    ::fcntl(kServiceSocketFd, F_SETFD, FD_CLOEXEC);
    return makeForSocket(kServiceSocketFd);
}

void XPCListener::setDelegate(std::shared_ptr<XPCListenerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

XPCListenerEndpoint XPCListener::endpoint() { return XPCListenerEndpoint{weak_from_this()}; }

// The descriptor belongs to the listener from here on, whatever its state. `offered_` is never
// lowered: run() uses it to tell a socket already served from one that has not come yet.
void XPCListener::offer(int fd) {
    std::lock_guard lock(mutex_);
    ++offered_;
    if (invalidated_) {
        ::close(fd);
    } else if (!resumed_) {
        waiting_.push_back(fd);
    } else {
        startOffer(fd);
    }
}

// Call with mutex_ held, which guards `deciding_`. The closure holds a weak reference, so a queued
// offer does not keep the listener alive; if the listener goes first, the closure closes the
// descriptor.
void XPCListener::startOffer(int fd) {
    ++deciding_;
    queue_->async([weak = weak_from_this(), fd] {
        auto self = weak.lock();
        if (!self) {
            ::close(fd);
            return;
        }
        auto connection = XPCConnection::makeAccepted(fd, weak);
        std::shared_ptr<XPCListenerDelegate> delegate;
        {
            std::lock_guard lock(self->mutex_);
            delegate = self->delegate_;
            // Kept before the delegate resumes it, so that its end, which
            // may come at once, always finds it here.
            self->connections_.insert(connection);
        }
        bool accepted = false;
        try {
            // Runs without mutex_, so the delegate may call back into the listener. A missing
            // delegate or an exception counts as a refusal.
            accepted = delegate && delegate->shouldAcceptNewConnection(*self, connection);
        } catch (...) {
            accepted = false;
        }
        if (!accepted) {
            connection->invalidate();
        }
        std::lock_guard lock(self->mutex_);
        // Lowered only after the connection was inserted and decided, so run() cannot find both
        // `deciding_` at zero and `connections_` empty while an offer is under way.
        --self->deciding_;
        self->changed_.notify_all();
    });
}

void XPCListener::resume() {
    std::lock_guard lock(mutex_);
    if (resumed_ || invalidated_) {
        return;
    }
    resumed_ = true;
    for (int fd : waiting_) {
        startOffer(fd);
    }
    waiting_.clear();
    if (listenFd_ >= 0 && !acceptThread_.joinable()) {
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }
}

void XPCListener::invalidate() {
    {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
        for (int fd : waiting_) {
            ::close(fd);
        }
        waiting_.clear();
        changed_.notify_all();
    }
    stopAccepting();
}

void XPCListener::connectionEnded(const XPCConnection* connection) {
    std::shared_ptr<XPCConnection> ended;  // released off the lock
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() == connection) {
            ended = *it;
            connections_.erase(it);
            break;
        }
    }
    changed_.notify_all();
}

void XPCListener::run() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] {
            // Before resume() the socket sits in waiting_ while `deciding_` is 0 and
            // `connections_` is empty, so `resumed_` is what prevents an early return there.
            // Listeners not made by makeForSocket() leave this wait only when invalidated.
            return invalidated_ || (singleSocket_ && resumed_ && offered_ > 0 && deciding_ == 0 &&
                                    connections_.empty());
        });
        if (invalidated_) {
            return;
        }
    }
    XPCTransaction::waitUntilNoneOpen();
}

}  // namespace foundation
