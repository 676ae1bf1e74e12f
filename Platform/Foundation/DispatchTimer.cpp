/*
 * Runs a handler on a serial queue at due times kept by a separate waiting thread. Resuming starts
 * that thread, which sleeps on the clock until a due time, then enqueues a firing that calls the
 * handler on the queue. The timer, the thread and queued firings share one state object, so a
 * firing still queued when the timer is destroyed finds valid state and sees that it was
 * cancelled. One mutex guards the mutable state and is released before the handler is called.
 */
#include "Platform/Foundation/DispatchTimer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace foundation {

struct DispatchTimer::State {
    State(std::shared_ptr<SerialQueue> queue, std::shared_ptr<Clock> clock)
        : queue(std::move(queue)), clock(std::move(clock)) {}

    const std::shared_ptr<SerialQueue> queue;
    const std::shared_ptr<Clock> clock;

    mutable std::mutex mutex;
    std::condition_variable handlerEnded;
    std::function<void()> handler;                // guarded by mutex
    std::optional<Clock::TimePoint> firstDue;     // guarded by mutex
    std::optional<Clock::Duration> interval;      // guarded by mutex
    Clock::Duration leeway{};                     // guarded by mutex
    bool resumed = false;                         // guarded by mutex
    bool cancelled = false;                       // guarded by mutex
    bool firePending = false;                     // guarded by mutex; a firing waits on the queue
    bool handlerRunning = false;                  // guarded by mutex
    std::jthread waiter;                          // guarded by mutex

    // Runs on the queue.
    static void fire(const std::shared_ptr<State>& self) {
        std::function<void()> handler;
        {
            std::lock_guard lock(self->mutex);
            // Cleared before the handler runs, so a due time that passes during a slow handler can
            // queue one more firing.
            self->firePending = false;
            if (self->cancelled || !self->handler) {
                return;
            }
            // The copy lets setEventHandler() replace the handler while this one is still running.
            handler = self->handler;
            self->handlerRunning = true;
        }
        // A destructor clears the flag, so a cancel() waiting in another thread is woken even when
        // the handler throws.
        struct Ended {
            State& state;
            ~Ended() {
                std::lock_guard lock(state.mutex);
                state.handlerRunning = false;
                state.handlerEnded.notify_all();
            }
        } ended{*self};
        handler();
    }

    // Runs on the waiting thread.
    static void wait(const std::shared_ptr<State>& self, std::stop_token stop) {
        Clock::TimePoint due;
        std::optional<Clock::Duration> interval;
        {
            std::lock_guard lock(self->mutex);
            // resume() refuses to start without a first due time, and schedule() refuses to change
            // it afterwards, so these copies stay valid for the thread's whole life.
            due = *self->firstDue;
            interval = self->interval;
        }
        for (;;) {
            if (!self->clock->sleepUntil(due, stop)) {
                return;
            }
            {
                std::lock_guard lock(self->mutex);
                if (self->cancelled) {
                    return;
                }
                if (!self->firePending) {
                    self->firePending = true;
                    self->queue->async([self] { fire(self); });
                }
            }
            if (!interval) {
                return;
            }
            due += *interval;
            const auto now = self->clock->now();
            if (due <= now) {  // time jumped: merge the missed firings
                // Skips to the first grid point after now. With interval 10, due 20 and now 47, 27
                // / 10 gives 2, plus 1 is 3, so due becomes 50. When due equals now, it moves on
                // by one interval.
                due += *interval * ((now - due) / *interval + 1);
            }
        }
    }
};

DispatchTimer::DispatchTimer(std::shared_ptr<SerialQueue> queue, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>(std::move(queue), clock ? std::move(clock) : Clock::shared())) {
    if (!state_->queue) {
        throw std::invalid_argument("DispatchTimer: no queue");
    }
}

DispatchTimer::~DispatchTimer() {
    cancel();
    // Moved out so that the join happens after the lock is released; the waiting thread takes the
    // same mutex and could not finish otherwise.
    std::jthread waiter;
    {
        std::lock_guard lock(state_->mutex);
        waiter = std::move(state_->waiter);
    }
    // jthread's destructor requests stop and joins.
}

void DispatchTimer::setEventHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

void DispatchTimer::schedule(Clock::Duration delay, std::optional<Clock::Duration> interval,
                             Clock::Duration leeway) {
    if (interval && *interval <= Clock::Duration::zero()) {
        throw std::invalid_argument("DispatchTimer: the interval must be positive");
    }
    const auto now = state_->clock->now();
    std::lock_guard lock(state_->mutex);
    if (state_->resumed) {
        throw std::logic_error("DispatchTimer: schedule() after resume()");
    }
    // A negative delay counts as zero, making the first firing due at once.
    state_->firstDue = now + std::max(delay, Clock::Duration::zero());
    state_->interval = interval;
    // Stored for leeway() to report; the waiting thread does not read it.
    state_->leeway = leeway;
}

void DispatchTimer::resume() {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled || state_->resumed) {
        return;
    }
    if (!state_->firstDue) {
        throw std::logic_error("DispatchTimer: resume() before schedule()");
    }
    state_->resumed = true;
    // The thread owns a reference to the state, not to the timer.
    state_->waiter = std::jthread([self = state_](std::stop_token stop) { State::wait(self, stop); });
}

void DispatchTimer::cancel() {
    std::unique_lock lock(state_->mutex);
    if (state_->cancelled) {
        return;
    }
    state_->cancelled = true;
    state_->waiter.request_stop();
    // fire() checks `cancelled` and sets `handlerRunning` under one lock, so a firing either sees
    // the cancellation or is seen here. On the queue itself the wait would deadlock, because the
    // running handler could not end until cancel() returned.
    if (!state_->queue->isCurrent()) {
        state_->handlerEnded.wait(lock, [this] { return !state_->handlerRunning; });
    }
}

bool DispatchTimer::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

Clock::Duration DispatchTimer::leeway() const {
    std::lock_guard lock(state_->mutex);
    return state_->leeway;
}

}  // namespace foundation
