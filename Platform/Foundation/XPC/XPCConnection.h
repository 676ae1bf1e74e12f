// A two-way connection to an XPC peer: the client's connection to a named
// service of its installation, a connection to an anonymous listener of the
// same process, or (on the service side) a connection a listener accepted.
//
// Each side may export one object under an interface and reach the peer's
// exported object through a proxy of the remote interface (XPCInterface.h).
// Everything that arrives -- messages for the exported object, replies,
// and the invalidation and interruption handlers -- runs on the connection's
// own serial thread, one at a time, in the order it was sent.
//
// LIFECYCLE.  A new connection is suspended: set its interfaces, exported
// object and handlers, then resume() it.  Messages sent before resume() wait
// and go out in order once it runs.  A connection ends for good when
// invalidate() is called, when its peer goes away (except for the case
// below), when the peer sends a malformed or oversized frame, a message the
// exported interface does not have or arguments that do not fit it, or when
// the named service cannot be started.  Then the invalidation handler runs
// once, every reply still awaited fails with NSXPCConnectionInvalid, and the
// exported object and the handlers are let go.  A connection to a named
// service whose service process ends is interrupted instead: awaited replies
// fail with NSXPCConnectionInterrupted, the interruption handler runs, and
// the next message starts the service again.  Dropping the last reference
// invalidates the connection.
//
// NAMED SERVICES.  The service's executable is found through
// XPCServiceDirectory (same installation); the connection starts it as a
// child process on resume(), over a Unix socket pair, the way the system
// would on first connection.  The child's end of the pair is its descriptor
// 3 and its environment names the service (XPC_SERVICE_NAME); the child takes
// both through XPCListener::service().
//
// SENDING never blocks and never raises SIGPIPE: messages are queued and
// written by the connection's I/O thread; a send to a peer that is gone is
// dropped (a reply-expecting send then fails as above).
//
// RECEIVING is bounded too: frames read from the peer and not yet handled
// on the connection's thread may take kMaxUnhandledBytes in all, each frame
// counting its size on the wire plus kUnhandledFrameOverhead.  A peer that
// sends more than that ahead of its handling ends the connection; what it
// sent and was not handled yet is dropped.
//
// THREAD-SAFETY: every member may be called from any thread, handlers
// included (a handler may invalidate its own connection).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/XPC/XPCFrame.h"
#include "Platform/Foundation/XPC/XPCInterface.h"

namespace foundation {

// NSCocoaErrorDomain codes of connection failures.
inline constexpr std::int64_t NSXPCConnectionInterrupted = 4097;
inline constexpr std::int64_t NSXPCConnectionInvalid = 4099;
inline constexpr std::int64_t NSXPCConnectionReplyInvalid = 4101;

// Who is at the other end, as the kernel saw it when the socket was made.
struct XPCPeerCredentials {
    pid_t processIdentifier = 0;
    uid_t effectiveUserIdentifier = 0;
    gid_t effectiveGroupIdentifier = 0;
    // The peer's executable (its /proc entry), empty when unreadable.
    std::string executablePath;
};

class XPCListener;
struct XPCListenerEndpoint;

class XPCConnection : public std::enable_shared_from_this<XPCConnection> {
    struct Passkey {};

public:
    // The bound on what was read from the peer and not yet handled.
    static constexpr std::size_t kMaxUnhandledBytes = 64 * 1024 * 1024;
    static constexpr std::size_t kUnhandledFrameOverhead = 256;

    // A connection to the named service of this installation.
    static std::shared_ptr<XPCConnection> makeServiceConnection(std::string serviceName);
    // A connection to the named listener (XPCListener::named) whose socket
    // is at `path`.  It connects on resume(); when nothing listens there, or
    // the listener's process runs as another user, the connection is
    // invalidated.  When that process ends the connection is invalidated
    // too (a client makes a new one to reach a service started again).
    static std::shared_ptr<XPCConnection> makeSocketConnection(std::string path);
    // A connection to an anonymous listener of this process.
    static std::shared_ptr<XPCConnection> makeEndpointConnection(const XPCListenerEndpoint& endpoint);

    ~XPCConnection();
    XPCConnection(const XPCConnection&) = delete;
    XPCConnection& operator=(const XPCConnection&) = delete;

    // Empty for connections that are not to a named service (for socket
    // connections: the socket's path).
    const std::string& serviceName() const { return serviceName_; }

    void setExportedInterface(XPCInterface interface);
    // The object that receives the peer's messages; P must be the protocol
    // of the exported interface.  The connection keeps it until it ends.
    template <typename P>
    void setExportedObject(std::shared_ptr<P> object) {
        setExportedObject(typeid(P), std::shared_ptr<void>(std::move(object)));
    }
    void setRemoteObjectInterface(XPCInterface interface);

    // A proxy of the peer's exported object; null when the remote interface
    // is not P's.  Failures of reply-expecting calls are reported to
    // `errorHandler` (on the connection's thread) when one is given.
    template <typename P>
    std::shared_ptr<P> remoteObjectProxy() {
        return std::static_pointer_cast<P>(makeProxy(typeid(P), nullptr));
    }
    template <typename P>
    std::shared_ptr<P> remoteObjectProxyWithErrorHandler(std::function<void(const Error&)> errorHandler) {
        return std::static_pointer_cast<P>(makeProxy(typeid(P), std::move(errorHandler)));
    }

    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);

    void resume();
    void invalidate();
    bool isInvalidated() const;

    // The peer's credentials: for accepted connections those of the process
    // that made the socket; for named services, the service process once
    // started (none before).
    std::optional<XPCPeerCredentials> peerCredentials() const;
    // The peer's process id, 0 when none is known.
    pid_t processIdentifier() const;
    // Since when nothing went either way, while no reply is owed or awaited
    // on an active connection; none otherwise.
    std::optional<std::chrono::steady_clock::time_point> idleSince() const;

    // --- internal ---
    enum class Kind { service, endpoint, accepted, socket };
    XPCConnection(Passkey, Kind kind, std::string serviceName);
    static std::shared_ptr<XPCConnection> makeAccepted(int fd, std::weak_ptr<XPCListener> listener);
    void sendMessage(std::string_view selector, std::vector<XPCValue> arguments,
                     std::optional<detail::XPCPendingReply> reply,
                     const std::function<void(const Error&)>& errorHandler);
    void sendReply(std::uint64_t serial, std::optional<std::vector<XPCValue>> values);

private:
    struct State;
    class Sender;
    class ReplySink;

    void setExportedObject(std::type_index type, std::shared_ptr<void> object);
    std::shared_ptr<void> makeProxy(std::type_index type, std::function<void(const Error&)> errorHandler);
    bool startChannelLocked(std::unique_lock<std::mutex>& lock);
    void attachChannelLocked(int fd);
    void deliver(std::uint64_t generation, XPCFrame frame);
    void channelEnded(std::uint64_t generation, int end);
    void endConnection(bool interrupted);

    const Kind kind_;
    const std::string serviceName_;
    std::unique_ptr<State> state_;
};

// The rule by which a service accepts a peer: the peer runs as this
// process's effective user and its executable lies in the folder
// `installation` (normally XPCServiceDirectory::ownInstallationFolder()).
bool isPeerOfSameInstallation(const XPCPeerCredentials& peer, uid_t ownUser,
                              const std::string& installation);

}  // namespace foundation
