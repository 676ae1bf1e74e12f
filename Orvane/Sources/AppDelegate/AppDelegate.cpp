// The delegate's creation, its launch in each launch mode, the clearing of
// an authenticator launch's sign-in, and quitting.
#include "Orvane/Sources/AppDelegate/AppDelegate.h"

#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Common/Bundle.h"
#include "Common/Date.h"
#include "Common/KeychainManager.h"
#include "Common/OAuthManager.h"
#include "Common/OAuthRefresher.h"
#include "Common/OrvaneBackend.h"
#include "Common/OrvaneSecretsStorage.h"
#include "Common/SharedContainerDefaults.h"
#include "Platform/Desktop/Alert.h"
#include "Platform/Desktop/ErrorReporter.h"
#include "Platform/Desktop/Process.h"
#include "Platform/Foundation/DistributedNotificationCenter.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"

namespace orvane {
namespace {

// The delegate that `shared()` returns. The constructor sets it as its last step, so it is null
// until one has been fully built.
AppDelegate* sharedDelegate = nullptr;

std::string describe(const std::exception& error) {
  // The platform's own errors carry a text meant for users, which is preferred; other exceptions
  // give only `what()`.
  if (auto* described = dynamic_cast<const foundation::Error*>(&error)) return described->localizedDescription();
  return error.what();
}

std::string expirationText() {
  auto credential = OAuthManager::shared().credential();
  return credential ? ISO8601String(credential->expiration) : "nil";
}

// The event filter of the reporting client: events below error level lose
// their breadcrumbs and thread information; errors pass whole; none is dropped.
std::optional<desktop::ReportEvent> filterEvent(desktop::ReportEvent event) {
  // Lightens the frequent, less severe events before they are sent. The returned optional always
  // holds a value.
  if (event.level == desktop::ReportLevel::debug || event.level == desktop::ReportLevel::info ||
      event.level == desktop::ReportLevel::warning) {
    event.breadcrumbs = std::vector<desktop::Breadcrumb>{};
    event.threads.reset();
  }
  return event;
}

}  // namespace

AppDelegate::AppDelegate(Collaborators collaborators)
    : collaborators_(std::move(collaborators)), alive_(std::make_shared<AppDelegate*>(this)) {
  MenuCommands commands{
      {"showAboutPanel:", [this](desktop::MenuItem&) { showAboutPanel(); }},
      {"searchInOrvane:", [this](desktop::MenuItem&) { showSearchWindow(); }},
      {"exportLog:", [this](desktop::MenuItem&) { exportLog(); }},
      {"disconnect:", [this](desktop::MenuItem&) { disconnect(); }},
      {"showWindow:", [this](desktop::MenuItem&) { showWindow(); }},
      {"reimport:", [this](desktop::MenuItem&) { reimport(); }},
      {"createSharedLink:", [this](desktop::MenuItem&) { createSharedLink(); }},
      {"createDirectSharedLink:", [this](desktop::MenuItem&) { createDirectSharedLink(); }},
      {"toggleLaunchAtLogin:", [this](desktop::MenuItem& item) { toggleLaunchAtLogin(item); }},
      {"logout:", [this](desktop::MenuItem&) { logout(true); }},
      {"terminate:", [](desktop::MenuItem&) {
         if (auto* app = desktop::Application::shared()) app->terminate();
       }},
  };
  menus_ = makeMainMenus(commands);
  for (const auto& menu : {menus_->statusItemMenu, menus_->authenticatorStatusItemMenu,
                           menus_->settingsMenuItem->submenu()}) {
    if (menu) menu->setWillOpen([this](desktop::Menu& opening) { menuWillOpen(opening); });
  }
  // Option+Command+J here is Alt+Super+J; registered now, without handler
  // until the status item is set up.
  globalShortcut_ = std::make_unique<desktop::GlobalShortcut>('j', desktop::GlobalShortcut::option |
                                                                        desktop::GlobalShortcut::command);
  if (!globalShortcut_->isRegistered()) {
    logger_.info("Global shortcut not registered: " + globalShortcut_->registrationError());
  }
  try {
    // Any process of the session may post the notification: arrivals while
    // a reload runs are folded into one more reload after it, so a flood of
    // them keeps one thread busy and starts no others.
    struct Reloads {
      std::mutex mutex;
      bool running = false;
      bool pending = false;
    };
    auto reloads = std::make_shared<Reloads>();
    credentialObserver_ = foundation::DistributedNotificationCenter::defaultCenter()->addObserver(
        OrvaneOAuthCredentialDidUpdate, std::nullopt, nullptr,
        [logger = logger_, reloads](const foundation::Notification&) {
          {
            std::lock_guard lock(reloads->mutex);
            if (reloads->running) {
              reloads->pending = true;
              return;
            }
            reloads->running = true;
          }
          foundation::Task([logger, reloads] {
            for (;;) {
              logger.notice("🔁📥📥 ============================================");
              logger.notice(std::string("🔁📥📥 OAuth credential update received [") + program_invocation_short_name +
                            "] (Extension が refresh を完了 → Host を更新)");
              logger.notice("🔁📥📥 old expiration: " + expirationText());
              OAuthManager::shared().reloadCredential();
              logger.notice("🔁📥📥 new expiration: " + expirationText());
              logger.notice("🔁📥📥 ============================================");
              std::lock_guard lock(reloads->mutex);
              if (!reloads->pending) {
                reloads->running = false;
                return;
              }
              reloads->pending = false;
            }
          });
        });
  } catch (const std::exception& error) {
    logger_.error("Cannot observe credential updates: " + describe(error));
  }
  sharedDelegate = this;
}

AppDelegate::~AppDelegate() {
  // The observer goes first so that no new reload is started. The shortcut handler is emptied
  // because it captures this object directly.
  credentialObserver_.remove();
  globalShortcut_->setKeyDownHandler({});
  // Cleared only if it still points here, so destroying an older delegate does not unset a newer
  // one.
  if (sharedDelegate == this) sharedDelegate = nullptr;
}

AppDelegate* AppDelegate::shared() { return sharedDelegate; }

// Runs `body` later on the main thread, or drops it if the delegate has been destroyed by then.
// The lock keeps only the small pointer cell alive, not the delegate, so this relies on the
// delegate being destroyed on the main thread too.
void AppDelegate::onMain(std::function<void(AppDelegate&)> body) {
  foundation::MainQueue::post([weak = std::weak_ptr<AppDelegate*>(alive_), body = std::move(body)] {
    if (auto alive = weak.lock()) body(**alive);
  });
}

void AppDelegate::afterDelay(int milliseconds, std::function<void(AppDelegate&)> body) {
  // The timer belongs to the calling thread and needs its event loop, so call this from the main
  // thread. The liveness test is the same as in `onMain`.
  QTimer::singleShot(milliseconds, [weak = std::weak_ptr<AppDelegate*>(alive_), body = std::move(body)] {
    if (auto alive = weak.lock()) body(**alive);
  });
}

void AppDelegate::applicationDidFinishLaunching() {
  logger_.info("Enter");
  // Links opened from here on were handed to a running host.
  launchCompleted_ = true;
  const std::string version = Bundle::infoValue("CFBundleShortVersionString").value_or("unknown");
  const std::string build = Bundle::infoValue("CFBundleVersion").value_or("0");

  desktop::ReportingOptions reporting;
  reporting.address = desktop::ErrorReporter::addressSetting();
  reporting.release = std::string(Bundle::hostIdentifier) + "@" + version + "+" + build;
  reporting.debug = false;
  reporting.enableAppHangTracking = false;
  reporting.beforeSend = filterEvent;
  desktop::ErrorReporter::start(reporting);
  desktop::ErrorReporter::setTag("action", "app_launch");
  desktop::ReportEvent launched;
  launched.level = desktop::ReportLevel::info;
  launched.message = "App Launched";
  launched.fingerprint = {"app_launch"};
  desktop::ErrorReporter::capture(launched);

  menus_->settingsMenuItem->setHidden(!desktop::ProcessInfo::isOperatingSystemAtLeast({13, 0, 0}));

  try {
    sharedContainerDefaults().defaults().remove(defaultsPasswordKey);
  } catch (const std::exception& error) {
    logger_.error("Cannot remove the stored password key: " + describe(error));
  }

  if (std::getenv("XCTestConfigurationFilePath")) {
    logger_.debug("👺 Test");
    return;
  }

  const auto* application = desktop::Application::shared();
  const std::vector<std::string> arguments = application ? application->arguments() : std::vector<std::string>{};
  static constexpr std::string_view environmentArgument = "--environment=";
  for (const auto& argument : arguments) {
    if (argument.rfind(environmentArgument, 0) != 0) continue;
    std::string identifier = argument;
    for (size_t at; (at = identifier.find(environmentArgument)) != std::string::npos;) {
      identifier.erase(at, environmentArgument.size());
    }
    setupInitialSettings(identifier);
  }

  try {
    const std::string host = OrvaneBackend::named(OrvaneBackend::Environment::production).domain();
    standardUserDefaults().setString(defaultsInitialDomainKey, host);
    logger_.info("Initial domain: " + host);
  } catch (const std::exception& error) {
    logger_.error("Initial domain not written: " + describe(error));
  }

  switch (launchMode_) {
    case LaunchMode::unarchiving:
      return;
    case LaunchMode::authenticator:
      setupStatusItem();
      updateStatusItemMenu();
      return;
    default:
      break;
  }

  logger_.info("Normal launch");
  startUpdater();
  try {
    collaborators_.migrator->migrateClassicMigrationFileIfNeeded();
  } catch (const std::exception& error) {
    logger_.error(describe(error));
  }
  collaborators_.migrator->cleanupLegacyKeychainIfNeeded();
  setupStatusItem();
  collaborators_.authenticationFlow->setupAuthenticationSubscriptions();

  for (const auto& argument : arguments) {
    if (argument == "-ORVANE") {
      launchMode_ = LaunchMode::fromClassicOrvane;
      logger_.info("Dependent launch (Contains \"-ORVANE\" argument)");
      launchByClassicOrvane();
      return;
    }
  }

  logger_.info("Standalone launch");
  launchMode_ = LaunchMode::normal;
  clearAuthenticationDataIfNeededForNormalLaunch();
  const bool authenticated = collaborators_.authenticator->isAuthenticated();
  logger_.info(std::string("isAuthenticated: ") + (authenticated ? "true" : "false"));
  if (authenticated) {
    startLaunchTimeCredentialCheck();
    return;
  }
  if (!collaborators_.authenticationFlow->hasAuthenticationWindow()) {
    collaborators_.authenticationFlow->presentAuthenticationWindow();
  } else {
    logger_.error("AuthenticationWindowController is already loaded.");
  }
}

// Three stages: the credential is refreshed on a task, the permission context is read on the main
// thread, and the device check runs on another task. A failed refresh or a missing context ends in
// `failLaunchTimeCredentialCheck`.
void AppDelegate::startLaunchTimeCredentialCheck() {
  // Steps that block run on a task; the context is read on the main thread.
  auto refresh = collaborators_.refreshCredential;
  auto weak = std::weak_ptr<AppDelegate*>(alive_);
  foundation::Task([weak, refresh] {
    // Callable from the task: it moves to the main thread, because the failure path shows an alert
    // and logs out.
    auto fail = [weak](std::string description) {
      foundation::MainQueue::post([weak, description] {
        if (auto alive = weak.lock()) (*alive)->failLaunchTimeCredentialCheck(description);
      });
    };
    try {
      std::string host;
      // An unreadable domain is treated like one that was never stored. Both give an empty name,
      // and `forDomain` decides what follows from that.
      try {
        host = sharedContainerDefaults().domain().value_or("");
      } catch (const std::exception&) {
        host.clear();
      }
      const OrvaneBackend backend = OrvaneBackend::forDomain(host);
      // Signals failure by throwing. The outer handler reports it and the permission check is not
      // started.
      refresh(backend);
    } catch (const std::exception& error) {
      fail(describe(error));
      return;
    }
    foundation::MainQueue::post([weak] {
      // The delegate may have been destroyed while the refresh was running, in which case the
      // remaining steps are dropped.
      auto alive = weak.lock();
      if (!alive) return;
      AppDelegate& self = **alive;
      auto context = self.collaborators_.authenticationFlow->currentDevicePermissionContext(self.launchMode_);
      if (!context) {
        self.failLaunchTimeCredentialCheck(
            AuthenticationContextError(AuthenticationContextError::Kind::credentialEmpty).localizedDescription());
        return;
      }
      auto manager = self.collaborators_.deviceRestrictionManager;
      // The context is copied into the task because the local optional ends with this block.
      foundation::Task([manager, context = *context] { manager->checkDevicePermission(context); });
    });
  });
}

// Main thread only. The modal alert blocks until it is dismissed, and only then does the logout
// bring up the sign-in window.
void AppDelegate::failLaunchTimeCredentialCheck(const std::string& description) {
  logger_.error(description);
  desktop::Alert alert;
  alert.alertStyle = desktop::Alert::Style::critical;
  alert.messageText = "Authentication failed.";
  alert.informativeText = "Please check your account and password again.";
  alert.runModal();
  logout(true);
}

// Counterpart of the flag that `openAuthenticatorLink` sets. An unreadable flag counts as not set,
// so doubt leaves the user signed in.
void AppDelegate::clearAuthenticationDataIfNeededForNormalLaunch() {
  bool shouldClear = false;
  try {
    shouldClear = sharedContainerDefaults().defaults().boolValue(defaultsShouldClearAuthenticationOnNextNormalLaunchKey)
                      .value_or(false);
  } catch (const std::exception& error) {
    logger_.error("Cannot read the clearing flag: " + describe(error));
  }
  if (!shouldClear) return;
  logger_.info("Clear authentication data carried over from authenticator launch");
  try {
    // The flag is lowered before the data is removed, so the clearing is attempted once and not
    // repeated at each launch.
    sharedContainerDefaults().defaults().setBool(defaultsShouldClearAuthenticationOnNextNormalLaunchKey, false);
  } catch (const std::exception& error) {
    logger_.error("Cannot reset the clearing flag: " + describe(error));
  }
  // The stores are cleared in separate steps, so a keychain failure still lets the credential, the
  // context and the account be removed.
  try {
    KeychainManager::shared().deleteSecrets();
  } catch (const std::exception& error) {
    logger_.error("Failed to remove OrvaneSecrets: " + describe(error));
  }
  OAuthManager::shared().setCredential(std::nullopt);
  collaborators_.authenticator->clearContext();
  try {
    sharedContainerDefaults().setAccount(std::nullopt);
    sharedContainerDefaults().setCurrentUser(std::nullopt);
  } catch (const std::exception& error) {
    logger_.error("Cannot clear the account: " + describe(error));
  }
}

desktop::TerminateReply AppDelegate::applicationShouldTerminate() {
  logger_.info("Enter");
  foundation::Task([handle = handle()] {
    handle.shutDownForQuit();
    foundation::MainQueue::post([] {
      if (auto* app = desktop::Application::shared()) app->replyToApplicationShouldTerminate(true);
    });
  });
  logger_.info("NSApplication.TerminateReply.terminateLater");
  return desktop::TerminateReply::terminateLater;
}

void AppDelegate::applicationWillTerminate() {
  logger_.info("Enter");
  try {
    foundation::DistributedNotificationCenter::defaultCenter()->post(
        foundation::Notification{willTerminate, std::nullopt, nullptr});
  } catch (const std::exception& error) {
    logger_.error("Cannot post the will-terminate notification: " + describe(error));
  }
  // Not awaited: the process may end before it has run.
  foundation::Task([handle = handle()] { handle.shutDownForQuit(); });
}

void AppDelegate::logout(bool isShownAuthenticationWindow) {
  logger_.info(std::string("isShownAuthenticationWindow: ") + (isShownAuthenticationWindow ? "true" : "false"));
  foundation::Task([handle = handle(), logger = logger_, shown = isShownAuthenticationWindow,
                    authenticator = collaborators_.authenticator, device = collaborators_.deviceRestrictionManager] {
    handle.onMainAndWait([](AppDelegate& self) { self.isLogin_ = false; });
    logger.info("Terminating file provider extension");
    handle.terminateFileProviderExtension(fileprovider::DomainRemovalMode::removeAll);
    logger.info("File provider extension terminated");
    handle.onMainAndWait([&](AppDelegate&) { authenticator->clearContext(); });
    device->reset(false);
    authenticator->updateState(AuthenticationState::Case::idle);
    logger.info("Removing authentication data from storage");
    bool failed = false;
    try {
      OrvaneSecretsStorage::shared().removeAuthenticationData();
      logger.info("Authentication data removed");
    } catch (const std::exception& error) {
      failed = true;
      logger.error(describe(error));
    }
    // Nor does the process go on with the tokens it held.
    OAuthManager::shared().setCredential(std::nullopt);
    try {
      sharedContainerDefaults().setAccount(std::nullopt);
      sharedContainerDefaults().setCurrentUser(std::nullopt);
    } catch (const std::exception& error) {
      logger.error("Cannot clear the account: " + describe(error));
    }
    if (!shown) return;
    logger.info(failed ? "Presenting authentication window after error" : "Presenting authentication window");
    handle.onMainAndWait([](AppDelegate& self) { self.collaborators_.authenticationFlow->presentAuthenticationWindow(); });
  });
}

void AppDelegate::resetForAuthenticatorLaunch() {
  logger_.info("Enter");
  foundation::Task([handle = handle(), logger = logger_, authenticator = collaborators_.authenticator,
                    device = collaborators_.deviceRestrictionManager] {
    handle.onMainAndWait([](AppDelegate& self) { self.isLogin_ = false; });
    device->reset(true);
    handle.onMainAndWait([&](AppDelegate&) { authenticator->clearContext(); });
    authenticator->updateState(AuthenticationState::Case::idle);
    handle.onMainAndWait([&](AppDelegate& self) {
      auto& flow = *self.collaborators_.authenticationFlow;
      if (flow.hasAuthenticationWindow()) {
        logger.info("Authentication window already loaded -> showAuthenticationVC");
        flow.showAuthenticationVC();
      } else {
        logger.info("Authentication window not loaded -> present");
        flow.presentAuthenticationWindow();
      }
    });
  });
}

void AppDelegate::windowWillClose(desktop::Window& window) {
  if (collaborators_.authenticationFlow->isAuthenticationWindow(window)) {
    collaborators_.authenticationFlow->handleAuthenticationWindowClose();
    return;
  }
  if (window.identifier().empty()) return;
  if (window.identifier() == "CreateSharedLinkWindow") {
    desktop::Process::writeLine("Window with identifier '" + window.identifier() + "' closed");
    createSharedLinkWindowController_.reset();
    return;
  }
  desktop::Process::writeLine("Unknown window closed");
}

bool AppDelegate::writeInitialSettings(const std::string& environmentID) {
  const auto environment =
      environmentID == "public" ? OrvaneBackend::Environment::production : OrvaneBackend::Environment::staging;
  try {
    const std::string host = OrvaneBackend::named(environment).domain();
    standardUserDefaults().setString(defaultsInitialDomainKey, host);
  } catch (const std::exception& error) {
    // Nothing could be written: said in the log and to the person who asked.
    logger_.error("Initial configuration failed: " + describe(error));
    std::fprintf(stderr, "orvane: the initial configuration was not written: %s\n", describe(error).c_str());
    return false;
  }
  logger_.info("Initial configuration has been completed based on Environment ID " + environmentID);
  return true;
}

void AppDelegate::setupInitialSettings(const std::string& environmentID) {
  logger_.info("Enter");
  const bool written = writeInitialSettings(environmentID);
  desktop::Process::exit(written ? 0 : 1);
}

}  // namespace orvane
