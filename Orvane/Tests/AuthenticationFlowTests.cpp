// The authentication flow of the delegate: its reactions to the sign-in
// state, the failure handler's branches, the storage-type check, the end of
// a sign-in (plan, user, domain) against the emulator, and the closing of
// the sign-in window.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Common/KeychainManager.h"
#include "Common/OAuthManager.h"
#include "Common/OrvaneError.h"
#include "Common/SharedContainerDefaults.h"
#include "HostFixture.h"
#include "IntegrationSupport.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Orvane/Sources/AppDelegate/AuthenticationFlow.h"
#include "Orvane/Sources/DeviceRestriction/DeviceRestrictionManager.h"
#include "Orvane/Sources/UserInterface/AllowAccessViewController.h"
#include "Orvane/Sources/UserInterface/TwoFactorAuthenticationViewController.h"
#include "Platform/Desktop/Process.h"

namespace orvane::testing {
namespace {

using Calls = std::vector<std::string>;

// An empty controller that carries only a name, by which a test can tell which storyboard factory
// produced the content of the window.
class Screen : public desktop::ViewController {
 public:
  explicit Screen(std::string name) : name(std::move(name)) {}
  std::string name;
};

class AuthenticationFlowTest : public HostTest {
 protected:
  // The flow obtains its screens by name from the storyboard "Main", so the factories are
  // registered before anything is launched. The authenticator is shared by the whole process; its
  // context and state are reset, and the events are run, so that a test does not start with the
  // sign-in of the one before.
  void SetUp() override {
    HostTest::SetUp();
    auto& storyboard = desktop::Storyboard::named("Main");
    storyboard.registerController("AuthenticationWindowController", [] {
      return std::make_shared<desktop::WindowController>(std::make_shared<Screen>("AuthenticationViewController"));
    });
    storyboard.registerController("AuthenticationViewController",
                                  [] { return std::make_shared<Screen>("AuthenticationViewController"); });
    TwoFactorAuthenticationViewController::registerInStoryboard();
    AllowAccessViewController::registerInStoryboard();
    flow = std::make_shared<AuthenticationFlow>();
    makeDelegate(flow);
    Authenticator::shared().setContext(std::nullopt);
    Authenticator::shared().updateState(AuthenticationState::Case::idle);
    desktop::testing::spin();
  }
  // The sheet is dismissed while the window and the delegate still exist. The storyboard outlives
  // the fixture, so the names are taken out again, and the context is cleared for whichever test
  // follows.
  void TearDown() override {
    flow->dismissTwoFactorSheet();
    HostTest::TearDown();
    for (const char* name : {"AuthenticationWindowController", "AuthenticationViewController",
                             "TwoFactorAuthenticationViewController"}) {
      desktop::Storyboard::named("Main").unregisterController(name);
    }
    Authenticator::shared().setContext(std::nullopt);
  }
  // Names the installed content. A real controller such as AllowAccessViewController is not a
  // Screen and gives "other", so tests that reach one ask the flow's currentScreen instead.
  std::string content() {
    auto controller = flow->authenticationWindowController();
    if (!controller) return "no window";
    auto screen = std::dynamic_pointer_cast<Screen>(controller->contentViewController());
    return screen ? screen->name : "other";
  }
  // Clearing the log first makes the awaited line belong to this state and not to an earlier one.
  // The flow must already be subscribed, since the line comes from its sink; the final spin lets
  // the reaction to the state run as well.
  void publish(AuthenticationState state) {
    log.clear();
    Authenticator::shared().updateState(std::move(state));
    desktop::testing::runUntil([&] { return log.contains("AppDelegate.authenticatorState sink received"); });
    desktop::testing::spin();
  }
  void signedInContext() {
    Authenticator::shared().setContext(AuthenticationContext{
        "127.0.0.1:1", "alice", "pw", std::nullopt,
        Credential{"a", "r", "Bearer", std::chrono::system_clock::now() + std::chrono::hours(1), "alice",
                   "alice@example.com"}});
  }

  std::shared_ptr<AuthenticationFlow> flow;
};

TEST_F(AuthenticationFlowTest, EachSignInStateShowsItsScreenSheetOrNextStep) {
  launch();
  flow->setupAuthenticationSubscriptions();
  flow->setupAuthenticationSubscriptions();  // once
  // The current state comes first.
  desktop::testing::runUntil([&] { return log.contains("AppDelegate.authenticatorState sink received: idle"); });
  // The launch without a stored sign-in opened the window.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return flow->hasAuthenticationWindow(); }));
  // Registering under the same name replaces the factory. The changed name "… again" then shows
  // that the idle state installs a newly made screen and does not keep the one from the launch.
  desktop::Storyboard::named("Main").registerController(
      "AuthenticationViewController", [] { return std::make_shared<Screen>("AuthenticationViewController again"); });
  publish(AuthenticationState::Case::idle);
  EXPECT_EQ(content(), "AuthenticationViewController again");

  publish(AuthenticationState::Case::needsTwoFactor);
  ASSERT_TRUE(flow->presentedSheet());
  EXPECT_TRUE(log.contains("TwoFactorAuthenticationViewController presented"));
  publish(AuthenticationState::Case::needsTwoFactor);  // an issued token: the sheet stays
  EXPECT_TRUE(log.contains("Skip: a sheet is already presented"));

  // Neither of these two states may close the sheet; only the signed-in state further down does.
  for (auto state : {AuthenticationState::Case::authenticating, AuthenticationState::Case::needsTeamAccount}) {
    publish(state);
    EXPECT_TRUE(flow->presentedSheet());
  }
  // Signed in without context: the sheet goes, no device check.
  recorder.clear();
  publish(AuthenticationState::Case::authenticated);
  EXPECT_FALSE(flow->presentedSheet());
  EXPECT_TRUE(log.contains("Authentication context is empty"));
  // The same state is published once more, now with a context, so the context alone decides
  // whether the device check starts.
  signedInContext();
  publish(AuthenticationState::Case::authenticated);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("check alice@127.0.0.1:1 normal"); }));
  EXPECT_EQ(alerts.size(), 0u);
}

TEST_F(AuthenticationFlowTest, TheTwoStepSetupAlertOffersTheSignInPage) {
  for (const auto response : {desktop::Alert::firstButtonReturn, desktop::Alert::secondButtonReturn}) {
    SCOPED_TRACE(response);
    // Each answer needs a fresh flow, so the fixture is rebuilt by hand. The order keeps the calls
    // balanced: the first TearDown undoes the framework's SetUp, and the framework's last TearDown
    // undoes the SetUp of the final round. Two answers make three pairs.
    TearDown();
    SetUp();
    // Answers at once with the response of this round. It has to record the alert itself, because
    // the checks below count the entries in alerts, and it is set after SetUp so that rebuilding
    // the fixture cannot replace it.
    desktop::Alert::setPresenterForTesting([&, response](const desktop::Alert& alert, desktop::Window*) {
      alerts.push_back({alert.messageText, alert.informativeText, alert.alertStyle});
      EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Setting", "Cancel"}));
      return response;
    });
    launch();
    flow->setupAuthenticationSubscriptions();
    flow->showTwoFactorSetupAlert();  // no context: nothing
    EXPECT_TRUE(alerts.empty());
    signedInContext();
    flow->ensureAuthenticationWindow();
    publish(AuthenticationState::Case::needsTwoFactorSetup);
    // Awaited before the answers are told apart: the sign-in screen is installed again after
    // "Setting" as well as after "Cancel".
    ASSERT_TRUE(desktop::testing::runUntil([&] { return log.contains("AuthenticationViewController installed"); }));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "The two-step verification setting has not been completed.");
    EXPECT_EQ(alerts[0].informative, "Please setup two-step verification setting.");
    if (response == desktop::Alert::firstButtonReturn) {
      EXPECT_TRUE(log.contains("User chose Setting -> open sign in page"));
      ASSERT_FALSE(workspace->openedURLs().empty());
      EXPECT_NE(workspace->openedURLs().back().find("/users/sign_in"), std::string::npos);
    } else {
      EXPECT_TRUE(log.contains("User chose Cancel"));
    }
  }
}

TEST_F(AuthenticationFlowTest, FailuresLogOutResetOrOnlyAlert) {
  // The failure handler takes an exception_ptr, so these helpers wrap an error made from an HTTP
  // status or from a named case without throwing it.
  const auto status = [](HTTPStatusCode code) { return std::make_exception_ptr(OrvaneError(code, std::nullopt)); };
  const auto named = [](OrvaneError::Case c) { return std::make_exception_ptr(OrvaneError(c)); };
  struct Case {
    std::string name;
    bool authenticatorLaunch;
    bool window;
    std::exception_ptr error;
    std::string ending;  // "logout", "reset" or "alert"
    // A third value, "-", means that no alert appears; it belongs to the rows without a window,
    // which expect a log line instead.
    std::string message;  // of the alert, "" for the error's description
  };
  const std::string disabled =
      "It appears you have logged in with an account that has device restrictions disabled. Please log in again "
      "with a different account.";
  // The launch decides the ending: the same 401 logs out after a normal launch and resets after an
  // authenticator launch, while 403 does neither. A missing window changes only whether an alert
  // is shown. The disabled restriction has its own text only in the authenticator launch.
  const Case cases[] = {
      {"403", false, true, status(HTTPStatusCode::forbidden), "alert", ""},
      {"401, normal launch", false, true, status(HTTPStatusCode::unauthorized), "logout", ""},
      {"rejected credentials, no window", false, false, named(OrvaneError::Case::credentialsIncorrect), "logout", "-"},
      {"401, authenticator launch", true, true, status(HTTPStatusCode::unauthorized), "reset", ""},
      {"device restriction off, authenticator launch", true, true,
       named(OrvaneError::Case::notSetDeviceRestriction), "reset", disabled},
      {"device restriction off, normal launch", false, true, named(OrvaneError::Case::notSetDeviceRestriction),
       "logout", ""},
      {"authenticator launch, no window", true, false, named(OrvaneError::Case::authenticationRejected), "reset",
       "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Taken out before the launch, so that the launch finds no factory and the flow stays without
    // a window.
    if (!c.window) desktop::Storyboard::named("Main").unregisterController("AuthenticationWindowController");
    if (c.authenticatorLaunch) {
      launch({}, {"orvaneauth://launch"});
      // This launch itself records reset(true), the very entry that the "reset" rows look for
      // later. It is awaited here and cleared below, so it cannot be mistaken for the handler's.
      ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("reset(true)"); }));
    } else {
      launch();
    }
    // The launch asked for the sign-in window.
    ASSERT_TRUE(desktop::testing::runUntil([&] { return log.contains("Enter"); }));
    desktop::testing::spin();
    EXPECT_EQ(flow->hasAuthenticationWindow(), c.window);
    recorder.clear();
    alerts.clear();
    flow->handleAuthenticationFailure(c.error);
    // Both endings go through the same recorded call and differ in its argument: false for a
    // logout, true for a reset.
    if (c.ending == "logout") {
      ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("reset(false)"); }));
    } else if (c.ending == "reset") {
      ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("reset(true)"); }));
    } else {
      // Nothing is expected here, so there is no entry to wait for; the events are run before the
      // recorder is found empty.
      desktop::testing::spin();
      EXPECT_TRUE(recorder.calls().empty());
    }
    if (c.message == "-") {
      EXPECT_TRUE(alerts.empty());
      EXPECT_TRUE(log.contains("Authentication window is unavailable during"));
      continue;
    }
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].style, desktop::Alert::Style::critical);
    // An empty message leaves the text unchecked; for those rows the count and the critical style
    // are enough.
    if (!c.message.empty()) {
      EXPECT_EQ(alerts[0].message, c.message);
    }
  }
}

TEST_F(AuthenticationFlowTest, TheDeviceScreensReplaceTheSignInScreenAndTheAlertLeadsToTheRequest) {
  auto& storyboard = desktop::Storyboard::named("Main");
  for (const char* name : {"DeviceRestrictionAwaitViewController", "DeviceRestrictionRequestViewController"}) {
    // The pointer is captured by value and refers to a string literal, so the factory stays valid
    // after the loop variable is gone.
    storyboard.registerController(name, [name] { return std::make_shared<Screen>(name); });
  }
  launch();
  ASSERT_TRUE(desktop::testing::runUntil([&] { return flow->hasAuthenticationWindow(); }));
  EXPECT_EQ(flow->currentScreen(), "AuthenticationViewController");
  flow->showDeviceRestrictionAwaitVC();
  EXPECT_EQ(content(), "DeviceRestrictionAwaitViewController");
  EXPECT_EQ(flow->currentScreen(), "DeviceRestrictionAwaitViewController");
  flow->showDeviceRestrictionAlert("This device is not approved by the administrator.",
                                   "You need to apply for this device.");
  // The fixture's presenter answers the alert, and the request screen follows from that answer, so
  // the change of content is awaited.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return content() == "DeviceRestrictionRequestViewController"; }));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "This device is not approved by the administrator.");
  EXPECT_EQ(alerts[0].informative, "You need to apply for this device.");
  flow->showAllowAccessVC(foundation::URL::parse("https://orvane.example.com/allow"));
  EXPECT_EQ(flow->currentScreen(), "AllowAccessViewController");
  for (const char* name : {"DeviceRestrictionAwaitViewController", "DeviceRestrictionRequestViewController"}) {
    storyboard.unregisterController(name);
  }
  // With the factories gone the screen cannot be made. The flow logs this and leaves both the
  // content and currentScreen as they were.
  flow->showDeviceRestrictionAwaitVC();
  EXPECT_TRUE(log.contains("Could not load DeviceRestrictionAwaitViewController"));
  EXPECT_EQ(flow->currentScreen(), "AllowAccessViewController");
}

TEST_F(AuthenticationFlowTest, EachDeviceStateShowsItsScreenAlertOrNextStep) {
  auto& storyboard = desktop::Storyboard::named("Main");
  for (const char* name : {"DeviceRestrictionAwaitViewController", "DeviceRestrictionRequestViewController"}) {
    storyboard.registerController(name, [name] { return std::make_shared<Screen>(name); });
  }
  using Case = DevicePermissionState::Case;
  const std::string notApproved = "This device is not approved by the administrator.";
  struct Row {
    std::string name;
    std::string screenBefore;  // "" for the sign-in screen
    // Converts implicitly from a bare Case, so only the rows whose state carries an enterprise or
    // an error need a factory function.
    DevicePermissionState state;
    std::string alert;        // the alert's message, "" for none
    std::string informative;
    std::string screenAfter;
  };
  const std::string await = "DeviceRestrictionAwaitViewController";
  const std::string request = "DeviceRestrictionRequestViewController";
  const std::string signInScreen = "AuthenticationViewController";
  // The screen already shown matters as much as the state. An unregistered device gets "Device
  // restrictions are set." from the sign-in screen, the "not approved" text from the waiting
  // screen, and no alert when the request screen is already there.
  const Row rows[] = {
      {"not registered, sign-in screen", "", Case::notRegistered, "Device restrictions are set.",
       "You need to apply for this device.", request},
      {"not registered, waiting screen", await, Case::notRegistered, notApproved, "You need to apply for this device.",
       request},
      {"not registered, request screen", request, Case::notRegistered, "", "", request},
      {"digest wrong", "", Case::digestWrong, notApproved,
       "This device has been registered but not approved by the administrator.", request},
      {"digest wrong, request screen", request, Case::digestWrong, "", "", request},
      {"awaiting approval", "", Case::awaitingApproval, "", "", await},
      {"block storage", "", DevicePermissionState::approvedWith(VQMEnterprise{"e", "T", "BLOCK STORAGE", std::nullopt}),
       "Unsupported storage type.", "", signInScreen},
      {"failed", "", DevicePermissionState::failedWith(std::make_exception_ptr(OrvaneError(HTTPStatusCode::forbidden, std::nullopt))),
       "", "", signInScreen},
      {"checking", "", Case::checking, "", "", signInScreen},
      {"inactive", "", Case::inactive, "", "", signInScreen},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    for (const char* name : {"DeviceRestrictionAwaitViewController", "DeviceRestrictionRequestViewController"}) {
      storyboard.registerController(name, [name] { return std::make_shared<Screen>(name); });
    }
    launch();
    ASSERT_TRUE(desktop::testing::runUntil([&] { return flow->hasAuthenticationWindow(); }));
    signedInContext();
    if (row.screenBefore == await) flow->showDeviceRestrictionAwaitVC();
    if (row.screenBefore == request) flow->showDeviceRestrictionRequestVC();
    // Only alerts raised by the state change itself may count for the row.
    alerts.clear();
    flow->deviceStateChanged(row.state);
    desktop::testing::spin();
    // An empty alert text means that none is shown, except in the row "failed": there exactly one
    // alert must appear, but its message is the error's own and is not compared.
    if (row.alert.empty() && row.name != "failed") {
      EXPECT_TRUE(alerts.empty());
    } else {
      ASSERT_EQ(alerts.size(), 1u);
      if (!row.alert.empty()) {
        EXPECT_EQ(alerts[0].message, row.alert);
      }
      EXPECT_EQ(alerts[0].informative, row.informative);
    }
    EXPECT_EQ(flow->currentScreen(), row.screenAfter);
    EXPECT_TRUE(log.contains("AppDelegate.deviceRestrictionState sink received: "));
  }
  // The manager is shared by the whole process and not rebuilt with the fixture, so polling is
  // stopped by hand before the next steps.
  DeviceRestrictionManager::shared().stopPolling();
  // Waiting twice installs the waiting screen once.
  flow->showDeviceRestrictionAwaitVC();
  // The controller itself is compared, since a second waiting screen would have the same name.
  // Holding the pointer keeps the first one alive, so a new one cannot take its address.
  const auto installed = flow->authenticationWindowController()->contentViewController();
  flow->deviceStateChanged(Case::awaitingApproval);
  EXPECT_EQ(flow->authenticationWindowController()->contentViewController(), installed);
  DeviceRestrictionManager::shared().stopPolling();
  // Approved for the web: the allow-access screen with the address.
  flow->deviceStateChanged(DevicePermissionState::approvedForWebWith(DeviceAuthentication{"https://orvane.example.com/allow"}));
  EXPECT_EQ(flow->currentScreen(), "AllowAccessViewController");
  auto allow = std::dynamic_pointer_cast<AllowAccessViewController>(
      flow->authenticationWindowController()->contentViewController());
  ASSERT_TRUE(allow && allow->url());
  EXPECT_EQ(allow->url()->absoluteString(), "https://orvane.example.com/allow");
  for (const char* name : {"DeviceRestrictionAwaitViewController", "DeviceRestrictionRequestViewController"}) {
    storyboard.unregisterController(name);
  }
}

TEST_F(AuthenticationFlowTest, OnlyObjectStorageGoesOnAndAnErrorWithoutWindowIsStillShown) {
  launch();
  // The type is compared exactly: lower-case "object storage" is refused like an empty one, while
  // the sign-in tests below pass with "OBJECT STORAGE".
  for (const char* type : {"BLOCK STORAGE", "object storage", ""}) {
    SCOPED_TRACE(type);
    alerts.clear();
    flow->deviceApproved(VQMEnterprise{"e1", "Wonderland", type, std::nullopt});
    ASSERT_TRUE(desktop::testing::runUntil([&] { return alerts.size() == 1; }));
    EXPECT_EQ(alerts[0].message, "Unsupported storage type.");
  }
  // The log is not cleared between the rounds, so this covers all three types at once.
  EXPECT_FALSE(log.contains("Fetching authenticated user"));
}

TEST_F(AuthenticationFlowTest, ClosingTheSignInWindowEndsTheProcessWhenNotSignedIn) {
  // Starts at -1, which no exit here uses, so reading 0 proves that the handler ran.
  std::atomic<int> status{-1};
  // The handler throws so that code after the exit call does not run, as with a real exit, while
  // the test process survives.
  desktop::Process::setExitHandler([&](int code) {
    status = code;
    throw desktop::ExitRequested{code};
  });
  // Not signed in: the domain goes with its files, then the process ends.
  launch();
  launchDomain("127.0.0.1:1");
  flow->ensureAuthenticationWindow();
  // Forgets the calls made while the domain was launched, so the single "remove" counted below
  // comes from closing the window.
  fileProviderSystem->clearCalls();
  flow->authenticationWindowController()->window().close();
  ASSERT_TRUE(desktop::testing::runUntil([&] { return status == 0; }));
  EXPECT_TRUE(log.contains("Terminate (not authenticated)"));
  EXPECT_EQ(fileProviderSystem->count("remove 127.0.0.1:1 0"), 1u);
  EXPECT_FALSE(flow->hasAuthenticationWindow());

  // An authenticator launch ends at once.
  TearDown();
  SetUp();
  status = -1;
  // The fixture has been rebuilt since the first half, so the handler is installed anew, with the
  // status back at -1.
  desktop::Process::setExitHandler([&](int code) {
    status = code;
    throw desktop::ExitRequested{code};
  });
  launch({}, {"orvaneauth://launch"});
  ASSERT_TRUE(desktop::testing::runUntil([&] { return flow->hasAuthenticationWindow(); }));
  // (The close handler is called as the window's close would call it: the
  // test's exit throws, which must not cross Qt's event handling.)
  EXPECT_THROW(flow->handleAuthenticationWindowClose(), desktop::ExitRequested);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(log.contains("Exit (authenticator launch)"));
}

// The end of a sign-in against the emulator: the user, the plan, the domain.
class FinishedSignInTest : public AuthenticationFlowTest {
 protected:
  void SetUp() override {
    AuthenticationFlowTest::SetUp();
    emulator = std::make_unique<Emulator>(DEMO_SEED_PATH);
    std::ifstream seedFile(DEMO_SEED_PATH);
    // The client's id and secret come from the same seed that the emulator was started with, so
    // the two sides agree.
    const auto seed = nlohmann::json::parse(seedFile);
    const auto backends = folder.path() / "emulator-backends.json";
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete before its path goes into the environment.
    std::ofstream(backends) << nlohmann::json{
        {"local",
         {{"domain", emulator->host()}, {"clientID", seed["client"]["id"]}, {"clientSecret", seed["client"]["secret"]}}},
        {"staging", {{"domain", stagingHost}, {"clientID", "c"}, {"clientSecret", "s"}}},
        {"production", {{"domain", productionHost}, {"clientID", "c"}, {"clientSecret", "s"}}},
    }.dump();
    backendsFile = std::make_unique<desktop::testing::ScopedEnvironment>("ORVANE_BACKENDS_FILE", backends.string());
    // The domain is set before the attempt, which is given only a name and a password and so has
    // to find its host elsewhere.
    sharedContainerDefaults().setDomain(emulator->host());
    offMain([] { Authenticator::shared().attempt("alice", "wonderland", std::nullopt, std::nullopt); });
    launch();
  }
  // The reverse of SetUp: the flow is taken down while the emulator still answers, then the
  // environment variable is restored, and the emulator goes last.
  void TearDown() override {
    AuthenticationFlowTest::TearDown();
    backendsFile.reset();
    emulator.reset();
  }
  std::unique_ptr<Emulator> emulator;
  std::unique_ptr<desktop::testing::ScopedEnvironment> backendsFile;
};

TEST_F(FinishedSignInTest, AnAllowedPlanStoresTheUserAndLaunchesTheDomain) {
  flow->ensureAuthenticationWindow();
  // Emptied first, so that the "alice" found at the end must have been stored by this run.
  sharedContainerDefaults().setCurrentUser(std::nullopt);
  flow->didFinishAuthentication(VQMEnterprise{"e1", "Wonderland", "OBJECT STORAGE", std::vector<std::string>{"sync"}});
  // This line marks the end of the chain of user, plan and domain, so the results can be read
  // directly afterwards.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return log.contains("File provider extension launched"); }));
  EXPECT_TRUE(fileProviderSystem->domainsAdded().count(emulator->host()));
  ASSERT_TRUE(sharedContainerDefaults().currentUser());
  EXPECT_EQ(sharedContainerDefaults().currentUser()->login, "alice");
  EXPECT_TRUE(delegate().isLogin());
  ASSERT_TRUE(delegate().enterprise());
  EXPECT_EQ(delegate().enterprise()->name, "Wonderland");
  EXPECT_EQ(delegate().menus().teamNameMenuItem->title(), "Wonderland");
  EXPECT_FALSE(flow->hasAuthenticationWindow());  // closed on the way
  EXPECT_TRUE(alerts.empty());
}

TEST_F(FinishedSignInTest, ARefusedPlanLogsOutAndAFailedFetchOnlyAlerts) {
  sharedContainerDefaults().setCurrentUser(std::nullopt);
  // The list has features but not "sync", so the plan is refused: a warning, a logout and no
  // domain. With "sync" in the list, as in the test above, the same plan passes.
  flow->didFinishAuthentication(VQMEnterprise{"e1", "Wonderland", "OBJECT STORAGE", std::vector<std::string>{"search"}});
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("reset(false)"); }));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "This feature is not available on your current plan.");
  EXPECT_EQ(alerts[0].informative, "Your current plan does not support Orvane Sync.");
  EXPECT_EQ(alerts[0].style, desktop::Alert::Style::warning);
  EXPECT_TRUE(fileProviderSystem->domainsAdded().empty());

  alerts.clear();
  recorder.clear();
  // Makes GET requests under "/api/v1/me" end in 403, for up to four of them, so fetching the user
  // fails although the plan is allowed. A 403 is also the status that the failure handler answers
  // with an alert alone.
  const auto fault = nlohmann::json{{"method", "GET"}, {"pathPrefix", "/api/v1/me"}, {"count", 4},
                                    {"action", "status"}, {"status", 403}, {"body", {{"code", "forbidden"}}}};
  ASSERT_EQ(emulator->admin("POST", "/faults", fault.dump()).first, 201);
  // The refused plan has just logged out, so the second half needs a sign-in of its own.
  offMain([] { Authenticator::shared().attempt("alice", "wonderland", std::nullopt, std::nullopt); });
  // No feature list at all is not a refusal: the flow goes on to the fetch, and the failure there
  // is what raises the alert.
  flow->didFinishAuthentication(VQMEnterprise{"e1", "Wonderland", "OBJECT STORAGE", std::nullopt});
  ASSERT_TRUE(desktop::testing::runUntil([&] { return alerts.size() == 1; }));
  // The style tells the two halves apart: critical for the failed fetch, warning for the refused
  // plan.
  EXPECT_EQ(alerts[0].style, desktop::Alert::Style::critical);
  EXPECT_FALSE(recorder.contains("reset(false)"));
  EXPECT_TRUE(fileProviderSystem->domainsAdded().empty());
  EXPECT_FALSE(sharedContainerDefaults().currentUser());
}

}  // namespace
}  // namespace orvane::testing
