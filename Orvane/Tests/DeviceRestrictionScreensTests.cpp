// The device-approval screens, offscreen, against the emulator.
#include <gtest/gtest.h>

#include <QTest>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Common/SharedContainerDefaults.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Orvane/Sources/UserInterface/DeviceRestrictionViewControllers.h"
#include "OrvaneFileProvider/Tests/IntegrationSupport.h"
#include "Platform/Desktop/Alert.h"
#include "TestSupport.h"

namespace orvane {
namespace {

using nlohmann::json;
using desktop::testing::runUntil;

class DeviceScreensTest : public testing::EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    const auto path = environment_->root() / "backends.json";
    json settings = json::parse(std::ifstream(path));
    settings["machineIDKey"] = "0123456789abcdef0123456789abcdef";
    std::ofstream(path) << settings.dump();
    sharedContainerDefaults().setDomain(host());
    Authenticator::shared().attempt("alice", "wonderland", "", std::nullopt);
    emulator_->admin("POST", "/enterprise", R"({"deviceRestriction": true})");
    desktop::Alert::setPresenterForTesting([this](const desktop::Alert& alert, desktop::Window*) {
      alerts.push_back(alert.messageText + " / " + alert.informativeText);
      return desktop::Alert::firstButtonReturn;
    });
  }
  void TearDown() override { desktop::Alert::setPresenterForTesting({}); }

  template <typename Screen>
  std::shared_ptr<desktop::WindowController> show(std::shared_ptr<Screen> screen) {
    auto window = std::make_shared<desktop::WindowController>(screen);
    window->window().makeKeyAndOrderFront();
    desktop::testing::spin();
    return window;
  }
  json devices() { return json::parse(emulator_->admin("GET", "/devices").second); }

  DeviceRestrictionManager manager;
  DeviceScreensHost screensHost{[] { return LaunchMode::normal; }, [this] { ++logouts; }};
  int logouts = 0;
  std::vector<std::string> alerts;
};

TEST_F(DeviceScreensTest, TheRequestScreenSendsOneRequestAndShowsTheRefusals) {
  auto screen = std::make_shared<DeviceRestrictionRequestViewController>(screensHost, &manager);
  auto window = show(screen);
  desktop::testing::saveScreenshot(*window->window().widget(), "device-request-screen");
  for (const char* name : {"requestButton", "logoutButton", "indicator"})
    EXPECT_EQ(window->window().widget()->findChild<QWidget*>(name)->accessibleName().toStdString(), name);

  emulator_->admin("POST", "/faults",
                   json{{"pathPrefix", "/api/v1/devices"}, {"action", "delay"}, {"delayMs", 1000}}.dump());
  QTest::mouseClick(screen->requestButton(), Qt::LeftButton);
  QTest::mouseClick(screen->requestButton(), Qt::LeftButton);  // ignored while the first runs
  desktop::testing::spin();
  EXPECT_FALSE(screen->requestButton()->isEnabled());
  EXPECT_FALSE(screen->logoutButton()->isEnabled());
  EXPECT_EQ(screen->indicator()->maximum(), 0);
  ASSERT_TRUE(runUntil([&] { return !screen->isAttempting(); }));
  desktop::testing::spin();
  EXPECT_TRUE(screen->requestButton()->isEnabled());
  EXPECT_EQ(devices().size(), 1u);
  EXPECT_EQ(manager.state().description(), "awaitingApproval");
  EXPECT_TRUE(alerts.empty());

  // The team no longer restricts devices: the refusal is an alert, the state stays.
  emulator_->admin("POST", "/enterprise", R"({"deviceRestriction": false})");
  QTest::mouseClick(screen->requestButton(), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return !alerts.empty(); }));
  EXPECT_EQ(alerts[0], "Authentication failed. / Please check your account and password again.");
  EXPECT_EQ(manager.state().description(), "awaitingApproval");

  QTest::mouseClick(screen->logoutButton(), Qt::LeftButton);
  EXPECT_EQ(logouts, 1);
}

// Typed as a person does: the keys go where the keyboard is.
void typeReturn(QWidget* window) {
  QWidget* focused = window->focusWidget();
  QTest::keyClick(focused ? focused : window, Qt::Key_Return);
}

TEST_F(DeviceScreensTest, ReturnPressesTheRequestButtonAsInAForm) {
  auto screen = std::make_shared<DeviceRestrictionRequestViewController>(screensHost, &manager);
  auto window = show(screen);
  QWidget* widget = window->window().widget();
  ASSERT_TRUE(QTest::qWaitForWindowActive(widget));
  EXPECT_EQ(widget->focusWidget(), screen->requestButton());
  typeReturn(widget);
  EXPECT_TRUE(screen->isAttempting());
  ASSERT_TRUE(runUntil([&] { return !screen->isAttempting(); }));
  desktop::testing::spin();
  EXPECT_EQ(devices().size(), 1u);
  EXPECT_EQ(manager.state().description(), "awaitingApproval");
  // After the request the keyboard is back on the button: Return again sends
  // again (refused now, shown as an alert).
  EXPECT_EQ(widget->focusWidget(), screen->requestButton());
  emulator_->admin("POST", "/enterprise", R"({"deviceRestriction": false})");
  typeReturn(widget);
  ASSERT_TRUE(runUntil([&] { return !alerts.empty(); }));
  // With the keyboard on "Log Out", Return presses that one.
  desktop::testing::spin();
  screen->logoutButton()->setFocus();
  typeReturn(widget);
  EXPECT_EQ(logouts, 1);
}

TEST_F(DeviceScreensTest, TheWaitingScreenIsBusyOnlyWhileACheckRuns) {
  manager.requestDevicePermission({LaunchMode::normal, std::string("alice@example.com"), host(), "alice"});
  auto screen = std::make_shared<DeviceRestrictionAwaitViewController>(screensHost, &manager);
  auto window = show(screen);
  EXPECT_EQ(screen->indicator()->maximum(), 1);
  emulator_->admin("POST", "/faults",
                   json{{"pathPrefix", "/api/v1/enterprise"}, {"action", "delay"}, {"delayMs", 1000}}.dump());
  foundation::Task check([&] {
    manager.checkDevicePermission({LaunchMode::normal, std::string("alice@example.com"), host(), "alice"});
  });
  ASSERT_TRUE(runUntil([&] { return screen->indicator()->maximum() == 0; }));
  desktop::testing::saveScreenshot(*window->window().widget(), "device-await-screen");
  ASSERT_TRUE(runUntil([&] { return screen->indicator()->maximum() == 1; }));
  check.wait();
  EXPECT_EQ(manager.state().description(), "awaitingApproval");
  QTest::mouseClick(screen->logoutButton(), Qt::LeftButton);
  EXPECT_EQ(logouts, 1);
}

}  // namespace
}  // namespace orvane
