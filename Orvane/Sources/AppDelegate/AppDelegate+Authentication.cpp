// The authentication flow of the application delegate (AuthenticationFlow.h).
#include <QVBoxLayout>
#include <QWidget>

#include "Common/EnterpriseFeaturePolicy.h"
#include "Common/OrvaneError.h"
#include "Common/SharedContainerDefaults.h"
#include "Common/WebConnection.h"
#include "Common/WebService/AccountParameters.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/AppDelegate/AuthenticationFlow.h"
#include "Orvane/Sources/UserInterface/AllowAccessViewController.h"
#include "Orvane/Sources/UserInterface/TwoFactorAuthenticationViewController.h"
#include "Platform/Desktop/Alert.h"
#include "Platform/Desktop/Process.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"

namespace orvane {
namespace {

// Takes the user from the sign-in window to the running file provider. Two published states drive
// it: a successful sign-in starts the device permission check in a task, and an approved device
// leads to the user fetch, the plan policy and the launch of the domain. Other outcomes change the
// content of the one authentication window, open the two-step sheet or show an alert. Window,
// screen name and sheet are shared by these steps, so tasks reach the interface through the main
// queue. Callbacks hold the flow weakly and do nothing once it is gone.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const foundation::LocalizedError& described) {
    return described.localizedDescription();
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
  }
  return "unknown error";
}

// Errors that are not a `LocalizedError` have no suggestion; the caller then shows an empty
// informative text.
std::optional<std::string> recovery(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const foundation::LocalizedError& described) {
    return described.recoverySuggestion();
  } catch (...) {
  }
  return std::nullopt;
}

// Writes `status` only for an `OrvaneError` and leaves it alone otherwise, so the caller must
// initialise it. No case means the error came from elsewhere.
std::optional<OrvaneError::Case> orvaneCase(std::exception_ptr error, std::optional<HTTPStatusCode>* status = nullptr) {
  try {
    std::rethrow_exception(error);
  } catch (const OrvaneError& orvane) {
    if (status) *status = orvane.status();
    return orvane.errorCase();
  } catch (...) {
  }
  return std::nullopt;
}

// The flow is locked when the body runs, not when it is posted: one destroyed in between is
// skipped, and a living one is kept alive until the body returns.
void postToFlow(const std::weak_ptr<AuthenticationFlow>& weak, std::function<void(AuthenticationFlow&)> body) {
  foundation::MainQueue::post([weak, body = std::move(body)] {
    if (auto flow = weak.lock()) body(*flow);
  });
}

}  // namespace

void AuthenticationFlow::setupAuthenticationSubscriptions() {
  // Later calls do nothing, so the subscriptions are made once and kept.
  if (isAuthenticationSubscriptionsSetUp_) return;
  isAuthenticationSubscriptionsSetUp_ = true;
  authenticationSubscription_ =
      Authenticator::shared().statePublisher().subscribe([weak = weak()](const AuthenticationState& state) {
        if (auto flow = weak.lock()) flow->authenticationStateChanged(state);
      });
  deviceSubscription_ =
      DeviceRestrictionManager::shared().statePublisher().subscribe([weak = weak()](const DevicePermissionState& state) {
        if (auto flow = weak.lock()) flow->deviceStateChanged(state);
      });
}

// Polling goes on only while the device awaits approval; the states that settle the matter stop it
// before they show anything. `inactive`, `idle` and `checking` leave it as it is, so a check in
// progress does not end the polling it belongs to.
void AuthenticationFlow::deviceStateChanged(const DevicePermissionState& state) {
  logger_.info("AppDelegate.deviceRestrictionState sink received: " + state.description());
  auto& manager = DeviceRestrictionManager::shared();
  using Case = DevicePermissionState::Case;
  switch (state.value) {
    case Case::approved:
      manager.stopPolling();
      if (state.enterprise) deviceApproved(*state.enterprise);
      return;
    case Case::approvedForWeb:
      manager.stopPolling();
      // Without an authentication the screen is still shown, just without a URL.
      showAllowAccessVC(state.authentication ? foundation::URL::parse(state.authentication->url) : std::nullopt);
      return;
    case Case::failed:
      manager.stopPolling();
      handleAuthenticationFailure(state.error);
      return;
    case Case::notRegistered:
      manager.stopPolling();
      // The alert leads to this screen, so a repeated state does not put another alert over a
      // request the user may be making.
      if (currentScreen() == "DeviceRestrictionRequestViewController") return;
      // On the waiting screen the user has already applied, so the text speaks of a missing
      // approval; from another screen, such as the sign-in, it tells that restrictions exist.
      showDeviceRestrictionAlert(currentScreen() == "DeviceRestrictionAwaitViewController"
                                     ? "This device is not approved by the administrator."
                                     : "Device restrictions are set.",
                                 "You need to apply for this device.");
      return;
    case Case::awaitingApproval: {
      // The state can arrive again while polling; the waiting screen is then kept, not built anew.
      if (currentScreen() != "DeviceRestrictionAwaitViewController") showDeviceRestrictionAwaitVC();
      auto* delegate = AppDelegate::shared();
      if (!delegate) return;
      // Without a context or credential nothing is polled; the reason has been logged by then.
      if (auto context = currentDevicePermissionContext(delegate->launchMode())) {
        manager.startPolling(DeviceRestrictionManager::Context{context->launchMode, context->email, context->host,
                                                               context->login});
      }
      return;
    }
    case Case::digestWrong:
      manager.stopPolling();
      if (currentScreen() == "DeviceRestrictionRequestViewController") return;
      showDeviceRestrictionAlert("This device is not approved by the administrator.",
                                 "This device has been registered but not approved by the administrator.");
      return;
    case Case::inactive:
    case Case::idle:
    case Case::checking:
      return;
  }
}

void AuthenticationFlow::authenticationStateChanged(const AuthenticationState& state) {
  logger_.info("AppDelegate.authenticatorState sink received: " + state.description());
  switch (state.value) {
    case AuthenticationState::Case::idle:
      // Returns an open window to the sign-in screen but never opens one, so the initial `idle`
      // brings up no window.
      if (authenticationWindowController_) showAuthenticationVC();
      return;
    case AuthenticationState::Case::authenticated: {
      // The sheet blocks input to the application's other windows, so it has to go before the next
      // screen or alert is used.
      if (presentedSheet_) dismissTwoFactorSheet();
      auto* delegate = AppDelegate::shared();
      if (!delegate) return;
      auto context = currentDevicePermissionContext(delegate->launchMode());
      if (!context) return;
      // The check runs in a task with its own copy of the context, so this handler returns at once
      // and a later change of the shared context does not affect it. The result comes back through
      // `deviceStateChanged`.
      foundation::Task([manager = delegate->deviceRestrictionManager(), context = *context] {
        manager->checkDevicePermission(context);
      });
      return;
    }
    case AuthenticationState::Case::needsTwoFactor:
      showTwoFactorAuthenticationVC();
      return;
    case AuthenticationState::Case::needsTwoFactorSetup:
      showTwoFactorSetupAlert();
      return;
    // Nothing is shown here for a failure: `Authenticator::attempt` also throws it to its caller.
    case AuthenticationState::Case::authenticating:
    case AuthenticationState::Case::needsTeamAccount:
    case AuthenticationState::Case::failed:
      return;
  }
}

// The storage type is compared exactly. With another type the user gets an alert and stays signed
// in, but nothing is launched.
void AuthenticationFlow::deviceApproved(const VQMEnterprise& enterprise) {
  if (enterprise.storageType == "OBJECT STORAGE") {
    didFinishAuthentication(enterprise);
    return;
  }
  showErrorAlert(std::make_exception_ptr(AuthenticatorError(AuthenticatorError::Kind::storageTypeUnsupported)));
}

// Email and login come from the credential, not from the account as typed, and the host is the
// domain the context was made with. `attempt` adds the credential before it publishes
// `authenticated`, so the handler of that state finds it here.
std::optional<DevicePermissionContext> AuthenticationFlow::currentDevicePermissionContext(LaunchMode launchMode) {
  const auto context = Authenticator::shared().context();
  if (!context) {
    logger_.fault("Authentication context is empty");
    return std::nullopt;
  }
  if (!context->credential) {
    logger_.fault("Credential is empty");
    return std::nullopt;
  }
  return DevicePermissionContext{launchMode, context->credential->email, context->domain, context->credential->login};
}

// Sorts failures in two: those that end the sign-in, and the rest, which only show an alert.
// Ending means a logout in a normal launch and a reset in an authenticator launch, in both cases
// after the alert is closed, or at once when there is no window to hold it.
void AuthenticationFlow::handleAuthenticationFailure(std::exception_ptr error) {
  auto* delegate = AppDelegate::shared();
  if (!delegate) return;
  const LaunchMode mode = delegate->launchMode();
  std::optional<HTTPStatusCode> status;
  const auto errorCase = orvaneCase(error, &status);
  logger_.info("error: " + errorCaseName(error) + " launchMode: " + rawValue(mode));
  using Case = OrvaneError::Case;
  // The status counts only for `httpStatus`: a 401 logs out, a 500 just shows its alert. An error
  // without an `OrvaneError` case does not log out.
  const bool shouldLogout =
      errorCase && ((*errorCase == Case::httpStatus && status == HTTPStatusCode::unauthorized) ||
                    *errorCase == Case::authenticationRejected || *errorCase == Case::credentialsIncorrect ||
                    *errorCase == Case::notSetDeviceRestriction);
  logger_.info(std::string("shouldLogout: ") + (shouldLogout ? "true" : "false"));
  if (!shouldLogout) {
    showErrorAlert(error);
    return;
  }
  const std::string description = describe(error);
  const bool hasWindow = authenticationWindowController_ != nullptr;
  desktop::Alert alert;
  alert.alertStyle = desktop::Alert::Style::critical;
  alert.messageText = description;
  alert.informativeText = recovery(error).value_or("");
  if (mode != LaunchMode::authenticator) {
    logger_.info("Branch: normal logout flow");
    // The logout must not depend on an alert that has no window, so it runs directly.
    if (!hasWindow) {
      logger_.fault("Authentication window is unavailable during failure handling: " + description);
      delegate->logout(true);
      return;
    }
    showAlert(alert, [] {
      // The delegate is looked up again because it may be gone by the time the alert is closed.
      if (auto* app = AppDelegate::shared()) app->logout(true);
    });
    return;
  }
  logger_.info("Branch: authenticator launch");
  if (!hasWindow) {
    logger_.fault("Authentication window is unavailable during authenticator failure handling: " + description);
    delegate->resetForAuthenticatorLaunch();
    return;
  }
  if (errorCase == Case::notSetDeviceRestriction) {
    logger_.info("Branch: notSetDeviceRestriction (authenticator)");
    alert.messageText =
        "It appears you have logged in with an account that has device restrictions disabled. Please log in again "
        "with a different account.";
    // The recovery suggestion belongs to the error's own text, which was just replaced.
    alert.informativeText.clear();
  }
  showAlert(alert, [] {
    if (auto* app = AppDelegate::shared()) app->resetForAuthenticatorLaunch();
  });
}

// The order matters: the policy is evaluated before the user is stored and the delegate marked as
// logged in, so a plan without sync leaves neither behind, and both are in place before the
// extension is launched. The request and the launch run in a task to keep the main thread free.
void AuthenticationFlow::didFinishAuthentication(const VQMEnterprise& enterprise) {
  logger_.info("Enter");
  auto* delegate = AppDelegate::shared();
  if (!delegate) return;
  // This only queues the close, so the task below can start while the window is still up.
  dismissAuthenticationWindow();
  foundation::Task([weak = weak(), handle = delegate->handle(), logger = logger_, enterprise] {
    std::string domain;
    try {
      domain = sharedContainerDefaults().domain().value_or("");
      // Throws when the shared domain names no known backend, so in that case nothing is fetched
      // or launched.
      const OrvaneBackend backend = Authenticator::backendForSharedDomain();
      const WebConnection connection(backend, true);
      logger.info("Fetching authenticated user");
      const VQMUser user = connection.makeAPICall(WebService::AuthenticatedUserParameter(), std::nullopt, true);
      logger.info("Authenticated user fetched");
      const bool useSync = EnterpriseFeaturePolicy::evaluate(enterprise, user).useSync;
      logger.info(std::string("Policy evaluated (useSync: ") + (useSync ? "true" : "false") + ")");
      if (!useSync) {
        logger.info("Sync not allowed by plan policy -> logout");
        // Alerts belong on the main thread. `runModal` returns once the alert is closed, so the
        // logout comes after the user has read it; the task itself ends without waiting.
        foundation::MainQueue::post([] {
          desktop::Alert alert;
          alert.alertStyle = desktop::Alert::Style::warning;
          alert.messageText = "This feature is not available on your current plan.";
          alert.informativeText = "Your current plan does not support Orvane Sync.";
          alert.runModal();
          if (auto* app = AppDelegate::shared()) app->logout(true);
        });
        return;
      }
      sharedContainerDefaults().setCurrentUser(user);
      // Capturing by reference works only because this call waits for the body to finish; with a
      // plain post the task could end first and leave `user` and `enterprise` dangling.
      handle.onMainAndWait([&](AppDelegate& self) {
        self.setEnterprise(enterprise);
        self.setIsLogin(true);
        self.updateMenu(enterprise.name, user);
      });
      logger.info("Launching file provider extension");
      handle.launchFileProviderExtension(domain);
      logger.info("File provider extension launched");
    } catch (...) {
      // A failure of any step above ends here, so no exception leaves the task. The alert runs on
      // its own since the window has been told to close.
      const std::string description = describe(std::current_exception());
      logger.error(description);
      foundation::MainQueue::post([description] {
        desktop::Alert alert;
        alert.alertStyle = desktop::Alert::Style::critical;
        alert.messageText = description;
        alert.runModal();
      });
    }
  });
}

// Compares addresses, so only the window now in use counts; without one the answer is false.
bool AuthenticationFlow::isAuthenticationWindow(const desktop::Window& window) {
  return authenticationWindowController_ && &authenticationWindowController_->window() == &window;
}

void AuthenticationFlow::handleAuthenticationWindowClose() {
  auto* delegate = AppDelegate::shared();
  const LaunchMode mode = delegate ? delegate->launchMode() : LaunchMode::undefined;
  logger_.info("launchMode: " + rawValue(mode));
  // The window is closing: it goes once the close is over.
  dismissTwoFactorSheet();
  // The empty closure holds the last reference of the flow, so the window is released when the
  // main queue has run it, not in the middle of its own close handling.
  foundation::MainQueue::post([window = std::move(authenticationWindowController_)] {});
  authenticationWindowController_.reset();
  currentScreen_.clear();
  // In this mode the process ends with the window, signed in or not.
  if (mode == LaunchMode::authenticator) {
    logger_.info("Exit (authenticator launch)");
    desktop::Process::exit(0);
  }
  // With a usable sign-in the application keeps running without the window. `isAuthenticated` also
  // accepts one stored in the keychain, even with an expired credential.
  if (!Authenticator::shared().isAuthenticated()) {
    logger_.info("Terminate (not authenticated)");
    if (delegate) delegate->startTerminateAndExit();
  }
}

// Posted to the main queue, so it may be called from another thread; the window is not yet shown
// when this returns.
void AuthenticationFlow::presentAuthenticationWindow() {
  postToFlow(weak(), [](AuthenticationFlow& flow) {
    flow.logger_.info("Enter");
    flow.ensureAuthenticationWindow();
  });
}

void AuthenticationFlow::dismissAuthenticationWindow() {
  postToFlow(weak(), [](AuthenticationFlow& flow) {
    flow.logger_.info("Enter");
    // The local copy keeps the controller alive through `close()`, since the close handling
    // empties the member.
    if (auto controller = flow.authenticationWindowController_) controller->window().close();
  });
}

// Call on the main thread. Reuses the open window with its present content, or loads a new one;
// null means it could not be loaded, and callers then stop.
std::shared_ptr<desktop::WindowController> AuthenticationFlow::ensureAuthenticationWindow() {
  bool newlyLoaded = false;
  if (!authenticationWindowController_) {
    auto controller = std::dynamic_pointer_cast<desktop::WindowController>(
        desktop::Storyboard::named("Main").instantiateController("AuthenticationWindowController"));
    if (!controller) {
      logger_.fault("Could not load AuthenticationWindowController");
      return nullptr;
    }
    authenticationWindowController_ = controller;
    // A new window has no recorded screen, which `currentScreen` reads as the sign-in screen.
    currentScreen_.clear();
    newlyLoaded = true;
  }
  authenticationWindowController_->window().setDelegate(AppDelegate::shared());
  authenticationWindowController_->showWindow();
  authenticationWindowController_->window().makeKeyAndOrderFront();
  logger_.info(std::string("Authentication window shown (newlyLoaded: ") + (newlyLoaded ? "true" : "false") + ")");
  return authenticationWindowController_;
}

// The window must exist; callers check that first. The identifier has to be the storyboard name,
// as `deviceStateChanged` compares it to decide what to show.
void AuthenticationFlow::setContent(const std::shared_ptr<desktop::ViewController>& content,
                                    const std::string& identifier) {
  authenticationWindowController_->setContentViewController(content);
  currentScreen_ = identifier;
}

// Without a window the answer is "", which matches no screen, so `deviceStateChanged` goes on to
// show its alert or the waiting screen.
std::string AuthenticationFlow::currentScreen() const {
  if (!authenticationWindowController_) return "";
  // A new window shows the sign-in screen.
  return currentScreen_.empty() ? "AuthenticationViewController" : currentScreen_;
}

// Opens the window if needed. When the content cannot be loaded, the previous screen and its
// recorded name both stay, so the two still agree.
void AuthenticationFlow::showScreen(const std::string& identifier) {
  if (!ensureAuthenticationWindow()) return;
  auto content = std::dynamic_pointer_cast<desktop::ViewController>(
      desktop::Storyboard::named("Main").instantiateController(identifier));
  if (!content) {
    logger_.fault("Could not load " + identifier);
    return;
  }
  setContent(content, identifier);
}

void AuthenticationFlow::showDeviceRestrictionAwaitVC() { showScreen("DeviceRestrictionAwaitViewController"); }

void AuthenticationFlow::showDeviceRestrictionRequestVC() { showScreen("DeviceRestrictionRequestViewController"); }

void AuthenticationFlow::showDeviceRestrictionAlert(const std::string& messageText, const std::string& informativeText) {
  if (!ensureAuthenticationWindow()) return;
  desktop::Alert alert;
  alert.alertStyle = desktop::Alert::Style::critical;
  alert.messageText = messageText;
  alert.informativeText = informativeText;
  // The response is ignored: however the alert is closed, the request screen follows.
  alert.beginSheetModal(&authenticationWindowController_->window(), [weak = weak()](desktop::Alert::Response) {
    if (auto flow = weak.lock()) flow->showDeviceRestrictionRequestVC();
  });
}

void AuthenticationFlow::showAuthenticationVC() {
  // Unlike `showScreen`, this does not bring back a window the user has closed.
  if (!authenticationWindowController_) return;
  auto content = std::dynamic_pointer_cast<desktop::ViewController>(
      desktop::Storyboard::named("Main").instantiateController("AuthenticationViewController"));
  if (!content) {
    logger_.fault("Could not load AuthenticationViewController");
    return;
  }
  setContent(content, "AuthenticationViewController");
  logger_.info("AuthenticationViewController installed");
}

void AuthenticationFlow::showTwoFactorAuthenticationVC() {
  if (!ensureAuthenticationWindow()) return;
  // `needsTwoFactor` can be published again while the sheet is up; the same sheet then stays, with
  // what was typed in it.
  if (presentedSheet_) {
    logger_.info("Skip: a sheet is already presented");
    return;
  }
  auto sheet = std::dynamic_pointer_cast<TwoFactorAuthenticationViewController>(
      desktop::Storyboard::named("Main").instantiateController("TwoFactorAuthenticationViewController"));
  if (!sheet) {
    logger_.fault("Could not load TwoFactorAuthenticationViewController");
    return;
  }
  presentedSheet_ = sheet;
  // A sheet: a window of its own above the sign-in window, which takes no
  // input while it is shown.
  auto* widget = new QWidget(nullptr, Qt::Dialog);
  // The widget has no parent, so window modality would have nothing to block; application modality
  // also covers the sign-in window.
  widget->setWindowModality(Qt::ApplicationModal);
  widget->setObjectName("TwoFactorAuthenticationSheet");
  sheetWindow_ = std::make_unique<desktop::Window>(widget);
  sheetWindow_->setTitle("Two-Step Verification");
  // The flow owns the sheet and the sheet its handler, so a strong reference here would keep both
  // alive for good.
  sheet->setDismissHandler([weak = weak()] {
    if (auto flow = weak.lock()) flow->dismissTwoFactorSheet();
  });
  sheet->view()->setParent(widget);
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(sheet->view());
  sheetWindow_->makeKeyAndOrderFront();
  logger_.info("TwoFactorAuthenticationViewController presented");
}

// Does nothing without a sheet, so it can be called at any time on the main thread.
void AuthenticationFlow::dismissTwoFactorSheet() {
  if (sheetWindow_) sheetWindow_->orderOut();
  // The view goes with the sheet's widget; the controller must not delete it again.
  if (presentedSheet_ && presentedSheet_->view()) presentedSheet_->view()->setParent(nullptr);
  // Qt deletes a widget's children along with it, so the window is destroyed only after the view
  // has been taken out, and the controller is released last.
  sheetWindow_.reset();
  presentedSheet_.reset();
}

// Needs the context of the sign-in that just failed, for its domain, and an open window, which it
// does not create.
void AuthenticationFlow::showTwoFactorSetupAlert() {
  const auto context = Authenticator::shared().context();
  if (!context) {
    logger_.fault(AuthenticationContextError(AuthenticationContextError::Kind::empty).localizedDescription());
    return;
  }
  if (!authenticationWindowController_) return;
  logger_.info("Presenting two-factor setup alert");
  desktop::Alert alert;
  alert.alertStyle = desktop::Alert::Style::critical;
  alert.messageText = "The two-step verification setting has not been completed.";
  alert.informativeText = "Please setup two-step verification setting.";
  alert.addButton("Setting");
  alert.addButton("Cancel");
  // Copied because the shared context may be changed or cleared before the user answers.
  const std::string domain = context->domain;
  alert.beginSheetModal(&authenticationWindowController_->window(),
                        [weak = weak(), domain](desktop::Alert::Response response) {
                          auto flow = weak.lock();
                          if (!flow) return;
                          // Buttons answer in the order they were added, so the first one is
                          // "Setting".
                          if (response == desktop::Alert::firstButtonReturn) {
                            flow->logger_.info("User chose Setting -> open sign in page");
                            // An unknown domain must not keep the handler from reaching its last
                            // step, the return to the sign-in screen.
                            try {
                              const auto page = OrvaneBackend::forDomain(domain).pageURL("/users/sign_in");
                              desktop::Workspace::shared().open(foundation::URL(page));
                            } catch (const std::exception&) {
                              flow->logger_.error("Could not create sign in url");
                            }
                          } else {
                            flow->logger_.info("User chose Cancel");
                          }
                          flow->showAuthenticationVC();
                        });
}

// For failures that leave the sign-in as it is: closing the alert has no further effect.
void AuthenticationFlow::showErrorAlert(std::exception_ptr error) {
  const std::string description = describe(error);
  desktop::Alert alert;
  alert.alertStyle = desktop::Alert::Style::critical;
  alert.messageText = description;
  if (!authenticationWindowController_) {
    // Nothing to hold a sheet: the alert is shown on its own.
    logger_.fault("Authentication window is unavailable: " + description);
  }
  showAlert(alert, {});
}

// Passes a null window when none is open. The completion runs whichever way the alert is closed.
void AuthenticationFlow::showAlert(desktop::Alert& alert, std::function<void()> completion) {
  desktop::Window* window = authenticationWindowController_ ? &authenticationWindowController_->window() : nullptr;
  alert.beginSheetModal(window, [completion = std::move(completion)](desktop::Alert::Response) {
    // `showErrorAlert` passes an empty function, and calling that would throw.
    if (completion) completion();
  });
}

void AuthenticationFlow::showAllowAccessVC(const std::optional<foundation::URL>& url) {
  if (!ensureAuthenticationWindow()) return;
  auto content = std::dynamic_pointer_cast<AllowAccessViewController>(
      desktop::Storyboard::named("Main").instantiateController("AllowAccessViewController"));
  if (!content) {
    logger_.fault("Could not load AllowAccessViewController");
    return;
  }
  // The URL is set before the screen is installed, so the screen has it from the moment it is
  // shown.
  content->setURL(url);
  setContent(content, "AllowAccessViewController");
}

}  // namespace orvane
