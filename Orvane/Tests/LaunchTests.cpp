// The launch: the modes, the reporting client's release and filter, the
// early links and documents that fix the mode,
// the settings argument, the test-run stop, the initial domain, the
// stored-credential check, and the clearing after an authenticator launch.
#include <gtest/gtest.h>

#include <QWidget>

#include "Common/Bundle.h"
#include "Common/KeychainManager.h"
#include "Common/OAuthManager.h"
#include "Common/SharedContainerDefaults.h"
#include "HostFixture.h"
#include "Platform/Desktop/ErrorReporter.h"
#include "Platform/Desktop/Process.h"
#include "Platform/Desktop/StatusItem.h"

namespace orvane::testing {
namespace {

using Calls = std::vector<std::string>;

// Takes the place of the archive window and only notes the archives it is given, so the archives
// named in these tests need not exist. The base class gets an empty view controller because no
// content is looked at.
class FakeUnarchiveWindowController final : public UnarchiveWindowController {
 public:
  FakeUnarchiveWindowController() : UnarchiveWindowController(std::make_shared<desktop::ViewController>()) {}
  void startUnarchive(const std::filesystem::path& archive) override { started.push_back(archive); }
  // Kept in call order; the size tells how many archives were really started and not ignored.
  std::vector<std::filesystem::path> started;
};

// Reads the stored value itself, so nullopt means that the launch wrote no domain at all, which
// differs from having written either host.
std::optional<std::string> initialDomain() { return standardUserDefaults().string(defaultsInitialDomainKey); }

// Compares the whole list of recorded calls in order for each mode, so a step that is added,
// dropped or moved fails here. A deliberate change to the launch steps needs the same change in
// this table.
TEST_F(HostTest, EachLaunchModeRunsItsOwnSteps) {
  // The arguments and the opened links go into launch() together; the other fields are what must
  // be seen afterwards. An empty list of calls, as for the archive, means that none of the
  // recorded steps may run.
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::string> opened;
    LaunchMode mode;
    bool statusItem;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {"stand-alone", {}, {}, LaunchMode::normal, true,
       {"migrate", "cleanupLegacyKeychain", "setupAuthenticationSubscriptions", "isAuthenticated",
        "presentAuthenticationWindow"}},
      // Ends in an alert.
      {"dependent", {"-psn", "-ORVANE"}, {}, LaunchMode::fromClassicOrvane, true,
       {"migrate", "cleanupLegacyKeychain", "setupAuthenticationSubscriptions"}},
      {"archive", {}, {"file:///tmp/x/photos.orvanezip"}, LaunchMode::unarchiving, false, {}},
      {"authenticator link", {}, {"orvaneauth://launch?x=1"}, LaunchMode::authenticator, true,
       {"setupAuthenticationSubscriptions", "reset(true)", "clearContext", "updateState idle", "presentAuthenticationWindow"}},
      // Only the first of one request counts.
      {"link, then archive", {}, {"orvaneauth://launch", "file:///tmp/a.orvanezip"}, LaunchMode::authenticator,
       true, {"setupAuthenticationSubscriptions", "reset(true)", "clearContext", "updateState idle", "presentAuthenticationWindow"}},
      {"not an archive (capitals)", {}, {"file:///tmp/a.ORVANEZIP"}, LaunchMode::normal, true,
       {"migrate", "cleanupLegacyKeychain", "setupAuthenticationSubscriptions", "isAuthenticated",
        "presentAuthenticationWindow"}},
  };
  // Registered once for all rounds and has to outlast their TearDown and SetUp: without a
  // controller the archive case would end with status 1 instead of nullopt.
  desktop::Storyboard::named("Main").registerController(
      "UnarchiveWindowController", [] { return std::make_shared<FakeUnarchiveWindowController>(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp before the test body, so each round first closes the
    // fixture that is open and then makes a new one. The SetUp of the last round is paired with
    // the framework's own TearDown.
    TearDown();
    SetUp();
    if (c.mode == LaunchMode::fromClassicOrvane) {
      // A stored sign-in whose domain is of no environment (in the test's
      // keychain too, which a credential notice from another test's process
      // on the shared bus reloads it from).
      OAuthManager::shared().takeCredential(Credential{
          "a", "r", "Bearer", std::chrono::system_clock::now() + std::chrono::hours(1), "alice", std::nullopt});
      // With no environment for this domain the dependent launch cannot go on to a sign-in, which
      // gives the alert awaited below.
      sharedContainerDefaults().setDomain("nowhere.example.com");
    }
    // nullopt means that the host goes on running; a number is the status with which the launch
    // ends the process.
    EXPECT_EQ(launch(c.arguments, c.opened), std::nullopt);
    EXPECT_EQ(delegate().launchMode(), c.mode);
    EXPECT_EQ(delegate().statusItem() != nullptr, c.statusItem);
    // The window may be presented only after launch() has returned, so the event loop runs until
    // the last expected call is there. Comparing the calls earlier could find the list still
    // short.
    if (c.mode == LaunchMode::authenticator) {
      EXPECT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("presentAuthenticationWindow"); }));
    }
    if (c.mode == LaunchMode::fromClassicOrvane) {
      EXPECT_TRUE(log.contains("Dependent launch (Contains \"-ORVANE\" argument)"));
      EXPECT_TRUE(desktop::testing::runUntil([&] { return !alerts.empty(); }));
    }
    EXPECT_EQ(recorder.calls(), c.calls);
    // The launch event is sent in every mode, with its tag.
    EXPECT_EQ(reportedMessages(), Calls{"App Launched action=app_launch"});
    // The production host is expected in every mode, also for the archive and the authenticator
    // link, which skip the migration.
    EXPECT_EQ(initialDomain(), productionHost);
  }
  // The storyboard is shared by the tests of this process. A controller left behind would give a
  // window to the test that needs an archive launch to fail for want of one.
  desktop::Storyboard::named("Main").unregisterController("UnarchiveWindowController");
}

TEST_F(HostTest, ReportsBelowErrorLevelLeaveOutBreadcrumbsAndThreadsAndEveryReportNamesTheRelease) {
  launch();
  // Added after the launch event and before the five captures, so each of the five could carry it;
  // only error and fatal may.
  desktop::ErrorReporter::addBreadcrumb({"ui", "opened the menu", desktop::ReportLevel::info, {}});
  using Level = desktop::ReportLevel;
  for (Level level : {Level::debug, Level::info, Level::warning, Level::error, Level::fatal}) {
    desktop::ReportEvent event;
    event.level = level;
    event.message = desktop::levelName(level);
    desktop::ErrorReporter::capture(event);
  }
  const auto events = reportedEvents();
  ASSERT_EQ(events.size(), 6u);  // the launch, then the five
  const std::string release = std::string(Bundle::hostIdentifier) + "@" + Bundle::version() + "+" + Bundle::build();
  // rfind with position 0 can match only at the very start, so 0 means that the release begins
  // with this text.
  EXPECT_EQ(release.rfind("com.halvendor.orvane.macos@", 0), 0u);
  // Only digits and dots are allowed in the version, so a placeholder that the build did not fill
  // in, or a suffix such as "-beta", fails here.
  EXPECT_EQ(Bundle::version().find_first_not_of("0123456789."), std::string::npos) << Bundle::version();
  for (const auto& event : events) {
    SCOPED_TRACE(event.dump());
    EXPECT_EQ(event["release"], release);
    const std::string level = event["level"];
    if (level == "error" || level == "fatal") {
      ASSERT_TRUE(event.contains("breadcrumbs"));
      EXPECT_NE(event["breadcrumbs"].dump().find("opened the menu"), std::string::npos);
      ASSERT_TRUE(event.contains("threads"));
      EXPECT_FALSE(event["threads"].empty());
    } else {
      // For breadcrumbs a missing key and an empty list are both accepted; for threads the key
      // itself must be absent.
      EXPECT_TRUE(!event.contains("breadcrumbs") || event["breadcrumbs"].empty());
      EXPECT_FALSE(event.contains("threads"));
    }
  }
  // Events are in the order of capture, so the first is the one sent by launch() itself.
  EXPECT_EQ(events[0]["message"], "App Launched");
  EXPECT_EQ(events[0]["level"], "info");
}

// The link arrives while the delegate exists but the launch has not run, as when the desktop
// starts the process by opening an archive. It has to be kept and then decide the mode.
TEST_F(HostTest, AnArchiveThatStartsTheProcessFixesTheModeBeforeLaunchCompletes) {
  std::shared_ptr<FakeUnarchiveWindowController> window;
  // The factory also stores the controller in the local variable, which is how the test reaches
  // the object that the delegate asked the storyboard for.
  desktop::Storyboard::named("Main").registerController("UnarchiveWindowController", [&] {
    window = std::make_shared<FakeUnarchiveWindowController>();
    return window;
  });
  // Made by hand because open() comes before launch() here and needs a delegate to receive the
  // link.
  makeDelegate();
  desktop::Application::shared()->open({"file:///tmp/my%20photos.orvanezip"});
  EXPECT_EQ(delegate().launchMode(), LaunchMode::undefined);  // kept until launch
  launch();
  // The factory refers to a local variable of this test, so it must be gone before the test
  // returns. Doing it ahead of the first ASSERT covers an early return as well.
  desktop::Storyboard::named("Main").unregisterController("UnarchiveWindowController");
  EXPECT_EQ(delegate().launchMode(), LaunchMode::unarchiving);
  // The archive started the process, so the process is to end with the extraction.
  EXPECT_TRUE(delegate().shouldTerminateAfterUnarchive());
  EXPECT_TRUE(delegate().isUnarchiving());
  ASSERT_TRUE(window);
  // The path is percent-decoded, %20 becoming a space, while the log line checked below keeps the
  // link as it was received.
  EXPECT_EQ(window->started, std::vector<std::filesystem::path>{"/tmp/my photos.orvanezip"});
  EXPECT_EQ(window->window().level(), desktop::Window::Level::floating);
  EXPECT_TRUE(window->window().isVisible());
  EXPECT_TRUE(log.contains("url: file:///tmp/my%20photos.orvanezip"));
  // A second archive while the first is extracted is ignored; the shortcut
  // stays without handler in an archive launch.
  desktop::Application::shared()->open({"file:///tmp/other.orvanezip"});
  EXPECT_TRUE(log.contains("Ignored because we are currently unarchiving"));
  // Still one start: the second archive was neither queued nor handed to the open window.
  EXPECT_EQ(window->started.size(), 1u);
  EXPECT_FALSE(delegate().globalShortcut().hasKeyDownHandler());
}

// No controller is registered in this test, so the storyboard has nothing to make the window from.
// What follows depends on how the host was started: an archive launch ends with status 1, a normal
// launch goes on.
TEST_F(HostTest, AnArchiveLaunchWhoseWindowCannotBeMadeEnds) {
  EXPECT_EQ(launch({}, {"file:///tmp/photos.orvanezip"}), 1);
  EXPECT_FALSE(delegate().isUnarchiving());
  EXPECT_TRUE(log.contains("The archive window cannot be made"));
  // A running host stays, ready for the next archive.
  TearDown();
  SetUp();
  EXPECT_EQ(launch(), std::nullopt);
  desktop::Application::shared()->open({"file:///tmp/photos.orvanezip"});
  // The failed attempt must not leave the unarchiving state set, since a host in that state
  // ignores further archives.
  EXPECT_FALSE(delegate().isUnarchiving());
}

TEST_F(HostTest, TheAuthenticatorLinkMakesAnAccessoryWithItsOwnMenuAndMarksTheSignInForClearing) {
  launch({}, {"orvaneauth://launch"});
  EXPECT_EQ(desktop::Application::shared()->activationPolicy(), desktop::ActivationPolicy::accessory);
  EXPECT_EQ(delegate().statusItem()->menu(), delegate().menus().authenticatorStatusItemMenu);
  // The mark is left in the shared defaults for a later process; the next stand-alone launch acts
  // on it and sets it back to false.
  EXPECT_EQ(sharedContainerDefaults().defaults().boolValue(defaultsShouldClearAuthenticationOnNextNormalLaunchKey),
            true);
  // A second link runs the same steps again.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.calls().size() == 5; }));
  // Opened only after all five calls of the first link are recorded; otherwise the calls of the
  // two runs could mix and the order compared below would not be fixed.
  desktop::Application::shared()->open({"orvaneauth://launch"});
  // Five calls from each link make ten.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.calls().size() == 10; }));
  const Calls once{"setupAuthenticationSubscriptions", "reset(true)", "clearContext", "updateState idle",
                   "presentAuthenticationWindow"};
  Calls twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(recorder.calls(), twice);
}

// An authenticator link is accepted only as the start of a process. In a normal launch it leads to
// a warning and the mode stays as it was.
TEST_F(HostTest, LinksInOtherModesAreRefused) {
  launch();
  desktop::Application::shared()->open({"orvaneauth://launch"});
  EXPECT_TRUE(log.contains("Ignored because Sync is already running"));
  // The result is not checked here, because a wait that runs out shows up in the count of alerts
  // on the next line.
  desktop::testing::runUntil([&] { return !alerts.empty(); });
  // An ASSERT, since the lines below read alerts[0], which must exist.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Orvane is already running.");
  EXPECT_EQ(alerts[0].informative, "Please quit Orvane and open the \"Launch App\" link again.");
  EXPECT_EQ(alerts[0].style, desktop::Alert::Style::warning);
  EXPECT_EQ(delegate().launchMode(), LaunchMode::normal);

  // Eviction links: no domain yet, no path, an empty path.
  desktop::Application::shared()->open({"orvane://evict?path=Team%20A/Docs"});
  // The logged path is already decoded: Team%20A/Docs is shown as Team A/Docs.
  EXPECT_TRUE(log.contains("evict discarded: domain not ready (path=Team A/Docs)"));
  desktop::Application::shared()->open({"orvane://evict?path="});
  desktop::Application::shared()->open({"orvane://evict"});
  EXPECT_EQ(log.entries().size() > 0, true);
  size_t missing = 0;
  // Each comparison adds 0 or 1. "path=" and a link without any query must give the same message,
  // hence two.
  for (const auto& entry : log.entries()) missing += entry.message == "evict ignored: missing/empty path query item";
  EXPECT_EQ(missing, 2u);
  // Nothing is expected of an unknown link or of text that is no URL, except that open() returns
  // normally.
  desktop::Application::shared()->open({"orvane://unknown?x=1", "not a url \x01"});
}

TEST_F(HostTest, EvictionGoesToTheCoordinatorOnlyInADomainMode) {
  // Notes evictions in the fixture's recorder, where the test can wait for them like any other
  // call.
  struct Coordinator : EvictionCoordinatorInterface {
    Recorder& recorder;
    explicit Coordinator(Recorder& r) : recorder(r) {}
    void evict(const std::string& path) override { recorder.add("evict " + path); }
  };
  launch({}, {"orvaneauth://launch"});
  // A coordinator is set although the link must be refused, so that the refusal can come only from
  // the mode and not from a missing coordinator.
  delegate().setEvictionCoordinator(std::make_shared<Coordinator>(recorder));
  desktop::Application::shared()->open({"orvane://evict?path=a"});
  EXPECT_TRUE(log.contains("evict ignored: launchMode=authenticator"));
  TearDown();
  SetUp();
  launch();
  delegate().setEvictionCoordinator(std::make_shared<Coordinator>(recorder));
  desktop::Application::shared()->open({"orvane://evict?path=Team/Docs"});
  // Waits, because the coordinator may be called only after open() has returned.
  EXPECT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("evict Team/Docs"); }));
}

TEST_F(HostTest, TheEnvironmentArgumentWritesTheInitialDomainAndExits) {
  // Status 0 means that the process ends once the domain is written. The launch event is still
  // sent, so the reporting client starts before this argument is handled.
  EXPECT_EQ(launch({"--environment=public"}), 0);
  EXPECT_EQ(initialDomain(), productionHost);
  EXPECT_EQ(reportedMessages(), Calls{"App Launched action=app_launch"});
  EXPECT_TRUE(recorder.calls().empty());  // before any mode is chosen
  EXPECT_EQ(delegate().launchMode(), LaunchMode::undefined);
  EXPECT_TRUE(log.contains("Initial configuration has been completed based on Environment ID public"));

  TearDown();
  SetUp();
  // -ORVANE is the argument that marks a dependent launch; next to --environment it is not acted
  // on, and the process ends with 0 as before.
  EXPECT_EQ(launch({"--environment=staging", "-ORVANE"}), 0);  // the environment wins
  EXPECT_EQ(initialDomain(), stagingHost);
  // The next stand-alone launch writes the production host again.
  TearDown();
  SetUp();
  // Stored beforehand so that finding the production host afterwards proves a write by the launch,
  // not just a default.
  standardUserDefaults().setString(defaultsInitialDomainKey, stagingHost);
  EXPECT_EQ(launch(), std::nullopt);
  EXPECT_EQ(initialDomain(), productionHost);
  EXPECT_TRUE(log.contains("Initial domain: " + productionHost));
}

// Only the exact value "public" selects the production host. An unknown value, a key without value
// and a missing query all fall back to staging.
TEST_F(HostTest, SettingsLinksChooseTheEnvironment) {
  const std::pair<std::string, std::string> cases[] = {
      {"orvane://settings?environment=public", productionHost},
      {"orvane://settings?environment=staging", stagingHost},
      {"orvane://settings?environment=other", stagingHost},
      {"orvane://settings?environment", stagingHost},
      {"orvane://settings", stagingHost},
  };
  for (const auto& [url, host] : cases) {
    SCOPED_TRACE(url);
    TearDown();
    SetUp();
    // As a start link it behaves like the --environment argument: the domain is written and the
    // launch ends with 0.
    EXPECT_EQ(launch({}, {url}), 0);
    EXPECT_EQ(initialDomain(), host);
  }
}

// The same link that ends a starting process must leave a running host alone apart from the stored
// domain.
TEST_F(HostTest, ASettingsLinkHandedToARunningHostChangesTheSettingAndKeepsItRunning) {
  EXPECT_EQ(launch(), std::nullopt);
  EXPECT_EQ(initialDomain(), productionHost);
  desktop::Application::shared()->open({"orvane://settings?environment=staging"});
  // Lets pending events run, so that an exit or a removal of the status item that was merely
  // queued would show in the checks below.
  desktop::testing::spin();
  EXPECT_EQ(initialDomain(), stagingHost);
  EXPECT_NE(delegate().statusItem(), nullptr);

  // Without the backends settings nothing can be written: a start with the
  // argument ends with status 1.
  TearDown();
  SetUp();
  // Set after SetUp and before launch(), so this launch finds the path of a file that does not
  // exist.
  desktop::testing::ScopedEnvironment missing("ORVANE_BACKENDS_FILE", (folder.path() / "missing.json").string());
  // Status 1 tells the caller of the process that nothing was configured; a successful run of the
  // same argument gives 0.
  EXPECT_EQ(launch({"--environment=public"}), 1);
  EXPECT_TRUE(log.contains("Initial configuration failed: "));
}

TEST_F(HostTest, WindowsClosingAreSaidOnStandardOutput) {
  launch();
  // A window with an identifier that is named, one with another identifier and one with none.
  for (const char* identifier : {"CreateSharedLinkWindow", "SomethingElse", ""}) {
    desktop::Window window(new QWidget);
    window.setIdentifier(identifier);
    delegate().windowWillClose(window);
  }
  // Three windows give two lines, so one of the last two closes without a word.
  EXPECT_EQ(output, (std::vector<std::string>{"Window with identifier 'CreateSharedLinkWindow' closed",
                                              "Unknown window closed"}));
}

TEST_F(HostTest, ATestRunStopsRightAfterTheReportingClientStarted) {
  // Left over from an earlier run, as it were; the launch has to remove it even though it stops
  // early.
  sharedContainerDefaults().defaults().setString(defaultsPasswordKey, "secret");
  // The presence of this variable is what makes the launch a test run. It must be set before
  // launch() and is undone when the test body ends.
  desktop::testing::ScopedEnvironment test("XCTestConfigurationFilePath", "/tmp/x.xctestconfiguration");
  // Without the variable this argument would return 0 and write a domain. nullopt here, and no
  // initial domain below, show that the stop comes before the arguments are handled.
  EXPECT_EQ(launch({"--environment=public"}), std::nullopt);
  EXPECT_TRUE(log.contains("👺 Test"));
  EXPECT_EQ(reportedMessages(), Calls{"App Launched action=app_launch"});
  EXPECT_EQ(sharedContainerDefaults().defaults().string(defaultsPasswordKey), std::nullopt);
  EXPECT_EQ(initialDomain(), std::nullopt);
  EXPECT_EQ(delegate().statusItem(), nullptr);
}

TEST_F(HostTest, TheSettingsItemIsHiddenBeforeVersion13) {
  // Has to be in place before launch(), after which the item is already expected to be hidden.
  desktop::ProcessInfo::setOperatingSystemVersionForTesting(desktop::OperatingSystemVersion{12, 6, 0});
  launch();
  EXPECT_TRUE(delegate().menus().settingsMenuItem->isHidden());
  // The second round sets no version, so the override must have been lifted between the rounds for
  // the item to be shown.
  TearDown();
  SetUp();
  launch();
  EXPECT_FALSE(delegate().menus().settingsMenuItem->isHidden());
}

TEST_F(HostTest, AStoredSignInIsRefreshedOnceAndTheDeviceChecked) {
  authenticated = true;
  // The domain must belong to a known backend, or the check would fail before the refresh; this
  // one is recorded as "local".
  sharedContainerDefaults().setDomain(localHost);
  launch();
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("check alice@127.0.0.1:1 normal"); }));
  const Calls calls = recorder.calls();
  // Only the last three calls are compared, since the ordinary steps of the launch come before
  // them. The wait above ends with the device check, which is expected to be the final call.
  const Calls tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (Calls{"refresh local", "currentDevicePermissionContext", "check alice@127.0.0.1:1 normal"}));
  EXPECT_TRUE(alerts.empty());
}

// Every way in which the check can fail must end alike: one critical alert, then a logout that
// brings back the sign-in window. The cases differ in how far the check gets.
TEST_F(HostTest, AFailedCredentialCheckAlertsAndLogsOut) {
  struct Case {
    std::string name;
    std::optional<std::string> domain;
    bool refreshFails;
    bool hasContext;
    // Whether the refresh is reached. The first two cases fail at the domain and never ask for it;
    // the others fail during the refresh or after it.
    bool refreshed;
  };
  const Case cases[] = {
      {"no stored domain", std::nullopt, false, true, false},
      {"a domain of no backend", "elsewhere.example.com", false, true, false},
      {"the refresh fails", "127.0.0.1:1", true, true, true},
      {"no sign-in context", "127.0.0.1:1", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // These switches describe the stored sign-in to the launch, so they are set after SetUp and
    // before launch().
    authenticated = true;
    refreshFails = c.refreshFails;
    hasContext = c.hasContext;
    if (c.domain) sharedContainerDefaults().setDomain(*c.domain);
    launch();
    // The logout ends by presenting the sign-in window.
    ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("presentAuthenticationWindow"); }));
    // The logout resets with false, whereas the authenticator link resets with true.
    EXPECT_TRUE(recorder.contains("reset(false)"));
    EXPECT_EQ(recorder.contains("refresh local"), c.refreshed);
    // Exactly one alert, so a failure is not reported a second time by the logout.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Authentication failed.");
    EXPECT_EQ(alerts[0].informative, "Please check your account and password again.");
    EXPECT_EQ(alerts[0].style, desktop::Alert::Style::critical);
  }
}

// The sign-in is kept in several places: account and user in the shared defaults, secrets in the
// keychain and the credential in the manager. All are filled first, so that each check for nullopt
// below shows a real removal.
TEST_F(HostTest, AStandAloneLaunchAfterAnAuthenticatorLaunchClearsTheSignInButKeepsTheDevice) {
  auto& shared = sharedContainerDefaults();
  // The mark that an authenticator launch leaves behind, set directly so that no such launch is
  // needed here.
  shared.defaults().setBool(defaultsShouldClearAuthenticationOnNextNormalLaunchKey, true);
  shared.setAccount("alice");
  shared.setCurrentUser(VQMUser{"u1", "alice", std::nullopt, std::nullopt, false});
  Credential credential{"access", "refresh", "Bearer", std::chrono::system_clock::now() + std::chrono::hours(1),
                        "alice", std::nullopt};
  KeychainManager::shared().saveSecrets(OrvaneSecrets{OrvaneOAuthCredential(credential), "password"});
  // Kept in the same keychain as the secrets but tied to the device, so it must come through the
  // clearing unchanged.
  const std::vector<OrvaneDeviceRegistration> devices{{"digest", std::nullopt, "127.0.0.1:1", "alice"}};
  KeychainManager::shared().saveDeviceRegistrations(devices);
  OAuthManager::shared().setCredential(credential);

  launch();
  EXPECT_TRUE(log.contains("Clear authentication data carried over from authenticator launch"));
  // Set back to false, or every later launch would throw away the new sign-in.
  EXPECT_EQ(shared.defaults().boolValue(defaultsShouldClearAuthenticationOnNextNormalLaunchKey), false);
  EXPECT_EQ(KeychainManager::shared().loadSecrets(), std::nullopt);
  EXPECT_EQ(OAuthManager::shared().credential(), std::nullopt);
  EXPECT_EQ(shared.account(), std::nullopt);
  EXPECT_EQ(shared.currentUser(), std::nullopt);
  EXPECT_EQ(KeychainManager::shared().loadDeviceRegistrations(), devices);
  // Cleared before the sign-in is asked for.
  const Calls calls = recorder.calls();
  // Both searches run over one copy, since iterators of two vectors cannot be compared. If
  // clearContext was never recorded, this is the end iterator and the comparison below fails.
  auto clear = std::find(calls.begin(), calls.end(), "clearContext");
  auto asked = std::find(calls.begin(), calls.end(), "isAuthenticated");
  EXPECT_LT(clear, asked);
  EXPECT_TRUE(recorder.contains("presentAuthenticationWindow"));
}

}  // namespace
}  // namespace orvane::testing
