// The application object: launch order with early opened items, the
// terminate-later protocol, termination signals, the process seams.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "Platform/Desktop/Application.h"
#include "Platform/Desktop/Process.h"
#include "TestSupport.h"

namespace desktop {
namespace {

// Records every call the application makes, in order.
class RecordingDelegate : public ApplicationDelegate {
public:
    // One entry per callback, so comparing the whole vector checks order as well as absence of
    // extra calls.
    std::vector<std::string> calls;
    TerminateReply reply = TerminateReply::terminateNow;

    void applicationWillFinishLaunching() override { calls.push_back("willFinish"); }
    void applicationDidFinishLaunching() override { calls.push_back("didFinish"); }
    // Joins all items of one call into one entry, which lets a test tell a single call with three
    // items from three separate calls.
    void applicationOpenURLs(const std::vector<std::string>& urls) override {
        std::string joined = "open";
        for (const auto& url : urls) joined += " " + url;
        calls.push_back(joined);
    }
    TerminateReply applicationShouldTerminate() override {
        calls.push_back("shouldTerminate");
        return reply;
    }
    void applicationWillTerminate() override { calls.push_back("willTerminate"); }
};

// The application is one shared object, so it is reset both before and after each test. The reset
// in TearDown also comes before `delegate` is destroyed, since the application was given a pointer
// to it.
class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        app().resetForTesting();
        app().setDelegate(&delegate);
        // Stands in for the real end of the process and leaves "ended" as the last entry.
        app().setTerminationHandlerForTesting([this] { delegate.calls.push_back("ended"); });
    }
    void TearDown() override { app().resetForTesting(); }
    static Application& app() { return *Application::shared(); }

    RecordingDelegate delegate;
};

// Items opened early are held until launch and delivered together with the launch items, after
// willFinish and before didFinish. Once launched, each non-empty open is passed on directly.
TEST_F(ApplicationTest, ItemsOpenedBeforeLaunchCompletesArriveBeforeDidFinish) {
    app().open({"orvaneauth://launch"});  // e.g. handed over by a second start
    app().finishLaunching({"file:///tmp/a.orvanezip", "file:///tmp/b.orvanezip"});
    app().open({"orvane://evict?path=x"});
    // An empty list must not reach the delegate; a call would add a bare "open" entry.
    app().open({});
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{
                                  "willFinish",
                                  // the process's own items first
                                  "open file:///tmp/a.orvanezip file:///tmp/b.orvanezip orvaneauth://launch",
                                  "didFinish",
                                  "open orvane://evict?path=x",
                              }));
    app().finishLaunching({"file:///again"});  // once only
    EXPECT_EQ(delegate.calls.size(), 4u);
}

// Follows one refusal and one approval. Each accepted request asks the delegate once, so two
// rounds give two "shouldTerminate" entries, and only the approval adds "willTerminate" and
// "ended".
TEST_F(ApplicationTest, TerminateLaterWaitsForTheReply) {
    app().finishLaunching();
    delegate.calls.clear();
    delegate.reply = TerminateReply::terminateLater;

    app().terminate();
    EXPECT_TRUE(app().isWaitingForTerminationReply());
    app().terminate();  // ignored while the answer is pending
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldTerminate"}));

    app().replyToApplicationShouldTerminate(false);  // keeps running
    EXPECT_FALSE(app().hasTerminated());
    // The refusal closed the first request, so this one asks again rather than being ignored.
    app().terminate();
    app().replyToApplicationShouldTerminate(true);
    EXPECT_TRUE(app().hasTerminated());
    EXPECT_EQ(delegate.calls,
              (std::vector<std::string>{"shouldTerminate", "shouldTerminate", "willTerminate", "ended"}));
    app().terminate();  // after the end: nothing
    app().replyToApplicationShouldTerminate(true);
    EXPECT_EQ(delegate.calls.size(), 4u);
}

// A cancel leaves the application able to ask again; terminateNow then ends it within the same
// call, with no reply needed.
TEST_F(ApplicationTest, TerminateNowAndCancel) {
    delegate.reply = TerminateReply::terminateCancel;
    app().terminate();
    EXPECT_FALSE(app().hasTerminated());
    delegate.reply = TerminateReply::terminateNow;
    app().terminate();
    EXPECT_EQ(delegate.calls,
              (std::vector<std::string>{"shouldTerminate", "shouldTerminate", "willTerminate", "ended"}));
}

TEST_F(ApplicationTest, ATerminationSignalAsksLikeQuit) {
    delegate.reply = TerminateReply::terminateLater;
    // Must come before the raise: by default SIGTERM would kill the test process.
    app().handleTerminationSignals();
    std::raise(SIGTERM);
    // The request may arrive only once the event loop runs, so the test pumps it until the
    // delegate has been asked. ASSERT stops here if that never happens, as the reply below would
    // have nothing to answer.
    ASSERT_TRUE(testing::runUntil([&] { return app().isWaitingForTerminationReply(); }));
    app().replyToApplicationShouldTerminate(true);
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldTerminate", "willTerminate", "ended"}));
}

TEST_F(ApplicationTest, RunningApplicationsAreThisOneUnlessATestSaysOtherwise) {
    app().setBundleIdentifier("com.halvendor.orvane.macos");
    auto running = app().runningApplications();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].localizedName, "Orvane");
    EXPECT_EQ(running[0].bundleIdentifier, "com.halvendor.orvane.macos");
    running[0].activate(true);
    EXPECT_EQ(app().activationCount(), 1);
    // An empty vector is a valid replacement and means that nothing runs, unlike having no
    // replacement.
    app().setRunningApplicationsForTesting(std::vector<RunningApplication>{});
    EXPECT_TRUE(app().runningApplications().empty());
}

// Sink and handler are process-wide, so each is set back to empty after use; otherwise later tests
// would call lambdas whose captured locals are gone.
TEST(ProcessTests, ExitAndStandardOutputCanBeReplaced) {
    std::vector<std::string> lines;
    Process::setStandardOutputSink([&](std::string_view line) { lines.emplace_back(line); });
    Process::writeLine("Exist window");
    Process::setStandardOutputSink({});
    // The sink gets the line without the newline that real output adds.
    EXPECT_EQ(lines, std::vector<std::string>{"Exist window"});

    // Throwing is what keeps the test alive: if the handler returned, the real exit would follow.
    Process::setExitHandler([](int status) { throw ExitRequested{status}; });
    try {
        Process::exit(3);
        FAIL() << "exit returned";
    } catch (const ExitRequested& exit) {
        EXPECT_EQ(exit.status, 3);
    }
    Process::setExitHandler({});
}

TEST(ProcessTests, OperatingSystemVersionIsEmulated) {
    struct Case {
        const char* text;
        std::optional<OperatingSystemVersion> version;
    };
    // Covers one, two and three numbers, then the refusals: empty text, a trailing dot, a fourth
    // number, a non-digit and a negative number.
    const Case cases[] = {
        {"26", OperatingSystemVersion{26, 0, 0}}, {"13.1", OperatingSystemVersion{13, 1, 0}},
        {"12.6.3", OperatingSystemVersion{12, 6, 3}}, {"", std::nullopt}, {"12.", std::nullopt},
        {"1.2.3.4", std::nullopt}, {"x", std::nullopt}, {"-1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OperatingSystemVersion::parse(c.text), c.version) << c.text;
    }
    {
        // Removes the variable for this scope, so a value in the developer's own environment can't
        // hide the default.
        testing::ScopedEnvironment unset("ORVANE_EMULATED_OS_VERSION", std::nullopt);
        EXPECT_EQ(ProcessInfo::operatingSystemVersion(), (OperatingSystemVersion{26, 0, 0}));
    }
    {
        testing::ScopedEnvironment twelve("ORVANE_EMULATED_OS_VERSION", "12.6");
        // 12.6.0 is below 13.0.0 because the major number is compared first.
        EXPECT_FALSE(ProcessInfo::isOperatingSystemAtLeast({13, 0, 0}));
        // The variable still says 12.6 here, so the next check proves that a test's version
        // outranks the environment.
        ProcessInfo::setOperatingSystemVersionForTesting(OperatingSystemVersion{13, 0, 0});
        EXPECT_TRUE(ProcessInfo::isOperatingSystemAtLeast({13, 0, 0}));
        ProcessInfo::setOperatingSystemVersionForTesting(std::nullopt);
    }
}

}  // namespace
}  // namespace desktop
