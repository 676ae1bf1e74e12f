/*
 * Tests DispatchTimer, mostly on a ManualClock, so that time moves only when a test advances it
 * and deadlines can be compared exactly. The timer waits on the clock in a thread of its own and
 * runs its handler on a SerialQueue. Tests therefore wait for a sleeper before they advance the
 * clock, and wait on the log or a latch for the handler. An empty sync() drains the queue before a
 * check that nothing more ran. The last test uses the shared real clock and checks counts, not
 * times.
 */
#include "Platform/Foundation/DispatchTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

using namespace foundation;
using namespace std::chrono_literals;

namespace {

// Counts firings and lets the test wait for the n-th one.
class FireLog {
public:
    void fired(Clock::TimePoint at) {
        std::lock_guard lock(mutex_);
        times_.push_back(at);
        changed_.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate looks at the total count, so a firing logged before the wait began is not
        // missed. After 60 seconds of real time the result is false, and the test fails instead of
        // hanging.
        return changed_.wait_for(lock, 60s, [&] { return times_.size() >= count; });
    }
    std::vector<Clock::TimePoint> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::TimePoint> times_;
};

struct TimerFixture : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("timer-test");
    FireLog log;

    // The timer comes back scheduled but not resumed. The handler captures the fixture, so the
    // timer must not outlive it.
    std::unique_ptr<DispatchTimer> makeTimer(Clock::Duration delay, std::optional<Clock::Duration> interval) {
        auto timer = std::make_unique<DispatchTimer>(queue, clock);
        timer->setEventHandler([this] {
            EXPECT_TRUE(queue->isCurrent());
            log.fired(clock->now());
        });
        timer->schedule(delay, interval, 20s);
        return timer;
    }
};

}  // namespace

TEST_F(TimerFixture, FirstFiringAfterTheDelayThenEveryInterval) {
    auto timer = makeTimer(10s, 10s);
    EXPECT_EQ(timer->leeway(), 20s);
    clock->advance(30s);  // before resume(): nothing is waiting yet
    timer.reset();
    queue->sync([] {});
    EXPECT_TRUE(log.times().empty());

    const auto resumedAt = clock->now();
    timer = makeTimer(10s, 10s);
    timer->resume();
    ASSERT_TRUE(clock->waitForSleepers(1));
    // Exactly 10s after the resume: the leeway of 20s does not move the deadline that the clock
    // sees.
    EXPECT_EQ(clock->earliestDeadline(), resumedAt + 10s);
    clock->advance(9s);
    ASSERT_TRUE(clock->waitForSleepers(1));  // not due yet: cannot have fired
    EXPECT_TRUE(log.times().empty());
    clock->advance(1s);
    ASSERT_TRUE(log.waitFor(1));
    // The log can fill before the timer sleeps again, so the next deadline is read only once a
    // sleeper is back.
    ASSERT_TRUE(clock->waitForSleepers(1));
    EXPECT_EQ(clock->earliestDeadline(), resumedAt + 20s);
    clock->advance(10s);
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.times()[0], resumedAt + 10s);
    EXPECT_EQ(log.times()[1], resumedAt + 20s);
}

TEST_F(TimerFixture, TimeJumpsMergeMissedFiringsAndKeepTheGrid) {
    const auto t0 = clock->now();
    auto timer = makeTimer(10s, 10s);
    timer->resume();
    ASSERT_TRUE(clock->waitForSleepers(1));
    // One firing stands for all three, and the next is due at 40s, not at 35s + 10s = 45s.
    clock->advance(35s);  // due times 10, 20, 30 passed at once
    ASSERT_TRUE(log.waitFor(1));
    ASSERT_TRUE(clock->waitForSleepers(1));
    EXPECT_EQ(clock->earliestDeadline(), t0 + 40s);
    timer.reset();
    queue->sync([] {});
    EXPECT_EQ(log.times().size(), 1u);
}

TEST_F(TimerFixture, OneShotFiresOnce) {
    auto timer = makeTimer(5s, std::nullopt);
    timer->resume();
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(1h);
    ASSERT_TRUE(log.waitFor(1));
    // A timer that wrongly repeated would get another chance to fire here.
    clock->advance(1h);
    timer.reset();  // joins the waiting thread
    queue->sync([] {});
    EXPECT_EQ(log.times().size(), 1u);
}

TEST_F(TimerFixture, NoFiringStartsAfterCancelReturns) {
    std::latch inHandler(1);
    std::latch releaseHandler(1);
    std::atomic<int> runs{0};
    std::atomic<bool> cancelReturned{false};
    std::atomic<bool> ranAfterCancel{false};
    DispatchTimer timer(queue, clock);
    timer.setEventHandler([&] {
        // The flag is set only after cancel() has returned, so a handler that sees it set is
        // running too late.
        if (cancelReturned) ranAfterCancel = true;
        // fetch_add() returns the old value, so only the first run blocks on the latch.
        if (runs.fetch_add(1) == 0) {
            inHandler.count_down();
            releaseHandler.wait();
        }
    });
    timer.schedule(1s, 1s);
    timer.resume();
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(1s);
    inHandler.wait();  // first handler is running on the queue
    std::thread canceller([&] {
        timer.cancel();  // waits for the running handler
        cancelReturned = true;
    });
    while (!timer.isCancelled()) std::this_thread::yield();  // cancel() is waiting now
    clock->advance(1s);  // another firing falls due meanwhile
    releaseHandler.count_down();
    canceller.join();
    timer.cancel();  // twice: nothing
    EXPECT_TRUE(timer.isCancelled());
    clock->advance(10s);
    queue->sync([] {});
    EXPECT_FALSE(ranAfterCancel);
    // The firing that fell due while cancel() was waiting must have been dropped, or this would be
    // 2.
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(TimerFixture, HandlerMayCancelItsOwnTimer) {
    DispatchTimer timer(queue, clock);
    std::atomic<int> runs{0};
    std::latch first(1);
    timer.setEventHandler([&] {
        runs.fetch_add(1);
        timer.cancel();  // on the queue: does not wait for itself
        first.count_down();
    });
    // With no delay the first firing is due at once, so the clock need not be advanced before the
    // wait.
    timer.schedule(0s, 1s);
    timer.resume();
    first.wait();
    clock->advance(5s);
    queue->sync([] {});
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(TimerFixture, MisuseIsRefused) {
    DispatchTimer timer(queue, clock);
    EXPECT_THROW(timer.resume(), std::logic_error);
    EXPECT_THROW(timer.schedule(1s, 0s), std::invalid_argument);
    // The refused calls above leave the timer usable.
    timer.schedule(1s, 1s);
    timer.resume();
    timer.resume();  // a second resume does nothing
    EXPECT_THROW(timer.schedule(2s, 2s), std::logic_error);
    EXPECT_THROW(DispatchTimer(nullptr, clock), std::invalid_argument);
}

TEST(DispatchTimerSystemClockTest, FiresOnRealTime) {
    auto queue = std::make_shared<SerialQueue>("real-timer");
    std::latch fired(3);
    DispatchTimer timer(queue, Clock::shared());
    std::atomic<int> runs{0};
    timer.setEventHandler([&] {
        // The timer keeps firing until it is cancelled, and a latch must not be counted below
        // zero, so later runs skip it.
        if (runs.fetch_add(1) < 3) fired.count_down();
    });
    timer.schedule(1ms, 1ms, 20ms);
    timer.resume();
    fired.wait();
    timer.cancel();
    // Read after cancel() has returned, so the count must stay the same through the next 20ms,
    // time enough for many 1ms intervals.
    const int after = runs.load();
    std::this_thread::sleep_for(20ms);
    queue->sync([] {});
    EXPECT_EQ(runs.load(), after);
}
