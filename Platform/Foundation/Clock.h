// The time source of sleeps and timers, replaceable in tests.
//
// `Task::sleep()` and `DispatchTimer` never read the time or wait on their own:
// they ask a `Clock`.  Production code uses the process-wide `Clock::shared()`,
// a `SystemClock` over std::chrono::steady_clock.  Tests install a
// `ManualClock` (or hand one to a timer) and move time forward explicitly, so
// a 20-second pause takes no real time and no test depends on the machine's
// speed.
//
// A `ManualClock` starts at an arbitrary fixed instant and only moves when
// `advance()` is called.  `waitForSleepers(n)` lets a test wait until n
// threads are blocked in `sleepUntil()` on a deadline still in the future --
// the point from which advancing time deterministically wakes them.
//
// THREAD-SAFETY:
//  1. All members of both clocks may be called from any thread at once.
//  2. `sleepUntil()` holds no lock of the caller; it returns early, with
//     false, as soon as the stop token is triggered.
//  3. `Clock::setShared()` swaps the process-wide clock atomically; sleeps
//     already waiting keep the clock they started with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

namespace foundation {

class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;
    // Blocks until now() >= deadline (true) or until `stop` is triggered
    // (false, also when it already was).  An empty token never triggers.
    virtual bool sleepUntil(TimePoint deadline, std::stop_token stop) = 0;

    // The process-wide clock: a SystemClock unless replaced.
    static std::shared_ptr<Clock> shared();
    // Replaces the process-wide clock (nullptr restores the system clock) and
    // returns the previous one.
    static std::shared_ptr<Clock> setShared(std::shared_ptr<Clock> clock);
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override;
    bool sleepUntil(TimePoint deadline, std::stop_token stop) override;
};

class ManualClock final : public Clock {
public:
    ManualClock();

    TimePoint now() const override;
    bool sleepUntil(TimePoint deadline, std::stop_token stop) override;

    // Moves time forward by `step` (negative steps are ignored) and wakes
    // every sleeper whose deadline has come.
    void advance(Duration step);
    // Waits, up to `realTimeout` of real time, until at least `count` threads
    // are blocked in sleepUntil() with a deadline after now().  True when
    // they are.
    bool waitForSleepers(std::size_t count,
                         std::chrono::milliseconds realTimeout = std::chrono::seconds(60)) const;
    // The earliest deadline any sleeper waits for, if any sleeps.
    std::optional<TimePoint> earliestDeadline() const;

private:
    std::size_t futureSleepersLocked() const;

    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    TimePoint now_;                     // guarded by mutex_
    std::multiset<TimePoint> deadlines_;  // guarded by mutex_; one per sleeper
};

}  // namespace foundation
