/*
 * Implements the process-wide clock slot, a clock on real time and one that tests move by hand.
 * Sleepers on the manual clock record their deadlines in a shared set and wait on one condition
 * variable, which is notified whenever the time or the set changes. That same signal wakes due
 * sleepers and threads waiting for sleepers to arrive.
 */
#include "Platform/Foundation/Clock.h"

namespace foundation {

namespace {

std::mutex sharedMutex;
std::shared_ptr<Clock>& sharedSlot() {
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace

std::shared_ptr<Clock> Clock::shared() {
    std::lock_guard lock(sharedMutex);
    return sharedSlot();
}

std::shared_ptr<Clock> Clock::setShared(std::shared_ptr<Clock> clock) {
    if (!clock) {
        clock = std::make_shared<SystemClock>();
    }
    std::lock_guard lock(sharedMutex);
    // The slot is empty between the move and the next assignment; the lock keeps shared() from
    // seeing that.
    auto previous = std::move(sharedSlot());
    sharedSlot() = std::move(clock);
    return previous;
}

Clock::TimePoint SystemClock::now() const {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

bool SystemClock::sleepUntil(TimePoint deadline, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing notifies `wake` but the stop token, so the predicate is only
    // the stop request; wait_until returns false on timeout.
    wake.wait_until(lock, stop, deadline, [] { return false; });
    // A stop request wins even if the deadline has passed by now.
    return !stop.stop_requested();
}

ManualClock::ManualClock() : now_(TimePoint(std::chrono::hours(24))) {}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualClock::sleepUntil(TimePoint deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (stop.stop_requested()) {
        return false;
    }
    // Equal deadlines get separate entries, and the iterator stays valid while others come and go,
    // so each sleeper erases exactly its own.
    auto entry = deadlines_.insert(deadline);
    changed_.notify_all();  // waitForSleepers() counts sleepers
    bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    deadlines_.erase(entry);
    changed_.notify_all();
    return reached;
}

void ManualClock::advance(Duration step) {
    std::lock_guard lock(mutex_);
    if (step > Duration::zero()) {
        now_ += step;
    }
    changed_.notify_all();
}

// The caller must hold mutex_. Sleepers that are due but have not yet woken are still in the set;
// upper_bound leaves them out.
std::size_t ManualClock::futureSleepersLocked() const {
    return static_cast<std::size_t>(
        std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

bool ManualClock::waitForSleepers(std::size_t count, std::chrono::milliseconds realTimeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, realTimeout, [&] { return futureSleepersLocked() >= count; });
}

// The result can lie at or before now() while a due sleeper has yet to wake.
std::optional<Clock::TimePoint> ManualClock::earliestDeadline() const {
    std::lock_guard lock(mutex_);
    if (deadlines_.empty()) {
        return std::nullopt;
    }
    return *deadlines_.begin();
}

}  // namespace foundation
