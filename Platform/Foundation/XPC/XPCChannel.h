// One connected stream socket carrying XPC frames (internal).
//
// The channel's thread reads frames and hands each to `onFrame` with the
// number of bytes it took on the wire, and writes what send() queued, so a
// sender never blocks, whatever the peer does.  `onFrame` returns false
// when it takes no more frames (its receiver is too far behind).
// Writes use MSG_NOSIGNAL: a peer that is gone gives an end, never SIGPIPE.
// The first of these ends the channel and is reported once to `onEnd`:
// the peer closed its end or reset it (`peerGone`); a frame that is
// malformed or announces a body over kXPCMaxFrameBody (`malformed`); more
// than kMaxPending bytes waiting for a peer that does not read (`stalled`);
// `onFrame` refusing a frame (`flooded`).
// stop() ends it without a report.  Both callbacks run on the channel's
// thread and must not block.
//
// THREAD-SAFETY: send() and stop() may be called from any thread but the
// channel's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Foundation/XPC/XPCFrame.h"

namespace foundation::detail {

// What the channels of this process hold for their peers, in all: bytes
// queued for a peer that has not read them yet, and bytes read from a peer
// and not handled yet (charged by the channel's receiver).  Past
// kMaxHeldInAll the channel holding the most is ended (`flooded`), so that
// many peers together hold no more than a few tens of MiB.
class XPCHeldBytes {
public:
    static constexpr std::size_t kMaxHeldInAll = 48 * 1024 * 1024;
    struct Account;
    static std::shared_ptr<Account> open();
    static void charge(const std::shared_ptr<Account>& account, std::size_t bytes);
    static void release(const std::shared_ptr<Account>& account, std::size_t bytes);
    // What every open account holds now.
    static std::size_t total();
};

class XPCChannel {
public:
    enum class End { peerGone, malformed, stalled, flooded };

    static constexpr std::size_t kMaxPending = 64 * 1024 * 1024;

    // Takes ownership of `fd`, a connected stream socket; starts at once.
    // What it holds is charged to `account` (a new one when none).
    XPCChannel(int fd, std::function<bool(XPCFrame, std::size_t)> onFrame, std::function<void(End)> onEnd,
               std::shared_ptr<XPCHeldBytes::Account> account = nullptr);
    ~XPCChannel();  // stop()
    XPCChannel(const XPCChannel&) = delete;
    XPCChannel& operator=(const XPCChannel&) = delete;

    // Queues one encoded frame; false once the channel has ended.
    bool send(std::string bytes);
    // Writes what it can of the queued bytes without waiting, closes the
    // socket and waits for the thread.
    void stop();

private:
    void run();
    void wake();
    bool readSome(std::string& in, std::size_t& offset, End& end);
    bool writeSome(End& end);

    int fd_;
    int wakeFd_;
    std::function<bool(XPCFrame, std::size_t)> onFrame_;
    std::function<void(End)> onEnd_;
    std::mutex mutex_;
    std::string pending_;      // guarded by mutex_
    bool ended_ = false;       // guarded by mutex_
    std::atomic<bool> stopping_{false};
    std::shared_ptr<XPCHeldBytes::Account> account_;
    std::thread thread_;
};

}  // namespace foundation::detail
