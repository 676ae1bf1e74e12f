/*
 * Tests DistributedNotificationCenter over D-Bus: a post goes out as a signal on the session bus
 * and comes back to matching observers, in this process or in a helper process. Helpers are plain
 * functions registered under a mode name, and they report through their exit status. Delivery is
 * asynchronous, so tests wait on collectors; to show that something did not arrive, they send a
 * final notification and rely on delivery in order. A centre finds its bus through the environment
 * when it is constructed, so tests of a missing or dying bus change the environment first.
 */
#include "Platform/Foundation/DistributedNotificationCenter.h"

#include "Platform/Foundation/Tests/DataTestSupport.h"
#include "Platform/Foundation/Tests/NotificationTestSupport.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <csignal>
#include <filesystem>

namespace {

using foundation::DistributedNotificationCenter;
using foundation::DistributedNotificationError;
using foundation::Notification;
using foundation::testing::NotificationCollector;
using foundation::testing::ScopedEnvironment;
using foundation::testing::TemporaryDirectory;
using namespace std::chrono_literals;

// Names unique to this test process: tests running in parallel share the bus.
std::string uniqueName(const std::string& what) {
    // The process id separates parallel test processes and the counter separates calls within one.
    // As the first call in process 4711, uniqueName("peer") ends in ".peer.4711.0".
    static std::atomic<int> counter{0};
    return "com.halvendor.orvane.test." + what + "." + std::to_string(::getpid()) + "." +
           std::to_string(counter++);
}

// An error of another type is not caught here and reaches the test framework. A missing error or a
// wrong code is recorded without ending the test.
template <typename F>
void expectError(DistributedNotificationError::Code code, F&& f) {
    try {
        f();
        ADD_FAILURE() << "no error, expected code " << code;
    } catch (const DistributedNotificationError& e) {
        EXPECT_EQ(e.code(), code) << e.what();
    }
}

// Helper process: announces itself with <prefix>.hello, waits for
// <prefix>.ping and answers <prefix>.pong.
int runNotificationPeer(const std::vector<std::string>& args) {
    const std::string prefix = args.at(0);
    DistributedNotificationCenter center;
    NotificationCollector pings;
    auto token = center.addObserver(prefix + ".ping", std::nullopt, nullptr, pings.handler());
    // The literal is split before "e" because a hex escape takes in every hex digit that follows,
    // so "\x9Fe" would be read as a single escape.
    center.post({prefix + ".hello", "peer", {{"pid", ::getpid()}, {"text", "Gr\xC3\xBC\xC3\x9F" "e"}}});
    if (!pings.waitFor(1, 120s)) {
        // Not zero, so the parent, which expects exit status 0, sees that no ping came.
        return 2;
    }
    center.post({prefix + ".pong", std::nullopt, nullptr});
    return 0;
}
const foundation::testing::HelperMode notificationPeer("notification-peer", &runNotificationPeer);

TEST(DistributedNotificationCenter, NotificationsCrossProcessesBothWays) {
    const std::string prefix = uniqueName("peer");
    DistributedNotificationCenter center;
    NotificationCollector hello;
    NotificationCollector pong;
    // Both observers exist before the helper starts, since a D-Bus signal is not kept for those
    // who subscribe later.
    auto helloToken = center.addObserver(prefix + ".hello", std::nullopt, nullptr, hello.handler());
    auto pongToken = center.addObserver(prefix + ".pong", std::nullopt, nullptr, pong.handler());

    const pid_t pid = foundation::testing::startHelper("notification-peer", {prefix});
    ASSERT_TRUE(hello.waitFor(1));
    const auto arrival = hello.arrivals().at(0);
    EXPECT_EQ(arrival.notification.name, prefix + ".hello");
    EXPECT_EQ(arrival.notification.object, "peer");
    // The payload carries the sender's process id, so a match with the child's pid shows that the
    // notification came from the other process. The non-ASCII text must survive the trip
    // unchanged.
    EXPECT_EQ(arrival.notification.userInfo, (nlohmann::json{{"pid", pid}, {"text", "Gr\xC3\xBC\xC3\x9F" "e"}}));
    EXPECT_NE(arrival.thread, std::this_thread::get_id());  // the centre's own thread

    // The peer subscribes after it said hello; ping until it answers.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Each round waits up to 100ms for the answer and then pings again, so a lost ping costs only
    // one round. The deadline keeps a dead helper from blocking the test forever.
    while (!pong.waitFor(1, 100ms) && std::chrono::steady_clock::now() < deadline) {
        center.post({prefix + ".ping", std::nullopt, nullptr});
    }
    // Several pings may have gone out, but the helper posts one answer and then ends.
    ASSERT_EQ(pong.count(), 1u);
    EXPECT_EQ(pong.arrivals()[0].notification, (Notification{prefix + ".pong", std::nullopt, nullptr}));
    EXPECT_EQ(foundation::testing::waitForHelper(pid), 0);
}

TEST(DistributedNotificationCenter, OwnPostsReachMatchingObserversInOrderAndOnTheirQueue) {
    const std::string name = uniqueName("self");
    const std::string other = uniqueName("other");
    const std::string sender = uniqueName("sender");
    DistributedNotificationCenter center;
    auto queue = std::make_shared<foundation::SerialQueue>("test.distributed");
    NotificationCollector byName, bySender, onQueue, sentinel;
    std::atomic<int> notOnQueue{0};
    // A nullopt filter matches anything: the first observer filters by name alone, the second by
    // sender alone.
    auto t1 = center.addObserver(name, std::nullopt, nullptr, byName.handler());
    auto t2 = center.addObserver(std::nullopt, sender, nullptr, bySender.handler());
    // The collector's handler is fetched once, at registration, and wrapped so that each delivery
    // also checks which queue it runs on.
    auto t3 = center.addObserver(name, std::nullopt, queue, [&, h = onQueue.handler()](const Notification& n) {
        if (!queue->isCurrent()) {
            ++notOnQueue;
        }
        h(n);
    });
    auto t4 = center.addObserver(other + ".end", std::nullopt, nullptr, sentinel.handler());

    center.post({name, sender, {{"n", 1}}});
    center.post({name, std::nullopt, {{"n", 2}}});
    // Matches only the sender filter. So byName and onQueue get the first and second posts, while
    // bySender gets the first and this one.
    center.post({other, sender, nullptr});
    center.post({other + ".end", std::nullopt, nullptr});
    ASSERT_TRUE(sentinel.waitFor(1));
    // The sentinel arrives without a queue and says nothing about how far the queue has got, so
    // the queued observer needs its own wait.
    ASSERT_TRUE(onQueue.waitFor(2));

    const auto named = byName.arrivals();
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].notification, (Notification{name, sender, {{"n", 1}}}));
    EXPECT_EQ(named[1].notification, (Notification{name, std::nullopt, {{"n", 2}}}));
    const auto sent = bySender.arrivals();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].notification.name, name);
    EXPECT_EQ(sent[1].notification.name, other);
    EXPECT_EQ(notOnQueue.load(), 0);
}

TEST(DistributedNotificationCenter, ARemovedObserverReceivesNothingMore) {
    const std::string name = uniqueName("removed");
    DistributedNotificationCenter center;
    NotificationCollector removed, sentinel;
    auto token = center.addObserver(name, std::nullopt, nullptr, removed.handler());
    auto end = center.addObserver(name + ".end", std::nullopt, nullptr, sentinel.handler());
    center.post({name, std::nullopt, nullptr});
    // Shows that the observer worked before its removal and fixes the count at one.
    ASSERT_TRUE(removed.waitFor(1));
    token.remove();
    center.post({name, std::nullopt, nullptr});
    center.post({name + ".end", std::nullopt, nullptr});
    ASSERT_TRUE(sentinel.waitFor(1));  // delivered in order, so the second post has been seen
    EXPECT_EQ(removed.count(), 1u);
}

TEST(DistributedNotificationCenter, SignalsOfAnotherShapeAreIgnored) {
    const std::string name = uniqueName("shape");
    DistributedNotificationCenter center;
    NotificationCollector collector;
    // This observer has no filter and also sees what other tests send on the shared bus. rfind()
    // with position 0 can match only at the start, which makes it a prefix test.
    auto token = center.addObserver(std::nullopt, std::nullopt, nullptr, [&, h = collector.handler()](const Notification& n) {
        if (n.name.rfind(name, 0) == 0) {
            h(n);
        }
    });

    // A raw connection is used because post() refuses some of these payloads before they reach the
    // bus.
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_open_user(&bus), 0);
    const char* path = "/com/halvendor/orvane/DistributedNotificationCenter";
    const char* interface = "com.halvendor.orvane.DistributedNotificationCenter";
    // Wrong signature: a single string, where the centre's signals carry a string, a boolean and
    // two more strings.
    EXPECT_GE(sd_bus_emit_signal(bus, path, interface, "Notification", "s", name.c_str()), 0);
    // The signature is right, but the user info is a JSON array and not an object. The boolean 0
    // says that there is no sender object.
    EXPECT_GE(sd_bus_emit_signal(bus, path, interface, "Notification", "sbss", name.c_str(), 0, "", "[1, 2]"), 0);
    // JSON that breaks off in the middle.
    EXPECT_GE(sd_bus_emit_signal(bus, path, interface, "Notification", "sbss", name.c_str(), 0, "", "{\"a\":"), 0);
    // The valid signal goes last on the same connection, so the three before it have been dealt
    // with once it arrives.
    EXPECT_GE(sd_bus_emit_signal(bus, path, interface, "Notification", "sbss", (name + ".good").c_str(), 1,
                                 "sender", "{\"a\":1}"),
              0);
    // Signals may still sit in the connection's write queue; flushing sends them out.
    EXPECT_GE(sd_bus_flush(bus), 0);
    sd_bus_flush_close_unref(bus);

    ASSERT_TRUE(collector.waitFor(1));
    std::this_thread::sleep_for(100ms);
    const auto arrivals = collector.arrivals();
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].notification, (Notification{name + ".good", "sender", {{"a", 1}}}));
}

TEST(DistributedNotificationCenter, NotificationsThatCannotBeSentAreErrors) {
    DistributedNotificationCenter center;
    const std::string name = uniqueName("invalid");
    expectError(DistributedNotificationError::invalidNotification,
                [&] { center.post({name, std::nullopt, nlohmann::json::array({1})}); });
    // The byte 0xFF never occurs in UTF-8, so this value cannot be written as JSON text. The next
    // case puts the same byte in the name.
    expectError(DistributedNotificationError::invalidNotification,
                [&] { center.post({name, std::nullopt, {{"a", "\xFF"}}}); });
    expectError(DistributedNotificationError::invalidNotification, [&] { center.post({"bad\xFF", std::nullopt, nullptr}); });
    // The explicit length keeps the NUL inside the string. D-Bus strings cannot contain one; the
    // name would end after "a".
    expectError(DistributedNotificationError::invalidNotification,
                [&] { center.post({std::string("a\0b", 3), std::nullopt, nullptr}); });
    EXPECT_NO_THROW(center.post({name, std::nullopt, nullptr}));  // nobody observes it: still fine
}

// Helper process: the default centre without a bus (argument: an address
// where no bus listens), then with the session's bus.
int runDefaultCenterWithoutBus(const std::vector<std::string>& args) {
    // Copied before setenv() replaces the variable, which may invalidate the pointer from
    // getenv(). The parent asserts that the variable is set before it starts this helper.
    const std::string sessionAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", args.at(0).c_str(), 1);
    // The second attempt shows that a failure is reported again and leaves no half-made default
    // centre behind. Each failing step has its own exit status.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            DistributedNotificationCenter::defaultCenter();
            return 3;
        } catch (const DistributedNotificationError& e) {
            if (e.code() != DistributedNotificationError::noSessionBus) {
                return 4;
            }
        }
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionAddress.c_str(), 1);
    // Two calls must give the same object once the bus has been found.
    auto center = DistributedNotificationCenter::defaultCenter();  // found now
    return center != nullptr && center == DistributedNotificationCenter::defaultCenter() ? 0 : 5;
}
const foundation::testing::HelperMode defaultCenterWithoutBus("default-center-without-bus",
                                                              &runDefaultCenterWithoutBus);

TEST(DistributedNotificationCenter, NoSessionBusIsAnErrorAtStart) {
    TemporaryDirectory temp;
    const std::string nowhere = "unix:path=" + (temp.path() / "no-bus").string();
    {
        ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", nowhere);
        expectError(DistributedNotificationError::noSessionBus, [] { DistributedNotificationCenter center; });
    }
    {
        // Without the address variable, sd-bus falls back to the socket "bus" in the runtime
        // directory, so that directory must be redirected too.
        ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", temp.path().string());  // no "bus" socket there
        expectError(DistributedNotificationError::noSessionBus, [] { DistributedNotificationCenter center; });
    }
    // The default centre keeps trying until a bus is there.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    // Runs in a child because the helper rewrites its environment and creates the default centre
    // that its process then shares.
    const pid_t pid = foundation::testing::startHelper("default-center-without-bus", {nowhere});
    EXPECT_EQ(foundation::testing::waitForHelper(pid), 0);
}

// A private dbus-daemon for one test.  The constructor returns once the bus
// accepts connections (the daemon prints its address only after it listens);
// the daemon is stopped on every way out of the test, and its standard
// streams are not the test's, so a daemon left behind could never hold the
// test runner's output open.
class PrivateBus {
public:
    // Starts the daemon and reads its address through a pipe. No failure throws; each one leaves
    // address() empty, which the caller must check.
    explicit PrivateBus(const std::filesystem::path& socket) {
        int fds[2];
        // Both ends start as close-on-exec, and only the write end is then opened up to the
        // daemon, so the read end stays in this process.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        ::fcntl(fds[1], F_SETFD, 0);  // the daemon writes its address here
        std::vector<std::string> args = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                         "--address=unix:path=" + socket.string(),
                                         "--print-address=" + std::to_string(fds[1])};
        // These pointers lead into the strings in args, so args must stay unchanged until the
        // daemon has been spawned.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd : {0, 1, 2}) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        // posix_spawn() returns the error number itself, and after a failure the pid is
        // unspecified; hence the reset to -1 below.
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
        } else {
            // This process has already closed its write end, so a daemon that exits early gives
            // end of file here and not a full wait for the timeout.
            std::string printed;
            pollfd readable{fds[0], POLLIN, 0};
            char c = 0;
            // Reads byte by byte up to the newline, with 60 seconds allowed for each byte. On a
            // timeout, an error or end of file, c is not a newline, so a partial address is
            // dropped.
            while (::poll(&readable, 1, 60'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
                printed.push_back(c);
            }
            if (c == '\n') {
                address_ = printed;
            }
        }
        ::close(fds[0]);
    }
    ~PrivateBus() { stop(); }
    // A copy would signal and reap the same process a second time.
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The bus's address once it listens; empty when it could not start.
    const std::string& address() const { return address_; }

    // May be called again, as the destructor does after an explicit stop. The guard matters
    // because kill() with pid -1 signals every process it is permitted to. waitpid() returns only
    // when the daemon has ended, so the bus is gone afterwards.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    std::string address_;
};

TEST(DistributedNotificationCenter, ABusThatGoesAwayMakesPostsFailWithoutACrash) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
        GTEST_SKIP() << "no dbus-daemon";
    }
    TemporaryDirectory temp;
    PrivateBus bus(temp.path() / "bus");
    ASSERT_FALSE(bus.address().empty()) << "the private bus did not start";

    // Set before the centre is constructed, as that is when the address is read. Destruction runs
    // in reverse, so the centre goes before the bus object.
    ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    DistributedNotificationCenter center;
    NotificationCollector collector;
    // A plain name is enough, as no other test uses this bus.
    auto token = center.addObserver("gone", std::nullopt, nullptr, collector.handler());
    center.post({"gone", std::nullopt, nullptr});
    // Shows that the connection worked, so the failures below come from stopping the bus.
    ASSERT_TRUE(collector.waitFor(1));

    bus.stop();
    expectError(DistributedNotificationError::postFailed, [&] { center.post({"gone", std::nullopt, nullptr}); });
    // A second post on the dead connection must give the same error as the first.
    expectError(DistributedNotificationError::postFailed, [&] { center.post({"gone", std::nullopt, nullptr}); });
    token.remove();  // and the centre still shuts down cleanly
}

}  // namespace
