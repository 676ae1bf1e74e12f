// The status menu's commands on the domain: disconnect and reconnect, and
// re-import, through the host's file-provider manager.
#include <gtest/gtest.h>

#include "FakeSystem.h"
#include "HostFixture.h"

namespace orvane::testing {
namespace {

using Calls = std::vector<std::string>;

// Drives the status menu by item identifier and checks each command from three sides: the log, the
// calls the fake file-provider system recorded, and the domain the delegate holds afterwards.
// Commands finish after performAction() has returned, so the tests run the event loop until a log
// line or state appears. SetUp() launches with a domain and then clears the recorded calls, so the
// lists compared later hold only what the menu caused.
class MenuActionsTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    makeDelegate();
    launchDomain("127.0.0.1:1");
    fileProviderSystem->clearCalls();
  }
  void choose(const std::string& message) {
    auto item = delegate().menus().statusItemMenu->itemWithIdentifier(message);
    ASSERT_TRUE(item && item->isEnabled()) << message;
    item->performAction();
  }
  bool waitForLog(const std::string& text) {
    return desktop::testing::runUntil([&] { return log.contains(text); });
  }
};

TEST_F(MenuActionsTest, DisconnectTogglesTheDomainAndReadsItBackFromTheSystem) {
  choose("disconnect:");
  ASSERT_TRUE(waitForLog("disconnect (temporary) succeeded for domain 127.0.0.1:1"));
  EXPECT_TRUE(log.contains("disconnect: domain 127.0.0.1:1 is connected, disconnecting (temporary)"));
  // The log line comes from the command, while the delegate's domain changes only once it has been
  // read back, so this is a second wait.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return delegate().domain() && delegate().domain()->isDisconnected(); }));

  choose("disconnect:");
  ASSERT_TRUE(waitForLog("reconnect succeeded for domain 127.0.0.1:1"));
  EXPECT_TRUE(log.contains("reconnect: domain 127.0.0.1:1 is disconnected, reconnecting"));
  ASSERT_TRUE(desktop::testing::runUntil([&] { return delegate().domain() && !delegate().domain()->isDisconnected(); }));
  EXPECT_EQ(fileProviderSystem->calls(), (Calls{"disconnect 127.0.0.1:1 Disconnected", "reconnect 127.0.0.1:1"}));
}

TEST_F(MenuActionsTest, FailuresAreLoggedAndChangeNothing) {
  fileProviderSystem->fail("disconnect");
  choose("disconnect:");
  ASSERT_TRUE(waitForLog("disconnect failed: disconnect failed on purpose"));
  // Gives a late change of the domain time to arrive; otherwise the check that nothing changed
  // could pass too early.
  desktop::testing::spin();
  ASSERT_TRUE(delegate().domain());
  EXPECT_FALSE(delegate().domain()->isDisconnected());

  fileProviderSystem->fail("reimport");
  choose("reimport:");
  ASSERT_TRUE(waitForLog("reimport failed: reimport failed on purpose"));
}

TEST_F(MenuActionsTest, ADomainTheSystemNoLongerListsEndsTheDomainCommands) {
  choose("reimport:");
  ASSERT_TRUE(waitForLog("reimport: reimportItems(below: .rootContainer) succeeded"));
  EXPECT_EQ(fileProviderSystem->calls(), Calls{"reimport 127.0.0.1:1 NSFileProviderRootContainerItemIdentifier"});

  // The delegate still holds the domain here, so the next disconnect succeeds; reading the domain
  // back then finds nothing, and the delegate drops it.
  fileProviderSystem->forget("127.0.0.1:1");
  choose("disconnect:");
  ASSERT_TRUE(waitForLog("disconnect (temporary) succeeded for domain 127.0.0.1:1"));
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !delegate().domain(); }));
  fileProviderSystem->clearCalls();
  choose("disconnect:");
  choose("reimport:");
  desktop::testing::spin(std::chrono::milliseconds(200));
  EXPECT_TRUE(fileProviderSystem->calls().empty());
}

class ShowWindowTest : public HostTest {};

TEST_F(ShowWindowTest, OnlyAnAuthenticatorLaunchBringsTheSignInWindowBack) {
  makeDelegate();
  launch();
  delegate().showWindow();
  EXPECT_FALSE(recorder.contains("ensureAuthenticationWindow"));

  // The second launch needs a fresh fixture. GoogleTest's own TearDown() at the end then pairs
  // with this SetUp().
  TearDown();
  SetUp();
  makeDelegate();
  launch({}, {"orvaneauth://launch"});
  auto item = delegate().menus().authenticatorStatusItemMenu->itemWithIdentifier("showWindow:");
  ASSERT_TRUE(item && item->isEnabled());
  item->performAction();
  EXPECT_TRUE(recorder.contains("ensureAuthenticationWindow"));
}

}  // namespace
}  // namespace orvane::testing
