#include "Platform/Foundation/XPC/XPCConnection.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/Foundation/XPC/XPCChannel.h"
#include "Platform/Foundation/XPC/XPCListener.h"
#include "Platform/Foundation/SerialQueue.h"
#include "Platform/Foundation/XPC/XPCServiceDirectory.h"

extern char** environ;

namespace foundation {
namespace {

// The descriptor a service finds its socket on (see XPCListener::service()).
constexpr int kServiceSocketFd = 3;

Error connectionError(std::int64_t code) { return Error(NSCocoaErrorDomain, code); }

std::string executableOf(pid_t pid) {
    std::error_code error;
    const auto path =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string() : path.string();
}

XPCPeerCredentials credentialsOfSocket(int fd) {
    XPCPeerCredentials peer;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
        peer.processIdentifier = cred.pid;
        peer.effectiveUserIdentifier = cred.uid;
        peer.effectiveGroupIdentifier = cred.gid;
        peer.executablePath = executableOf(cred.pid);
    }
    return peer;
}

// Waits for a service child off every caller's thread, so no zombie stays.
void reapChild(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Starts the service executable with `fd` as its descriptor 3.  The child
// gets nothing else of ours: every other descriptor is close-on-exec.
pid_t launchService(const std::string& executable, const std::string& serviceName, int fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, kServiceSocketFd);

    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, "XPC_SERVICE_NAME=", 17) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back("XPC_SERVICE_NAME=" + serviceName);
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = executable;
    char* argv[] = {program.data(), nullptr};

    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : 0;
}

// A socket pair whose descriptors are above the standard ones and the
// service descriptor, so dup2() onto descriptor 3 always clears close-on-exec.
bool makeSocketPair(int fds[2]) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i] <= kServiceSocketFd) {
            const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, kServiceSocketFd + 1);
            ::close(fds[i]);
            fds[i] = moved;
        }
    }
    if (fds[0] < 0 || fds[1] < 0) {
        if (fds[0] >= 0) ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
        return false;
    }
    return true;
}

}  // namespace

struct XPCConnection::State {
    enum class Phase { suspended, active, invalidated };

    mutable std::mutex mutex;
    Phase phase = Phase::suspended;
    std::optional<XPCInterface> exportedInterface;
    std::optional<XPCInterface> remoteInterface;
    std::shared_ptr<void> exportedObject;
    std::type_index exportedType = typeid(void);
    std::function<void()> invalidationHandler;
    std::function<void()> interruptionHandler;
    std::unique_ptr<detail::XPCChannel> channel;
    std::uint64_t generation = 0;  // of the current channel
    std::vector<std::string> outbox;  // frames sent before resume()
    std::map<std::uint64_t, detail::XPCPendingReply> pending;
    std::uint64_t nextSerial = 1;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    std::size_t owedReplies = 0;  // requests of the peer not answered yet
    std::optional<XPCPeerCredentials> peer;
    pid_t child = 0;
    int acceptedFd = -1;
    std::weak_ptr<XPCListener> listener;
    std::shared_ptr<SerialQueue> queue;
};

// What proxies send through.
class XPCConnection::Sender final : public detail::XPCMessageSender {
public:
    Sender(std::weak_ptr<XPCConnection> connection, std::function<void(const Error&)> errorHandler)
        : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

    void sendMessage(std::string_view selector, std::vector<XPCValue> arguments,
                     std::optional<detail::XPCPendingReply> reply) override {
        if (auto connection = connection_.lock()) {
            connection->sendMessage(selector, std::move(arguments), std::move(reply), errorHandler_);
        } else if (reply && errorHandler_) {
            errorHandler_(connectionError(NSXPCConnectionInvalid));
        }
    }

private:
    std::weak_ptr<XPCConnection> connection_;
    std::function<void(const Error&)> errorHandler_;
};

// The receiving end of one request.
class XPCConnection::ReplySink final : public detail::XPCReplySink {
public:
    ReplySink(std::weak_ptr<XPCConnection> connection, std::uint64_t serial)
        : connection_(std::move(connection)), serial_(serial) {}

    ~ReplySink() override {
        if (!sent_.exchange(true)) {
            if (auto connection = connection_.lock()) {
                connection->sendReply(serial_, std::nullopt);
            }
        }
    }

    void send(std::vector<XPCValue> values) override {
        if (sent_.exchange(true)) {
            return;
        }
        if (auto connection = connection_.lock()) {
            connection->sendReply(serial_, std::move(values));
        }
    }

private:
    std::weak_ptr<XPCConnection> connection_;
    const std::uint64_t serial_;
    std::atomic<bool> sent_{false};
};

XPCConnection::XPCConnection(Passkey, Kind kind, std::string serviceName)
    : kind_(kind), serviceName_(std::move(serviceName)), state_(std::make_unique<State>()) {
    state_->queue = std::make_shared<SerialQueue>(
        kind == Kind::accepted ? "xpc.accepted" : "xpc.connection");
}

XPCConnection::~XPCConnection() { invalidate(); }

std::shared_ptr<XPCConnection> XPCConnection::makeServiceConnection(std::string serviceName) {
    return std::make_shared<XPCConnection>(Passkey{}, Kind::service, std::move(serviceName));
}

std::shared_ptr<XPCConnection> XPCConnection::makeSocketConnection(std::string path) {
    return std::make_shared<XPCConnection>(Passkey{}, Kind::socket, std::move(path));
}

std::shared_ptr<XPCConnection> XPCConnection::makeEndpointConnection(const XPCListenerEndpoint& endpoint) {
    auto connection = std::make_shared<XPCConnection>(Passkey{}, Kind::endpoint, std::string());
    connection->state_->listener = endpoint.listener;
    return connection;
}

std::shared_ptr<XPCConnection> XPCConnection::makeAccepted(int fd, std::weak_ptr<XPCListener> listener) {
    auto connection = std::make_shared<XPCConnection>(Passkey{}, Kind::accepted, std::string());
    connection->state_->acceptedFd = fd;
    connection->state_->peer = credentialsOfSocket(fd);
    connection->state_->listener = std::move(listener);
    return connection;
}

void XPCConnection::setExportedInterface(XPCInterface interface) {
    std::lock_guard lock(state_->mutex);
    state_->exportedInterface = std::move(interface);
}

void XPCConnection::setExportedObject(std::type_index type, std::shared_ptr<void> object) {
    std::lock_guard lock(state_->mutex);
    if (state_->phase == State::Phase::invalidated) {
        return;
    }
    state_->exportedType = type;
    state_->exportedObject = std::move(object);
}

void XPCConnection::setRemoteObjectInterface(XPCInterface interface) {
    std::lock_guard lock(state_->mutex);
    state_->remoteInterface = std::move(interface);
}

void XPCConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    if (state_->phase != State::Phase::invalidated) {
        state_->invalidationHandler = std::move(handler);
    }
}

void XPCConnection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    if (state_->phase != State::Phase::invalidated) {
        state_->interruptionHandler = std::move(handler);
    }
}

std::shared_ptr<void> XPCConnection::makeProxy(std::type_index type,
                                               std::function<void(const Error&)> errorHandler) {
    std::optional<XPCInterface> remote;
    {
        std::lock_guard lock(state_->mutex);
        remote = state_->remoteInterface;
    }
    if (!remote || remote->protocol() != type) {
        return nullptr;
    }
    return remote->makeProxy(std::make_shared<Sender>(weak_from_this(), std::move(errorHandler)));
}

bool XPCConnection::isInvalidated() const {
    std::lock_guard lock(state_->mutex);
    return state_->phase == State::Phase::invalidated;
}

std::optional<XPCPeerCredentials> XPCConnection::peerCredentials() const {
    std::lock_guard lock(state_->mutex);
    return state_->peer;
}

pid_t XPCConnection::processIdentifier() const {
    std::lock_guard lock(state_->mutex);
    return state_->peer ? state_->peer->processIdentifier : 0;
}

void XPCConnection::attachChannelLocked(int fd) {
    const std::uint64_t generation = ++state_->generation;
    std::weak_ptr<XPCConnection> weak = weak_from_this();
    std::weak_ptr<SerialQueue> queue = state_->queue;
    // What was read from the peer and not yet handled is bounded as what is
    // queued for it is: a peer that sends faster than its messages are
    // handled is cut off, and what it sent beyond is dropped unhandled.
    struct Backlog {
        std::atomic<std::size_t> cost{0};
        std::atomic<bool> flooded{false};
    };
    auto backlog = std::make_shared<Backlog>();
    // Counted too in what all channels of the process hold.
    auto account = detail::XPCHeldBytes::open();
    state_->channel = std::make_unique<detail::XPCChannel>(
        fd,
        [weak, queue, generation, backlog, account](XPCFrame frame, std::size_t size) {
            const std::size_t cost = size + kUnhandledFrameOverhead;
            if (backlog->cost.fetch_add(cost) + cost > kMaxUnhandledBytes) {
                backlog->flooded = true;
                return false;
            }
            detail::XPCHeldBytes::charge(account, cost);
            if (auto q = queue.lock()) {
                q->async([weak, generation, backlog, account, cost, frame = std::move(frame)]() mutable {
                    backlog->cost -= cost;
                    detail::XPCHeldBytes::release(account, cost);
                    if (backlog->flooded) {
                        return;
                    }
                    if (auto connection = weak.lock()) {
                        connection->deliver(generation, std::move(frame));
                    }
                });
            }
            return true;
        },
        [weak, queue, generation](detail::XPCChannel::End end) {
            if (auto q = queue.lock()) {
                q->async([weak, generation, end] {
                    if (auto connection = weak.lock()) {
                        connection->channelEnded(generation, static_cast<int>(end));
                    }
                });
            }
        },
        account);
}

// Makes the channel of an active connection; false when that fails (the
// caller then invalidates the connection).
bool XPCConnection::startChannelLocked(std::unique_lock<std::mutex>&) {
    switch (kind_) {
    case Kind::accepted: {
        const int fd = std::exchange(state_->acceptedFd, -1);
        if (fd < 0) {
            return false;
        }
        attachChannelLocked(fd);
        return true;
    }
    case Kind::endpoint: {
        auto listener = state_->listener.lock();
        int fds[2];
        if (!listener || !makeSocketPair(fds)) {
            return false;
        }
        attachChannelLocked(fds[0]);
        state_->peer = XPCPeerCredentials{::getpid(), ::geteuid(), ::getegid(), executableOf(::getpid())};
        listener->offer(fds[1]);
        return true;
    }
    case Kind::socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (serviceName_.empty() || serviceName_.size() >= sizeof address.sun_path) {
            return false;
        }
        std::memcpy(address.sun_path, serviceName_.data(), serviceName_.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        int status = 0;
        do {
            status = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } while (status != 0 && errno == EINTR);
        XPCPeerCredentials peer = credentialsOfSocket(fd);
        // A listener of another user is not ours to talk to.
        if (status != 0 || peer.processIdentifier <= 0 || peer.effectiveUserIdentifier != ::geteuid()) {
            ::close(fd);
            return false;
        }
        state_->peer = std::move(peer);
        attachChannelLocked(fd);
        return true;
    }
    case Kind::service: {
        const auto executable = XPCServiceDirectory::executablePath(serviceName_);
        int fds[2];
        if (!executable || !makeSocketPair(fds)) {
            return false;
        }
        const pid_t child = launchService(*executable, serviceName_, fds[1]);
        ::close(fds[1]);
        if (child == 0) {
            ::close(fds[0]);
            return false;
        }
        state_->child = child;
        state_->peer = XPCPeerCredentials{child, ::geteuid(), ::getegid(), *executable};
        attachChannelLocked(fds[0]);
        return true;
    }
    }
    return false;
}

void XPCConnection::resume() {
    bool failed = false;
    {
        std::unique_lock lock(state_->mutex);
        if (state_->phase != State::Phase::suspended) {
            return;
        }
        state_->phase = State::Phase::active;
        failed = !startChannelLocked(lock);
        if (!failed) {
            for (auto& frame : state_->outbox) {
                state_->channel->send(std::move(frame));
            }
        }
        state_->outbox.clear();
    }
    if (failed) {
        invalidate();
    }
}

void XPCConnection::sendMessage(std::string_view selector, std::vector<XPCValue> arguments,
                                std::optional<detail::XPCPendingReply> reply,
                                const std::function<void(const Error&)>& errorHandler) {
    if (reply) {
        reply->fail = errorHandler;
    }
    bool failed = false;
    {
        std::unique_lock lock(state_->mutex);
        if (state_->phase == State::Phase::invalidated) {
            if (reply && reply->fail) {
                state_->queue->async([fail = reply->fail] { fail(connectionError(NSXPCConnectionInvalid)); });
            }
            return;
        }
        const XPCInterface::Method* method =
            state_->remoteInterface ? state_->remoteInterface->method(selector) : nullptr;
        if (!method || method->expectsReply != reply.has_value()) {
            throw std::logic_error("XPC: the remote interface has no such message");
        }
        XPCFrame frame;
        frame.kind = reply ? XPCFrame::Kind::request : XPCFrame::Kind::oneway;
        frame.serial = reply ? state_->nextSerial++ : 0;
        frame.selector = std::string(selector);
        frame.values = std::move(arguments);
        auto bytes = encodeXPCFrame(frame);
        if (!bytes) {
            throw std::invalid_argument("XPC: a message is larger than a frame may be");
        }
        if (reply) {
            state_->pending.emplace(frame.serial, std::move(*reply));
        }
        state_->lastActivity = std::chrono::steady_clock::now();
        if (state_->phase == State::Phase::suspended) {
            state_->outbox.push_back(std::move(*bytes));
            return;
        }
        if (!state_->channel) {
            failed = !startChannelLocked(lock);
        }
        if (!failed) {
            state_->channel->send(std::move(*bytes));
        }
    }
    if (failed) {
        invalidate();
    }
}

void XPCConnection::sendReply(std::uint64_t serial, std::optional<std::vector<XPCValue>> values) {
    XPCFrame frame;
    frame.serial = serial;
    std::optional<std::string> bytes;
    if (values) {
        frame.kind = XPCFrame::Kind::reply;
        frame.values = std::move(*values);
        bytes = encodeXPCFrame(frame);
    }
    if (!bytes) {
        frame.kind = XPCFrame::Kind::replyDropped;
        frame.values.clear();
        bytes = encodeXPCFrame(frame);
    }
    std::lock_guard lock(state_->mutex);
    if (state_->owedReplies > 0) --state_->owedReplies;
    state_->lastActivity = std::chrono::steady_clock::now();
    if (state_->phase == State::Phase::active && state_->channel) {
        state_->channel->send(std::move(*bytes));
    }
}

std::optional<std::chrono::steady_clock::time_point> XPCConnection::idleSince() const {
    std::lock_guard lock(state_->mutex);
    if (state_->phase != State::Phase::active || state_->owedReplies > 0 || !state_->pending.empty()) {
        return std::nullopt;
    }
    return state_->lastActivity;
}

void XPCConnection::deliver(std::uint64_t generation, XPCFrame frame) {
    std::unique_lock lock(state_->mutex);
    if (state_->phase != State::Phase::active || generation != state_->generation) {
        return;
    }
    state_->lastActivity = std::chrono::steady_clock::now();
    if (frame.kind == XPCFrame::Kind::request || frame.kind == XPCFrame::Kind::oneway) {
        const bool expectsReply = frame.kind == XPCFrame::Kind::request;
        if (expectsReply) ++state_->owedReplies;
        std::optional<XPCInterface> interface = state_->exportedInterface;
        const XPCInterface::Method* method = interface ? interface->method(frame.selector) : nullptr;
        auto object = state_->exportedObject;
        const bool objectFits = interface && interface->protocol() == state_->exportedType;
        lock.unlock();
        if (!method || method->expectsReply != expectsReply || !object || !objectFits) {
            invalidate();
            return;
        }
        std::shared_ptr<ReplySink> sink;
        if (expectsReply) {
            sink = std::make_shared<ReplySink>(weak_from_this(), frame.serial);
        }
        bool fits = true;
        try {
            fits = method->invoke(object.get(), frame.values, std::move(sink));
        } catch (...) {
            // A handler's failure is its own; the connection goes on.
        }
        if (!fits) {
            invalidate();
        }
        return;
    }
    auto it = state_->pending.find(frame.serial);
    if (it == state_->pending.end()) {
        lock.unlock();
        invalidate();
        return;
    }
    auto pending = std::move(it->second);
    state_->pending.erase(it);
    lock.unlock();
    if (frame.kind == XPCFrame::Kind::replyDropped) {
        if (pending.fail) {
            pending.fail(connectionError(NSXPCConnectionReplyInvalid));
        }
        return;
    }
    if (!pending.deliver(frame.values)) {
        if (pending.fail) {
            pending.fail(connectionError(NSXPCConnectionReplyInvalid));
        }
        invalidate();
    }
}

void XPCConnection::channelEnded(std::uint64_t generation, int end) {
    std::unique_lock lock(state_->mutex);
    if (state_->phase != State::Phase::active || generation != state_->generation) {
        return;
    }
    if (kind_ != Kind::service || end != static_cast<int>(detail::XPCChannel::End::peerGone)) {
        lock.unlock();
        invalidate();
        return;
    }
    // The service process went away: interrupted; the next message starts
    // it again.
    auto channel = std::move(state_->channel);
    auto pending = std::move(state_->pending);
    state_->pending.clear();
    auto handler = state_->interruptionHandler;
    reapChild(std::exchange(state_->child, 0));
    ++state_->generation;
    lock.unlock();
    channel.reset();
    for (auto& [serial, reply] : pending) {
        if (reply.fail) {
            reply.fail(connectionError(NSXPCConnectionInterrupted));
        }
    }
    if (handler) {
        handler();
    }
}

void XPCConnection::invalidate() {
    std::unique_lock lock(state_->mutex);
    if (state_->phase == State::Phase::invalidated) {
        return;
    }
    state_->phase = State::Phase::invalidated;
    auto channel = std::move(state_->channel);
    auto pending = std::move(state_->pending);
    state_->pending.clear();
    auto invalidationHandler = std::move(state_->invalidationHandler);
    auto interruptionHandler = std::move(state_->interruptionHandler);
    auto exportedObject = std::move(state_->exportedObject);
    state_->outbox.clear();
    const pid_t child = std::exchange(state_->child, 0);
    const int acceptedFd = std::exchange(state_->acceptedFd, -1);
    auto listener = kind_ == Kind::accepted ? state_->listener : std::weak_ptr<XPCListener>();
    lock.unlock();

    channel.reset();
    if (acceptedFd >= 0) {
        ::close(acceptedFd);
    }
    reapChild(child);
    // What the handlers and the exported object hold is let go on the
    // connection's thread, after everything that arrived before.
    state_->queue->async([pending = std::move(pending), invalidationHandler = std::move(invalidationHandler),
                         interruptionHandler = std::move(interruptionHandler),
                         exportedObject = std::move(exportedObject), listener, self = this]() mutable {
        for (auto& [serial, reply] : pending) {
            if (reply.fail) {
                reply.fail(connectionError(NSXPCConnectionInvalid));
            }
        }
        if (invalidationHandler) {
            invalidationHandler();
        }
        invalidationHandler = nullptr;
        interruptionHandler = nullptr;
        exportedObject.reset();
        if (auto l = listener.lock()) {
            l->connectionEnded(self);
        }
    });
}

bool isPeerOfSameInstallation(const XPCPeerCredentials& peer, uid_t ownUser,
                              const std::string& installation) {
    if (peer.processIdentifier <= 0 || peer.effectiveUserIdentifier != ownUser ||
        peer.executablePath.empty() || installation.empty()) {
        return false;
    }
    std::error_code error;
    const auto folder = std::filesystem::path(peer.executablePath).parent_path();
    return std::filesystem::equivalent(folder, installation, error) && !error;
}

}  // namespace foundation
