#pragma once
// The authentication extension of the application delegate: it turns the
// published sign-in state into the sign-in window's screens and sheets and
// into the next step of the road to a working domain, owns the sign-in
// window's life, decides between logging out, resetting an authenticator
// launch and a plain error alert on failures, and ends a sign-in in
// `didFinishAuthentication`: the signed-in user is fetched, the team
// account's plan checked, the user stored for the extension and the domain
// launched.
//
// Alerts are sheets on the sign-in window where it exists, else
// application-modal; the plan refusal is a warning, everything else
// critical.
//
// Until the device-restriction manager publishes its state, an approval is
// handed in through `deviceApproved` (the stand-in device check calls it
// with the team account it fetched); it is the "approved" row of the device
// reactions: only "OBJECT STORAGE" goes on.
//
// THREAD-SAFETY: main thread only; tasks it starts hold it weakly and come
// back through the main queue.

#include <memory>
#include <optional>
#include <string>

#include "Common/AppLog.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Orvane/Sources/AppDelegate/Collaborators.h"
#include "Orvane/Sources/DeviceRestriction/DeviceRestrictionManager.h"
#include "Platform/Desktop/Alert.h"
#include "Platform/Foundation/Subscription.h"
#include "Platform/Foundation/URL.h"

namespace orvane {

class AppDelegate;

class AuthenticationFlow final : public AuthenticationFlowInterface,
                                 public std::enable_shared_from_this<AuthenticationFlow> {
 public:
  /// Works for the process's delegate (`AppDelegate::shared()`) and the
  /// shared authenticator.
  AuthenticationFlow() = default;

  // AuthenticationFlowInterface
  void setupAuthenticationSubscriptions() override;
  void presentAuthenticationWindow() override;
  bool hasAuthenticationWindow() override { return authenticationWindowController_ != nullptr; }
  std::optional<DevicePermissionContext> currentDevicePermissionContext(LaunchMode launchMode) override;
  void showAuthenticationVC() override;
  bool isAuthenticationWindow(const desktop::Window& window) override;
  void handleAuthenticationWindowClose() override;
  void didFinishAuthentication(const VQMEnterprise& enterprise) override;

  /// The reaction to a published sign-in state.
  void authenticationStateChanged(const AuthenticationState& state);
  /// The reaction to a published device permission state.
  void deviceStateChanged(const DevicePermissionState& state);
  /// The device check approved the team account.
  void deviceApproved(const VQMEnterprise& enterprise);
  void handleAuthenticationFailure(std::exception_ptr error);

  // The window, its screens and alerts.
  void dismissAuthenticationWindow();
  std::shared_ptr<desktop::WindowController> ensureAuthenticationWindow() override;
  void showTwoFactorAuthenticationVC();
  void showTwoFactorSetupAlert();
  void showErrorAlert(std::exception_ptr error);
  void showAllowAccessVC(const std::optional<foundation::URL>& url);
  void showDeviceRestrictionAwaitVC();
  void showDeviceRestrictionRequestVC();
  /// A critical sheet on the sign-in window; when it ends, the request screen.
  void showDeviceRestrictionAlert(const std::string& messageText, const std::string& informativeText);
  /// The storyboard identifier of the screen the sign-in window shows ("" without window).
  std::string currentScreen() const;
  /// Closes the two-step sheet, when one is shown.
  void dismissTwoFactorSheet();

  const std::shared_ptr<desktop::WindowController>& authenticationWindowController() const {
    return authenticationWindowController_;
  }
  /// The two-step sheet's controller while it is shown.
  const std::shared_ptr<desktop::ViewController>& presentedSheet() const { return presentedSheet_; }

 private:
  /// A sheet on the sign-in window (application-modal without one).
  void showAlert(desktop::Alert& alert, std::function<void()> completion);
  void setContent(const std::shared_ptr<desktop::ViewController>& content, const std::string& identifier);
  /// Makes the screen `identifier` the window's content (creating the window).
  void showScreen(const std::string& identifier);
  std::weak_ptr<AuthenticationFlow> weak() { return weak_from_this(); }

  AppLog logger_{"AppDelegate"};
  bool isAuthenticationSubscriptionsSetUp_ = false;
  foundation::Subscription authenticationSubscription_;
  foundation::Subscription deviceSubscription_;
  std::shared_ptr<desktop::WindowController> authenticationWindowController_;
  std::string currentScreen_;  // the identifier of the content the flow installed
  std::shared_ptr<desktop::ViewController> presentedSheet_;
  std::unique_ptr<desktop::Window> sheetWindow_;
};

}  // namespace orvane
