/*
 * Runs posted closures one at a time on a dedicated thread. post() appends under the mutex and
 * wakes that thread, which takes the front closure and runs it with the mutex released, so a
 * closure may itself post.
 */
#include "Platform/Foundation/XPC/XPCQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace foundation::detail {

struct XPCQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;  // guarded by mutex
    bool stopping = false;                   // guarded by mutex
};

XPCQueue::XPCQueue(std::string name) : state_(std::make_shared<State>()) {
    // The thread keeps its own reference to the state, which it still uses after a detach, when
    // the XPCQueue is gone.
    thread_ = std::thread([state = state_] {
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->wake.wait(lock, [&] { return state->stopping || !state->work.empty(); });
            // An empty deque after the wait means stopping is set.
            if (state->work.empty()) {
                return;
            }
            auto next = std::move(state->work.front());
            state->work.pop_front();
            lock.unlock();
            next();
            next = nullptr;  // whatever it captured is released off the lock
            lock.lock();
        }
    });
    pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

XPCQueue::~XPCQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    // A thread cannot join itself.
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void XPCQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->work.push_back(std::move(work));
    }
    state_->wake.notify_one();
}

bool XPCQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

}  // namespace foundation::detail
