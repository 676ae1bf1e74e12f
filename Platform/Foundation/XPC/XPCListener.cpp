#include "Platform/Foundation/XPC/XPCListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "Platform/Foundation/SerialQueue.h"

namespace foundation {
namespace {

constexpr int kServiceSocketFd = 3;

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
    for (int fd : waiting_) {
        ::close(fd);
    }
}

std::shared_ptr<XPCListener> XPCListener::anonymous() { return std::make_shared<XPCListener>(Passkey{}); }

std::shared_ptr<XPCListener> XPCListener::makeForSocket(int fd) {
    auto listener = std::make_shared<XPCListener>(Passkey{});
    listener->singleSocket_ = true;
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
            accepted = delegate && delegate->shouldAcceptNewConnection(*self, connection);
        } catch (...) {
            accepted = false;
        }
        if (!accepted) {
            connection->invalidate();
        }
        std::lock_guard lock(self->mutex_);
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
}

void XPCListener::invalidate() {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    for (int fd : waiting_) {
        ::close(fd);
    }
    waiting_.clear();
    changed_.notify_all();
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
