/*
 * Checks how a task group spreads its children over a limited number of worker threads, hands back
 * their results as they finish, and passes on errors and cancellation. Latches inside the children
 * let a test decide which ones are running, which are still queued and which finishes next. next()
 * gives a value, throws a child's error, or returns nullopt once nothing is left, and the draining
 * loops depend on that last case. Cancellation is cooperative: a child notices it by asking the
 * current task or by waiting on its stop token.
 */
#include "Platform/Foundation/TaskGroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <set>
#include <string>
#include <vector>

using namespace foundation;
using namespace std::chrono_literals;

namespace {

// Threads of this process, from /proc.
int processThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // "Threads:" is eight characters long, and stoi skips the blank space before the number,
        // so "Threads:   12" gives 12.
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// Blocks the calling child until the group (or its parent) is cancelled.
void waitForCancellation() {
    std::mutex mutex;
    std::condition_variable_any condition;
    std::unique_lock lock(mutex);
    // The predicate stays false, so neither a notification nor a spurious wakeup ends the wait; a
    // stop request does, at once if it was made earlier. The mutex guards nothing and is there
    // because the wait needs a lock.
    condition.wait(lock, Task::currentStopToken(), [] { return false; });
}

}  // namespace

TEST(TaskGroupTest, TenThousandQueuedChildrenUseABoundedSetOfThreads) {
    constexpr int kChildren = 10'000;
    constexpr std::size_t kWorkers = 8;
    // Read before the group exists, so that the later difference covers just the threads started
    // since.
    const int threadsBefore = processThreadCount();
    std::latch firstWave(kWorkers);
    std::latch release(1);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    TaskGroup<int> group(kWorkers);
    for (int i = 0; i < kChildren; ++i) {
        group.addTask([&, i] {
            int now = running.fetch_add(1) + 1;
            // Raises peak to now unless another child has already stored as much. A failed
            // exchange reloads seen: with now = 5 and seen = 3, a rival storing 6 makes seen 6 and
            // ends the loop.
            for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
            }
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            // The first eight children hold on to their workers until release. firstWave can reach
            // zero while they are held only if all eight run at the same time, each on its own
            // thread.
            if (i < static_cast<int>(kWorkers)) {
                firstWave.count_down();
                release.wait();
            }
            running.fetch_sub(1);
            return i;
        });
    }
    firstWave.wait();  // every worker busy, the rest queued
    // The workers, plus at most a couple of threads a sanitizer runtime may
    // start on its own -- nowhere near one per child.
    EXPECT_LE(processThreadCount() - threadsBefore, static_cast<int>(kWorkers) + 2);
    EXPECT_EQ(group.workerCount(), kWorkers);
    release.count_down();

    std::vector<bool> seen(kChildren, false);
    int results = 0;
    // Results may come in any order, so seen catches a child reported twice and the count catches
    // one that was lost.
    while (auto value = group.next()) {
        ASSERT_FALSE(seen[*value]);
        seen[*value] = true;
        ++results;
    }
    EXPECT_EQ(results, kChildren);
    EXPECT_TRUE(group.isEmpty());
    // Read without the mutex: each child inserts its thread id before it returns, and all results
    // have been collected by now.
    EXPECT_LE(threads.size(), kWorkers);
    EXPECT_LE(peak.load(), static_cast<int>(kWorkers));
}

TEST(TaskGroupTest, OneWorkerStartsChildrenStrictlyInOrder) {
    // Needs no lock, since a single worker never runs two children at once and waitForAll comes
    // before the reads.
    std::vector<int> order;
    {
        TaskGroup<void> group(1);
        for (int i = 0; i < 50; ++i) group.addTask([&, i] { order.push_back(i); });
        group.waitForAll();
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(TaskGroupTest, ResultsArriveInCompletionOrderAndErrorsComeWithThem) {
    // One latch per child lets the test set the finishing order to 3, 1, 2, unlike the order of
    // adding. The group needs three workers for this: with two, the third child would stay queued
    // behind the blocked ones and the first next() would wait forever.
    std::latch finish3(1), finish1(1), finish2(1);
    TaskGroup<int> group(3);
    group.addTask([&] { finish1.wait(); return 1; });
    group.addTask([&]() -> int { finish2.wait(); throw Error(NSURLErrorDomain, NSURLErrorTimedOut); });
    group.addTask([&] { finish3.wait(); return 3; });
    finish3.count_down();
    EXPECT_EQ(group.next(), 3);
    finish1.count_down();
    EXPECT_EQ(group.next(), 1);
    finish2.count_down();
    try {
        group.next();
        FAIL() << "no exception";
    } catch (const Error& error) {
        EXPECT_TRUE(error.is(NSURLErrorDomain, NSURLErrorTimedOut));
    }
    // The error took the place of the second child's result, so nothing is left. Asking again
    // gives the same answer instead of blocking.
    EXPECT_EQ(group.next(), std::nullopt);
    EXPECT_EQ(group.next(), std::nullopt);
}

TEST(TaskGroupTest, EmptyGroupHasNoResultsAndNoThreads) {
    TaskGroup<int> group;
    // With no child added, next() has to return at once, as no result could ever end a wait.
    EXPECT_EQ(group.next(), std::nullopt);
    EXPECT_TRUE(group.isEmpty());
    EXPECT_EQ(group.workerCount(), 0u);
    EXPECT_NO_THROW(group.waitForAll());
}

TEST(TaskGroupTest, CancelAllReachesRunningAndQueuedChildren) {
    TaskGroup<std::string> group(2);
    std::latch bothRunning(2);
    for (int i = 0; i < 2; ++i) {
        group.addTask([&] {
            bothRunning.count_down();
            waitForCancellation();
            return std::string("woken");
        });
    }
    group.addTask([] {  // queued behind the two
        return std::string(Task::isCancelled() ? "queued saw cancel" : "queued not cancelled");
    });
    // Both workers are now known to be occupied, so the third child is certainly still queued when
    // the cancellation comes.
    bothRunning.wait();
    EXPECT_FALSE(group.isCancelled());
    group.cancelAll();
    group.cancelAll();
    EXPECT_TRUE(group.isCancelled());
    // A cancelled group still takes and runs a new child. This one throws at its check, so it
    // arrives as a CancellationError and "late ran" must not show up among the results.
    group.addTask([] { Task::checkCancellation(); return std::string("late ran"); });
    std::multiset<std::string> results;
    int cancellations = 0;
    // The try block sits inside the loop because an error may come between two values, and the
    // remaining results must still be collected.
    for (;;) {
        try {
            auto result = group.next();
            if (!result) break;
            results.insert(*result);
        } catch (const CancellationError&) {
            ++cancellations;
        }
    }
    // A multiset, since the finishing order is open. The third string shows that a queued child is
    // run after cancellation rather than dropped.
    EXPECT_EQ(results, (std::multiset<std::string>{"woken", "woken", "queued saw cancel"}));
    EXPECT_EQ(cancellations, 1);
}

TEST(TaskGroupTest, CancellingTheParentTaskCancelsTheChildren) {
    std::latch childRunning(1);
    ResultTask<int> parent([&] {
        TaskGroup<int> group(2);
        group.addTask([&] {
            childRunning.count_down();
            waitForCancellation();
            return Task::isCancelled() ? 1 : 0;
        });
        // The parent blocks here while its child waits, so the cancellation has to reach the child
        // through the group for either of them to finish.
        return *group.next();
    });
    childRunning.wait();
    parent.cancel();
    EXPECT_EQ(parent.value(), 1);

    // A group made inside an already cancelled task starts cancelled.
    std::latch go(1);
    ResultTask<bool> late([&] {
        // Holds the body back until late.cancel() has been called, so the group is certainly
        // created in a cancelled task.
        go.wait();
        TaskGroup<bool> group(1);
        group.addTask([] { return Task::isCancelled(); });
        return *group.next() && group.isCancelled();
    });
    late.cancel();
    go.count_down();
    EXPECT_TRUE(late.value());
}

TEST(TaskGroupTest, ScopeExitWaitsForEveryChildAndCancelsOnlyWhenUnwinding) {
    // Normal exit: waits, does not cancel.
    std::atomic<int> finished{0};
    std::atomic<bool> sawCancel{false};
    std::latch started(1);
    {
        TaskGroup<void> group(2);
        group.addTask([&] {
            // The test leaves the block only after this child has started, and the sleep makes it
            // likely that the group's destructor begins meanwhile. The flag is read after the
            // sleep so that a cancellation by the destructor would be noticed.
            started.count_down();
            std::this_thread::sleep_for(20ms);
            if (Task::isCancelled()) sawCancel = true;
            finished.fetch_add(1);
        });
        group.addTask([&] { finished.fetch_add(1); });
        started.wait();
    }
    EXPECT_EQ(finished.load(), 2);
    EXPECT_FALSE(sawCancel);

    // Exit by an exception: cancels, then waits.
    std::atomic<bool> childEnded{false};
    std::latch running(1);
    EXPECT_THROW(
        {
            TaskGroup<void> group(1);
            group.addTask([&] {
                running.count_down();
                // Nothing but the cancellation ends this wait, so a group that merely waited while
                // unwinding would hang here.
                waitForCancellation();
                childEnded = true;
            });
            running.wait();
            throw std::runtime_error("part failed");
        },
        std::runtime_error);
    // Set as the child's last step, so seeing it right after the throw shows that the destructor
    // waited for the child as well as cancelling it.
    EXPECT_TRUE(childEnded);
}

TEST(TaskGroupTest, ChildrenAreCurrentTasksWithTheirPriority) {
    TaskGroup<std::optional<TaskPriority>> group(2);
    group.addTask([] { return Task::currentPriority(); }, TaskPriority::utility);
    group.addTask([] {
        Task::sleep(0s);  // a sleep inside a child works like in a task
        return Task::currentPriority();
    });
    // next() returns an optional around the child's own optional. The outer one ends the loop; an
    // empty inner one means a child without a priority and is recorded as -1.
    std::multiset<int> priorities;
    while (auto p = group.next()) priorities.insert(p->has_value() ? static_cast<int>(**p) : -1);
    EXPECT_EQ(priorities, (std::multiset<int>{-1, static_cast<int>(TaskPriority::utility)}));
}

TEST(TaskGroupTest, AChildThatCannotBeAddedLeavesNothingToWaitFor) {
    struct CopyFails {
        CopyFails() = default;
        // Declaring this constructor also means there is no implicit move constructor, so storing
        // the callable has to go through the copy that throws.
        CopyFails(const CopyFails&) { throw std::runtime_error("cannot copy"); }
        int operator()() const { return 1; }
    };
    TaskGroup<int> group(2);
    const CopyFails child;  // an lvalue: the group must copy it
    EXPECT_THROW(group.addTask(child), std::runtime_error);
    // Counted as added, it would make next() wait for a result that never comes.
    ASSERT_TRUE(group.isEmpty());
    // The failed call must leave the group usable: this child runs, and its result is the only
    // one.
    group.addTask([] { return 2; });
    EXPECT_EQ(group.next(), 2);
    EXPECT_EQ(group.next(), std::nullopt);
}
