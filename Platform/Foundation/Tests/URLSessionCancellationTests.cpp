// Cancellation before, during and after a transfer, through the task, its
// progress, the session's end and the current foundation Task; idle timeouts.
#include <gtest/gtest.h>

#include <random>

#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/Tests/URLSessionTestSupport.h"
#include "Platform/Foundation/URLError.h"
#include "Platform/Foundation/URLSession.h"

namespace foundation {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Each test starts transfers against a local server whose routes answer at once, stall or trickle,
// and a Recorder collects what the completion handler receives. The counters show what reached the
// server, so a test can prove that a cancelled request was never sent.
class URLSessionCancellationTests : public ::testing::Test {
protected:
    void SetUp() override {
        server.server.Get("/quick", [this](const httplib::Request&, httplib::Response& response) {
            quickRequests.increment();
            response.set_content("ok", "text/plain");
        });
        server.server.Put("/quick", [this](const httplib::Request&, httplib::Response& response) {
            quickRequests.increment();
            response.set_content("ok", "text/plain");
        });
        // Takes the request and answers nothing until the test ends.
        server.server.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
            // Counted before blocking, so a test can wait until its request is certainly in flight
            // and then cancel it.
            server.arrived.increment();
            server.gate.wait();
            response.set_content("late", "text/plain");
        });
        // Sends the headers and a little of the body, then nothing.
        server.server.Get("/stall-body", [this](const httplib::Request&, httplib::Response& response) {
            // Announces 1000 bytes but sends 10, so the client knows that more is due and sees a
            // silent connection rather than a finished body.
            response.set_content_provider(1000, "application/octet-stream",
                                          [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              // The first call comes with offset 0 and sends ten
                                              // bytes; the next comes with offset 10 and blocks at
                                              // the gate.
                                              if (offset == 0) return sink.write("0123456789", 10);
                                              server.gate.wait();
                                              return false;
                                          });
        });
        // Slow but never idle for long: a byte every 250 ms.
        server.server.Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
                // The offset counts the bytes sent so far, so the body ends after eight of them,
                // about 8 * 250 ms = 2 s.
                if (offset >= 8) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                return sink.write("t", 1);
            });
        });
        // Started after the routes are in place, so no request can meet a server that lacks one of
        // them.
        server.start();
        writeFile(files.path() / "body", "body");
    }

    // The task comes back suspended, and nothing is sent until the test calls resume(). The
    // recorder must outlive the completion handler it supplies.
    std::shared_ptr<URLSessionTask> makeTask(URLSessionTask::Kind kind, const std::string& path, Recorder& recorder) {
        URLRequest request(server.url(path));
        switch (kind) {
        case URLSessionTask::Kind::data:
            return session.dataTask(request, recorder.data());
        case URLSessionTask::Kind::download:
            return session.downloadTask(request, recorder.download());
        case URLSessionTask::Kind::upload:
            request.setHTTPMethod("PUT");
            return session.uploadTask(request, files.path() / "body", recorder.data());
        }
        // Reached only for a value outside the enumeration, as each kind returns from the switch.
        return nullptr;
    }

    // The order matters: members are destroyed in reverse, so the session goes first and ends its
    // transfers while the server, the directories and the counter still exist.
    Counter quickRequests;
    TestServer server;
    TemporaryDirectory files;
    TemporaryDirectory downloads;
    URLSession session{downloads.path()};
};

constexpr URLSessionTask::Kind kKinds[] = {URLSessionTask::Kind::data, URLSessionTask::Kind::download,
                                           URLSessionTask::Kind::upload};

TEST_F(URLSessionCancellationTests, CancelBeforeResumeCompletesWithCancelledAndSendsNothing) {
    for (auto kind : kKinds) {
        Recorder recorder;
        auto task = makeTask(kind, "/quick", recorder);
        // The task was never resumed, yet its handler has to run, or the wait below would not end.
        task->cancel();
        const Recorded& outcome = recorder.wait();
        EXPECT_EQ(errorCode(outcome.error), NSURLErrorCancelled);
        EXPECT_EQ(outcome.error->domain(), NSURLErrorDomain);
        EXPECT_FALSE(outcome.response);
        EXPECT_FALSE(outcome.file);
        EXPECT_EQ(task->state(), URLSessionTask::State::completed);
        // Neither call may revive a completed task; a request sent by this resume() would show up
        // in quickRequests.
        task->resume();
        task->cancel();
    }
    // One more round trip: had any cancelled task gone out, it would be seen first.
    session.data(URLRequest(server.url("/quick")));
    // Exactly the one blocking call above; the three cancelled tasks add nothing.
    EXPECT_EQ(quickRequests.value(), 1);
    EXPECT_EQ(downloads.entryCount(), 0u);
}

TEST_F(URLSessionCancellationTests, CancelInFlightStopsTheTransferAtOnce) {
    for (auto kind : {URLSessionTask::Kind::data, URLSessionTask::Kind::download}) {
        Recorder recorder;
        auto task = makeTask(kind, "/stall", recorder);
        // The counter keeps growing over the loop, so the second kind has to wait for 2. Waiting
        // for a fixed 1 would return before its request arrived.
        const int arrivedBefore = server.arrived.value();
        task->resume();
        ASSERT_TRUE(server.arrived.waitFor(arrivedBefore + 1));
        EXPECT_EQ(task->state(), URLSessionTask::State::running);
        const auto start = Clock::now();
        task->cancel();
        const Recorded& outcome = recorder.wait();
        // The server holds its answer at the gate until the test ends, so a cancel that waited for
        // a response would not finish in time.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "cancel waited for the server";
        EXPECT_EQ(errorCode(outcome.error), NSURLErrorCancelled);
        EXPECT_FALSE(outcome.file);
    }
    EXPECT_EQ(downloads.entryCount(), 0u);
}

TEST_F(URLSessionCancellationTests, CancellingAParentProgressCancelsTheTransfer) {
    auto parent = Progress::create(110);
    Recorder recorder;
    auto task = makeTask(URLSessionTask::Kind::download, "/stall", recorder);
    // The download fills 100 of the parent's 110 units. The link also carries cancellation
    // downwards, so the test never touches the task itself.
    parent->addChild(task->progress(), 100);
    task->resume();
    ASSERT_TRUE(server.arrived.waitFor(1));
    parent->cancel();
    EXPECT_EQ(errorCode(recorder.wait().error), NSURLErrorCancelled);
}

TEST_F(URLSessionCancellationTests, CancelAfterCompletionChangesNothing) {
    Recorder recorder;
    auto task = makeTask(URLSessionTask::Kind::data, "/quick", recorder);
    task->resume();
    const Recorded& outcome = recorder.wait();
    ASSERT_FALSE(outcome.error);
    // Cancelling the task, cancelling its progress and resuming are all too late now, and must not
    // replace the recorded result.
    task->cancel();
    task->progress()->cancel();
    task->resume();
    // Leaves time for a wrong second handler call to arrive before the calls are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder.calls(), 1u);
    EXPECT_EQ(task->state(), URLSessionTask::State::completed);
    EXPECT_EQ(text(outcome.data), "ok");
}

TEST_F(URLSessionCancellationTests, CancelRacingCompletionCallsTheHandlerExactlyOnce) {
    constexpr int kTasks = 200;
    // Held by pointer because the handlers refer to their recorder, which must not move when the
    // vector grows.
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        recorders.push_back(std::make_unique<Recorder>());
        tasks.push_back(makeTask(kKinds[i % 3], "/quick", *recorders.back()));
    }
    std::thread canceller([&] {
        // The fixed seed repeats the same pauses of 0 to 499 microseconds in every run, though how
        // the two threads interleave still varies.
        std::mt19937 random(42);
        for (int i = 0; i < kTasks; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
            tasks[static_cast<std::size_t>(i)]->cancel();
        }
    });
    // Both threads walk the tasks in the same order, so a cancel may find its task not yet
    // resumed, in flight or already complete. All three must end in one handler call.
    for (auto& task : tasks) task->resume();
    canceller.join();
    for (int i = 0; i < kTasks; ++i) {
        const Recorded& outcome = recorders[static_cast<std::size_t>(i)]->wait();
        EXPECT_TRUE(!outcome.error || outcome.error->code() == NSURLErrorCancelled) << i;
        // Either an error or a response, never both and never neither, whichever side won the
        // race.
        EXPECT_EQ(outcome.error.has_value(), !outcome.response.has_value()) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& recorder : recorders) EXPECT_EQ(recorder->calls(), 1u);
    EXPECT_EQ(downloads.entryCount(), 0u);
}

TEST_F(URLSessionCancellationTests, DestroyingTheSessionCancelsRunningTasksAndRunsTheirHandlers) {
    Recorder running, suspended;
    std::shared_ptr<URLSessionTask> later;
    {
        URLSession local(downloads.path());
        local.dataTask(URLRequest(server.url("/stall")), running.data())->resume();
        // Never resumed inside the block; the shared pointer keeps the task alive after its
        // session is gone.
        later = local.dataTask(URLRequest(server.url("/quick")), suspended.data());
        ASSERT_TRUE(server.arrived.waitFor(1));
    }
    // Reads the count without waiting: the session's destructor must not return before the handler
    // of a running task has been called.
    ASSERT_EQ(running.calls(), 1u) << "the handler ran before the session was gone";
    EXPECT_EQ(errorCode(running.wait().error), NSURLErrorCancelled);
    // With no session left to run it, the task completes as cancelled instead of staying silent,
    // and no request goes out.
    later->resume();  // its session is gone
    EXPECT_EQ(errorCode(suspended.wait().error), NSURLErrorCancelled);
    EXPECT_EQ(quickRequests.value(), 0);
}

TEST_F(URLSessionCancellationTests, AHandlerMayDestroyItsOwnSession) {
    auto local = std::make_unique<URLSession>(downloads.path());
    Recorder stalled;
    local->dataTask(URLRequest(server.url("/stall")), stalled.data())->resume();
    // The stalled transfer must be running before the second task ends the session, or this would
    // not test a handler that is still owed.
    ASSERT_TRUE(server.arrived.waitFor(1));
    Counter destroyed;
    local->dataTask(URLRequest(server.url("/quick")), [&](auto, auto, auto) {
        // Runs inside a handler of the session being destroyed, so a destructor that waited for
        // this very handler would never return. The count comes after it to show that it did
        // return.
        local.reset();
        destroyed.increment();
    })->resume();
    ASSERT_TRUE(destroyed.waitFor(1));
    // The other task's handler still runs, after the one that ended the session.
    EXPECT_EQ(errorCode(stalled.wait().error), NSURLErrorCancelled);
}

// The error a blocking call threw, or none.
template <typename Call>
std::optional<Error> thrownBy(Call&& call) {
    // Catches only Error and returns a copy of it; an exception of another type passes through to
    // the caller.
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

TEST_F(URLSessionCancellationTests, BlockingCallsEndWhenTheCurrentTaskIsCancelled) {
    // During the transfer.
    std::optional<Error> duringError;
    // The error is caught inside the task, so the task itself ends normally. The variable is read
    // only after waitFor has reported that end.
    Task during([&] { duringError = thrownBy([&] { session.data(URLRequest(server.url("/stall"))); }); });
    ASSERT_TRUE(server.arrived.waitFor(1));
    const auto start = Clock::now();
    during.cancel();
    ASSERT_TRUE(during.waitFor(std::chrono::seconds(10))) << "the blocking call did not end";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(errorCode(duringError), NSURLErrorCancelled);

    // Before it: the request never goes out.
    Gate cancelled;
    std::optional<Error> beforeError;
    Task before([&] {
        // Keeps the download from starting until before.cancel() has been called, so the blocking
        // call begins in a task already cancelled.
        cancelled.wait();
        beforeError = thrownBy([&] { session.download(URLRequest(server.url("/quick"))); });
    });
    before.cancel();
    cancelled.open();
    before.wait();
    EXPECT_EQ(errorCode(beforeError), NSURLErrorCancelled);
    EXPECT_EQ(quickRequests.value(), 0);

    // Outside any task a blocking call just runs.
    EXPECT_EQ(text(session.data(URLRequest(server.url("/quick"))).data), "ok");
}

TEST_F(URLSessionCancellationTests, IdleTimeoutIsAboutSilenceNotDuration) {
    struct Case {
        const char* path;
        std::int64_t expectedCode;  // 0: success
    } cases[] = {
        {"/stall", NSURLErrorTimedOut},       // no answer at all
        {"/stall-body", NSURLErrorTimedOut},  // the body stops halfway
        {"/trickle", 0},                      // 2 s in all, never 1.5 s silent
    };
    for (const auto& c : cases) {
        // The limit of 1.5 s applies to each silence. The trickle lasts about 2 s in all but
        // pauses only 0.25 s at a time, so it passes, where a limit on the whole transfer would
        // end it.
        URLRequest request(server.url(c.path), 1.5);
        Recorder recorder;
        const auto start = Clock::now();
        session.dataTask(request, recorder.data())->resume();
        const Recorded& outcome = recorder.wait();
        EXPECT_EQ(errorCode(outcome.error), c.expectedCode) << c.path;
        // A loose bound for slow machines, which still catches a timeout that is never applied.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << c.path;
        if (c.expectedCode == 0) {
            EXPECT_EQ(text(outcome.data), "tttttttt");
        }
    }
}

}  // namespace
}  // namespace foundation
