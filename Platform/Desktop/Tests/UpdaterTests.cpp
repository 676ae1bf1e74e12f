// Update checks: the feed read from a local server, the delegate's
// questions, and no installation.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/Desktop/Updater.h"
#include "Platform/Foundation/UserDefaults.h"
#include "TestSupport.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// The newer item comes last and carries its version as enclosure attributes, while the older one
// uses a child element, so a check has to read both forms and compare versions instead of taking
// the first item.
constexpr const char* appcast = R"XML(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:update="https://orvane.example.com/xml-namespaces/update">
  <channel>
    <title>Orvane</title>
    <item>
      <title>Version 1.9</title>
      <update:version>1.9</update:version>
      <enclosure url="https://downloads.example.com/Orvane-1.9.zip" length="10" type="application/octet-stream"/>
    </item>
    <item>
      <title>Version 1.10</title>
      <enclosure url="https://downloads.example.com/Orvane-1.10.zip" update:version="1.10"
                 update:shortVersionString="1.10 (beta)" length="10" type="application/octet-stream"/>
    </item>
  </channel>
</rss>)XML";

// An HTTP server on the loopback address that serves one document from its own thread. A test
// changes the body or status between checks and then makes the next blocking check.
class Feed {
public:
    Feed() {
        server_.Get("/appcast.xml", [this](const httplib::Request&, httplib::Response& response) {
            ++requests;
            response.status = status;
            response.set_content(body, "application/xml");
        });
        // Binding before the thread starts makes the port known to address() at once; the wait
        // below keeps a first request from arriving before the server is running.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(5ms);
    }
    ~Feed() {
        // stop() makes the listening call return, so the join can finish; the thread must be
        // joined before its object is destroyed.
        server_.stop();
        thread_.join();
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/appcast.xml"; }

    // The server thread reads these while answering, so set them before a check starts, not during
    // one.
    std::string body = appcast;
    int status = 200;
    std::atomic<int> requests{0};

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Notes what the updater asks and answers from its fields, so a test can change the answers
// between calls.
class RecordingDelegate final : public UpdaterDelegate {
public:
    std::string feed;
    std::vector<double> scheduled;
    bool postpone = true;
    // Holds the latest continuation the updater handed over; each new question replaces it,
    // whatever the answer.
    std::function<void()> heldInstall;
    std::string feedURLString(Updater&) override { return feed; }
    void updaterWillScheduleUpdateCheck(Updater& updater, double delay) override {
        scheduled.push_back(delay);
        // Changes a setting from inside the callback, so the test can see that the delegate may
        // adjust the updater before the check is scheduled.
        updater.automaticallyDownloadsUpdates = true;
    }
    bool updaterShouldPostponeRelaunch(Updater&, const AppcastItem&, std::function<void()> install) override {
        heldInstall = std::move(install);
        return postpone;
    }
};

TEST(UpdaterTest, TheNewestItemOfTheFeedIsComparedWithTheRunningVersion) {
    Feed feed;
    // Comparing text would rank 1.9.5 above 1.10; by number the second parts decide, 10 against 9,
    // so the feed offers an update.
    Updater updater("1.9.5", nullptr, nullptr);
    auto result = updater.checkForUpdatesBlocking(feed.address());
    ASSERT_EQ(result.kind, UpdateCheckResult::Kind::updateAvailable) << result.error;
    ASSERT_TRUE(result.item);
    EXPECT_EQ(result.item->version, "1.10");
    EXPECT_EQ(result.item->displayVersion, "1.10 (beta)");
    EXPECT_EQ(result.item->downloadURL, "https://downloads.example.com/Orvane-1.10.zip");
    EXPECT_EQ(feed.requests, 1);  // the download itself is never fetched

    EXPECT_EQ(Updater("1.10", nullptr, nullptr).checkForUpdatesBlocking(feed.address()).kind,
              UpdateCheckResult::Kind::upToDate);
    // A running version newer than the whole feed counts as up to date, so no downgrade is
    // offered.
    EXPECT_EQ(Updater("2.0", nullptr, nullptr).checkForUpdatesBlocking(feed.address()).kind,
              UpdateCheckResult::Kind::upToDate);
    // An empty address is its own outcome, not a failure.
    EXPECT_EQ(updater.checkForUpdatesBlocking("").kind, UpdateCheckResult::Kind::noFeed);
}

TEST(UpdaterTest, UnusableFeedsAndAddressesFailWithTheirReason) {
    Feed feed;
    Updater updater("1.0", nullptr, nullptr);
    struct Case {
        std::string address;
        std::string body;
        int status;
    };
    // The cases stop at different stages: the status check, the XML parser, the size limit
    // exceeded by one byte, the address rules before any request is made, and last a loopback
    // address that passes those rules but fails in the download.
    const std::vector<Case> cases = {
        {feed.address(), appcast, 404},
        {feed.address(), "<rss><channel><item>", 200},      // not well-formed
        {feed.address(), std::string(Updater::maximumFeedBytes + 1, 'x'), 200},
        {"http://updates.example.com/appcast.xml", appcast, 200},  // plain http elsewhere
        {"ftp://127.0.0.1/appcast.xml", appcast, 200},
        {"not an address", appcast, 200},
        {"http://127.0.0.1:1/appcast.xml", appcast, 200},   // nobody answers
    };
    for (const auto& c : cases) {
        // Several cases share an address, so the status is added to the trace to help tell
        // failures apart.
        SCOPED_TRACE(c.address + " " + std::to_string(c.status));
        feed.body = c.body;
        feed.status = c.status;
        auto result = updater.checkForUpdatesBlocking(c.address);
        EXPECT_EQ(result.kind, UpdateCheckResult::Kind::failed);
        EXPECT_FALSE(result.error.empty());
    }
    // A readable feed without items offers nothing newer, which is a normal answer and not an
    // error.
    feed.body = "<rss><channel><title>no items</title></channel></rss>";
    feed.status = 200;
    EXPECT_EQ(updater.checkForUpdatesBlocking(feed.address()).kind, UpdateCheckResult::Kind::upToDate);
}

TEST(UpdaterTest, VersionsCompareByTheirNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Missing parts count as zero, so 1.0 equals 1, and letters only separate numbers, so 1.2b
    // equals 1.2.
    for (const Case& c : {Case{"1.10", "1.9", 1}, Case{"1.0", "1", 0}, Case{"1.0.1", "1.0", 1}, Case{"0.9", "0.10", -1},
                          Case{"2", "10", -1}, Case{"1.2b", "1.2", 0}}) {
        EXPECT_EQ(Updater::compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    }
}

TEST(UpdaterTest, ScheduledChecksAskTheDelegateAndInstallNothing) {
    Feed feed;
    RecordingDelegate delegate;
    delegate.feed = feed.address();
    testing::TemporaryDirectory data;
    // Set before the defaults object is made, so that a store placed by this variable lands in the
    // temporary folder. Being declared after the folder, it is also restored before the folder is
    // removed.
    testing::ScopedEnvironment home("XDG_DATA_HOME", data.path().string());
    auto defaults = std::make_shared<foundation::UserDefaults>("com.example.updater-test");
    defaults->setString(Updater::feedURLDefaultsKey, "https://elsewhere.example.com/feed.xml");

    Updater updater("1.0", &delegate, defaults);
    EXPECT_EQ(updater.clearFeedURLFromUserDefaults(), "https://elsewhere.example.com/feed.xml");
    EXPECT_FALSE(defaults->string(Updater::feedURLDefaultsKey));

    // Only the scheduling is observed: the test runs no event loop afterwards, so the timer does
    // not fire and the feed is not requested.
    updater.start();
    ASSERT_EQ(delegate.scheduled.size(), 1u);
    EXPECT_EQ(delegate.scheduled[0], 86400);
    EXPECT_TRUE(updater.automaticallyDownloadsUpdates);  // set by the delegate before the check
    EXPECT_TRUE(updater.isCheckScheduled());
    // The flag is read when a check is being scheduled, so clearing it leaves the pending timer
    // alone; stop() is what removes it.
    updater.automaticallyChecksForUpdates = false;
    updater.stop();
    EXPECT_FALSE(updater.isCheckScheduled());

    // An installation asks about the relaunch and then says it cannot install.
    std::vector<std::string> reports;
    const AppcastItem item{"Version 1.10", "1.10", "1.10", "https://downloads.example.com/x.zip"};
    updater.installUpdate(item, [&](const std::string& error) { reports.push_back(error); });
    EXPECT_TRUE(reports.empty());  // postponed: waits for the delegate
    ASSERT_TRUE(delegate.heldInstall);
    // Running the held continuation delivers the report that the postponement kept back.
    delegate.heldInstall();
    EXPECT_EQ(reports, std::vector<std::string>{Updater::installationNotSupported});
    delegate.postpone = false;
    updater.installUpdate(item, [&](const std::string& error) { reports.push_back(error); });
    // With postponing off, the report comes during the call itself; the delegate holds a
    // continuation again but nobody runs it, so the count is two and not three.
    EXPECT_EQ(reports.size(), 2u);
}

}  // namespace
}  // namespace desktop
