/*
 * Exercises XPC connections and listeners end to end over three kinds of peer: a listener in the
 * same process, a child service process and a named socket. Callbacks run on other threads, so
 * they put what they see into an Inbox and the test thread waits there before it checks anything.
 * The fixture and SocketClient speak through proxies, while RawPeer writes encoded frames straight
 * to a socket to show how a connection treats malformed, split or excessive input. Handlers
 * capture their owner by pointer or reference, so each owner invalidates or closes its connection
 * and waits for the invalidation handler before its members go.
 */
#include <gtest/gtest.h>

#include <future>

#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/XPC/XPCChannel.h"
#include "Platform/Foundation/XPC/XPCFrame.h"
#include "Platform/Foundation/XPC/Tests/XPCTestProtocols.h"

using foundation::Error;
using foundation::XPCConnection;
using foundation::XPCFrame;
using foundation::XPCListener;
using foundation::XPCValue;
using namespace std::chrono_literals;

namespace {

// An upper bound for failing runs: a wait ends as soon as its condition holds, so a passing test
// does not spend this time.
constexpr auto kTimeout = 60s;

// Values handed over from other threads, waited for with a generous timeout.
template <typename T>
class Inbox {
public:
    // Notifies while the mutex is still held. A woken waiter cannot return, and perhaps destroy a
    // local Inbox, until this call has finished with the condition variable.
    void put(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    // Waits until `count` values have arrived; false on timeout.
    bool waitFor(std::size_t count) {
        // Nothing is ever taken out, so `count` is the total since construction and not the number
        // of further values. After one value has been seen, waitFor(2) waits for one more, and
        // waitFor(1) returns at once.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kTimeout, [&] { return values_.size() >= count; });
    }
    // A copy taken under the lock, so the caller can index and compare it while other threads go
    // on adding.
    std::vector<T> values() {
        std::lock_guard lock(mutex_);
        return values_;
    }
    // Leaves the value in place, so repeated calls give the same one. A timeout records a test
    // failure and yields T{}, which lets the test run on to its clean-up; T must therefore be
    // default constructible.
    T first() {
        EXPECT_TRUE(waitFor(1));
        std::lock_guard lock(mutex_);
        return values_.empty() ? T{} : values_.front();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
};

// The client side's exported object.
class TickCounter final : public xpctest::Client {
public:
    Inbox<std::int32_t> ticks;
    void tick(std::int32_t n) override { ticks.put(n); }
};

// The test parameter: SetUp picks the way the client is connected from it, and the same test
// bodies then run against each peer.
enum class Peer { sameProcess, childProcess, namedSocket };

// A private folder for a listener's socket, removed afterwards.
class SocketFolder {
public:
    SocketFolder() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable, NUL-terminated
        // buffer; data() of a non-const string gives one. The folder it makes is open to its owner
        // alone.
        std::string pattern = (std::filesystem::temp_directory_path() / "xpc-socket.XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
    }
    ~SocketFolder() {
        // The overload with an error_code does not throw for file system errors, which matters in
        // a destructor. A folder that is already gone is no error either.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // Composes the name without creating anything; the socket file appears when a listener or a
    // test binds to it.
    std::string path() const { return (folder_ / "service.socket").string(); }

private:
    std::filesystem::path folder_;
};

class XPCConnectionTest : public ::testing::TestWithParam<Peer> {
protected:
    // Prepares the client but does not resume it. Each test does that itself, because some check
    // what happens to messages sent earlier or need no running connection.
    void SetUp() override {
        if (GetParam() == Peer::sameProcess) {
            // The delegate is set before resume, so it is in place by the time a first connection
            // can be offered.
            listener_ = XPCListener::anonymous();
            listener_->setDelegate(delegate_);
            listener_->resume();
            client_ = XPCConnection::makeEndpointConnection(listener_->endpoint());
        } else if (GetParam() == Peer::namedSocket) {
            // The second argument is the user whose connections are accepted. The test connects as
            // itself, so its own effective user id lets it in.
            listener_ = XPCListener::named(socket_.path(), ::geteuid());
            listener_->setDelegate(delegate_);
            listener_->resume();
            client_ = XPCConnection::makeSocketConnection(socket_.path());
        } else {
            // The peer is a separate process here, so listener_ stays null and delegate_ is not
            // used.
            client_ = XPCConnection::makeServiceConnection(xpctest::kServiceName);
        }
        client_->setRemoteObjectInterface(xpctest::Service::xpcInterface());
        client_->setExportedInterface(xpctest::Client::xpcInterface());
        client_->setExportedObject<xpctest::Client>(ticks_);
        // Both handlers use the fixture through `this` from another thread, which is why TearDown
        // has to wait for the invalidation before the fixture is destroyed.
        client_->setInvalidationHandler([this] { invalidated_.put(true); });
        client_->setInterruptionHandler([this] { interrupted_.put(true); });
    }
    // The invalidation handler runs once, last: after it nothing of the
    // test is touched.
    void TearDown() override {
        // A test may have invalidated the client already. The inbox keeps that first value, so the
        // wait below then returns immediately.
        client_->invalidate();
        EXPECT_TRUE(invalidated_.waitFor(1));
        client_.reset();
        listener_.reset();
    }

    // Failed calls made through this proxy leave their error code in errors_, in the order in
    // which they are reported.
    std::shared_ptr<xpctest::Service> proxy() {
        return client_->remoteObjectProxyWithErrorHandler<xpctest::Service>(
            [this](const Error& e) { errors_.put(e.code()); });
    }

    // A round trip that also serves as a check that the connection still works. A failure is
    // reported to errors_ and not to `replies`, so a failing call waits out kTimeout and gives
    // nullopt, which the callers assert on.
    std::optional<std::string> echo(const std::string& text) {
        Inbox<std::string> replies;
        proxy()->echo(text, std::nullopt, [&](std::string t, std::optional<std::int64_t>) { replies.put(t); });
        if (!replies.waitFor(1)) {
            return std::nullopt;
        }
        return replies.first();
    }

    // Declared first and so destroyed last: the folder is removed after the listener and the
    // client have gone.
    SocketFolder socket_;
    std::shared_ptr<xpctest::ServiceDelegate> delegate_ = std::make_shared<xpctest::ServiceDelegate>();
    std::shared_ptr<XPCListener> listener_;
    std::shared_ptr<XPCConnection> client_;
    // Shared with the connection as its exported object, so the test can count the calls the peer
    // makes back to this side.
    std::shared_ptr<TickCounter> ticks_ = std::make_shared<TickCounter>();
    Inbox<bool> invalidated_;
    Inbox<bool> interrupted_;
    Inbox<std::int64_t> errors_;
};

TEST_P(XPCConnectionTest, RepliesCarryTheirValuesOnTheConnectionsThread) {
    client_->resume();
    Inbox<std::pair<std::string, std::optional<std::int64_t>>> replies;
    Inbox<std::thread::id> threads;
    auto service = proxy();
    service->echo("/tmp/x y.orvanezip", std::int64_t{-42}, [&](std::string t, std::optional<std::int64_t> n) {
        // The thread is recorded before the reply. Once two replies have arrived, both thread ids
        // are there too and can be indexed without another wait.
        threads.put(std::this_thread::get_id());
        replies.put({t, n});
    });
    // The empty string and the missing number must come back as they were sent, not as a missing
    // text or a zero.
    service->echo("", std::nullopt, [&](std::string t, std::optional<std::int64_t> n) {
        threads.put(std::this_thread::get_id());
        replies.put({t, n});
    });
    ASSERT_TRUE(replies.waitFor(2));
    const auto values = replies.values();
    EXPECT_EQ(values[0].first, "/tmp/x y.orvanezip");
    EXPECT_EQ(values[0].second, -42);
    EXPECT_EQ(values[1].first, "");
    EXPECT_EQ(values[1].second, std::nullopt);
    const auto ids = threads.values();
    EXPECT_EQ(ids[0], ids[1]);
    // Replies share one thread, and it is not the caller's. A caller may therefore block while it
    // waits, as these tests do, without holding up the delivery.
    EXPECT_NE(ids[0], std::this_thread::get_id());
    EXPECT_TRUE(errors_.values().empty());
}

TEST_P(XPCConnectionTest, MessagesFromThePeerArriveInOrderBeforeTheReply) {
    client_->resume();
    Inbox<std::size_t> ticksAtReply;
    proxy()->tickBack(2000, [&](bool ok) {
        EXPECT_TRUE(ok);
        // Counts the ticks at the moment the reply runs. A count taken later by the test thread
        // could hide ticks that came after the reply.
        ticksAtReply.put(ticks_->ticks.values().size());
    });
    EXPECT_EQ(ticksAtReply.first(), 2000u);
    const auto ticks = ticks_->ticks.values();
    // The peer numbers its ticks from 0, so with 2000 of them the value at index 0 is 0 and the
    // one at index 1999 is 1999; a lost, doubled or swapped tick breaks the match.
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(ticks.size()); ++i) {
        ASSERT_EQ(ticks[i], i);
    }
}

TEST_P(XPCConnectionTest, AReplyIsDeliveredOnceFromAnyThread) {
    client_->resume();
    Inbox<std::int32_t> replies;
    proxy()->replyTwiceLater(5, [&](std::int32_t n) { replies.put(n); });
    EXPECT_EQ(replies.first(), 5);
    ASSERT_TRUE(echo("flush"));  // the second call would have arrived by now
    // A little more time for a second reply that comes from another thread and so might not be
    // ordered before the echo.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(replies.values(), std::vector<std::int32_t>{5});
}

TEST_P(XPCConnectionTest, ADroppedReplyBlockReportsAnError) {
    client_->resume();
    // A plain bool is enough: it is read after errors_ has delivered its value, and the error
    // takes the place of the reply.
    bool called = false;
    proxy()->dropReply([&](bool) { called = true; });
    EXPECT_EQ(errors_.first(), foundation::NSXPCConnectionReplyInvalid);
    EXPECT_FALSE(called);
    EXPECT_TRUE(echo("still open"));
}

TEST_P(XPCConnectionTest, MessagesSentBeforeResumeWaitForIt) {
    Inbox<std::string> replies;
    proxy()->echo("early", std::nullopt, [&](std::string t, std::optional<std::int64_t>) { replies.put(t); });
    // Gives a message that was wrongly sent before resume the time to be answered and show up.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(replies.values().empty());
    client_->resume();
    EXPECT_EQ(replies.first(), "early");
}

// Works on a client that has not been resumed: whether a proxy can be had depends on the interface
// set in SetUp, not on a running peer.
TEST_P(XPCConnectionTest, ProxiesOnlyForTheRemoteInterface) {
    EXPECT_TRUE(client_->remoteObjectProxy<xpctest::Service>());
    EXPECT_FALSE(client_->remoteObjectProxy<xpctest::Client>());
}

TEST_P(XPCConnectionTest, InvalidationFailsWhatIsAwaitedAndEndsTheConnection) {
    client_->resume();
    ASSERT_TRUE(echo("up"));
    client_->invalidate();
    EXPECT_TRUE(invalidated_.waitFor(1));
    bool called = false;
    // A call on an ended connection does not throw or hang. It goes to the error handler with the
    // invalid code, and its reply block is left alone.
    proxy()->echo("late", std::nullopt, [&](std::string, std::optional<std::int64_t>) { called = true; });
    EXPECT_EQ(errors_.first(), foundation::NSXPCConnectionInvalid);
    EXPECT_FALSE(called);
    EXPECT_TRUE(interrupted_.values().empty());
    EXPECT_EQ(invalidated_.values().size(), 1u);
}

// The last argument turns the parameter into the end of the test's name. gtest accepts letters,
// digits and underscores there, and the names must differ from one another.
INSTANTIATE_TEST_SUITE_P(Peers, XPCConnectionTest,
                         ::testing::Values(Peer::sameProcess, Peer::childProcess, Peer::namedSocket),
                         [](const auto& info) {
                             return info.param == Peer::sameProcess   ? "SameProcess"
                                    : info.param == Peer::namedSocket ? "NamedSocket"
                                                                      : "ChildProcess";
                         });

using XPCServiceConnectionTest = XPCConnectionTest;

TEST_P(XPCServiceConnectionTest, AServiceThatEndsInterruptsAndIsStartedAgain) {
    client_->resume();
    Inbox<std::int64_t> pids;
    proxy()->processID([&](std::int64_t pid) { pids.put(pid); });
    const auto first = pids.first();
    // The process id is read after a reply has come, when the service is known to be running, and
    // must match what the service says of itself.
    EXPECT_EQ(first, client_->processIdentifier());
    EXPECT_NE(first, ::getpid());

    bool called = false;
    auto service = proxy();
    // Both calls go through one proxy, so the crash is sent first. The second call then has no
    // answer to come and must fail as interrupted, not as invalid.
    service->crash();
    service->dropReply([&](bool) { called = true; });  // in flight when it ends
    EXPECT_TRUE(interrupted_.waitFor(1));
    EXPECT_TRUE(errors_.waitFor(1));
    EXPECT_EQ(errors_.values()[0], foundation::NSXPCConnectionInterrupted);

    // An interruption leaves the connection usable: the next call starts a new process, seen by
    // its different id, with no new resume and no invalidation.
    proxy()->processID([&](std::int64_t pid) { pids.put(pid); });
    ASSERT_TRUE(pids.waitFor(2));
    EXPECT_NE(pids.values()[1], first);
    EXPECT_EQ(pids.values()[1], client_->processIdentifier());
    EXPECT_FALSE(called);
    EXPECT_TRUE(invalidated_.values().empty());
}

TEST_P(XPCServiceConnectionTest, TheServiceEndsWhenItsClientLetsGo) {
    client_->resume();
    ASSERT_TRUE(echo("up"));
    // Read while the connection is up, since the loop below needs the id after the client has let
    // go.
    const pid_t pid = client_->processIdentifier();
    ASSERT_GT(pid, 0);
    client_->invalidate();
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    // Signal 0 delivers nothing and just tests whether the process exists. A child that has exited
    // but has not been waited for still counts as existing, so the loop ends once it has also been
    // reaped.
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(::kill(pid, 0), 0) << "the service process is still there";
}

// The fixture is the same class under an alias, but gtest registers a suite by the name written in
// TEST_P. These tests can thus be instantiated for the child process alone, the one peer that has
// a process to end.
INSTANTIATE_TEST_SUITE_P(Service, XPCServiceConnectionTest, ::testing::Values(Peer::childProcess),
                         [](const auto&) { return "ChildProcess"; });

TEST(XPCServiceConnection, AMissingServiceInvalidates) {
    auto client = XPCConnection::makeServiceConnection(xpctest::kMissingServiceName);
    Inbox<bool> invalidated;
    Inbox<std::int64_t> errors;
    client->setRemoteObjectInterface(xpctest::Service::xpcInterface());
    client->setInvalidationHandler([&] { invalidated.put(true); });
    auto proxy = client->remoteObjectProxyWithErrorHandler<xpctest::Service>(
        [&](const Error& e) { errors.put(e.code()); });
    // Sent before resume, so the call is already waiting when the service turns out to be missing;
    // it must fail and not stay pending.
    proxy->echo("x", std::nullopt, [](std::string, std::optional<std::int64_t>) { FAIL(); });
    client->resume();
    EXPECT_TRUE(invalidated.waitFor(1));
    EXPECT_EQ(errors.first(), foundation::NSXPCConnectionInvalid);
}

TEST(XPCListener, ARefusedConnectionIsInvalidatedOnBothSides) {
    class Refuser final : public foundation::XPCListenerDelegate {
    public:
        bool shouldAcceptNewConnection(XPCListener&, const std::shared_ptr<XPCConnection>&) override {
            return false;
        }
    };
    auto listener = XPCListener::anonymous();
    listener->setDelegate(std::make_shared<Refuser>());
    listener->resume();
    auto client = XPCConnection::makeEndpointConnection(listener->endpoint());
    Inbox<bool> invalidated;
    Inbox<std::int64_t> errors;
    client->setRemoteObjectInterface(xpctest::Service::xpcInterface());
    client->setInvalidationHandler([&] { invalidated.put(true); });
    client->resume();
    client->remoteObjectProxyWithErrorHandler<xpctest::Service>([&](const Error& e) { errors.put(e.code()); })
        ->echo("x", std::nullopt, [](std::string, std::optional<std::int64_t>) { FAIL(); });
    EXPECT_TRUE(invalidated.waitFor(1));
    EXPECT_EQ(errors.first(), foundation::NSXPCConnectionInvalid);
}

// A client of a named listener: its invalidation and the errors of its
// calls.
struct SocketClient {
    // The interface and the handler are set before resume, so an invalidation that follows at
    // once, as with a refused client, is still recorded.
    explicit SocketClient(const std::string& path) : connection(XPCConnection::makeSocketConnection(path)) {
        connection->setRemoteObjectInterface(xpctest::Service::xpcInterface());
        connection->setInvalidationHandler([this] { invalidated.put(true); });
        connection->resume();
    }
    // The handler writes to a member of this object, so destruction waits for it. A client that
    // was invalidated earlier passes straight through.
    ~SocketClient() {
        connection->invalidate();
        EXPECT_TRUE(invalidated.waitFor(1));
    }
    std::optional<std::string> echo(const std::string& text) {
        Inbox<std::string> replies;
        connection->remoteObjectProxyWithErrorHandler<xpctest::Service>([&](const Error& e) { errors.put(e.code()); })
            ->echo(text, std::nullopt, [&](std::string t, std::optional<std::int64_t>) { replies.put(t); });
        if (!replies.waitFor(1)) return std::nullopt;
        return replies.first();
    }
    std::shared_ptr<XPCConnection> connection;
    Inbox<bool> invalidated;
    Inbox<std::int64_t> errors;
};

TEST(XPCNamedListener, TheSocketIsPrivateAndGoesWithTheListener) {
    SocketFolder folder;
    auto listener = XPCListener::named(folder.path(), ::geteuid());
    listener->setDelegate(std::make_shared<xpctest::ServiceDelegate>());
    listener->resume();
    struct stat info {};
    // lstat looks at the path itself and would not follow a symbolic link, so the type and mode
    // checked are those of the socket file.
    ASSERT_EQ(::lstat(folder.path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    {
        SocketClient client(folder.path());
        EXPECT_EQ(client.echo("hello"), "hello");
    }
    listener->invalidate();
    // Checked without waiting: the file must be gone by the time invalidate returns.
    EXPECT_NE(::lstat(folder.path().c_str(), &info), 0);

    // Nothing listens there now: a new client is invalidated, its call failed.
    SocketClient late(folder.path());
    EXPECT_TRUE(late.invalidated.waitFor(1));
    late.connection->remoteObjectProxyWithErrorHandler<xpctest::Service>([&](const Error& e) {
        late.errors.put(e.code());
    })->echo("x", std::nullopt, [](std::string, std::optional<std::int64_t>) { FAIL(); });
    EXPECT_EQ(late.errors.first(), foundation::NSXPCConnectionInvalid);
}

TEST(XPCNamedListener, APeerOfAnotherUserIsRefusedBeforeTheDelegateHearsOfIt) {
    SocketFolder folder;
    auto delegate = std::make_shared<xpctest::ServiceDelegate>();
    Inbox<bool> offered;
    delegate->configure = [&](xpctest::ServiceObject&) { offered.put(true); };
    // The test cannot connect as someone else, so it moves the expected user instead. With an
    // effective id of 1000 the listener expects 1001, and this process is the stranger.
    auto listener = XPCListener::named(folder.path(), ::geteuid() + 1);
    listener->setDelegate(delegate);
    listener->resume();
    SocketClient client(folder.path());
    // Waiting for the refusal first makes the empty `offered` meaningful; checked earlier, it
    // could be empty just because nothing had happened yet.
    EXPECT_TRUE(client.invalidated.waitFor(1));
    EXPECT_TRUE(offered.values().empty());
    listener->invalidate();
}

TEST(XPCNamedListener, AStaleSocketFileIsReplacedAndOtherFilesAreLeftAlone) {
    SocketFolder folder;
    {
        auto first = XPCListener::named(folder.path(), ::geteuid());
        // Gone without invalidating: as a killed process leaves its socket.
    }
    {
        // A listener destroyed removes its socket; make a stale one by hand.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, folder.path().c_str(), sizeof address.sun_path - 1);
        // Binding creates the socket file, and closing the descriptor leaves it behind with nobody
        // listening. The bind would fail on an existing file, so its success also shows that the
        // first listener removed its own.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto listener = XPCListener::named(folder.path(), ::geteuid());
    listener->setDelegate(std::make_shared<xpctest::ServiceDelegate>());
    listener->resume();
    {
        SocketClient client(folder.path());
        EXPECT_EQ(client.echo("again"), "again");
    }
    listener->invalidate();

    const std::string plain = folder.path() + ".txt";
    { std::FILE* f = std::fopen(plain.c_str(), "w"); ASSERT_TRUE(f); std::fclose(f); }
    EXPECT_THROW(XPCListener::named(plain, ::geteuid()), std::system_error);
    EXPECT_TRUE(std::filesystem::exists(plain));
    // A path of 200 characters does not fit into sun_path, which holds 108 bytes on Linux. It is
    // rejected as a bad argument, unlike the plain file above, which gives a system error.
    EXPECT_THROW(XPCListener::named(std::string(200, 'x'), ::geteuid()), std::invalid_argument);
}

// A connection to the socket at `path` that says nothing.
int silentConnection(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Succeeds as soon as the connection is queued, perhaps before the listener has accepted it.
    // The caller owns the descriptor and closes it.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// True once the listener has closed `fd` (within a few seconds).
bool closedWithin(int fd, std::chrono::seconds limit) {
    // Bounds the single recv below. An end of stream or a reset means closed; a timeout, or a byte
    // that arrives, gives false.
    timeval timeout{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(XPCNamedListener, IdleConnectionsCannotLockClientsOut) {
    SocketFolder folder;
    auto listener = XPCListener::named(folder.path(), ::geteuid());
    listener->setDelegate(std::make_shared<xpctest::ServiceDelegate>());
    listener->resume();
    // A full table of connections that say nothing: the one idle longest
    // gives way to a client.
    std::vector<int> idle;
    for (std::size_t i = 0; i < XPCListener::kMaxNamedConnections; ++i) idle.push_back(silentConnection(folder.path()));
    // Lets the listener take in the queued connections, so that its table is full when the client
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        SocketClient client(folder.path());
        EXPECT_EQ(client.echo("through"), "through");
    }
    // Exactly one of them gave way: the one idle longest, which depends on
    // the order the listener took them in.
    std::size_t gaveWay = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A closed socket polls as readable and then yields no data. The loop stops after the first
    // pass that finds one, and earlier passes counted zero, so no descriptor is counted twice.
    while (gaveWay == 0 && std::chrono::steady_clock::now() < deadline) {
        for (int fd : idle) {
            pollfd ready{fd, POLLIN, 0};
            char byte;
            if (::poll(&ready, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ++gaveWay;
        }
        if (gaveWay == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(gaveWay, 1u);
    for (int fd : idle) ::close(fd);

    // Idle for the timeout: closed; a connection in use meanwhile stays.
    listener->setIdleTimeout(std::chrono::milliseconds(500));
    const int silent = silentConnection(folder.path());
    SocketClient busy(folder.path());
    std::atomic<bool> closed{false};
    // Watches the silent connection from its own thread, because the main thread has to keep the
    // other one in use during the same time.
    std::thread waiter([&] { closed = closedWithin(silent, std::chrono::seconds(10)); });
    bool answered = true;
    // Fifteen rounds with a pause of 100 ms take at least 1.5 s, three times the idle timeout of
    // 500 ms, while the pause between two echoes stays well below it.
    for (int i = 0; i < 15 && answered; ++i) {
        answered = busy.echo("busy") == "busy";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    waiter.join();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(answered);
    ::close(silent);
    listener->invalidate();
}

// A listener on one end of a socket pair, the test speaking raw bytes on
// the other end.
class RawPeer {
public:
    // The test keeps fds[0] and the listener is given fds[1], which is not closed here. The
    // delegate is configured before resume, so the first note already finds its handler.
    RawPeer() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        raw = fds[0];
        delegate->configure = [this](xpctest::ServiceObject& object) {
            object.onNote = [this](std::int32_t n) {
                // The wait comes before the put, so a negative note is recorded only after the
                // release, and the notes behind it stay unhandled until then.
                if (n < 0) {
                    released.wait();  // a negative note holds the connection's thread
                }
                notes.put(n);
            };
            object.connection.lock()->setInvalidationHandler([this] { invalidated.put(true); });
        };
        listener = XPCListener::makeForSocket(fds[1]);
        listener->setDelegate(delegate);
        listener->resume();
    }
    // Closing the raw end ends the accepted connection; its invalidation
    // handler is the last thing that touches the peer.
    ~RawPeer() {
        // A test that closes the raw end itself sets it to -1, which keeps the same descriptor
        // number from being closed twice.
        if (raw >= 0) {
            ::close(raw);
        }
        EXPECT_TRUE(invalidated.waitFor(1));
        listener->run();
    }

    void write(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed socket into a failed assertion instead of a
        // signal that would end the test program. A short write fails as well.
        ASSERT_EQ(::send(raw, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // True when the service side closed the socket (everything else read
    // away).
    bool closedByListener() {
        char buffer[4096];
        for (;;) {
            // Blocks until data or the end comes. A reset counts as closed, since a socket closed
            // with unread input can report that instead of a plain end of stream.
            const ssize_t n = ::recv(raw, buffer, sizeof buffer, 0);
            if (n == 0) {
                return true;
            }
            if (n < 0) {
                return errno == ECONNRESET;
            }
        }
    }

    int raw = -1;
    std::promise<void> release;
    // Shared, so each negative note can wait on it, and those after the release pass at once. A
    // test that sends one must call release.set_value() before the peer is destroyed, or the
    // invalidation would not come.
    std::shared_future<void> released = release.get_future().share();
    std::shared_ptr<xpctest::ServiceDelegate> delegate = std::make_shared<xpctest::ServiceDelegate>();
    std::shared_ptr<XPCListener> listener;
    Inbox<std::int32_t> notes;
    Inbox<bool> invalidated;
};

// Uses the program's own encoder, so a test departs from a valid frame just in the part it means
// to get wrong.
std::string frame(XPCFrame::Kind kind, std::uint64_t serial, std::string selector,
                  std::vector<XPCValue> values) {
    XPCFrame f{kind, serial, std::move(selector), std::move(values)};
    return *foundation::encodeXPCFrame(f);
}

// The 32-bit type matters: the same selector with a 64-bit value is one of the rejected cases
// below.
std::string note(std::int32_t n) { return frame(XPCFrame::Kind::oneway, 0, "note:", {XPCValue(n)}); }

TEST(XPCRawPeer, BadInputInvalidatesTheConnection) {
    std::string oversized(4, '\0');
    // The first four bytes are the body length, highest byte first: 7f 00 00 00 is 2130706432. No
    // such body follows, so the connection has to end on the length alone.
    oversized[0] = '\x7f';  // announces a body of about 2 GiB
    std::string malformed = note(1);
    // Index 4 is the first byte after the length, where the kind is stored; the rest of the frame
    // stays valid.
    malformed[4] = 77;  // unknown kind
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"oversized frame", oversized},
        {"malformed frame", malformed},
        {"unknown selector", frame(XPCFrame::Kind::oneway, 0, "nope:", {XPCValue(std::int32_t{1})})},
        {"argument of another type", frame(XPCFrame::Kind::oneway, 0, "note:", {XPCValue(std::int64_t{1})})},
        {"missing argument", frame(XPCFrame::Kind::oneway, 0, "note:", {})},
        {"one-way send of a reply method", frame(XPCFrame::Kind::oneway, 0, "processID:", {})},
        {"reply nobody asked for", frame(XPCFrame::Kind::reply, 77, "", {})},
    };
    // Each case gets a new peer, since it ends its connection. The good note before the bad bytes
    // must be handled and the one after must not, which leaves exactly {0}.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawPeer peer;
        peer.write(note(0));
        peer.write(c.bytes);
        peer.write(note(2));  // never handled: the connection ends first
        EXPECT_TRUE(peer.invalidated.waitFor(1));
        EXPECT_TRUE(peer.closedByListener());
        peer.listener->run();  // returns: its one connection has ended
        EXPECT_EQ(peer.notes.values(), std::vector<std::int32_t>{0});
    }
}

TEST(XPCRawPeer, FramesMayArriveInPieces) {
    RawPeer peer;
    const std::string bytes = note(1) + note(2) + note(3);
    // Sends one byte at a time, so even the length at the head of a frame can arrive divided; the
    // receiver has to keep what it has until a frame is complete.
    for (char byte : bytes) {
        peer.write(std::string(1, byte));
    }
    ASSERT_TRUE(peer.notes.waitFor(3));
    EXPECT_EQ(peer.notes.values(), (std::vector<std::int32_t>{1, 2, 3}));
}

TEST(XPCRawPeer, SendingToAPeerThatDoesNotReadNeverBlocks) {
    RawPeer peer;
    // Far more ticks than the socket buffers hold; the peer reads none.
    peer.write(frame(XPCFrame::Kind::request, 1, "tickBack:reply:", {XPCValue(std::int32_t{100000})}));
    // Handled after the tick request on the same connection. If sending ticks blocked on the full
    // socket, the request would not finish and this note would not be reached.
    peer.write(note(7));
    EXPECT_EQ(peer.notes.first(), 7);
}

TEST(XPCRawPeer, APeerThatLetsRepliesPileUpIsCutOff) {
    RawPeer peer;
    // Each echo's reply is about as large as a frame may be; the peer asks
    // for far more than the connection keeps waiting and reads none of it.
    const std::string text(1000 * 1000, 'e');
    for (std::uint64_t serial = 1; serial <= 100; ++serial) {
        const auto bytes = frame(XPCFrame::Kind::request, serial, "echo:number:reply:", {XPCValue(text), XPCValue()});
        // Sends directly and not through write(), because a failed or short send is an expected
        // outcome here. All 100 requests together would call for about 100 MB of replies.
        if (::send(peer.raw, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            break;  // the listener has closed the connection already
        }
    }
    EXPECT_TRUE(peer.invalidated.waitFor(1));
    EXPECT_TRUE(peer.closedByListener());
}

TEST(XPCRawPeer, APeerThatSendsFarAheadOfItsHandlingIsCutOff) {
    RawPeer peer;
    peer.write(note(-1));  // held until released
    // Small one-way frames, far more than the connection keeps unhandled.
    const std::size_t frames = 2 * foundation::XPCConnection::kMaxUnhandledBytes /
                               foundation::XPCConnection::kUnhandledFrameOverhead;
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += note(1);
    // Goes up by a whole batch of 1000 notes, so the total is rounded up to the next thousand.
    for (std::size_t sent = 0; sent < frames; sent += 1000) {
        if (::send(peer.raw, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) {
            break;  // the listener has closed the connection already
        }
    }
    // Released after the sending, so the backlog builds up while the connection's thread is held;
    // without the release the waits below would time out.
    peer.release.set_value();
    EXPECT_TRUE(peer.invalidated.waitFor(1));
    EXPECT_TRUE(peer.closedByListener());
    // What came beyond the bound was never handled.
    EXPECT_LT(peer.notes.values().size(), frames / 2);
}

TEST(XPCRawPeer, WhatManyPeersMakeTheProcessHoldIsBoundedInAll) {
    // Peers that ask for large replies and read none: each stays within its
    // own bound, and together they hold no more than the process's budget,
    // the heaviest cut first.
    constexpr int kPeers = 6;
    // Held by pointer because the handlers capture each peer's address, which has to stay the same
    // while the vector grows.
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<RawPeer>());
    const std::string text(1000 * 1000, 'e');
    std::atomic<bool> done{false};
    // Not atomic: the watcher alone writes it, and the test reads it after the join.
    std::size_t most = 0;
    std::thread watcher([&] {
        while (!done) {
            most = std::max(most, foundation::detail::XPCHeldBytes::total());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // One request per peer in each round, so the load grows evenly. In all, 24 rounds for 6 peers
    // ask for about 144 MB of replies.
    for (std::uint64_t serial = 1; serial <= 24; ++serial) {
        for (auto& peer : peers) {
            const auto bytes =
                frame(XPCFrame::Kind::request, serial, "echo:number:reply:", {XPCValue(text), XPCValue()});
            // MSG_DONTWAIT keeps one full socket from stopping the round for the other peers. The
            // result is ignored, since a peer that has been cut off is expected here.
            [[maybe_unused]] auto sent = ::send(peer->raw, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    done = true;
    watcher.join();
    // The peak comes from samples about a millisecond apart and may pass the budget by up to 4
    // MiB.
    EXPECT_LE(most, foundation::detail::XPCHeldBytes::kMaxHeldInAll + 4 * 1024 * 1024);
    std::size_t cut = 0;
    for (auto& peer : peers) cut += peer->invalidated.values().empty() ? 0 : 1;
    // Staying below the budget would also hold if little had been queued; at least one peer cut
    // off shows that a limit was really reached.
    EXPECT_GE(cut, 1u);
}

TEST(XPCRawPeer, SendingToAPeerThatIsGoneNeitherBlocksNorRaisesSigpipe) {
    struct sigaction previous {};
    struct sigaction defaults {};
    // The default action is set explicitly because an inherited or earlier setting might ignore
    // the signal and hide one that was raised. The previous action is put back at the end.
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &defaults, &previous);  // a SIGPIPE would end the test
    {
        // The inner block makes the peer, and with it the listener's sending, end while the
        // default action is still in force.
        RawPeer peer;
        peer.write(frame(XPCFrame::Kind::request, 1, "tickBack:reply:", {XPCValue(std::int32_t{20000})}));
        ::close(std::exchange(peer.raw, -1));
        EXPECT_TRUE(peer.invalidated.waitFor(1));
        peer.listener->run();
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(XPCPeerRequirement, SameUserAndInstallationFolderOnly) {
    const std::string folder = foundation::XPCServiceDirectory::ownInstallationFolder();
    const std::string self = folder + "/XPCTests";
    const uid_t user = ::geteuid();
    // Each refused row differs from the accepted first one in a single field, so a failure points
    // to the check concerned. The row with /sub shows that the executable must lie directly in the
    // folder; sharing its beginning is not enough.
    const struct {
        const char* what;
        foundation::XPCPeerCredentials peer;
        bool accepted;
    } cases[] = {
        {"same user and folder", {::getpid(), user, 0, self}, true},
        {"another user", {::getpid(), user + 1, 0, self}, false},
        {"another folder", {::getpid(), user, 0, "/usr/bin/python3"}, false},
        {"a folder below the installation", {::getpid(), user, 0, folder + "/sub/XPCTests"}, false},
        {"unknown executable", {::getpid(), user, 0, ""}, false},
        {"no process", {0, user, 0, self}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(foundation::isPeerOfSameInstallation(c.peer, user, folder), c.accepted) << c.what;
    }
}

}  // namespace
