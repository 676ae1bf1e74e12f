// The service side of XPC: a listener hands each new connection to its
// delegate, which configures and resumes it and accepts it, or refuses it.
//
// `service()` is the listener of a service process started by a client's
// XPCConnection::makeServiceConnection(): it serves the one connection the
// client made.  `run()` then blocks until that connection has ended and no
// XPCTransaction is open, so work started for a client that has gone away
// still runs to its end before the process exits.
//
// `named(path)` is the listener of a service that its clients find by a
// socket's path (XPCConnection::makeSocketConnection): it listens on a Unix
// stream socket it creates there (mode 0600, replacing a socket file left
// by an earlier run) and accepts, once resumed, every connection whose peer
// runs as `allowedUser`; any other peer is closed at once, before the
// delegate hears of it.  At most kMaxNamedConnections connections are kept
// at a time: a connection idle (nothing sent either way, no reply owed or
// awaited) for the idle timeout is closed, and when the table is full the
// one idle longest gives way to a new one; when none is idle, the new one
// is closed.  It serves until invalidated, which removes the socket file.
//
// `anonymous()` is a listener within one process; connections made from its
// endpoint (XPCConnection::makeEndpointConnection) come to its delegate like
// connections from other processes, and pass through the same sockets.
//
// The delegate is asked on the listener's own serial thread.  An accepted
// connection is kept by the listener until it ends; a refused one is
// invalidated at once, and its peer sees its connection invalidated.
//
// THREAD-SAFETY: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/XPC/XPCConnection.h"

namespace foundation {

class SerialQueue;

class XPCListenerDelegate {
public:
    virtual ~XPCListenerDelegate() = default;
    // True to accept `newConnection` (after configuring and resuming it).
    virtual bool shouldAcceptNewConnection(XPCListener& listener,
                                           const std::shared_ptr<XPCConnection>& newConnection) = 0;
};

// Where connections to an anonymous listener are made from.
struct XPCListenerEndpoint {
    std::weak_ptr<XPCListener> listener;
};

class XPCListener : public std::enable_shared_from_this<XPCListener> {
    struct Passkey {};

public:
    // The listener of this service process.  Throws std::runtime_error when
    // the process was not started as a service (no service socket).
    static std::shared_ptr<XPCListener> service();
    static std::shared_ptr<XPCListener> anonymous();
    // A listener on a new socket at `path` (see above).  Throws
    // std::system_error when the socket cannot be made there, and
    // std::invalid_argument when the path is too long for a socket.
    static std::shared_ptr<XPCListener> named(const std::string& path, uid_t allowedUser);
    static constexpr std::size_t kMaxNamedConnections = 64;
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout = std::chrono::minutes(2);
    // Named listeners: how long an idle connection is kept.
    void setIdleTimeout(std::chrono::milliseconds timeout);
    // A listener serving the one connected stream socket `fd`, which it takes.
    static std::shared_ptr<XPCListener> makeForSocket(int fd);

    XPCListener(Passkey);
    ~XPCListener();
    XPCListener(const XPCListener&) = delete;
    XPCListener& operator=(const XPCListener&) = delete;

    void setDelegate(std::shared_ptr<XPCListenerDelegate> delegate);
    // Starts offering connections to the delegate.
    void resume();
    // Stops accepting; connections already accepted go on.
    void invalidate();
    // Blocks until the listener is invalidated, or until it has served its
    // socket (service listeners), every accepted connection has ended and no
    // XPCTransaction is open.
    void run();

    XPCListenerEndpoint endpoint();

    // --- internal ---
    // Offers a connected socket, which the listener takes.
    void offer(int fd);
    void connectionEnded(const XPCConnection* connection);

private:
    void startOffer(int fd);
    void acceptLoop();
    void stopAccepting();
    // Closes the connections idle for the timeout; with `makeRoom`, also the
    // one idle longest.  True when one was closed for room.
    bool closeIdle(bool makeRoom);

    std::shared_ptr<SerialQueue> queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<XPCListenerDelegate> delegate_;            // guarded by mutex_
    bool resumed_ = false;                                    // guarded by mutex_
    bool invalidated_ = false;                                // guarded by mutex_
    bool singleSocket_ = false;                               // guarded by mutex_
    std::size_t offered_ = 0;                                 // guarded by mutex_
    std::size_t deciding_ = 0;                                // guarded by mutex_
    std::vector<int> waiting_;                                // guarded by mutex_
    std::set<std::shared_ptr<XPCConnection>> connections_;    // guarded by mutex_
    // Named listeners only: the listening socket, what wakes the accept
    // thread, the socket's path and the user accepted.
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::string socketPath_;
    uid_t allowedUser_ = 0;
    std::chrono::milliseconds idleTimeout_ = kDefaultIdleTimeout;  // guarded by mutex_
    std::thread acceptThread_;                                // started by resume()
};

// Keeps a service process alive while open (see XPCListener::run()).
class XPCTransaction {
public:
    XPCTransaction();
    ~XPCTransaction();
    XPCTransaction(const XPCTransaction&) = delete;
    XPCTransaction& operator=(const XPCTransaction&) = delete;

    // Blocks until no transaction is open.
    static void waitUntilNoneOpen();
};

}  // namespace foundation
