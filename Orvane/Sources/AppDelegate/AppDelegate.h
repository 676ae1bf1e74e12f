#pragma once
// The host application's delegate: its state, its creation (the global
// shortcut and the credential observer), the launch in each launch mode,
// the opened links and documents, quitting, the status item and the window
// presenters.
//
// Exactly one exists, made before the application launches and living on
// the main thread; `AppDelegate::shared()` reaches it. The parts of the host
// built elsewhere are reached through `Collaborators` (Collaborators.h).
//
// THREAD-SAFETY: main thread only. Work that blocks (the token refresh, the
// device check, the domain's launch and termination) runs on tasks of its
// own and comes back through the main queue; a delegate that is gone by
// then is left alone. Such work holds a `Handle`, which stays safe to use
// after the delegate is gone: its domain operations block (call them off
// the main thread, or on it only where nothing else waits for it) and read
// and write the delegate's fields on the main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "Common/AppLog.h"
#include "Common/Records/VQMEnterprise.h"
#include "Common/Records/VQMUser.h"
#include "Orvane/Sources/AppDelegate/Collaborators.h"
#include "Orvane/Sources/AppDelegate/LaunchMode.h"
#include "Orvane/Sources/AppDelegate/URLComponents.h"
#include "Orvane/Sources/MainStoryboard.h"
#include "Orvane/Sources/SignalScheduler.h"
#include "Orvane/Sources/UserInterface/UnarchiveWindowController.h"
#include "Platform/Desktop/Application.h"
#include "Platform/Desktop/GlobalShortcut.h"
#include "Platform/Desktop/StatusItem.h"
#include "Platform/Desktop/Window.h"
#include "Platform/FileProvider/Framework/Domain.h"
#include "Platform/FileProvider/Framework/DomainRemovalMode.h"
#include "Platform/FileProvider/Framework/Manager.h"
#include "Platform/Desktop/Updater.h"
#include "Platform/Foundation/NotificationObserver.h"

namespace orvane {

class AppDelegate final : public desktop::ApplicationDelegate,
                          public desktop::WindowDelegate,
                          public desktop::UpdaterDelegate {
 public:
  struct Collaborators {
    std::shared_ptr<AuthenticatorInterface> authenticator;
    std::shared_ptr<DeviceRestrictionManagerInterface> deviceRestrictionManager;
    std::shared_ptr<MigratorInterface> migrator;
    std::shared_ptr<AuthenticationFlowInterface> authenticationFlow;
    CredentialRefresher refreshCredential;
  };
  /// Stand-ins for the parts not built yet, and Common's token refresh.
  static Collaborators notBuiltYet();

  /// The will-terminate notice to other processes.
  static constexpr const char* willTerminate = "com.halvendor.orvane.macos.will.terminate";
  static constexpr const char* archiveExtension = ".orvanezip";

  explicit AppDelegate(Collaborators collaborators = notBuiltYet());
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  /// The application's delegate; null before one is made.
  static AppDelegate* shared();

  // desktop::ApplicationDelegate
  void applicationDidFinishLaunching() override;
  void applicationOpenURLs(const std::vector<std::string>& urls) override;
  desktop::TerminateReply applicationShouldTerminate() override;
  void applicationWillTerminate() override;
  bool applicationSupportsSecureRestorableState() override { return true; }

  // desktop::WindowDelegate
  void windowWillClose(desktop::Window& window) override;

  // Launch.
  void clearAuthenticationDataIfNeededForNormalLaunch();

  // Links and documents.
  void handleURL(const std::string& url);
  void handleEvictURL(const URLComponents& components);
  /// Writes the initial domain for an environment identifier and ends the
  /// process; never returns.
  [[noreturn]] void setupInitialSettings(const std::string& environmentID);
  /// Writes the initial domain for an environment identifier; false (said in
  /// the log and on standard error) when it cannot be written.
  bool writeInitialSettings(const std::string& environmentID);

  // Status item and presenters.
  void setupStatusItem();
  void updateStatusItemMenu();
  void updateMenu(const std::optional<std::string>& teamName, const std::optional<VQMUser>& user);
  void showSearchWindow();
  void showCreateSharedLinkWindow(const std::vector<std::string>& itemIDs);
  void showCreateSharedLinkWindow(const std::vector<std::filesystem::path>& fileURLs);
  void showAboutPanel();
  /// The menu's log export: a folder chosen in a panel, the copies made in a
  /// task, an alert at the end.
  void exportLog();
  /// In an authenticator launch, brings the sign-in window to the front.
  void showWindow();
  /// Disconnects the domain for a while, or connects it again.
  void disconnect();
  /// Asks the system to import every item of the domain again.
  void reimport();
  /// A shared link for (at most two) files of the user's own folder.
  void createSharedLink();
  /// A shared link for one local file chosen in an open panel.
  void createDirectSharedLink();
  /// Registers or removes the autostart entry from the settings menu's item.
  void toggleLaunchAtLogin(desktop::MenuItem& sender);
  /// A status menu is about to open: the settings menu shows whether the
  /// autostart entry is registered.
  void menuWillOpen(desktop::Menu& menu);

  // desktop::UpdaterDelegate (AppDelegate+Update.cpp)
  std::string feedURLString(desktop::Updater& updater) override;
  void updaterWillScheduleUpdateCheck(desktop::Updater& updater, double delay) override;
  bool updaterShouldPostponeRelaunch(desktop::Updater& updater, const desktop::AppcastItem& item,
                                     std::function<void()> installHandler) override;
  /// Starts the update checks when a feed is set.
  void startUpdater();
  desktop::Updater* updater() const { return updater_.get(); }

  // Quitting and signing out.
  /// Removes the domain with all its files and forgets the sign-in; shows
  /// the sign-in window afterwards when asked. Returns at once.
  void logout(bool isShownAuthenticationWindow);
  /// Starts the sign-in of an authenticator launch again (the domain and
  /// the device registration stay). Returns at once.
  void resetForAuthenticatorLaunch();

  /// What work off the main thread holds instead of the delegate.
  class Handle {
   public:
    /// Runs `body` on the main thread (at once when called there) and waits
    /// for it; false, without running it, when the delegate is gone.
    bool onMainAndWait(const std::function<void(AppDelegate&)>& body) const;

    // The file provider domain (AppDelegate+FileProviderExtension.cpp).
    /// Adds a fresh domain for the host string (the previous one removed
    /// with all its files), opens its folder, starts the working-set signal
    /// and the eviction coordinator; answers the domain. Throws.
    fileprovider::Domain launchFileProviderExtension(const std::string& host) const;
    /// Stops the signal and drops the coordinator, then signals the working
    /// set, disconnects ("Terminating") and removes the domain with `mode`.
    /// Failures are logged; never throws.
    void terminateFileProviderExtension(fileprovider::DomainRemovalMode mode) const;
    /// The quit's steps: stops the signal, disconnects ("Terminate") and
    /// removes the domain keeping unsynchronised changes. Never throws.
    void shutDownForQuit() const;

   private:
    friend class AppDelegate;
    std::weak_ptr<AppDelegate*> alive_;
    std::thread::id mainThread_;
    AppLog logger_{"AppDelegate"};
  };
  Handle handle() const;

  /// The dependent launch by the classic application (a stored sign-in).
  void launchByClassicOrvane();
  /// Takes the domain down with all its files, then ends the process with
  /// status 0. Returns at once.
  void startTerminateAndExit();

  // State, for the other parts of the host and for tests.
  LaunchMode launchMode() const { return launchMode_; }
  bool isUnarchiving() const { return isUnarchiving_; }
  void setIsUnarchiving(bool value) { isUnarchiving_ = value; }
  bool shouldTerminateAfterUnarchive() const { return shouldTerminateAfterUnarchive_; }
  bool isLogin() const { return isLogin_; }
  void setIsLogin(bool value) { isLogin_ = value; }
  const std::optional<VQMEnterprise>& enterprise() const { return enterprise_; }
  void setEnterprise(std::optional<VQMEnterprise> enterprise) { enterprise_ = std::move(enterprise); }
  const std::optional<fileprovider::Domain>& domain() const { return domain_; }
  const std::shared_ptr<fileprovider::Manager>& manager() const { return manager_; }
  const std::shared_ptr<SignalScheduler>& signalScheduler() const { return signalScheduler_; }
  const std::shared_ptr<EvictionCoordinatorInterface>& evictionCoordinator() const { return evictionCoordinator_; }
  void setManager(std::shared_ptr<fileprovider::Manager> manager) { manager_ = std::move(manager); }
  void setDomain(std::optional<fileprovider::Domain> domain) { domain_ = std::move(domain); }
  void setEvictionCoordinator(std::shared_ptr<EvictionCoordinatorInterface> coordinator) {
    evictionCoordinator_ = std::move(coordinator);
  }
  /// The clock of the working-set signal's pause (tests use a manual one).
  void setSignalClock(std::shared_ptr<foundation::Clock> clock) { signalClock_ = std::move(clock); }
  desktop::StatusItem* statusItem() const { return statusItem_.get(); }
  const MainMenus& menus() const { return *menus_; }
  desktop::GlobalShortcut& globalShortcut() const { return *globalShortcut_; }
  const std::shared_ptr<desktop::WindowController>& searchWindowController() const { return searchWindowController_; }
  const std::shared_ptr<desktop::WindowController>& createSharedLinkWindowController() const {
    return createSharedLinkWindowController_;
  }
  const std::shared_ptr<UnarchiveWindowController>& unarchiveWindowController() const {
    return unarchiveWindowController_;
  }
  const AppLog& logger() const { return logger_; }
  const std::shared_ptr<DeviceRestrictionManagerInterface>& deviceRestrictionManager() const {
    return collaborators_.deviceRestrictionManager;
  }

 private:
  void startLaunchTimeCredentialCheck();
  void failLaunchTimeCredentialCheck(const std::string& description);
  void openArchive(const std::string& url, const URLComponents& components);
  void openAuthenticatorLink();
  void presentCreateSharedLinkWindow(const std::shared_ptr<desktop::WindowController>& controller);
  /// Runs `body` on the main queue unless this delegate is gone by then.
  void onMain(std::function<void(AppDelegate&)> body);
  /// Posts to the main queue after `milliseconds`, holding the delegate weakly.
  void afterDelay(int milliseconds, std::function<void(AppDelegate&)> body);

  // Outlets: the menus and their items, made by the storyboard "Main".
  std::shared_ptr<MainMenus> menus_;

  std::optional<fileprovider::Domain> domain_;
  std::shared_ptr<fileprovider::Manager> manager_;
  std::shared_ptr<SignalScheduler> signalScheduler_;
  std::shared_ptr<EvictionCoordinatorInterface> evictionCoordinator_;
  std::shared_ptr<foundation::Clock> signalClock_ = foundation::Clock::shared();
  std::optional<VQMEnterprise> enterprise_;
  std::unique_ptr<desktop::StatusItem> statusItem_;
  std::shared_ptr<desktop::WindowController> createSharedLinkWindowController_;
  std::shared_ptr<desktop::WindowController> searchWindowController_;
  std::shared_ptr<UnarchiveWindowController> unarchiveWindowController_;
  bool isUnarchiving_ = false;
  bool shouldTerminateAfterUnarchive_ = false;
  LaunchMode launchMode_ = LaunchMode::undefined;
  bool isLogin_ = false;
  bool launchCompleted_ = false;
  AppLog logger_{"AppDelegate"};
  std::unique_ptr<desktop::GlobalShortcut> globalShortcut_;
  std::unique_ptr<desktop::Updater> updater_;

  Collaborators collaborators_;
  foundation::NotificationObserver credentialObserver_;
  // Held by the delegate only; queued work holds it weakly to know the
  // delegate still exists.
  std::shared_ptr<AppDelegate*> alive_;
  std::thread::id mainThread_ = std::this_thread::get_id();
};

}  // namespace orvane
