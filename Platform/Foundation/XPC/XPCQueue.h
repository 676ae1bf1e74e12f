// The serial thread of one XPC connection or listener (internal).
//
// Closures posted to a queue run one after another, in posting order, on
// the queue's own thread.  The queue may be destroyed from any thread,
// including its own (the last reference to a connection is often dropped
// inside one of its handlers): the thread then finishes the closures already
// posted and ends on its own; from any other thread the destructor waits
// for that.
//
// THREAD-SAFETY: post() may be called from any thread at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace foundation::detail {

class XPCQueue {
public:
    explicit XPCQueue(std::string name);
    ~XPCQueue();
    XPCQueue(const XPCQueue&) = delete;
    XPCQueue& operator=(const XPCQueue&) = delete;

    void post(std::function<void()> work);
    // True on the queue's own thread.
    bool isCurrent() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace foundation::detail
