/*
 * Checks that a completion wrapped for single use lets exactly one answer through, both when two
 * threads answer at the same moment and when the handler answers again from inside its own call.
 * The return value of a call tells whether that answer was delivered, and the tests compare it
 * with what the handler recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "OrvaneFileProvider/OnceOnlyCompletion.h"

namespace orvane {
namespace {

TEST(OnceOnlyCompletionTest, ExactlyOneOfTwoRacingAnswersReachesTheSystem) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> calls{0};
        std::atomic<int> firstValue{0};
        OnceOnlyCompletion<int> complete(
            [&](int value) {
                firstValue = value;
                ++calls;
            },
            std::weak_ptr<Extension>(), "id");
        // The barrier releases both threads together, so the two calls overlap closely enough for
        // a missing lock to show within the 200 rounds.
        std::barrier start(2);
        bool reached[2] = {false, false};
        std::thread task([&] {
            start.arrive_and_wait();
            reached[0] = complete(1);
        });
        std::thread cancellation([&] {
            start.arrive_and_wait();
            reached[1] = complete(2);
        });
        task.join();
        cancellation.join();
        ASSERT_EQ(calls, 1) << "round " << round;
        ASSERT_NE(reached[0], reached[1]) << "round " << round;
        EXPECT_EQ(firstValue, reached[0] ? 1 : 2);
        EXPECT_TRUE(complete.hasFired());
    }
}

TEST(OnceOnlyCompletionTest, TheSystemsHandlerRunsWithoutTheLock) {
    // A handler that answers the same operation again (as a system that
    // cancels from inside its handler would) must not deadlock.
    std::function<void(int)> handler;
    int calls = 0;
    OnceOnlyCompletion<int> complete([&](int) { ++calls; handler(0); }, std::weak_ptr<Extension>(), "id");
    // The completion and this handler refer to each other, so the handler is filled in afterwards.
    // That must happen before the first call, because calling an empty std::function throws.
    handler = [&](int value) { EXPECT_FALSE(complete(value)); };
    EXPECT_TRUE(complete(1));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvane
