// The update checks' delegate: the feed's address from the settings, the
// settings written before each check, and the relaunch held until the
// domain is down with its unsynchronised changes kept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "Common/SharedContainerDefaults.h"
#include "FakeSystem.h"
#include "HostFixture.h"

namespace orvane::testing {
namespace {

using Calls = std::vector<std::string>;

// Each test gets its own delegate. `setFeed` edits the settings file on disk and keeps its other
// entries, so a test can change the feed before or after the delegate has been used.
class UpdateDelegateTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    makeDelegate();
  }
  void setFeed(const std::optional<std::string>& feed) {
    const auto path = folder.path() / "backends.json";
    // The file is read completely before it is opened for writing below, because opening it there
    // empties it.
    auto settings = nlohmann::json::parse(std::ifstream(path));
    if (feed) {
      settings["updateFeed"] = *feed;
    } else {
      settings.erase("updateFeed");
    }
    std::ofstream(path) << settings.dump();
  }
};

TEST_F(UpdateDelegateTest, TheFeedIsTheSettingAndAKeptAddressIsDropped) {
  // The defaults belong to the fixture, so the shared pointer gets a deleter that does nothing;
  // the usual one would delete an object the updater does not own.
  desktop::Updater updater("1.0", &delegate(), std::shared_ptr<foundation::UserDefaults>(
                                                   &standardUserDefaults(), [](foundation::UserDefaults*) {}));
  // Plants an address under the updater's own key. Asking for the feed has to answer the setting
  // and also remove this entry.
  standardUserDefaults().setString(desktop::Updater::feedURLDefaultsKey, "https://elsewhere.example.com/feed.xml");
  setFeed("https://downloads.orvane.example.com/download/applications/macos/appcast.xml");
  EXPECT_EQ(delegate().feedURLString(updater),
            "https://downloads.orvane.example.com/download/applications/macos/appcast.xml");
  EXPECT_FALSE(standardUserDefaults().string(desktop::Updater::feedURLDefaultsKey));
  // The same delegate is asked again, so the answer must follow the file as it is now and not the
  // first one read.
  setFeed(std::nullopt);
  EXPECT_EQ(delegate().feedURLString(updater), "");

  // Whatever a user changed, each scheduled check turns the settings back.
  updater.automaticallyChecksForUpdates = false;
  updater.automaticallyDownloadsUpdates = false;
  updater.updateCheckInterval = 60;
  delegate().updaterWillScheduleUpdateCheck(updater, 60);
  EXPECT_TRUE(updater.automaticallyChecksForUpdates);
  EXPECT_TRUE(updater.automaticallyDownloadsUpdates);
  EXPECT_EQ(updater.updateCheckInterval, 86400);
}

TEST_F(UpdateDelegateTest, ChecksStartOnlyWithAFeed) {
  setFeed(std::nullopt);
  launch();
  EXPECT_EQ(delegate().updater(), nullptr);
  // Starts over within one test. The new feed is written after `SetUp` and before `launch`, which
  // is when the updater is made. The framework's own `TearDown` at the end pairs with this second
  // `SetUp`.
  TearDown();
  SetUp();
  setFeed("https://downloads.orvane.example.com/appcast.xml");
  launch();
  ASSERT_NE(delegate().updater(), nullptr);
  EXPECT_TRUE(delegate().updater()->isCheckScheduled());
}

TEST_F(UpdateDelegateTest, TheRelaunchWaitsForTheDomainToGoDownKeepingChanges) {
  launchDomain("127.0.0.1:1");
  // Drops the calls the launch itself made, so that the list compared below holds those of the
  // relaunch.
  fileProviderSystem->clearCalls();
  desktop::Updater updater("1.0", &delegate(), nullptr);
  bool continued = false;
  EXPECT_TRUE(delegate().updaterShouldPostponeRelaunch(updater, {}, [&] { continued = true; }));
  // Checked before the loop runs: the continuation must not be called from within the postponing
  // call.
  EXPECT_FALSE(continued);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return continued; }));
  EXPECT_EQ(fileProviderSystem->calls(),
            (Calls{"signal 127.0.0.1:1 NSFileProviderWorkingSetContainerItemIdentifier",
                   "disconnect 127.0.0.1:1 Terminating", "remove 127.0.0.1:1 1"}));
  EXPECT_TRUE(log.contains("Update relaunch postponed until the file provider termination finishes"));

  // Without a domain the installation goes on right after; a failing
  // removal does not hold it back either.
  continued = false;
  fileProviderSystem->clearCalls();
  EXPECT_TRUE(delegate().updaterShouldPostponeRelaunch(updater, {}, [&] { continued = true; }));
  ASSERT_TRUE(desktop::testing::runUntil([&] { return continued; }));
  EXPECT_TRUE(fileProviderSystem->calls().empty());

  // The first round removed the domain, so it is launched again to have something whose removal
  // can fail.
  launchDomain("127.0.0.1:1");
  fileProviderSystem->fail("remove");
  continued = false;
  EXPECT_TRUE(delegate().updaterShouldPostponeRelaunch(updater, {}, [&] { continued = true; }));
  ASSERT_TRUE(desktop::testing::runUntil([&] { return continued; }));
}

}  // namespace
}  // namespace orvane::testing
