// Links and documents opened in the host: archives, the authenticator link,
// the settings link and the eviction link.
#include "Common/Helpers.h"
#include "Common/SharedContainerDefaults.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/AppDelegate/URLComponents.h"
#include "Platform/Desktop/Alert.h"
#include "Platform/Desktop/Process.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"

namespace orvane {

void AppDelegate::applicationOpenURLs(const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  // One at a time: the others of the same request are dropped.
  logger_.info("url: " + loggableString(urls.front()));
  handleURL(urls.front());
}

void AppDelegate::handleURL(const std::string& url) {
  auto components = URLComponents::parse(url);
  if (!components) return;
  const std::string scheme = components->scheme.value_or("");
  if (scheme == "file") {
    const std::string name = components->lastPathComponent();
    const std::string extension = archiveExtension;
    if (name.size() >= extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
      openArchive(url, *components);
    }
    return;
  }
  if (scheme == "orvaneauth") {
    openAuthenticatorLink();
    return;
  }
  const std::string host = components->host.value_or("");
  if (host == "settings") {
    auto item = components->firstQueryItem("environment");
    const std::string environment = item && item->value ? *item->value : "staging";
    // A link that started this process ends it once written; one handed to
    // a running host changes the setting and leaves the host running.
    if (!launchCompleted_) setupInitialSettings(environment);
    logger_.info("Enter");
    writeInitialSettings(environment);
    return;
  }
  if (host == "evict") handleEvictURL(*components);
}

void AppDelegate::openArchive(const std::string&, const URLComponents& components) {
  if (launchMode_ == LaunchMode::undefined) {
    launchMode_ = LaunchMode::unarchiving;
    shouldTerminateAfterUnarchive_ = true;
  }
  if (isUnarchiving_) {
    logger_.error("Ignored because we are currently unarchiving");
    return;
  }
  isUnarchiving_ = true;
  unarchiveWindowController_ = std::dynamic_pointer_cast<UnarchiveWindowController>(
      desktop::Storyboard::named("Main").instantiateController("UnarchiveWindowController"));
  if (!unarchiveWindowController_) {
    // Without a window nothing would ever clear the flag or end an archive
    // launch.
    logger_.error("The archive window cannot be made");
    isUnarchiving_ = false;
    if (shouldTerminateAfterUnarchive_) desktop::Process::exit(1);
    return;
  }
  unarchiveWindowController_->showWindow();
  unarchiveWindowController_->window().makeKeyAndOrderFront();
  unarchiveWindowController_->window().setLevel(desktop::Window::Level::floating);
  unarchiveWindowController_->startUnarchive(components.path);
}

void AppDelegate::openAuthenticatorLink() {
  switch (launchMode_) {
    case LaunchMode::authenticator:
    case LaunchMode::undefined: {
      launchMode_ = LaunchMode::authenticator;
      if (auto* app = desktop::Application::shared()) app->setActivationPolicy(desktop::ActivationPolicy::accessory);
      updateStatusItemMenu();
      collaborators_.authenticationFlow->setupAuthenticationSubscriptions();
      try {
        sharedContainerDefaults().defaults().setBool(defaultsShouldClearAuthenticationOnNextNormalLaunchKey, true);
      } catch (const std::exception& error) {
        logger_.error(std::string("Cannot set the clearing flag: ") + error.what());
      }
      resetForAuthenticatorLaunch();
      return;
    }
    case LaunchMode::normal:
      logger_.error("Ignored because Sync is already running");
      foundation::MainQueue::post([] {
        desktop::Alert alert;
        alert.alertStyle = desktop::Alert::Style::warning;
        alert.messageText = "Orvane is already running.";
        alert.informativeText = "Please quit Orvane and open the \"Launch App\" link again.";
        alert.runModal();
      });
      return;
    case LaunchMode::fromClassicOrvane:
      logger_.error("Ignored because unexpected behavior");
      return;
    case LaunchMode::unarchiving:
      logger_.error("Ignored because we are currently unarchiving");
      return;
  }
}

void AppDelegate::handleEvictURL(const URLComponents& components) {
  // Eviction needs the file domain, which the authenticator and unarchiving modes do not start.
  // The checks that follow reject a missing or empty path and a domain that is not ready yet.
  if (launchMode_ != LaunchMode::normal && launchMode_ != LaunchMode::fromClassicOrvane) {
    logger_.info("evict ignored: launchMode=" + rawValue(launchMode_));
    return;
  }
  auto item = components.firstQueryItem("path");
  if (!item || !item->value || item->value->empty()) {
    logger_.error("evict ignored: missing/empty path query item");
    return;
  }
  const std::string path = *item->value;
  if (!evictionCoordinator_) {
    logger_.info("evict discarded: domain not ready (path=" + path + ")");
    return;
  }
  // The task gets its own copies of the pointer and the path, so it never reaches back into the
  // delegate from another thread.
  auto coordinator = evictionCoordinator_;
  foundation::Task([coordinator, path] { coordinator->evict(path); });
}

}  // namespace orvane
