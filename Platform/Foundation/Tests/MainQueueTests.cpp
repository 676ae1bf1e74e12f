/*
 * Exercises the process-wide queue of jobs that run only when some thread drains it. Jobs are
 * posted from the test thread or a helper thread and executed by drain() or runUntil() on the test
 * thread, which plays the main thread. As the queue outlives each test, the fixture empties it
 * before and after.
 */
#include "Platform/Foundation/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace foundation;
using namespace std::chrono_literals;

namespace {

struct MainQueueFixture : ::testing::Test {
    // One pass is not enough: a job may post another, which waits for the next drain, so this
    // repeats until a pass runs nothing.
    void SetUp() override { while (MainQueue::drain() > 0) {} }
    void TearDown() override {
        // A test's handler may refer to locals that are gone by now, so it is removed before
        // leftover jobs run and possibly post.
        MainQueue::setWakeUpHandler(nullptr);
        while (MainQueue::drain() > 0) {}
    }
};

}  // namespace

TEST_F(MainQueueFixture, PostedJobsRunOnlyWhenDrainedInOrderOnTheDrainingThread) {
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i) {
            MainQueue::post([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
    });
    poster.join();
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(MainQueue::pendingCount(), 5u);
    EXPECT_EQ(MainQueue::drain(), 5u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(MainQueue::drain(), 0u);
}

TEST_F(MainQueueFixture, JobsPostedWhileDrainingWaitForTheNextDrain) {
    int runs = 0;
    bool keepGoing = true;
    // Captured by reference so that the function can name itself when it re-posts.
    std::function<void()> again = [&] {
        ++runs;
        if (keepGoing) MainQueue::post(again);  // re-posts itself
    };
    MainQueue::post(again);
    EXPECT_EQ(MainQueue::drain(), 1u);
    EXPECT_EQ(MainQueue::drain(), 1u);
    EXPECT_EQ(runs, 2);
    keepGoing = false;
    EXPECT_EQ(MainQueue::drain(), 1u);
    EXPECT_EQ(MainQueue::drain(), 0u);
}

TEST_F(MainQueueFixture, NestedDrainAndThrowingJobsAreSafe) {
    std::vector<int> order;
    MainQueue::post([&] {
        order.push_back(1);
        // This inner call runs the rest of the batch, so 2 and 4 are recorded before 3, and the
        // exception thrown between them escapes neither drain.
        MainQueue::drain();  // a nested event loop
        order.push_back(3);
    });
    MainQueue::post([&] { order.push_back(2); });
    MainQueue::post([] { throw std::runtime_error("reported, not fatal"); });
    MainQueue::post([&] { order.push_back(4); });
    MainQueue::drain();
    while (MainQueue::drain() > 0) {}
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
}

TEST_F(MainQueueFixture, WakeUpHandlerIsCalledForEveryPostAndRunUntilWaits) {
    std::atomic<int> wakeUps{0};
    MainQueue::setWakeUpHandler([&] { wakeUps.fetch_add(1); });
    std::atomic<bool> done{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(5ms);
        MainQueue::post([] {});
        MainQueue::post([&] { done = true; });
    });
    EXPECT_TRUE(MainQueue::runUntil([&] { return done.load(); }));
    poster.join();
    // Counted after the join, because the last job can set done before the poster has returned
    // from its second post.
    EXPECT_EQ(wakeUps.load(), 2);
    EXPECT_FALSE(MainQueue::runUntil([] { return false; }, 10ms));
}
