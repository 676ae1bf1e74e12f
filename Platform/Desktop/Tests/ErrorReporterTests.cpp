// The error reporting client: nothing sent without an address, the filter,
// the scope, breadcrumbs without queries, a bounded queue, and a real post.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <thread>

#include "Platform/Desktop/ErrorReporter.h"
#include "TestSupport.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// With no arguments this is an error with an empty message and no fingerprint, for tests that only
// care whether an event is accepted.
ReportEvent event(ReportLevel level = ReportLevel::error, std::string message = {},
                  std::vector<std::string> fingerprint = {}) {
    ReportEvent e;
    e.level = level;
    e.message = std::move(message);
    e.fingerprint = std::move(fingerprint);
    return e;
}

Breadcrumb crumb(std::string message, std::map<std::string, std::string> data = {}) {
    Breadcrumb b;
    b.category = "http";
    b.message = std::move(message);
    b.data = std::move(data);
    return b;
}

class ErrorReporterTest : public ::testing::Test {
protected:
    // Each test starts from a reporter that is not started, with a transport that keeps address
    // and parsed body instead of posting. The lambda holds this, so it must not outlive the
    // fixture.
    void SetUp() override {
        ErrorReporter::resetForTesting();
        ErrorReporter::setTransportForTesting([this](const std::string& address, const std::string& body) {
            // The transport runs beside the test's own thread, so sent is only touched under the
            // mutex.
            std::lock_guard lock(mutex);
            sent.emplace_back(address, nlohmann::json::parse(body));
        });
    }
    // Reset comes before the transport is taken away; the empty function then drops the lambda
    // that points at this fixture, which is about to be destroyed.
    void TearDown() override {
        ErrorReporter::resetForTesting();
        ErrorReporter::setTransportForTesting({});
    }
    // Call this instead of reading sent: it first waits until the queue is empty, then copies
    // under the lock. Without the flush, an event still waiting would be missed.
    std::vector<std::pair<std::string, nlohmann::json>> sentEvents() {
        EXPECT_TRUE(ErrorReporter::flush(10s));
        std::lock_guard lock(mutex);
        return sent;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> sent;
};

TEST_F(ErrorReporterTest, WithoutAUsableAddressNothingIsSent) {
    for (std::optional<std::string> address :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("not a url"),
          std::optional<std::string>("http://reports.example.com/api")}) {
        ErrorReporter::start({address, "com.halvendor.orvane.macos@0.1.0+1", false, false, {}});
        EXPECT_TRUE(ErrorReporter::isStarted());
        EXPECT_FALSE(ErrorReporter::isSending());
        // An empty id is how capture says that the event was not taken; an accepted event returns
        // an id that is not empty.
        EXPECT_EQ(ErrorReporter::capture(event(ReportLevel::info, "App Launched", {"app_launch"})), "");
    }
    EXPECT_TRUE(sentEvents().empty());
    ErrorReporter::resetForTesting();
    EXPECT_EQ(ErrorReporter::capture(event()), "");  // not started
}

TEST_F(ErrorReporterTest, EventsCarryScopeReleaseAndFilteredDetails) {
    ReportingOptions options{"https://reports.example.com/api/1/store", "rel@1+2", false, false, {}};
    options.beforeSend = [](ReportEvent event) -> std::optional<ReportEvent> {
        // The comparison relies on the order of the levels: info and warning lose their details
        // here, while error keeps breadcrumbs and threads. The two events sent below check one
        // side each.
        if (event.level <= ReportLevel::warning) {
            // An empty list and an absent value differ in the JSON: breadcrumbs is sent as [],
            // while the reset threads leave no key at all.
            event.breadcrumbs = std::vector<Breadcrumb>{};
            event.threads.reset();
        }
        // Returning nullopt drops the event, and capture then returns an empty id to its caller.
        if (event.message == "drop me") return std::nullopt;
        return event;
    };
    ErrorReporter::start(options);
    ErrorReporter::setTag("action", "app_launch");
    // Each address in the text loses everything from its question mark up to the next space, so
    // "a/b?X-Sig=secret#frag then" becomes "a/b then". Data values are cut the same way, but the
    // user part before the @ stays.
    ErrorReporter::addBreadcrumb(crumb("GET https://h.example/a/b?X-Sig=secret#frag then https://h/c?q=1",
                                       {{"url", "https://user@h/p?token=t"}, {"note", "no address"}}));

    EXPECT_FALSE(ErrorReporter::capture(event(ReportLevel::info, "App Launched", {"app_launch"})).empty());
    // The exception's own text becomes exception.description, while the second argument becomes
    // the message of the event.
    EXPECT_FALSE(ErrorReporter::captureError(std::runtime_error("disk full"), "Add domain: disk full").empty());
    EXPECT_EQ(ErrorReporter::capture(event(ReportLevel::error, "drop me")), "");

    auto events = sentEvents();
    // Three events were captured and the filter dropped one, so two arrive, in the order of
    // capture. The indexes below depend on this count, hence the ASSERT.
    ASSERT_EQ(events.size(), 2u);
    const auto& launch = events[0].second;
    EXPECT_EQ(events[0].first, "https://reports.example.com/api/1/store");
    EXPECT_EQ(launch["level"], "info");
    EXPECT_EQ(launch["message"], "App Launched");
    EXPECT_EQ(launch["fingerprint"], nlohmann::json::array({"app_launch"}));
    EXPECT_EQ(launch["release"], "rel@1+2");
    EXPECT_EQ(launch["tags"]["action"], "app_launch");
    EXPECT_EQ(launch["breadcrumbs"], nlohmann::json::array());
    EXPECT_FALSE(launch.contains("threads"));

    const auto& error = events[1].second;
    EXPECT_EQ(error["tags"]["action"], "app_launch");  // the tag stays on the scope
    EXPECT_EQ(error["message"], "Add domain: disk full");
    EXPECT_EQ(error["exception"]["description"], "disk full");
    ASSERT_EQ(error["threads"].size(), 1u);
    EXPECT_TRUE(error["threads"][0]["current"].get<bool>());
    ASSERT_EQ(error["breadcrumbs"].size(), 1u);
    EXPECT_EQ(error["breadcrumbs"][0]["message"], "GET https://h.example/a/b then https://h/c");
    EXPECT_EQ(error["breadcrumbs"][0]["data"]["url"], "https://user@h/p");
    EXPECT_NE(error["event_id"], launch["event_id"]);
}

TEST_F(ErrorReporterTest, BreadcrumbsAndWaitingEventsAreBounded) {
    std::mutex gate;
    // While this thread holds the gate, the transport blocks on the first event it takes, so the
    // rest pile up in the queue and its limit can be reached.
    std::unique_lock hold(gate);
    ErrorReporter::setTransportForTesting([&](const std::string&, const std::string&) { std::lock_guard wait(gate); });
    ErrorReporter::start({"https://reports.example.com/", "r", false, false, {}});
    for (int i = 0; i < 150; ++i) ErrorReporter::addBreadcrumb(crumb(std::to_string(i)));
    size_t queued = 0;
    // Ten events more than the queue can hold are offered. Those refused return an empty id, so
    // queued counts only the accepted ones.
    for (size_t i = 0; i < ErrorReporter::maximumPendingEvents + 10; ++i) {
        if (!ErrorReporter::capture(event()).empty()) ++queued;
    }
    // One may already be in the transport's hands.
    EXPECT_GE(queued, ErrorReporter::maximumPendingEvents);
    EXPECT_LE(queued, ErrorReporter::maximumPendingEvents + 1);
    // The gate must open before the flush; otherwise the transport would stay blocked and the
    // flush would run into its ten seconds.
    hold.unlock();
    EXPECT_TRUE(ErrorReporter::flush(10s));
}

TEST_F(ErrorReporterTest, PostsJSONToTheAddressAndReadsTheAddressSetting) {
    // The empty function removes the recording transport that SetUp installed, so this test goes
    // through the real HTTP post.
    ErrorReporter::setTransportForTesting({});
    httplib::Server server;
    std::mutex bodiesMutex;
    std::vector<std::string> bodies;
    server.Post("/api/store", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(bodiesMutex);
        // Header and body are joined into one string, so that a single prefix check below covers
        // both the content type and the start of the JSON object.
        bodies.push_back(request.get_header_value("Content-Type") + " " + request.body);
        response.status = 200;
    });
    // The port is bound before the serving thread starts because the settings file below needs its
    // number.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(5ms);

    testing::TemporaryDirectory folder;
    const auto settings = folder.path() / "error-reporting.json";
    std::ofstream(settings) << R"({"address": "http://127.0.0.1:)" << port << R"(/api/store"})";
    testing::ScopedEnvironment file("ORVANE_ERROR_REPORTING_FILE", settings.string());
    auto address = ErrorReporter::addressSetting();
    ASSERT_TRUE(address);
    ErrorReporter::start({address, "r", false, false, {}});
    ErrorReporter::capture(event(ReportLevel::error, "boom"));
    // The post must be finished before the server stops. After the join no handler can run any
    // more, so bodies is read without its mutex.
    EXPECT_TRUE(ErrorReporter::flush(30s));
    server.stop();
    serving.join();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].rfind("application/json {", 0), 0u) << bodies[0];
    EXPECT_NE(bodies[0].find("\"message\":\"boom\""), std::string::npos);

    // Opening the stream again truncates the file. A valid object without the address key counts
    // as no setting, and so does a file that does not exist, tested next.
    std::ofstream(settings) << "{}";
    EXPECT_EQ(ErrorReporter::addressSetting(), std::nullopt);
    testing::ScopedEnvironment missing("ORVANE_ERROR_REPORTING_FILE", (folder.path() / "none.json").string());
    EXPECT_EQ(ErrorReporter::addressSetting(), std::nullopt);
}

}  // namespace
}  // namespace desktop
