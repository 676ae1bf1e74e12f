#pragma once
// The sign-in window's device-approval screens.
//
// `DeviceRestrictionAwaitViewController` is shown while this computer's
// registration waits for the team administrator: its indicator is busy
// while a device check runs (it follows the device-restriction manager's
// published state from each appearance to the next disappearance), and its
// "Log Out" button logs out.
//
// `DeviceRestrictionRequestViewController` is shown when this computer is
// not registered or its identity was refused: "Request Approval" sends the
// registration request (both buttons disabled and the indicator busy until
// it ends, so a second request cannot start meanwhile; it is the default
// button and has the keyboard, so Return presses it) and shows the
// service's refusal as an alert on the window:
//   deviceRegistrationConflict   "Another registration exists for this
//                                device with different information." / what
//                                to ask the administrator
//   the other device refusals    "Authentication failed." / "Please check
//                                your account and password again."
// Any other failure is logged (the published `failed` state reaches the
// application). A sign-in context without credential sends nothing.
//
// Widgets carry their outlet's name as objectName and accessibleName:
// indicator (both), requestButton, logoutButton (both).
//
// THREAD-SAFETY: main thread only.

#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <functional>
#include <memory>
#include <optional>

#include "Common/AppLog.h"
#include "Orvane/Sources/DeviceRestriction/DeviceRestrictionManager.h"
#include "Platform/Desktop/Window.h"
#include "Platform/Foundation/Subscription.h"

namespace orvane {

/// What the screens ask of the application: its launch mode and logout.
struct DeviceScreensHost {
  std::function<LaunchMode()> launchMode = [] { return LaunchMode::normal; };
  std::function<void()> logout = [] {};
};

class DeviceRestrictionAwaitViewController : public desktop::ViewController {
 public:
  explicit DeviceRestrictionAwaitViewController(DeviceScreensHost host = {},
                                               DeviceRestrictionManager* manager = nullptr);
  ~DeviceRestrictionAwaitViewController() override;

  QProgressBar* indicator() const { return indicator_; }
  QPushButton* logoutButton() const { return logoutButton_; }
  void viewWillAppear();
  void viewWillDisappear();

 private:
  class ViewEvents;
  AppLog logger_{"DeviceRestrictionAwaitViewController"};
  DeviceScreensHost host_;
  DeviceRestrictionManager* manager_;
  std::optional<foundation::Subscription> subscription_;
  QPointer<QProgressBar> indicator_;
  QPointer<QPushButton> logoutButton_;
  QPointer<QObject> viewEvents_;
  std::shared_ptr<DeviceRestrictionAwaitViewController*> self_;
};

class DeviceRestrictionRequestViewController : public desktop::ViewController {
 public:
  explicit DeviceRestrictionRequestViewController(DeviceScreensHost host = {},
                                                 DeviceRestrictionManager* manager = nullptr);
  ~DeviceRestrictionRequestViewController() override;

  QProgressBar* indicator() const { return indicator_; }
  QPushButton* requestButton() const { return requestButton_; }
  QPushButton* logoutButton() const { return logoutButton_; }
  bool isAttempting() const { return isAttempting_; }
  const std::optional<foundation::Task>& attemptingTask() const { return attemptingTask_; }

  void attemptRequest();

 private:
  void setAttempting(bool attempting);
  void finishRequest(std::exception_ptr error);
  void showAlert(const std::string& message, const std::string& informative);

  AppLog logger_{"DeviceRestrictionRequestViewController"};
  DeviceScreensHost host_;
  DeviceRestrictionManager* manager_;
  bool isAttempting_ = false;
  std::optional<foundation::Task> attemptingTask_;
  QPointer<QPushButton> requestButton_;
  QPointer<QPushButton> logoutButton_;
  QPointer<QProgressBar> indicator_;
  std::shared_ptr<DeviceRestrictionRequestViewController*> self_;
};

/// Registers both screens in the storyboard "Main" under their class names,
/// working for `host`.
void registerDeviceRestrictionScreens(DeviceScreensHost host);

}  // namespace orvane
