// The sign-in window, offscreen, with QTest typing into its widgets; the
// service is the emulator and the keychain a private Secret Service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <nlohmann/json.hpp>

#include "Common/KeychainManager.h"
#include "Common/OrvaneBackend.h"
#include "Common/OrvaneBackendError.h"
#include "Common/SharedContainerDefaults.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Orvane/Sources/UserInterface/AuthenticationViewController.h"
#include "OrvaneFileProvider/Tests/IntegrationSupport.h"
#include "Platform/Desktop/Alert.h"
#include "Platform/Desktop/Workspace.h"
#include "TestSupport.h"

namespace orvane {
namespace {

using nlohmann::json;
using desktop::testing::runUntil;

struct Shown {
  std::string message;
  std::string informative;
  bool onWindow;
};

class AuthenticationWindowTest : public testing::EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    standardUserDefaults().setString(defaultsInitialDomainKey, host());
    desktop::Alert::setPresenterForTesting([this](const desktop::Alert& alert, desktop::Window* window) {
      EXPECT_EQ(alert.alertStyle, desktop::Alert::Style::critical);
      alerts.push_back({alert.messageText, alert.informativeText, window != nullptr});
      return desktop::Alert::firstButtonReturn;
    });
    workspace = std::make_shared<desktop::RecordingWorkspaceBackend>();
    previousWorkspace = desktop::Workspace::shared().setBackend(workspace);
    AuthenticationViewController::registerInStoryboard();
    controller = std::dynamic_pointer_cast<desktop::WindowController>(
        desktop::Storyboard::named("Main").instantiateController("AuthenticationWindowController"));
    ASSERT_TRUE(controller);
    view = std::dynamic_pointer_cast<AuthenticationViewController>(controller->contentViewController());
    ASSERT_TRUE(view);
    controller->window().makeKeyAndOrderFront();
    ASSERT_TRUE(runUntil([&] { return controller->window().isVisible(); }));
    desktop::testing::spin();
  }

  void TearDown() override {
    if (view && view->attemptingTask()) view->attemptingTask()->wait();
    foundation::MainQueue::drain();
    controller.reset();
    view.reset();
    desktop::Alert::setPresenterForTesting({});
    desktop::Workspace::shared().setBackend(previousWorkspace);
  }

  void fill(QLineEdit* field, const std::string& text) {
    field->clear();
    QTest::keyClicks(field, QString::fromStdString(text));
  }
  void fillAll(const std::string& domain, const std::string& account, const std::string& password,
               const std::string& enterprise = "") {
    fill(view->domainField(), domain);
    fill(view->accountField(), account);
    fill(view->passwordField(), password);
    fill(view->enterpriseField(), enterprise);
  }
  QWidget* focused() { return controller->window().widget()->focusWidget(); }
  // The controls as they show now (after the scheduled update).
  bool showsAttempting() {
    desktop::testing::spin();
    const bool fieldsOff = !view->domainField()->isEnabled() && !view->accountField()->isEnabled() &&
                           !view->passwordField()->isEnabled() && !view->enterpriseField()->isEnabled() &&
                           !view->loginButton()->isEnabled() && !view->forgotPasswordButton()->isEnabled();
    const bool fieldsOn = view->domainField()->isEnabled() && view->accountField()->isEnabled() &&
                          view->passwordField()->isEnabled() && view->enterpriseField()->isEnabled() &&
                          view->loginButton()->isEnabled() && view->forgotPasswordButton()->isEnabled();
    const bool busy = view->indicator()->maximum() == 0;
    EXPECT_TRUE(fieldsOff || fieldsOn);
    EXPECT_EQ(view->cancelButton()->isEnabled(), fieldsOff);
    EXPECT_EQ(busy, fieldsOff);
    return fieldsOff;
  }
  bool stateIs(AuthenticationState::Case value) { return Authenticator::shared().state() == value; }
  std::size_t tokenRequests() {
    std::size_t count = 0;
    for (const auto& r : json::parse(emulator_->admin("GET", "/requests").second))
      count += r.value("path", "") == "/api/v1/oauth/token";
    return count;
  }
  void waitForAttemptEnd() {
    ASSERT_TRUE(runUntil([&] { return view->attemptingTask() && view->attemptingTask()->isFinished(); }));
    desktop::testing::spin();
  }

  std::vector<Shown> alerts;
  std::shared_ptr<desktop::RecordingWorkspaceBackend> workspace;
  std::shared_ptr<desktop::WorkspaceBackend> previousWorkspace;
  std::shared_ptr<desktop::WindowController> controller;
  std::shared_ptr<AuthenticationViewController> view;
};

TEST_F(AuthenticationWindowTest, OpensWithTheInitialHostAndTheFocusInIt) {
  EXPECT_EQ(view->domainField()->text().toStdString(), host());
  EXPECT_TRUE(view->accountField()->text().isEmpty());
  EXPECT_EQ(view->passwordField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(focused(), view->domainField());
  EXPECT_FALSE(showsAttempting());
  for (const char* name : {"domainField", "accountField", "passwordField", "enterpriseField", "loginButton",
                           "cancelButton", "indicator", "forgotPasswordButton"}) {
    auto* widget = controller->window().widget()->findChild<QWidget*>(name);
    ASSERT_NE(widget, nullptr) << name;
    EXPECT_EQ(widget->accessibleName().toStdString(), name);
  }
  // Tab follows the fields in reading order.
  std::vector<QWidget*> order;
  for (QWidget* w = view->domainField(); order.size() < 4; w = w->nextInFocusChain()) {
    if (w->focusPolicy() & Qt::TabFocus) order.push_back(w);
  }
  EXPECT_EQ(order, (std::vector<QWidget*>{view->domainField(), view->accountField(), view->passwordField(),
                                          view->enterpriseField()}));
  desktop::testing::saveScreenshot(*controller->window().widget(), "sign-in-window");
}

TEST_F(AuthenticationWindowTest, EachFieldCheckAlertsWithTheAccountFieldFocusedAndSendsNothing) {
  struct Case {
    std::string domain, account, password;
    std::string message;  // "" : the host matches no environment
  };
  const Case cases[] = {
      {"", "", "", "Empty domain."},
      {host(), "", "", "Empty account."},
      {host(), "alice", "", "Empty password."},
      {"", "alice", "wonderland", "Empty domain."},
      {host() + " ", "alice", "wonderland", ""},
      {"PRODUCTION.INVALID", "alice", "wonderland", ""},
      {"orvane.example.com", "alice", "wonderland", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.domain + "] [" + c.account + "] [" + c.password + "]");
    alerts.clear();
    fillAll(c.domain, c.account, c.password);
    view->passwordField()->setFocus();
    QTest::mouseClick(view->loginButton(), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return !alerts.empty(); }));
    desktop::testing::spin();
    ASSERT_EQ(alerts.size(), 1u);
    if (c.message.empty()) {
      EXPECT_EQ(alerts[0].message,
                OrvaneBackendError(OrvaneBackendError::Kind::noMatchingBackend, c.domain).localizedDescription());
    } else {
      EXPECT_EQ(alerts[0].message, c.message);
    }
    EXPECT_EQ(alerts[0].informative, "");
    EXPECT_TRUE(alerts[0].onWindow);
    EXPECT_EQ(focused(), view->accountField());
    EXPECT_FALSE(showsAttempting());
  }
  EXPECT_EQ(tokenRequests(), 0u);
  EXPECT_EQ(sharedContainerDefaults().domain(), std::nullopt);
  EXPECT_EQ(sharedContainerDefaults().account(), std::nullopt);
}

TEST_F(AuthenticationWindowTest, ReturnSignsInAndStoresTheCredentialAndThePassword) {
  fillAll(host(), "alice", "wonderland");
  QTest::keyClick(view->passwordField(), Qt::Key_Return);
  EXPECT_TRUE(showsAttempting());
  desktop::testing::saveScreenshot(*controller->window().widget(), "sign-in-window-attempting");
  ASSERT_TRUE(runUntil([&] { return stateIs(AuthenticationState::Case::authenticated); }));
  waitForAttemptEnd();
  EXPECT_TRUE(alerts.empty());
  EXPECT_TRUE(showsAttempting());  // until the application takes the window away
  EXPECT_EQ(sharedContainerDefaults().domain(), host());
  EXPECT_EQ(sharedContainerDefaults().account(), "alice");
  const auto secrets = KeychainManager::shared().loadSecrets();
  ASSERT_TRUE(secrets && secrets->credential);
  EXPECT_EQ(secrets->password, "wonderland");
  EXPECT_EQ(secrets->credential->login, "alice");
  EXPECT_TRUE(Authenticator::shared().isAuthenticated());
}

TEST_F(AuthenticationWindowTest, RefusalsAlertWhereTheUserMustCorrectAndOtherwiseReachTheirState) {
  struct Case {
    const char* name;
    json settings;
    std::string enterprise;
    AuthenticationState::Case state;
    const char* informative;  // nullptr: no alert
    bool focusTeam;
  };
  const Case cases[] = {
      {"wrong combination", {{"password", "other"}}, "", AuthenticationState::Case::failed,
       "Incorrect combination of information entered.", false},
      {"team account required", {{"password", "wonderland"}, {"teamAccount", "example-team"}}, "",
       AuthenticationState::Case::needsTeamAccount, "Requires team account.", true},
      {"one-time token required", {{"twoFactor", "token"}}, "example-team", AuthenticationState::Case::needsTwoFactor,
       nullptr, false},
      {"one-time token issued", {{"twoFactor", "issued"}}, "example-team", AuthenticationState::Case::needsTwoFactor,
       nullptr, false},
      {"two-step set-up required", {{"twoFactor", "setup"}}, "example-team",
       AuthenticationState::Case::needsTwoFactorSetup, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(emulator_->admin("POST", "/users/alice", c.settings.dump()).first, 200);
    // The window as it is shown again for the next sign-in.
    controller->window().orderOut();
    controller->window().makeKeyAndOrderFront();
    desktop::testing::spin();
    alerts.clear();
    Authenticator::shared().updateState(AuthenticationState::Case::idle);
    fillAll(host(), "alice", "wonderland", c.enterprise);
    QTest::keyClick(view->enterpriseField(), Qt::Key_Return);
    ASSERT_TRUE(runUntil([&] { return stateIs(c.state); }));
    waitForAttemptEnd();
    if (c.informative) {
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0].message, "Authentication failed.");
      EXPECT_EQ(alerts[0].informative, c.informative);
      EXPECT_FALSE(showsAttempting());
      EXPECT_EQ(focused(), c.focusTeam ? view->enterpriseField() : view->accountField());
    } else {
      EXPECT_TRUE(alerts.empty());
      EXPECT_TRUE(showsAttempting());  // the next sheet comes from the application
    }
  }
}

TEST_F(AuthenticationWindowTest, CancelReenablesTheFormAtOnceAndTheCancelledRequestFails) {
  emulator_->admin("POST", "/faults",
                   json{{"pathPrefix", "/api/v1/oauth/token"}, {"action", "delay"}, {"delayMs", 3000}}.dump());
  fillAll(host(), "alice", "wonderland");
  QTest::mouseClick(view->loginButton(), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return stateIs(AuthenticationState::Case::authenticating); }));
  EXPECT_TRUE(showsAttempting());
  QTest::mouseClick(view->cancelButton(), Qt::LeftButton);
  EXPECT_FALSE(showsAttempting());
  EXPECT_EQ(view->accountField()->text().toStdString(), "alice");  // the fields keep their text
  ASSERT_TRUE(runUntil([&] { return stateIs(AuthenticationState::Case::failed); }));
  EXPECT_EQ(Authenticator::shared().state().description(), "failed(cancelled)");
  waitForAttemptEnd();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(KeychainManager::shared().loadSecrets(), std::nullopt);
}

TEST_F(AuthenticationWindowTest, ASecondSignInCannotStartWhileOneRuns) {
  emulator_->admin("POST", "/faults",
                   json{{"pathPrefix", "/api/v1/oauth/token"}, {"action", "delay"}, {"delayMs", 1000}}.dump());
  fillAll(host(), "alice", "wonderland");
  // Twice before the controls change, and again by Return and after a cancel
  // while the first task still runs.
  view->attemptAuthentication();
  view->attemptAuthentication();
  QTest::keyClick(view->passwordField(), Qt::Key_Return);
  view->cancel();
  desktop::testing::spin();
  QTest::mouseClick(view->loginButton(), Qt::LeftButton);
  waitForAttemptEnd();
  EXPECT_EQ(tokenRequests(), 1u);
}

TEST_F(AuthenticationWindowTest, TheLinksOpenTheTypedHostsPagesInTheBrowser) {
  fill(view->domainField(), "orvane.example.com");
  QTest::mouseClick(view->forgotPasswordButton(), Qt::LeftButton);
  auto* signup = controller->window().widget()->findChild<QPushButton*>("signupButton");
  ASSERT_NE(signup, nullptr);
  QTest::mouseClick(signup, Qt::LeftButton);
  view->domainField()->clear();
  QTest::mouseClick(view->forgotPasswordButton(), Qt::LeftButton);
  EXPECT_EQ(workspace->openedURLs(),
            (std::vector<std::string>{"https://orvane.example.com/panelgate/login?redirect=forgot_password",
                                      "https://orvane.example.com/users/sign_up",
                                      "https://" + OrvaneBackend::mainWebHost() +
                                          "/panelgate/login?redirect=forgot_password"}));
  EXPECT_TRUE(alerts.empty());
}

}  // namespace
}  // namespace orvane
