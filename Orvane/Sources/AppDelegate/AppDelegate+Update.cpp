// The update checks' delegate: the feed's address (a setting), the settings
// applied before each scheduled check, and the relaunch of an installation
// held until the domain is down with its unsynchronised changes kept.
#include <nlohmann/json.hpp>

#include <fstream>

#include "Common/Bundle.h"
#include "Common/OrvaneBackend.h"
#include "Common/SharedContainerDefaults.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"

namespace orvane {
namespace {

constexpr double updateCheckInterval = 86400;

// "updateFeed" of the backends settings file; empty without one.
std::string updateFeedSetting() {
  std::ifstream in(OrvaneBackend::settingsFilePath());
  if (!in) return {};
  const auto settings = nlohmann::json::parse(in, nullptr, false);
  if (settings.is_discarded() || !settings.is_object()) return {};
  const auto found = settings.find("updateFeed");
  return found != settings.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

}  // namespace

void AppDelegate::startUpdater() {
  if (updater_ || updateFeedSetting().empty()) return;
  std::shared_ptr<foundation::UserDefaults> defaults;
  try {
    // The standard defaults live as long as the process.
    defaults = std::shared_ptr<foundation::UserDefaults>(&standardUserDefaults(), [](foundation::UserDefaults*) {});
  } catch (const std::exception&) {
  }
  updater_ = std::make_unique<desktop::Updater>(Bundle::version(), this, defaults);
  updater_->start([logger = logger_](const desktop::UpdateCheckResult& result) {
    using Kind = desktop::UpdateCheckResult::Kind;
    switch (result.kind) {
      case Kind::updateAvailable:
        logger.info("Update " + result.item->displayVersion + " is available; " +
                    desktop::Updater::installationNotSupported);
        break;
      case Kind::failed:
        logger.error("Update check failed: " + result.error);
        break;
      case Kind::upToDate:
      case Kind::noFeed:
        break;
    }
  });
}

std::string AppDelegate::feedURLString(desktop::Updater& updater) {
  updater.clearFeedURLFromUserDefaults();
  return updateFeedSetting();
}

void AppDelegate::updaterWillScheduleUpdateCheck(desktop::Updater& updater, double) {
  updater.automaticallyChecksForUpdates = true;
  updater.automaticallyDownloadsUpdates = true;
  updater.updateCheckInterval = updateCheckInterval;
}

bool AppDelegate::updaterShouldPostponeRelaunch(desktop::Updater&, const desktop::AppcastItem&,
                                                std::function<void()> installHandler) {
  logger_.info("Update relaunch postponed until the file provider termination finishes");
  foundation::Task([handle = handle(), weak = std::weak_ptr<AppDelegate*>(alive_), installHandler] {
    if (weak.lock()) handle.terminateFileProviderExtension(fileprovider::DomainRemovalMode::preserveDirtyUserData);
    foundation::MainQueue::post([installHandler] { installHandler(); });
  });
  return true;
}

}  // namespace orvane
