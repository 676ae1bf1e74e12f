// A timer whose handler runs on a serial queue.
//
// `DispatchTimer` is the dispatch timer source of the design.  It is made for
// a `SerialQueue`, given an event handler and a schedule -- the first firing
// `delay` after the call to `schedule()`, then every `interval` (or only once
// when no interval is given), with a `leeway` -- and started with `resume()`.
// Each firing runs the handler on the queue.  Time comes from a `Clock`
// (Clock.h), the shared one unless another is given, so tests move time by
// hand.
//
// Firing rules:
//  - Firings are due at delay, delay + interval, delay + 2*interval, ...
//    counted from `schedule()`, not from when a handler ran; a slow handler
//    does not shift the grid.
//  - The leeway is how late a firing may be: the timer never fires early, and
//    fires as soon as it can after the due time, so it stays within any
//    leeway on a machine that is not overloaded.
//  - Firings that fall due while the previous one is still waiting on the
//    queue, or while time jumped past several due times, are merged into one.
//
// Cancellation semantics (`cancel()`):
//  - before `resume()`: the timer never fires; `resume()` afterwards does
//    nothing.
//  - while firing: no handler starts after cancel() returns.  Called from
//    another thread, cancel() waits for a handler that is running on the
//    queue to end; called on the queue (from the handler itself, say) it does
//    not wait, since nothing else can run there.
//  - twice: the second call does nothing.
//  - on destruction: the timer is cancelled as above, then its waiting thread
//    is joined.
//
// NOTE: `schedule()` must be called before `resume()` and only then; to
// change a running timer's schedule, cancel it and make a new one.  Misuse
// throws std::logic_error; a non-positive interval throws
// std::invalid_argument.
//
// THREAD-SAFETY:
//  1. All members may be called from any thread, the queue's included.
//  2. The handler runs only on the queue, never concurrently with itself.
//  3. No lock of the timer is held while the handler runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/SerialQueue.h"

namespace foundation {

class DispatchTimer {
public:
    explicit DispatchTimer(std::shared_ptr<SerialQueue> queue,
                           std::shared_ptr<Clock> clock = Clock::shared());
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    // Replaces the handler; the next firing runs the new one.
    void setEventHandler(std::function<void()> handler);
    void schedule(Clock::Duration delay, std::optional<Clock::Duration> interval,
                  Clock::Duration leeway = Clock::Duration::zero());
    void resume();
    void cancel();
    bool isCancelled() const;
    Clock::Duration leeway() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace foundation
