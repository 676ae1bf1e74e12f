/*
 * Checks a value holder whose subscribers receive the current value and then each assignment as
 * jobs on the main queue. Setting a value only queues deliveries, so the test thread must drain
 * the queue before a receiver runs. The subscription token decides whether a queued delivery still
 * happens, and cancelling it also waits for one running on another thread.
 */
#include "Platform/Foundation/Published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

using namespace foundation;
using namespace std::chrono_literals;

namespace {

struct PublishedFixture : ::testing::Test {
    // Deliveries go through the process-wide queue, so it is emptied fully to keep one test's jobs
    // out of the next.
    void SetUp() override { while (MainQueue::drain() > 0) {} }
    void TearDown() override { while (MainQueue::drain() > 0) {} }
};

}  // namespace

TEST_F(PublishedFixture, DeliversCurrentValueThenEveryAssignmentOnTheMainQueue) {
    Published<std::string> state("idle");
    std::vector<std::string> seen;
    auto subscription = state.subscribe([&](const std::string& value) { seen.push_back(value); });
    EXPECT_TRUE(seen.empty());  // never synchronously
    state.set("checking");
    state.set("checking");  // equal values are published again
    state.set("approved");
    EXPECT_EQ(state.value(), "approved");
    EXPECT_TRUE(seen.empty());
    MainQueue::drain();
    // "idle" arrives although the value was "approved" before the drain: each delivery carries the
    // value from its own moment, not the latest one.
    EXPECT_EQ(seen, (std::vector<std::string>{"idle", "checking", "checking", "approved"}));
}

TEST_F(PublishedFixture, AssignmentsFromOtherThreadsArriveInOrderOnTheMainThread) {
    Published<int> value(0);
    std::vector<int> seen;
    std::vector<std::thread::id> threads;
    auto subscription = value.subscribe([&](const int& v) {
        seen.push_back(v);
        threads.push_back(std::this_thread::get_id());
    });
    std::thread writer([&] {
        for (int i = 1; i <= 100; ++i) value.set(i);
    });
    // Runs the deliveries on this thread while the writer is still assigning. The emptiness check
    // must come first, as back() needs an element.
    ASSERT_TRUE(MainQueue::runUntil([&] { return !seen.empty() && seen.back() == 100; }));
    writer.join();
    // The initial 0 plus 100 assignments. Stopping here on a mismatch keeps the loop below within
    // bounds.
    ASSERT_EQ(seen.size(), 101u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(seen[i], i);
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(PublishedFixture, DestroyingTheTokenStopsDeliveriesAlreadyQueued) {
    Published<int> value(1);
    int a = 0;
    int b = 0;
    auto first = value.subscribe([&](const int& v) { a = v; });
    {
        auto second = value.subscribe([&](const int& v) { b = v; });
        value.set(2);
    }  // second unsubscribed with deliveries still queued
    value.set(3);
    MainQueue::drain();
    EXPECT_EQ(a, 3);
    // Neither the initial 1 nor the 2 queued before the token ended may arrive.
    EXPECT_EQ(b, 0);

    // Unsubscribing from inside the receiver, and a token outliving the value.
    Subscription kept;
    {
        Published<int> shortLived(5);
        int runs = 0;
        // The receiver uses kept, which is already assigned when it runs because delivery waits
        // for the drain. The first delivery cancels the token, so the queued 6 is dropped and runs
        // stays at 1.
        kept = shortLived.subscribe([&](const int&) {
            ++runs;
            kept.cancel();
        });
        shortLived.set(6);
        MainQueue::drain();
        EXPECT_EQ(runs, 1);
        // Subscribes again so that a live token, with its first delivery still queued, outlives
        // the value.
        kept = shortLived.subscribe([](const int&) {});
    }
    kept.cancel();
    MainQueue::drain();
}

TEST_F(PublishedFixture, CancelFromAnotherThreadWaitsForARunningDelivery) {
    Published<int> value(0);
    std::latch inReceiver(1);
    std::latch release(1);
    std::atomic<bool> receiverEnded{false};
    std::atomic<bool> endedBeforeCancelReturned{false};
    auto subscription = value.subscribe([&](const int&) {
        inReceiver.count_down();
        release.wait();
        receiverEnded = true;
    });
    std::thread canceller([&] {
        inReceiver.wait();
        // cancel() blocks this thread until the receiver ends, so another thread has to release
        // the receiver. The short delay lets cancel() begin while the receiver is still running.
        std::thread releaser([&] {
            std::this_thread::sleep_for(10ms);
            release.count_down();
        });
        subscription.cancel();
        // Read straight after cancel() returns, to record whether the receiver had finished by
        // then.
        endedBeforeCancelReturned = receiverEnded.load();
        releaser.join();
    });
    MainQueue::drain();
    canceller.join();
    EXPECT_TRUE(endedBeforeCancelReturned);
}
