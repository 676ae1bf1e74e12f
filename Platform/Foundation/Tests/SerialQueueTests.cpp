/*
 * Posts jobs to a serial queue from several threads and checks that they run one at a time, on one
 * thread that is not the poster's, and in the order each poster sent them. The vectors the jobs
 * fill have no lock; they are read through sync, which takes its turn behind the jobs already
 * queued. Other tests check how errors leave the queue, and what happens to queued jobs and to the
 * running one when the queue object is destroyed.
 */
#include "Platform/Foundation/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

using namespace foundation;

TEST(SerialQueueTest, RunsJobsOneAtATimeInOrderOnOneThread) {
    SerialQueue queue("com.halvendor.orvane.test");
    EXPECT_EQ(queue.label(), "com.halvendor.orvane.test");
    std::vector<int> order;  // touched only on the queue
    std::atomic<int> concurrent{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread::id> threads;
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < 250; ++i) {
                // The value holds both the poster and its index, so poster 2 at i = 17 sends 2017.
                // It is copied into the job because i has moved on by the time the job runs.
                queue.async([&, value = p * 1000 + i] {
                    // fetch_add returns the count before this job, so anything but 0 means another
                    // job was still inside.
                    if (concurrent.fetch_add(1) != 0) overlapped = true;
                    order.push_back(value);
                    threads.push_back(std::this_thread::get_id());
                    concurrent.fetch_sub(1);
                });
            }
        });
    }
    // Every async call must have been made before sync queues its own job, or the copy could miss
    // some values.
    for (auto& poster : posters) poster.join();
    auto snapshot = queue.sync([&] { return order; });
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(snapshot.size(), 1000u);
    // Each poster's jobs ran in the order it posted them.
    std::vector<int> last(4, -1);
    for (int value : snapshot) {
        int poster = value / 1000;
        // Starting from -1 lets index 0 pass, and the strict comparison also catches a job that
        // ran twice. The order between different posters is left open.
        EXPECT_GT(value % 1000, last[poster]);
        last[poster] = value % 1000;
    }
    auto ids = queue.sync([&] { return threads; });
    for (const auto& id : ids) EXPECT_EQ(id, ids.front());
    EXPECT_NE(ids.front(), std::this_thread::get_id());
}

TEST(SerialQueueTest, SyncReturnsValuesRethrowsAndRefusesItsOwnThread) {
    SerialQueue queue("sync");
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
    EXPECT_EQ(queue.sync([] { return 41 + 1; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("inside"); }), std::runtime_error);
    // The inner sync would wait for a job that cannot start before the current one returns. It
    // throws instead, and the outer sync carries that error back to the test.
    EXPECT_THROW(queue.sync([&] { queue.sync([] {}); }), std::logic_error);
    // A throwing async job does not stop the queue.
    queue.async([] { throw std::runtime_error("ignored"); });
    EXPECT_EQ(queue.sync([] { return 1; }), 1);
}

TEST(SerialQueueTest, DestructionRunsQueuedJobsFirst) {
    // Lives outside the block because queued jobs still count here while the queue's destructor
    // runs.
    std::atomic<int> ran{0};
    {
        SerialQueue queue("drain");
        std::latch hold(1);
        queue.async([&] { hold.wait(); });
        for (int i = 0; i < 100; ++i) queue.async([&] { ran.fetch_add(1); });
        hold.count_down();
    }
    EXPECT_EQ(ran.load(), 100);
}

TEST(SerialQueueTest, LastReferenceMayBeDroppedOnTheQueueItself) {
    auto queue = std::make_shared<SerialQueue>("self");
    SerialQueue* raw = queue.get();
    std::latch done(1);
    // The call goes through raw because the capture moves the shared pointer out of the local
    // variable. The lambda is mutable so that it can reset its own copy.
    raw->async([queue = std::move(queue), &done]() mutable {
        queue.reset();      // destroys the queue object from its own thread
        done.count_down();  // the job goes on safely (sanitizers watch this)
    });
    done.wait();
}
