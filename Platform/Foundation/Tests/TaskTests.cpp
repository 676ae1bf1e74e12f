/*
 * Runs functions as tasks on threads of their own and checks what the starter sees: a result or
 * error that can be read repeatedly, the priority, and the effect of cancelling. A cancellation is
 * only a request, which the function meets at a check, a stop token, a handler or a sleep. Latches
 * fix whether the request comes before or during the work. Most sleep tests swap the shared clock
 * for a manual one, so that hours pass by advancing it or need not pass at all.
 */
#include "Platform/Foundation/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

using namespace foundation;
using namespace std::chrono_literals;

namespace {

// An upper limit for waits that should end early; the full minute is used up only when a task
// fails to finish.
constexpr auto kGenerous = 60s;

// Installs a manual clock as the shared clock for one test.
class ManualClockScope {
public:
    // clock_ is declared before previous_, so it is already built when it is handed to setShared.
    // The clock that call returns is put back by the destructor, even when an ASSERT leaves the
    // test early.
    ManualClockScope() : clock_(std::make_shared<ManualClock>()), previous_(Clock::setShared(clock_)) {}
    ~ManualClockScope() { Clock::setShared(previous_); }
    ManualClock& clock() { return *clock_; }

private:
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<Clock> previous_;
};

}  // namespace

TEST(TaskTest, RunsOnItsOwnThreadWithPriorityAndResult) {
    const auto caller = std::this_thread::get_id();
    ResultTask<std::thread::id> task([] { return std::this_thread::get_id(); }, TaskPriority::utility);
    EXPECT_NE(task.value(), caller);
    EXPECT_EQ(task.value(), task.value());  // value can be read again
    EXPECT_EQ(task.priority(), TaskPriority::utility);
    EXPECT_TRUE(task.isFinished());

    ResultTask<std::optional<TaskPriority>> inside([] { return Task::currentPriority(); }, TaskPriority::high);
    EXPECT_EQ(inside.value(), TaskPriority::high);
    Task plain([] {});
    plain.wait();
    EXPECT_FALSE(plain.priority());
    EXPECT_FALSE(Task::currentPriority());  // not inside a task
}

TEST(TaskTest, ValueRethrowsWhatTheFunctionThrew) {
    Task failing([] { throw Error(NSURLErrorDomain, NSURLErrorTimedOut); });
    try {
        failing.value();
        FAIL() << "no exception";
    } catch (const Error& error) {
        EXPECT_TRUE(error.is(NSURLErrorDomain, NSURLErrorTimedOut));
    }
    ResultTask<int> typed([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(typed.value(), std::runtime_error);
    // Reading the error does not use it up: the second call throws it again.
    EXPECT_THROW(typed.value(), std::runtime_error);
}

TEST(TaskTest, CancellationIsTaskLocalAndNotInherited) {
    EXPECT_FALSE(Task::isCancelled());
    EXPECT_NO_THROW(Task::checkCancellation());
    // Outside a task the token belongs to no stop source, so code waiting on it can never be woken
    // by a cancellation.
    EXPECT_FALSE(Task::currentStopToken().stop_possible());

    std::latch started(1);
    std::latch cancelled(1);
    // Starts as true so that the final check for false proves the inner task really reported.
    std::atomic<bool> innerSawCancel{true};
    ResultTask<bool> task([&] {
        started.count_down();
        // A latch knows nothing of cancellation, so the task stays here until the test, having
        // called cancel(), lets it go on.
        cancelled.wait();
        // A task started from a cancelled task is not cancelled.
        ResultTask<bool> inner([] { return Task::isCancelled(); });
        innerSawCancel = inner.value();
        // Throws here, so the return below is not reached and value() rethrows the
        // CancellationError.
        Task::checkCancellation();
        return false;
    });
    started.wait();
    EXPECT_FALSE(task.cancellationRequested());
    task.cancel();
    task.cancel();  // twice: nothing more
    EXPECT_TRUE(task.cancellationRequested());
    EXPECT_FALSE(Task::isCancelled());  // the caller is not the task
    cancelled.count_down();
    EXPECT_THROW(task.value(), CancellationError);
    EXPECT_FALSE(innerSawCancel);
}

TEST(TaskTest, CancelAfterTheEndChangesNothing) {
    ResultTask<int> task([] { return 7; });
    EXPECT_EQ(task.value(), 7);
    task.cancel();
    EXPECT_EQ(task.value(), 7);
}

TEST(TaskTest, CancellationHandlerRunsOnCancellingThreadOrAtOnce) {
    std::latch registered(1);
    std::latch release(1);
    std::atomic<int> runs{0};
    // Needs no lock: the handler writes it inside cancel(), on the same thread that reads it
    // afterwards.
    std::thread::id ranOn;
    Task task([&] {
        TaskCancellationHandler handler([&] {
            runs.fetch_add(1);
            ranOn = std::this_thread::get_id();
        });
        registered.count_down();
        // Keeps the handler object alive, and with it the registration, until the test has
        // cancelled.
        release.wait();
    });
    registered.wait();
    task.cancel();
    EXPECT_EQ(runs.load(), 1);  // before cancel() returned
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    release.count_down();
    task.wait();

    // Already cancelled: the handler runs at once; withTaskCancellationHandler
    // passes the operation's result through.
    std::latch go(1);
    ResultTask<int> late([&] {
        go.wait();
        int immediate = 0;
        // The handler runs before the operation, so immediate is already 1: the operation gives 1
        // * 10 + 5 = 15, and adding 100 makes 115. A handler run after the operation would give
        // 105, and one never run 5.
        int value = withTaskCancellationHandler([&] { return immediate * 10 + 5; }, [&] { immediate = 1; });
        return value + immediate * 100;
    });
    late.cancel();
    go.count_down();
    EXPECT_EQ(late.value(), 115);

    // Outside a task the handler never runs.
    bool ran = false;
    { TaskCancellationHandler outside([&] { ran = true; }); }
    EXPECT_FALSE(ran);
}

TEST(TaskTest, StopTokenLetsBlockingWaitsEndEarly) {
    std::mutex mutex;
    std::condition_variable_any condition;
    std::latch waiting(1);
    Task task([&] {
        std::unique_lock lock(mutex);
        waiting.count_down();
        // This wait returns the predicate's value, so false means that it was ended by the stop
        // request.
        if (!condition.wait(lock, Task::currentStopToken(), [] { return false; })) {
            throw CancellationError();
        }
    });
    waiting.wait();
    task.cancel();
    EXPECT_TRUE(task.waitFor(kGenerous));
    EXPECT_THROW(task.value(), CancellationError);
}

TEST(TaskTest, SleepFollowsTheInjectedClock) {
    ManualClockScope scope;
    auto& clock = scope.clock();
    const auto start = clock.now();
    ResultTask<Clock::TimePoint> task([&] {
        Task::sleep(20s);
        return clock.now();
    });
    // The clock may move only once the task is asleep. Advancing 19 s before that would put the
    // deadline at start + 39 s instead of start + 20 s.
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(clock.earliestDeadline(), start + 20s);
    clock.advance(19s);
    ASSERT_TRUE(clock.waitForSleepers(1));  // still asleep: deadline not reached
    EXPECT_FALSE(task.isFinished());
    // Brings the clock exactly to the deadline, which is enough to wake the sleeper.
    clock.advance(1s);
    EXPECT_EQ(task.value(), start + 20s);
}

TEST(TaskTest, SleepThrowsWhenCancelledBeforeOrDuring) {
    ManualClockScope scope;
    auto& clock = scope.clock();
    // The manual clock is never advanced here, so the hour cannot run out and only the
    // cancellation ends the sleep.
    Task during([] { Task::sleep(1h); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    during.cancel();
    EXPECT_THROW(during.value(), CancellationError);

    std::latch go(1);
    std::atomic<bool> slept{false};
    Task before([&] {
        go.wait();
        // Even a sleep of no length looks for a cancellation first, so it throws and slept stays
        // false.
        Task::sleep(0s);
        slept = true;
    });
    before.cancel();
    go.count_down();
    EXPECT_THROW(before.value(), CancellationError);
    EXPECT_FALSE(slept);
}

TEST(TaskTest, SleepOnTheSystemClockEndsPromptlyOnCancel) {
    Task task([] { Task::sleep(1h, *Clock::shared()); });
    // Gives the task time to fall asleep. Should it be slower than this, the outcome is the same,
    // since sleep also throws when the request came first.
    std::this_thread::sleep_for(10ms);
    task.cancel();
    EXPECT_TRUE(task.waitFor(kGenerous));
    EXPECT_THROW(task.value(), CancellationError);
    // A short real sleep outside a task just waits.
    const auto begin = std::chrono::steady_clock::now();
    Task::sleep(5ms);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 5ms);
}
