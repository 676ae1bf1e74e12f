/*
 * Slots pass between callers under one mutex: a caller takes one from the counter, or sleeps on a
 * Waiter whose outcome later tells it why it woke. A release with callers queued leaves the
 * counter alone and marks the oldest Waiter granted, so a newcomer cannot grab that slot first.
 */
#include "OrvaneFileProvider/Uploading/AsyncSemaphore.h"

#include <algorithm>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Task.h"

namespace orvane {

AsyncSemaphore::AsyncSemaphore(std::int64_t availableSlots) : availableSlots_(availableSlots) {}

// With one slot, caller A takes the count from 1 to 0 and B queues; A's release() grants B and the
// count stays 0.
void AsyncSemaphore::acquire() {
    std::unique_lock lock(mutex_);
    if (availableSlots_ >= 1) {
        --availableSlots_;
        return;
    }
    // Queued in the same critical section as the test above, so no release()
    // can come between them and lose its slot.
    auto waiter = std::make_shared<Waiter>(foundation::UUID::random());
    waiters_.push_back(waiter);
    const std::stop_token stop = foundation::Task::currentStopToken();
    // Sleeping gives up the mutex; the predicate sends spurious wakeups back to sleep.
    waiter->resumed.wait(lock, stop, [&] { return waiter->outcome != Waiter::Outcome::waiting; });
    // Tests the outcome, not the stop token: a slot granted just before the stop must be kept, or
    // it would be lost.
    if (waiter->outcome == Waiter::Outcome::waiting) {
        // Woken by the cancellation before anybody handed a slot over.
        cancelWaiterLocked(waiter->id);
    }
    if (waiter->outcome == Waiter::Outcome::cancelled) throw foundation::CancellationError();
}

void AsyncSemaphore::release() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
        ++availableSlots_;
        return;
    }
    const std::shared_ptr<Waiter> oldest = std::move(waiters_.front());
    waiters_.pop_front();
    oldest->outcome = Waiter::Outcome::granted;
    oldest->resumed.notify_one();
}

void AsyncSemaphore::cancelWaiterLocked(const foundation::UUID& id) {
    const auto found = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w->id == id; });
    if (found == waiters_.end()) return;
    (*found)->outcome = Waiter::Outcome::cancelled;
    (*found)->resumed.notify_one();
    waiters_.erase(found);
}

std::int64_t AsyncSemaphore::availableSlots() const {
    std::lock_guard lock(mutex_);
    return availableSlots_;
}

std::size_t AsyncSemaphore::waiterCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace orvane
