/*
 * Checks which observers a posted notification reaches, on which thread their handlers run, and
 * when removal takes effect. Observers are added with an optional name, sender and queue; without
 * a queue the handler runs inside post(), with one it runs later on that queue. The returned token
 * controls the registration, so the tests keep tokens alive for as long as deliveries are
 * expected. Promises and shared futures hold handlers or queues at known points, which makes the
 * removal cases repeatable.
 */
#include "Platform/Foundation/NotificationCenter.h"

#include "Platform/Foundation/Tests/NotificationTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace {

using foundation::Notification;
using foundation::NotificationCenter;
using foundation::NotificationObserver;
using foundation::testing::NotificationCollector;

TEST(NotificationCenter, DeliversByNameAndSender) {
    // An absent name or object matches everything. Of the four posts below, {nullopt, "x"}
    // receives the second and third, hence "A", "B"; {"A", nullopt} receives the first two,
    // including the one without a sender.
    struct Filter {
        std::optional<std::string> name;
        std::optional<std::string> object;
        std::vector<std::string> expected;  // names of the posts it receives, in order
    };
    const std::vector<Notification> posts = {
        {"A", std::nullopt, nullptr},
        {"A", "x", nullptr},
        {"B", "x", nullptr},
        {"B", "y", nullptr},
    };
    const std::vector<Filter> filters = {
        {"A", std::nullopt, {"A", "A"}},
        {"A", "x", {"A"}},
        {std::nullopt, "x", {"A", "B"}},
        {std::nullopt, std::nullopt, {"A", "A", "B", "B"}},
        {"C", std::nullopt, {}},
        {"B", "z", {}},
    };
    NotificationCenter center;
    std::vector<std::unique_ptr<NotificationCollector>> collectors;
    std::vector<NotificationObserver> tokens;
    for (const auto& f : filters) {
        // Held by pointer because the handler keeps the collector's address, which must stay the
        // same while the vector grows.
        collectors.push_back(std::make_unique<NotificationCollector>());
        // The token has to be stored: letting it go out of scope would end the registration before
        // the first post.
        tokens.push_back(center.addObserver(f.name, f.object, nullptr, collectors.back()->handler()));
    }
    for (const auto& p : posts) {
        center.post(p);
    }
    for (std::size_t i = 0; i < filters.size(); ++i) {
        std::vector<std::string> names;
        for (const auto& a : collectors[i]->arrivals()) {
            names.push_back(a.notification.name);
            EXPECT_TRUE(!filters[i].object || a.notification.object == filters[i].object);
        }
        EXPECT_EQ(names, filters[i].expected) << "filter " << i;
    }
}

TEST(NotificationCenter, WithoutAQueueHandlersRunOnThePostingThreadInOrder) {
    NotificationCenter center;
    std::vector<int> order;
    std::thread::id thread;
    // The handler writes plain locals without locking, which is sound only because it runs on the
    // posting thread.
    auto first = center.addObserver("N", std::nullopt, nullptr, [&](const Notification& n) {
        order.push_back(1);
        thread = std::this_thread::get_id();
        EXPECT_EQ(n.userInfo["urls"], nlohmann::json::array({"file:///a", "file:///b"}));
    });
    auto second = center.addObserver("N", std::nullopt, nullptr, [&](const Notification&) { order.push_back(2); });
    // In nlohmann's brace syntax the pair starting with "urls" becomes an object member, while the
    // inner list of two strings stays an array.
    center.post({"N", std::nullopt, {{"urls", {"file:///a", "file:///b"}}}});
    EXPECT_EQ(order, (std::vector<int>{1, 2}));  // done before post() returned
    EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST(NotificationCenter, WithAQueueHandlersRunOnTheQueue) {
    NotificationCenter center;
    auto queue = std::make_shared<foundation::SerialQueue>("test.notifications");
    std::promise<bool> onQueue;
    auto token = center.addObserver("N", std::nullopt, queue,
                                    [&](const Notification&) { onQueue.set_value(queue->isCurrent()); });
    center.post({"N", std::nullopt, nullptr});
    // Taking the future after the post is fine even if the handler has already run, since the
    // promise's shared state keeps the value.
    auto result = onQueue.get_future();
    // The time limit turns a lost delivery into a failed test instead of an endless wait.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(NotificationCenter, RemovalEndsDeliveriesAlsoFromInsideAHandler) {
    NotificationCenter center;
    int calls = 0;
    // Declared before it is assigned so that the handler can refer to its own token.
    NotificationObserver self;
    self = center.addObserver("N", std::nullopt, nullptr, [&](const Notification&) {
        ++calls;
        self.remove();  // must not wait for itself
    });
    NotificationCollector other;
    auto token = center.addObserver("N", std::nullopt, nullptr, other.handler());
    center.post({"N", std::nullopt, nullptr});
    center.post({"N", std::nullopt, nullptr});
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(self.isActive());
    // The first observer removes itself in the middle of the first post, yet the one after it
    // still receives both posts.
    EXPECT_EQ(other.count(), 2u);

    {
        auto scoped = center.addObserver("N", std::nullopt, nullptr, [&](const Notification&) { ++calls; });
        // Moving transfers the registration, so the handler still runs once below and raises calls
        // from 1 to 2.
        NotificationObserver moved = std::move(scoped);
        scoped.remove();  // a moved-from token observes nothing
        center.post({"N", std::nullopt, nullptr});
        EXPECT_EQ(calls, 2);
    }
    center.post({"N", std::nullopt, nullptr});
    EXPECT_EQ(calls, 2);  // the moved token went out of scope
}

TEST(NotificationCenter, RemovalWaitsForAHandlerRunningOnAnotherThread) {
    NotificationCenter center;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    auto token = center.addObserver("N", std::nullopt, nullptr, [&](const Notification&) {
        // A promise can be fulfilled only once, so this handler must run just once; the test posts
        // a single time.
        entered.set_value();
        released.wait();
        finished = true;
    });
    std::thread poster([&] { center.post({"N", std::nullopt, nullptr}); });
    // Removal must start while the handler is inside its wait; otherwise there would be nothing
    // for it to wait for.
    entered.get_future().wait();

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        token.remove();
        removed = true;
        // finished is set as the handler's last step, so seeing it here shows that remove()
        // returned only after the handler was done.
        EXPECT_TRUE(finished.load());
    });
    // Gives the remover time to return too early. The handler is still blocked at this point, so
    // removed must stay false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed.load());
    release.set_value();
    remover.join();
    poster.join();
    EXPECT_TRUE(removed.load());
}

TEST(NotificationCenter, QueuedDeliveriesOfARemovedObserverAreDropped) {
    NotificationCenter center;
    auto queue = std::make_shared<foundation::SerialQueue>("test.notifications");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The future is captured by value, so the job owns its copy. While it blocks the serial queue,
    // the delivery posted below cannot start.
    queue->async([released] { released.wait(); });  // hold the queue
    std::atomic<int> calls{0};
    auto token = center.addObserver("N", std::nullopt, queue, [&](const Notification&) { ++calls; });
    center.post({"N", std::nullopt, nullptr});
    // Must return although a delivery is still queued: the queue is released only on the next
    // line, so waiting for it here would deadlock.
    token.remove();
    release.set_value();
    // A serial queue runs this empty job after everything queued earlier, so a delivery that was
    // not dropped would have been counted by now.
    queue->sync([] {});
    EXPECT_EQ(calls.load(), 0);
}

TEST(NotificationCenter, AThrowingHandlerDoesNotStopTheOthersAndTokensMayOutliveTheCenter) {
    // Both are declared outside the block so that they outlive the center created in it.
    NotificationObserver survivor;
    NotificationCollector collector;
    {
        NotificationCenter center;
        auto thrower = center.addObserver("N", std::nullopt, nullptr,
                                          [](const Notification&) { throw std::runtime_error("observer failed"); });
        survivor = center.addObserver("N", std::nullopt, nullptr, collector.handler());
        // The throwing observer was added first, so the collector's count of 1 shows that delivery
        // went on after the exception.
        EXPECT_NO_THROW(center.post({"N", std::nullopt, nullptr}));
        EXPECT_EQ(collector.count(), 1u);
    }
    survivor.remove();  // the centre is gone: nothing to do, no crash
    EXPECT_FALSE(survivor.isActive());
}

TEST(NotificationCenter, DefaultCenterIsOneObject) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
    NotificationCollector collector;
    // This center is shared by the whole process; the token removes the observer when the test
    // ends, before the collector is destroyed.
    auto token = NotificationCenter::defaultCenter().addObserver("RequestDirectSharedLink", std::nullopt,
                                                                 nullptr, collector.handler());
    NotificationCenter::defaultCenter().post({"RequestDirectSharedLink", std::nullopt, {{"urls", {"file:///x"}}}});
    ASSERT_EQ(collector.count(), 1u);
    EXPECT_EQ(collector.arrivals()[0].notification.userInfo["urls"][0], "file:///x");
}

}  // namespace
