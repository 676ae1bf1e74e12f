// A counting semaphore for tasks: it bounds how many parts of one upload are
// in flight.
//
// `acquire()` takes a free slot at once, or queues the caller and blocks it
// until a slot is handed over; `release()` hands its slot straight to the
// caller that has waited longest (first in, first out), or adds it to the
// free slots when nobody waits.  There is no upper bound on the free slots.
// Every slot obtained from `acquire()` is given back with exactly one
// `release()`; a failed `acquire()` obtained nothing.
//
// Cancellation (of the current foundation::Task, see Task.h):
//  - with a slot free: the slot is taken, cancelled or not; callers test for
//    cancellation after acquire() and give the slot back when cancelled.
//  - while queued: the caller leaves the queue and acquire() throws
//    CancellationError; no slot is consumed, the others keep their order.
//  - already cancelled with no slot free: as while queued, unless a
//    release() handed the slot over first.
//  - after the slot was handed over: no effect; acquire() returns normally.
// Handing over and leaving the queue are decided under one mutex, so a
// waiter is resumed exactly once: by whichever comes first.
//
// Waiting costs no thread of its own and no polling: a queued caller sleeps
// on its own condition variable until it is handed a slot or cancelled.
//
// THREAD-SAFETY: every member may be called from any thread at once.
//
// EXAMPLE USAGE:
//   AsyncSemaphore semaphore(4);
//   semaphore.acquire();          // may throw CancellationError
//   ... work ...
//   semaphore.release();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "Platform/Foundation/UUID.h"

namespace orvane {

class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::int64_t availableSlots);
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Returns once the caller owns a slot; throws CancellationError when the
    // current task is cancelled while it waits.
    void acquire();
    void release();

    std::int64_t availableSlots() const;
    // Callers queued right now.
    std::size_t waiterCount() const;

private:
    struct Waiter {
        enum class Outcome { waiting, granted, cancelled };
        explicit Waiter(foundation::UUID id) : id(id) {}
        const foundation::UUID id;
        Outcome outcome = Outcome::waiting;  // guarded by the semaphore's mutex
        std::condition_variable_any resumed;
    };

    // Takes the waiter `id` out of the queue and fails it; does nothing when
    // it is no longer queued (granted or cancelled already).  Called with
    // mutex_ held.
    void cancelWaiterLocked(const foundation::UUID& id);

    mutable std::mutex mutex_;
    std::int64_t availableSlots_;                  // guarded by mutex_; 0 while waiters_ is not empty
    std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_; oldest first
};

}  // namespace orvane
