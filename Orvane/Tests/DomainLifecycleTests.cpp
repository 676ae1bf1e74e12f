// The file provider domain's lifecycle in the delegate: the launch (with and
// without a previous domain, its failures), the termination in both modes,
// quitting, and the dependent launch's ends.
#include <gtest/gtest.h>

#include "Common/KeychainManager.h"
#include "Common/OAuthManager.h"
#include "Common/SecretStore.h"
#include "Common/SharedContainerDefaults.h"
#include <fstream>

#include <nlohmann/json.hpp>

#include "HostFixture.h"
#include "IntegrationSupport.h"
#include "Orvane/Sources/EvictionCoordinator.h"
#include "Platform/Desktop/Process.h"

namespace orvane::testing {
namespace {

using Calls = std::vector<std::string>;
using fileprovider::DomainRemovalMode;

// The fixture runs the delegate's signal loop on a manual clock and fills the shared defaults
// beforehand, so a launch that clears them can be told from one that stopped earlier. Its helpers
// turn a failing launch into a comparable error and run the termination away from the main thread.
class DomainLifecycleTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    makeDelegate();
    delegate().setSignalClock(clock);
    // The anchor and the volume cache get values here so that defaultsCleared() is false until a
    // launch has cleared them.
    sharedContainerDefaults().setSyncAnchor(dateFromSecondsSince1970(1.5e9));
    sharedContainerDefaults().setVolumeCacheData(std::vector<uint8_t>{1, 2, 3});
  }
  // Both values must be gone; if a launch cleared only one of them, this would still be false.
  bool defaultsCleared() {
    return !sharedContainerDefaults().syncAnchor() && !sharedContainerDefaults().volumeCacheData();
  }
  // Expects launchDomain() to throw a LocalizedError and returns it as a plain Error, whose domain
  // and code the tests compare. Without a throw it records a failure and returns a placeholder
  // that matches none of the expected errors; exceptions of other types pass through to the test.
  foundation::Error launchFailure(const std::string& host) {
    try {
      launchDomain(host);
    } catch (const foundation::LocalizedError& error) {
      return error.toError();
    }
    ADD_FAILURE() << "the launch did not fail";
    return foundation::Error("none", 0);
  }
  void terminate(DomainRemovalMode mode) {
    // The tests read the recorded calls right after this helper, so it relies on offMain()
    // returning only when the termination has ended.
    offMain([&] { delegate().handle().terminateFileProviderExtension(mode); });
  }

  std::shared_ptr<foundation::ManualClock> clock = std::make_shared<foundation::ManualClock>();
  const std::string working = "NSFileProviderWorkingSetContainerItemIdentifier";
};

TEST_F(DomainLifecycleTest, ALaunchAddsAFreshDomainOpensItsFolderAndStartsTheSignalAndTheCoordinator) {
  launchDomain("127.0.0.1:1");
  // The order matters: old domains go before the new one is added, and the folder is asked for
  // last because it belongs to the added domain. Its address is the one opened in the workspace
  // below.
  EXPECT_EQ(fileProviderSystem->calls(), (Calls{"removeAll", "add 127.0.0.1:1", "visibleURL 127.0.0.1:1"}));
  EXPECT_TRUE(defaultsCleared());
  ASSERT_TRUE(delegate().domain());
  EXPECT_EQ(delegate().domain()->identifier(), "127.0.0.1:1");
  EXPECT_EQ(delegate().domain()->displayName(), "Orvane");
  EXPECT_TRUE(delegate().domain()->supportsStringSearch());
  ASSERT_TRUE(delegate().manager());
  EXPECT_TRUE(delegate().signalScheduler());
  EXPECT_TRUE(delegate().evictionCoordinator());
  EXPECT_EQ(workspace->openedURLs(), Calls{desktop::fileURL(folder.path() / "Files").absoluteString()});
  for (const char* line : {"Cleared shared syncAnchor and volumeCache for domain rebuild", "removeAllDomains succeeded",
                           "Add domain: 127.0.0.1:1", "startWorkingSet: interval=20s"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  // The signal runs on the domain's manager.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(SignalScheduler::interval);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return fileProviderSystem->count("signal") == 1; }));

  // A second launch stops the loop and removes the first domain with all
  // its files before the new one exists; remove-all keeps what other
  // domains had not uploaded and says where.
  fileProviderSystem->clearCalls();
  // The first launch cleared the defaults, so they need a new value for the second launch to have
  // something to clear.
  sharedContainerDefaults().setSyncAnchor(dateFromSecondsSince1970(1.6e9));
  // This domain is added to the system directly and the delegate knows nothing of it. The launch
  // can therefore reach it only through removeAll, not through the removal of its own previous
  // domain.
  fileProviderSystem->addDomain(fileprovider::Domain("stale", "Orvane"), "");
  fileProviderSystem->clearCalls();
  // The first scheduler is held here so that it can still be asked for its task once the delegate
  // has moved on to another one.
  const auto firstScheduler = delegate().signalScheduler();
  launchDomain("127.0.0.1:2");
  // The number after the identifier is the removal mode as an integer. 0 is the mode that removes
  // all files, and quitting uses 1 to keep unsynchronised changes.
  EXPECT_EQ(fileProviderSystem->calls(),
            (Calls{"remove 127.0.0.1:1 0", "removeAll", "add 127.0.0.1:2", "visibleURL 127.0.0.1:2"}));
  EXPECT_FALSE(firstScheduler->hasTask());
  EXPECT_NE(delegate().signalScheduler(), firstScheduler);
  EXPECT_EQ(delegate().domain()->identifier(), "127.0.0.1:2");
  EXPECT_TRUE(defaultsCleared());
  EXPECT_TRUE(log.contains("Remove domain "));
  EXPECT_TRUE(log.contains("Unsynchronised changes of stale kept in " + (folder.path() / "Files/.Preserved/stale").string()));
}

TEST_F(DomainLifecycleTest, OnEarlierPlatformsTheDomainOffersNoStringSearch) {
  // The version is set before the launch, because the launch creates the domain and decides then
  // whether it supports string search.
  desktop::ProcessInfo::setOperatingSystemVersionForTesting(desktop::OperatingSystemVersion{15, 0, 0});
  launchDomain("127.0.0.1:1");
  EXPECT_FALSE(delegate().domain()->supportsStringSearch());
}

TEST_F(DomainLifecycleTest, AFailingRemovalOfThePreviousDomainEndsTheLaunchBeforeAnythingChanges) {
  launchDomain("127.0.0.1:1");
  // The first launch cleared the anchor. With a new one in place, its survival shows that the
  // failing launch ended before the step that clears the defaults.
  sharedContainerDefaults().setSyncAnchor(dateFromSecondsSince1970(1.6e9));
  fileProviderSystem->fail("remove");
  fileProviderSystem->clearCalls();
  const auto error = launchFailure("127.0.0.1:2");
  EXPECT_TRUE(error.is(foundation::NSFileProviderErrorDomain, fileprovider::kErrorServerUnreachable));
  // Nothing follows the failed removal, so the old domain is never replaced while the system may
  // still hold it.
  EXPECT_EQ(fileProviderSystem->calls(), Calls{"remove 127.0.0.1:1 0"});
  EXPECT_TRUE(sharedContainerDefaults().syncAnchor());
  EXPECT_EQ(delegate().domain()->identifier(), "127.0.0.1:1");
  EXPECT_FALSE(delegate().signalScheduler());  // stopped before the removal
}

TEST_F(DomainLifecycleTest, ALaunchThatCannotAddTheDomainOrReachItsFolderIsHalfDone) {
  for (const char* failing : {"removeAll", "add", "visibleURL"}) {
    SCOPED_TRACE(failing);
    // The test framework has already called SetUp() once and will call TearDown() after the body.
    // Tearing down first in each pass keeps the two paired and gives the pass a new delegate and
    // an empty log.
    TearDown();
    SetUp();
    launch();  // starts the reporting client
    // This coordinator serves as a marker: a launch that succeeds installs its own, so finding the
    // same object afterwards shows that the launch did not get that far.
    auto earlier = std::make_shared<EvictionCoordinator>(nullptr);
    delegate().setEvictionCoordinator(earlier);
    fileProviderSystem->fail(failing);
    const auto error = launchFailure("127.0.0.1:1");
    EXPECT_TRUE(error.is(foundation::NSFileProviderErrorDomain, fileprovider::kErrorServerUnreachable));
    EXPECT_TRUE(log.contains("Add domain: Error Domain=NSFileProviderErrorDomain Code=-1004 \"" + std::string(failing) +
                             " failed on purpose\""));
    // Domain and manager are set before the failing steps and are not taken back. The defaults are
    // cleared before them too, even when removeAll, the earliest of the three, fails.
    EXPECT_TRUE(delegate().domain());
    EXPECT_TRUE(delegate().manager());
    EXPECT_FALSE(delegate().signalScheduler());
    EXPECT_EQ(delegate().evictionCoordinator(), earlier);
    EXPECT_TRUE(workspace->openedURLs().empty());
    EXPECT_TRUE(defaultsCleared());
    const auto reported = reportedMessages();
    EXPECT_NE(std::find(reported.begin(), reported.end(), "Add domain action=app_launch"), reported.end());
  }
}

TEST_F(DomainLifecycleTest, WithoutASystemThereIsNoManagerAndNothingChanges) {
  // When the system cannot list its domains, no manager can be made. This comes before the domain
  // is stored, so both stay empty, unlike in the half-done launches above.
  fileProviderSystem->fail("domains");
  const auto error = launchFailure("127.0.0.1:1");
  EXPECT_EQ(error.domain(), "orvane.CommonError");
  EXPECT_EQ(error.code(), 4);
  EXPECT_TRUE(log.contains("Failed to create NSFileProviderManager for domain: 127.0.0.1:1"));
  EXPECT_FALSE(delegate().domain());
  EXPECT_FALSE(delegate().manager());
}

TEST_F(DomainLifecycleTest, TheTerminationSignalsDisconnectsAndRemovesWithItsMode) {
  for (const auto mode : {DomainRemovalMode::removeAll, DomainRemovalMode::preserveDirtyUserData}) {
    // The mode's number appears both in the recorded removal and in the log line, so one string
    // serves both expectations.
    const auto raw = std::to_string(static_cast<int>(mode));
    SCOPED_TRACE(raw);
    TearDown();
    SetUp();
    launchDomain("127.0.0.1:1");
    // The menu item is shown first; otherwise its being hidden at the end would prove nothing.
    delegate().menus().accountMenuItem->setHidden(false);
    fileProviderSystem->clearCalls();
    terminate(mode);
    // The signal and the disconnect need a domain that still exists, so the removal has to come
    // last.
    EXPECT_EQ(fileProviderSystem->calls(),
              (Calls{"signal 127.0.0.1:1 " + working, "disconnect 127.0.0.1:1 Terminating", "remove 127.0.0.1:1 " + raw}));
    EXPECT_TRUE(log.contains("Terminating: signaled workingSet & disconnected before domain removal (mode=" + raw + ")"));
    EXPECT_TRUE(delegate().menus().accountMenuItem->isHidden());
    EXPECT_FALSE(delegate().domain());
    EXPECT_TRUE(delegate().manager());  // kept until the next launch
    EXPECT_FALSE(delegate().signalScheduler());
    EXPECT_FALSE(delegate().evictionCoordinator());
  }
}

TEST_F(DomainLifecycleTest, ATerminationWhoseSignalFailsKeepsTheDomain) {
  launchDomain("127.0.0.1:1");
  fileProviderSystem->fail("signal");
  fileProviderSystem->clearCalls();
  terminate(DomainRemovalMode::removeAll);
  // The failed signal ends the sequence: no disconnect and no removal follow, and the domain stays
  // set. The coordinator is gone all the same, so it is dropped whether or not the signal
  // succeeds.
  EXPECT_EQ(fileProviderSystem->calls(), Calls{"signal 127.0.0.1:1 " + working});
  EXPECT_TRUE(log.contains("signal failed on purpose"));
  EXPECT_TRUE(delegate().domain());
  EXPECT_FALSE(delegate().evictionCoordinator());

  // Without a domain only the host's own side is touched.
  TearDown();
  SetUp();
  delegate().menus().accountMenuItem->setHidden(false);
  terminate(DomainRemovalMode::removeAll);
  EXPECT_TRUE(fileProviderSystem->calls().empty());
  EXPECT_TRUE(delegate().menus().accountMenuItem->isHidden());
}

TEST_F(DomainLifecycleTest, QuittingDisconnectsAndRemovesKeepingUnsynchronisedChanges) {
  // An empty failing means that no step is made to fail. launched also gives the expected presence
  // of the domain after quitting.
  struct Case {
    std::string name;
    bool launched;
    std::string failing;
    Calls calls;
  };
  const Case cases[] = {
      {"no domain", false, "", {}},
      {"a domain", true, "", {"disconnect 127.0.0.1:1 Terminate", "remove 127.0.0.1:1 1"}},
      {"the disconnect fails", true, "disconnect", {"disconnect 127.0.0.1:1 Terminate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    launch();
    if (c.launched) launchDomain("127.0.0.1:1");
    if (!c.failing.empty()) fileProviderSystem->fail(c.failing);
    // Calls and records of the launch are dropped, so what is compared below comes from quitting
    // alone.
    fileProviderSystem->clearCalls();
    recorder.clear();
    desktop::Application::shared()->terminate();
    // terminate() returns while the application still waits for its reply, even without a domain.
    // The end shows only later, as the terminated record, and it must come when the disconnect
    // fails too.
    EXPECT_TRUE(desktop::Application::shared()->isWaitingForTerminationReply());
    ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("terminated"); }));
    EXPECT_EQ(fileProviderSystem->calls(), c.calls);
    EXPECT_FALSE(delegate().signalScheduler());
    EXPECT_EQ(delegate().domain().has_value(), c.launched);  // domain and manager stay set
    // Both sides are booleans: the log line has to appear in the row with the failing disconnect
    // and be absent from the others.
    EXPECT_EQ(log.contains("disconnect failed on purpose"), !c.failing.empty());
  }
}

TEST_F(DomainLifecycleTest, TheDependentLaunchWithAnExpiredTokenRemovesTheDomainAndExits) {
  launchDomain("127.0.0.1:1");
  fileProviderSystem->clearCalls();
  // Atomic because the exit may be requested on another thread than the one polling here. It
  // starts at -1 so that the exit code 0 cannot be mistaken for the initial value.
  std::atomic<int> status{-1};
  // The handler stands in for the real exit, which would end the test process. It notes the code
  // first and then throws, so the code behind the exit request does not run on as if nothing had
  // happened.
  desktop::Process::setExitHandler([&](int code) {
    status = code;
    throw desktop::ExitRequested{code};
  });
  OAuthManager::shared().setCredential(std::nullopt);  // no credential counts as expired
  delegate().launchByClassicOrvane();
  ASSERT_TRUE(desktop::testing::runUntil([&] { return status == 0; }));
  EXPECT_EQ(fileProviderSystem->calls(), (Calls{"signal 127.0.0.1:1 " + working, "disconnect 127.0.0.1:1 Terminating",
                                                "remove 127.0.0.1:1 0"}));
  EXPECT_TRUE(log.contains("Token is invalid"));
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !alerts.empty(); }));
  EXPECT_EQ(alerts[0].message, "Certification expiration date has passed");
  EXPECT_EQ(alerts[0].informative, "Please restart the application and try again.");
  EXPECT_EQ(alerts[0].style, desktop::Alert::Style::critical);
}

TEST_F(DomainLifecycleTest, ADependentLaunchWhoseDomainMatchesNoEnvironmentAlertsAndGoesOn) {
  // The credential is valid for another hour, so this launch passes the expiry test that ended the
  // one above and fails at the host alone.
  Credential credential{"access", "refresh", "Bearer", std::chrono::system_clock::now() + std::chrono::hours(1),
                        "alice", std::nullopt};
  // Kept in the (test's) keychain too: a credential notice from another
  // test's process on the shared bus reloads it from there.
  OAuthManager::shared().takeCredential(credential);
  sharedContainerDefaults().setDomain("nowhere.example.com");
  delegate().launchByClassicOrvane();
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !alerts.empty(); }));
  EXPECT_EQ(alerts[0].message, "The service host \"nowhere.example.com\" is not one of the known environments.");
  EXPECT_EQ(alerts[0].informative, "Please wait a few minutes and try again.");
  EXPECT_FALSE(recorder.contains("reset(false)"));  // no logout
  // The file provider is left alone: this end of the launch shows an alert but neither removes a
  // domain nor logs out.
  EXPECT_TRUE(fileProviderSystem->calls().empty());
}

}  // namespace
}  // namespace orvane::testing

namespace orvane::testing {
namespace {

// The dependent launch against the emulator, whose answer to the team
// account's request is armed as a fault.
class DependentLaunchAlertTest : public DomainLifecycleTest {
 protected:
  // The order counts: the emulator must run before its host can be written to the backends file,
  // and the file must be complete before the environment variable names it. The local entry alone
  // points at the emulator, and the shared domain selects it.
  void SetUp() override {
    DomainLifecycleTest::SetUp();
    emulator = std::make_unique<Emulator>(DEMO_SEED_PATH);
    const auto backends = folder.path() / "emulator-backends.json";
    std::ofstream(backends) << nlohmann::json{
        {"local", {{"domain", emulator->host()}, {"clientID", "c"}, {"clientSecret", "s"}}},
        {"staging", {{"domain", stagingHost}, {"clientID", "c"}, {"clientSecret", "s"}}},
        {"production", {{"domain", productionHost}, {"clientID", "c"}, {"clientSecret", "s"}}},
    }.dump();
    backendsFile = std::make_unique<desktop::testing::ScopedEnvironment>("ORVANE_BACKENDS_FILE", backends.string());
    sharedContainerDefaults().setDomain(emulator->host());
    storeSignIn();
  }
  // A stored sign-in whose tokens the emulator does not know.
  void storeSignIn() {
    const Credential credential{"a", "r", "Bearer", std::chrono::system_clock::now() + std::chrono::hours(1),
                                "alice", std::nullopt, emulator->host()};
    // The keychain and the manager get the same credential, so a reload from the keychain finds
    // what the manager already holds.
    KeychainManager::shared().saveSecrets(OrvaneSecrets{OrvaneOAuthCredential(credential), "password"});
    OAuthManager::shared().setCredential(credential);
  }
  // The base goes first, so the host side is torn down while the emulator and its backends file
  // are still there. The variable and the emulator follow in the reverse order of their creation.
  void TearDown() override {
    DomainLifecycleTest::TearDown();
    backendsFile.reset();
    emulator.reset();
  }
  // The method follows from the path: the token request is armed as POST and other paths as GET.
  // The comparison is exact, so a longer token path would be armed as GET and miss the refresh.
  void arm(const std::string& path, int status, const nlohmann::json& body, int count = 4) {
    const auto fault = nlohmann::json{{"method", path == "/api/v1/oauth/token" ? "POST" : "GET"},
                                      {"pathPrefix", path},
                                      {"count", count},
                                      {"action", "status"},
                                      {"status", status},
                                      {"body", body}};
    // Arming answers 201, not 200. The assertion leaves only this helper, so the caller goes on
    // after a failure.
    ASSERT_EQ(emulator->admin("POST", "/faults", fault.dump()).first, 201);
  }

  std::unique_ptr<Emulator> emulator;
  std::unique_ptr<desktop::testing::ScopedEnvironment> backendsFile;
};

TEST_F(DependentLaunchAlertTest, EachRefusalOfTheTeamAccountShowsItsAlertAndTheHostGoesOn) {
  struct Case {
    int status;
    nlohmann::json body;
    std::string message;
    std::string informative;
  };
  const std::string unsupported = "This method of login is not supported.";
  // The two device codes share one alert, and so do the two codes about the second factor. The
  // empty message in the last row means that its text is not compared, only the informative line.
  const Case cases[] = {
      {401, {{"code", "unauthorized"}}, "Authentication failed.", "Incorrect combination of information entered."},
      {403, {{"code", "deviceAwaitingApproval"}}, "Device restrictions are set.", unsupported},
      {403, {{"code", "deviceNotRegistered"}}, "Device restrictions are set.", unsupported},
      {403, {{"code", "requireOnetimeToken"}}, "Two factor authentication requested.", unsupported},
      {403, {{"code", "twoFactorSetupRequired"}}, "Two factor authentication requested.", unsupported},
      {404, {{"code", "notFound"}}, "", "Please wait a few minutes and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // Without this the wait below would end at once on the previous row's alert, and alerts[0]
    // would be the wrong one.
    alerts.clear();
    storeSignIn();
    // Faults left from the previous row could otherwise answer this row's request with the old
    // refusal.
    emulator->admin("DELETE", "/faults");
    arm("/api/v1/enterprise", c.status, c.body);
    // A refused token is refused once more when it is refreshed.
    if (c.status == 401) arm("/api/v1/oauth/token", 401, c.body);
    // The same delegate serves all rows, so each later row also shows that the host was still
    // usable after the alert before it.
    delegate().launchByClassicOrvane();
    ASSERT_TRUE(desktop::testing::runUntil([&] { return !alerts.empty(); }));
    if (!c.message.empty()) {
      EXPECT_EQ(alerts[0].message, c.message);
    }
    EXPECT_EQ(alerts[0].informative, c.informative);
    EXPECT_EQ(alerts[0].style, desktop::Alert::Style::critical);
  }
  // The recorder is not cleared in the loop, so this covers the launches of all rows together.
  EXPECT_FALSE(recorder.contains("reset(false)"));  // no logout
  EXPECT_TRUE(fileProviderSystem->calls().empty());
}

TEST_F(DependentLaunchAlertTest, TheTeamAccountGoesOnToTheEndOfTheAuthentication) {
  // The name in this answer comes back in the awaited record, which shows that the team account
  // was read from the service and handed on to the end of the authentication.
  arm("/api/v1/enterprise", 200, {{"id", "e1"}, {"name", "Wonderland"}, {"storageType", "OBJECT STORAGE"}}, 1);
  delegate().launchByClassicOrvane();
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("didFinishAuthentication Wonderland"); }));
  EXPECT_TRUE(alerts.empty());
}

}  // namespace
}  // namespace orvane::testing

namespace orvane::testing {
namespace {

// Fills the places that hold a sign-in: account and current user in the shared defaults, secrets
// and device registrations in the keychain, and the credential in memory. The tests then tell a
// logout from the authenticator's reset by what is left.
class LogoutTest : public DomainLifecycleTest {
 protected:
  void SetUp() override {
    DomainLifecycleTest::SetUp();
    auto& shared = sharedContainerDefaults();
    shared.setAccount("alice");
    shared.setCurrentUser(VQMUser{"u1", "alice", std::nullopt, std::nullopt, false});
    const Credential credential{"access", "refresh", "Bearer",
                                std::chrono::system_clock::now() + std::chrono::hours(1), "alice", std::nullopt};
    KeychainManager::shared().saveSecrets(OrvaneSecrets{OrvaneOAuthCredential(credential), "password"});
    KeychainManager::shared().saveDeviceRegistrations(devices);
    OAuthManager::shared().setCredential(credential);
  }
  // Kept as a member so that SetUp() can store the list and a test can compare the keychain with
  // it afterwards.
  const std::vector<OrvaneDeviceRegistration> devices{{"digest", std::nullopt, "127.0.0.1:1", "alice"}};
};

TEST_F(LogoutTest, LogoutRemovesTheDomainBeforeForgettingTheSignInAndShowsTheSignInWindow) {
  launch();
  launchDomain("127.0.0.1:1");
  delegate().setIsLogin(true);
  // Three outcomes are possible: empty if no removal took place, false if the user was already
  // forgotten, true if the user was still known. Only the last one passes.
  std::optional<bool> userAtRemoval;
  fileProviderSystem->onRemove([&] { userAtRemoval = sharedContainerDefaults().currentUser().has_value(); });
  fileProviderSystem->clearCalls();
  recorder.clear();
  delegate().logout(true);
  // logout() works on after it returns. Presenting the window is the last recorded step, so the
  // expectations start there.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("presentAuthenticationWindow"); }));
  EXPECT_EQ(fileProviderSystem->calls(), (Calls{"signal 127.0.0.1:1 " + working, "disconnect 127.0.0.1:1 Terminating",
                                                "remove 127.0.0.1:1 0"}));
  EXPECT_EQ(userAtRemoval, true);
  // The context is cleared and the device state reset without keeping the identity before the
  // sign-in window appears; a window shown earlier could still meet the old state.
  EXPECT_EQ(recorder.calls(), (Calls{"clearContext", "reset(false)", "updateState idle", "presentAuthenticationWindow"}));
  EXPECT_FALSE(delegate().isLogin());
  EXPECT_FALSE(delegate().domain());
  EXPECT_EQ(KeychainManager::shared().loadSecrets(), std::nullopt);
  EXPECT_EQ(OAuthManager::shared().credential(), std::nullopt);
  EXPECT_EQ(KeychainManager::shared().loadDeviceRegistrations(), devices);  // not touched here
  EXPECT_EQ(sharedContainerDefaults().account(), std::nullopt);
  EXPECT_EQ(sharedContainerDefaults().currentUser(), std::nullopt);
  for (const char* line : {"isShownAuthenticationWindow: true", "Terminating file provider extension",
                           "File provider extension terminated", "Removing authentication data from storage",
                           "Authentication data removed", "Presenting authentication window"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
}

TEST_F(LogoutTest, ALogoutWhoseStoredSignInCannotBeRemovedGoesOnAndSaysSo) {
  launch();
  // Only remove() throws, so the logout fails exactly where it deletes the stored sign-in.
  struct Refusing final : SecretStore {
    std::optional<std::string> load(const std::string&, const std::string&) override { return std::nullopt; }
    void save(const std::string&, const std::string&, const std::string&) override {}
    void remove(const std::string&, const std::string&) override { throw std::runtime_error("the keyring is locked"); }
  };
  KeychainManager::shared().setStore(std::make_shared<Refusing>());
  recorder.clear();
  delegate().logout(true);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("presentAuthenticationWindow"); }));
  EXPECT_TRUE(log.contains("Presenting authentication window after error"));
  // The account and the user in the shared defaults are forgotten even though the keychain
  // refused, so the failure does not leave the host looking signed in.
  EXPECT_EQ(sharedContainerDefaults().account(), std::nullopt);
  EXPECT_EQ(sharedContainerDefaults().currentUser(), std::nullopt);

  // Without the window asked for, nothing is presented.
  recorder.clear();
  delegate().logout(false);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("updateState idle"); }));
  ASSERT_TRUE(desktop::testing::runUntil([&] { return log.contains("isShownAuthenticationWindow: false"); }));
  // Absence can only be tested once queued work has had its turn, so the main queue runs once more
  // before the last expectation.
  desktop::testing::spin();
  EXPECT_FALSE(recorder.contains("presentAuthenticationWindow"));
}

TEST_F(LogoutTest, TheAuthenticatorResetKeepsTheDomainTheDeviceAndTheStoredAccount) {
  for (const bool window : {false, true}) {
    SCOPED_TRACE(window);
    TearDown();
    SetUp();
    launch({}, {"orvaneauth://launch"});
    // The launch presents the window itself. Waiting for that record keeps it from arriving after
    // the recorder is cleared below and passing for the reset's own.
    ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("presentAuthenticationWindow"); }));
    launchDomain("127.0.0.1:1");
    // This flag chooses between the two ends of the reset: a window already loaded switches to the
    // authentication view, otherwise a new one is presented.
    hasWindow = window;
    fileProviderSystem->clearCalls();
    recorder.clear();
    delegate().setIsLogin(true);
    delegate().resetForAuthenticatorLaunch();
    const std::string shown = window ? "showAuthenticationVC" : "presentAuthenticationWindow";
    ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains(shown); }));
    // Here the device state is reset with true, which keeps the identity, and before the context
    // is cleared. A logout clears the context first and resets with false.
    EXPECT_EQ(recorder.calls(), (Calls{"reset(true)", "clearContext", "updateState idle", shown}));
    EXPECT_TRUE(log.contains(window ? "Authentication window already loaded -> showAuthenticationVC"
                                    : "Authentication window not loaded -> present"));
    EXPECT_FALSE(delegate().isLogin());
    // No call reaches the file provider, so the domain stays mounted while the user authenticates
    // again. Account and secrets stay too, and only the login flag is taken back.
    EXPECT_TRUE(fileProviderSystem->calls().empty());
    EXPECT_TRUE(delegate().domain());
    EXPECT_EQ(sharedContainerDefaults().account(), "alice");
    EXPECT_TRUE(KeychainManager::shared().loadSecrets());
  }
}

}  // namespace
}  // namespace orvane::testing
