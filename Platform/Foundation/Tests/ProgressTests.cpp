/*
 * Checks a tree of progress objects in which a child's completion counts as a share of its
 * parent's units. Changes travel upwards: an unfinished child adds a fraction, and a finished one
 * adds its whole share to the parent's completed count. Cancellation travels downwards, from a
 * parent through its handler to its descendants. The later tests cover handlers that throw, are
 * swapped or call back, concurrent use, and observers of the fraction.
 */
#include "Platform/Foundation/Progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace foundation;

TEST(ProgressTest, FractionCountsOwnUnitsAndRunningChildren) {
    auto parent = Progress::create(100);
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.0);
    parent->setCompletedUnitCount(10);
    auto child = Progress::create(4);
    parent->addChild(child, 40);
    child->setCompletedUnitCount(1);  // a quarter of 40 units
    // 10 own units plus a quarter of 40 make 20 of 100. The running child affects only the
    // fraction, so the completed count below is still 10.
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.2);
    EXPECT_EQ(parent->completedUnitCount(), 10);

    child->setCompletedUnitCount(4);  // finished: its units roll into the parent once
    // The child's 40 units join the parent's own 10. Setting the same count again must not add
    // them twice, and raising the total to 8 must not take them back.
    EXPECT_EQ(parent->completedUnitCount(), 50);
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.5);
    child->setCompletedUnitCount(4);
    child->setTotalUnitCount(8);  // after finishing it no longer counts
    EXPECT_EQ(parent->completedUnitCount(), 50);
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.5);
}

TEST(ProgressTest, EdgeCountsGiveBoundedFractions) {
    struct Case {
        std::int64_t total;
        std::int64_t completed;
        double fraction;
        bool finished;
    };
    // A total of zero or less gives 0.0 and is not finished, whatever was completed. Otherwise the
    // fraction is held between 0 and 1: 25 of 10 gives 1.0 and -3 of 10 gives 0.0.
    const Case cases[] = {
        {0, 0, 0.0, false},  {0, 5, 0.0, false}, {-1, 3, 0.0, false},
        {1, 0, 0.0, false},  {1, 1, 1.0, true},  {10, 25, 1.0, true},
        {10, -3, 0.0, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        auto p = Progress::create(cases[i].total);
        p->setCompletedUnitCount(cases[i].completed);
        EXPECT_DOUBLE_EQ(p->fractionCompleted(), cases[i].fraction);
        EXPECT_EQ(p->isFinished(), cases[i].finished);
    }
}

TEST(ProgressTest, FinishingRollsUpThroughGrandparentsAndFinishedChildCountsAtOnce) {
    auto root = Progress::create(2);
    auto middle = Progress::create(1);
    auto leaf = Progress::create(10);
    root->addChild(middle, 1);
    middle->addChild(leaf, 1);
    // Finishing the leaf completes the middle's only unit, which finishes the middle, which in
    // turn adds 1 of the root's 2 units.
    leaf->setCompletedUnitCount(10);
    EXPECT_TRUE(middle->isFinished());
    EXPECT_EQ(root->completedUnitCount(), 1);

    auto done = Progress::create(3);
    done->setCompletedUnitCount(3);
    // This child was finished before it was attached, so no later change would report it;
    // addChild() itself has to credit the unit.
    root->addChild(done, 1);
    EXPECT_EQ(root->completedUnitCount(), 2);
    EXPECT_TRUE(root->isFinished());
}

TEST(ProgressTest, UnfinishedChildrenStayAttachedAndOverflowIsClamped) {
    // Two attempts of one part: the failed one stays at half, the retry finishes.
    auto parent = Progress::create(100);
    // Both attempts claim all 100 units. The retry adds 100 and the failed one half of its 100, so
    // the sum would be 150 of 100 and the fraction is limited to 1.0. The failed child never
    // finishes, so the completed count stays at 100.
    auto failed = Progress::create(100);
    failed->setCompletedUnitCount(50);
    parent->addChild(failed, 100);
    auto retry = Progress::create(100);
    parent->addChild(retry, 100);
    retry->setCompletedUnitCount(100);
    EXPECT_EQ(parent->completedUnitCount(), 100);
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 1.0);
}

TEST(ProgressTest, InvalidChildrenAreRefused) {
    auto a = Progress::create(1);
    auto b = Progress::create(1);
    EXPECT_THROW(a->addChild(a, 1), std::invalid_argument);
    EXPECT_THROW(a->addChild(nullptr, 1), std::invalid_argument);
    // This valid link is what makes the next two calls wrong: b now has a parent, and a is its
    // ancestor.
    a->addChild(b, 1);
    EXPECT_THROW(Progress::create(1)->addChild(b, 1), std::invalid_argument);  // second parent
    EXPECT_THROW(b->addChild(a, 1), std::invalid_argument);                    // cycle
}

TEST(ProgressTest, CancelRunsHandlerOnceAndCancelsChildren) {
    auto parent = Progress::create(10);
    auto child = Progress::create(10);
    auto grandchild = Progress::create(10);
    parent->addChild(child, 5);
    child->addChild(grandchild, 5);
    int parentRuns = 0;
    int childRuns = 0;
    std::thread::id ranOn;
    parent->setCancellationHandler([&] {
        ++parentRuns;
        ranOn = std::this_thread::get_id();
    });
    child->setCancellationHandler([&] { ++childRuns; });
    std::thread canceller([&] { parent->cancel(); });
    // Read before the join, because a joined std::thread no longer reports the id of the thread it
    // ran.
    const auto cancellerId = canceller.get_id();
    canceller.join();
    // The second call must leave both run counts at 1.
    parent->cancel();
    EXPECT_EQ(parentRuns, 1);
    EXPECT_EQ(childRuns, 1);
    EXPECT_EQ(ranOn, cancellerId);
    EXPECT_TRUE(child->isCancelled());
    EXPECT_TRUE(grandchild->isCancelled());
}

TEST(ProgressTest, AThrowingHandlerDoesNotKeepCancellationFromTheChildren) {
    auto parent = Progress::create(10);
    auto first = Progress::create(10);
    auto second = Progress::create(10);
    parent->addChild(first, 5);
    parent->addChild(second, 5);
    // Two handlers throw, but the caller sees only the parent's exception, and only after both
    // children have been cancelled.
    parent->setCancellationHandler([] { throw std::runtime_error("parent handler"); });
    first->setCancellationHandler([] { throw std::runtime_error("first handler"); });
    bool secondRan = false;
    second->setCancellationHandler([&] { secondRan = true; });
    try {
        parent->cancel();
        // Reached only if cancel() returns normally, which would hide the handler's failure from
        // the caller.
        ADD_FAILURE() << "the handler's exception was swallowed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "parent handler");
    }
    // A second cancel() does nothing, so these are the only chance.
    EXPECT_TRUE(first->isCancelled());
    EXPECT_TRUE(second->isCancelled());
    EXPECT_TRUE(secondRan);
}

TEST(ProgressTest, CancelledProgressRunsNewHandlersAndCancelsNewChildrenAtOnce) {
    auto progress = Progress::create(1);
    progress->setCompletedUnitCount(1);  // finishing does not disarm cancellation
    progress->cancel();
    EXPECT_TRUE(progress->isCancelled());
    int runs = 0;
    progress->setCancellationHandler([&] { ++runs; });
    // The progress is already cancelled, so installing a handler runs it at once; waiting for the
    // next cancel() would mean never running it.
    EXPECT_EQ(runs, 1);
    auto late = Progress::create(1);
    bool lateCancelled = false;
    late->setCancellationHandler([&] { lateCancelled = true; });
    // Attaching to a cancelled parent cancels the child and runs the handler that it already had.
    progress->addChild(late, 1);
    EXPECT_TRUE(late->isCancelled());
    EXPECT_TRUE(lateCancelled);
}

TEST(ProgressTest, HandlerCanBeSavedReplacedAndRestoredWithoutRunningTwice) {
    auto progress = Progress::create(100);
    std::vector<std::string> log;
    CancellationHandler original([&] { log.push_back("original"); });
    progress->setCancellationHandler(original);

    // A layer chains its handler in front of the installed one.
    auto saved = progress->cancellationHandler();
    // The handler read back compares equal to the one installed, which std::function could not
    // express, as it compares only with null.
    EXPECT_EQ(saved, original);
    // Captures saved by value, so the chained handler stays callable whatever happens to the local
    // variable.
    progress->setCancellationHandler([&, saved] {
        log.push_back("layer");
        if (saved) saved();
    });
    progress->cancel();
    // The layer ends and puts the saved handler back on the cancelled progress.
    progress->setCancellationHandler(saved);
    // Setting a handler on a cancelled progress normally runs it at once. This one already ran
    // through the layer, so it is installed again without a second run, and the log holds
    // "original" only once.
    EXPECT_EQ(progress->cancellationHandler(), original);
    EXPECT_EQ(log, (std::vector<std::string>{"layer", "original"}));

    // Without cancellation, restoring leaves the original to run later.
    auto other = Progress::create(1);
    int runs = 0;
    CancellationHandler first([&] { ++runs; });
    other->setCancellationHandler(first);
    auto kept = other->cancellationHandler();
    other->setCancellationHandler([] {});
    other->setCancellationHandler(kept);
    // Only the restored handler is left to run; the empty one that replaced it for a while has no
    // effect.
    other->cancel();
    EXPECT_EQ(runs, 1);
    // Clearing works too.
    other->setCancellationHandler(nullptr);
    EXPECT_FALSE(other->cancellationHandler());
}

TEST(ProgressTest, HandlerMayCallBackIntoTheProgress) {
    auto progress = Progress::create(10);
    // Each call below enters the same progress while cancel() is still running its handler, so
    // holding a non-recursive lock during the handler would deadlock. The handler also replaces
    // itself while it runs, and its nested cancel() must not start it again.
    progress->setCancellationHandler([progress] {
        EXPECT_TRUE(progress->isCancelled());
        progress->setCancellationHandler(nullptr);
        progress->addChild(Progress::create(1), 1);
        progress->setCompletedUnitCount(3);
        progress->cancel();
    });
    progress->cancel();
    EXPECT_EQ(progress->completedUnitCount(), 3);
    progress->setCancellationHandler(nullptr);  // breaks the self-reference
}

TEST(ProgressTest, ConcurrentUpdatesCancelAndHandlerSwapsAreSafe) {
    constexpr int kThreads = 8;
    constexpr int kChildrenPerThread = 200;
    auto parent = Progress::create(kThreads * kChildrenPerThread);
    std::atomic<int> handlerRuns{0};
    // Eight workers and the canceller meet here, so that updates, handler swaps and cancellation
    // overlap as much as possible.
    std::barrier start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kChildrenPerThread; ++i) {
                auto child = Progress::create(2);
                // Each child stands for one unit, so 8 threads with 200 children each must add up
                // to exactly 1600, with no unit lost or counted twice.
                parent->addChild(child, 1);
                child->setCompletedUnitCount(1);
                (void)parent->fractionCompleted();
                child->setCompletedUnitCount(2);
            }
        });
    }
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 100; ++i) {
            // Replaced handlers are dropped without running. Only the last one is installed when
            // cancel() comes, hence one run in total.
            parent->setCancellationHandler([&] { handlerRuns.fetch_add(1); });
        }
        parent->cancel();
    });
    for (auto& thread : threads) thread.join();
    // Cancellation does not stop the counting: children finished after it still add their units.
    EXPECT_EQ(parent->completedUnitCount(), kThreads * kChildrenPerThread);
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 1.0);
    EXPECT_EQ(handlerRuns.load(), 1);
}

TEST(ProgressTest, ObserversSeeChangesOfTheProgressAndItsDescendants) {
    auto parent = Progress::create(100);
    auto child = Progress::create(10);
    std::vector<double> seen;
    auto subscription = parent->observeFractionCompleted([&](double f) { seen.push_back(f); });
    parent->addChild(child, 50);
    child->setCompletedUnitCount(5);  // a grandchild-level change reaches the parent
    parent->setCompletedUnitCount(20);
    ASSERT_FALSE(seen.empty());
    // The child's 5 of 10 is worth 25 of its 50 units, giving 0.25 first; with 20 own units the
    // total becomes 45 of 100.
    EXPECT_DOUBLE_EQ(seen.back(), 0.45);
    EXPECT_NE(std::find(seen.begin(), seen.end(), 0.25), seen.end());
    subscription.cancel();
    const auto count = seen.size();
    child->setCompletedUnitCount(10);
    EXPECT_EQ(seen.size(), count);
    // Ending the subscription stops only the callbacks. The finished child still adds its 50 units
    // to the 20.
    EXPECT_EQ(parent->completedUnitCount(), 70);
}
