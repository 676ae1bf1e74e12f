// The file provider domain's lifecycle: the launch of a fresh domain for a
// signed-in host, its termination, the quit's disconnection and removal, the
// dependent launch by the classic application and the terminate-and-exit
// task.
//
// Removal modes: `removeAll` (raw 0) for the previous domain of a launch,
// logout, the dependent launch with an expired token and closing the
// sign-in window unauthenticated; `preserveDirtyUserData` (raw 1) for quit,
// will-terminate and an update's relaunch. Disconnect reasons: "Terminating"
// (termination), "Terminate" (quit), "Disconnected" (the status menu).
#include <condition_variable>
#include <mutex>

#include "Common/CommonError.h"
#include "Common/OAuthManager.h"
#include "Common/OrvaneBackend.h"
#include "Common/OrvaneError.h"
#include "Common/SharedContainerDefaults.h"
#include "Common/WebConnection.h"
#include "Common/WebService/AccountParameters.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/EvictionCoordinator.h"
#include "Platform/Desktop/Alert.h"
#include "Platform/Desktop/ErrorReporter.h"
#include "Platform/Desktop/Process.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/FileProvider/Framework/ItemIdentifier.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"

namespace orvane {
namespace {

using fileprovider::DomainRemovalMode;
using fileprovider::Manager;

std::string describe(const std::exception& error) {
  if (auto* described = dynamic_cast<const foundation::LocalizedError*>(&error)) {
    return described->localizedDescription();
  }
  return error.what();
}

foundation::Error asNSError(const std::exception& error) {
  if (auto* described = dynamic_cast<const foundation::LocalizedError*>(&error)) return described->toError();
  return foundation::Error(foundation::StandardExceptionErrorDomain, 0, foundation::localizedUserInfo(error.what()));
}

// What an NSError's description shows: domain, code and the localized
// description (the rest of its user info stays out of the log).
std::string nsErrorDescription(const foundation::Error& error) {
  return "Error Domain=" + error.domain() + " Code=" + std::to_string(error.code()) + " \"" +
         error.localizedDescription() + "\"";
}

void logPreserved(const AppLog& logger, const std::string& domain, const std::optional<std::filesystem::path>& folder) {
  if (folder) logger.info("Unsynchronised changes of " + domain + " kept in " + folder->string());
}

void showCriticalAlert(const std::string& message, const std::string& informative) {
  foundation::MainQueue::post([message, informative] {
    desktop::Alert alert;
    alert.alertStyle = desktop::Alert::Style::critical;
    alert.messageText = message;
    alert.informativeText = informative;
    alert.runModal();
  });
}

// The dependent launch's alert for a failure, first matching row first.
std::pair<std::string, std::string> dependentLaunchAlert(const std::exception& error) {
  using Case = OrvaneError::Case;
  const std::string wait = "Please wait a few minutes and try again.";
  auto* orvane = dynamic_cast<const OrvaneError*>(&error);
  if (!orvane) return {describe(error), wait};
  switch (orvane->errorCase()) {
    case Case::invalidOnetimeToken:
    case Case::requireOnetimeTokenByHOTP:
    case Case::requireOnetimeToken:
    case Case::twoFactorSetupRequired:
      return {"Two factor authentication requested.", "This method of login is not supported."};
    case Case::deviceDigestWrong:
    case Case::deviceUUIDWrong:
    case Case::deviceRestrictionActive:
    case Case::notSetDeviceRestriction:
    case Case::deviceNotRequested:
    case Case::deviceNotRegistered:
    case Case::deviceRegistrationConflict:
    case Case::deviceAwaitingApproval:
      return {"Device restrictions are set.", "This method of login is not supported."};
    case Case::httpStatus:
      if (orvane->status() == HTTPStatusCode::unauthorized) {
        return {"Authentication failed.", "Incorrect combination of information entered."};
      }
      break;
    default:
      break;
  }
  return {orvane->localizedDescription(), wait};
}

}  // namespace

AppDelegate::Handle AppDelegate::handle() const {
  Handle handle;
  handle.alive_ = alive_;
  handle.mainThread_ = mainThread_;
  return handle;
}

bool AppDelegate::Handle::onMainAndWait(const std::function<void(AppDelegate&)>& body) const {
  if (std::this_thread::get_id() == mainThread_) {
    auto alive = alive_.lock();
    if (!alive) return false;
    body(**alive);
    return true;
  }
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ran = false;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>();
  foundation::MainQueue::post([state, weak = alive_, body] {
    bool ran = false;
    std::exception_ptr error;
    if (auto alive = weak.lock()) {
      try {
        body(**alive);
        ran = true;
      } catch (...) {
        error = std::current_exception();
      }
    }
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->ran = ran;
    state->error = error;
    state->done.notify_all();
  });
  std::unique_lock lock(state->mutex);
  state->done.wait(lock, [&] { return state->finished; });
  if (state->error) std::rethrow_exception(state->error);
  return state->ran;
}

fileprovider::Domain AppDelegate::Handle::launchFileProviderExtension(const std::string& host) const {
  // 1. The old loop ends before anything else, so no signal overlaps the removal.
  std::shared_ptr<SignalScheduler> scheduler;
  onMainAndWait([&](AppDelegate& self) { scheduler = self.signalScheduler_; });
  if (scheduler) {
    scheduler->stop();
    onMainAndWait([&](AppDelegate& self) {
      if (self.signalScheduler_ == scheduler) self.signalScheduler_.reset();
    });
  }

  // 2. The previous domain goes with all its files; a failure ends the launch.
  std::optional<fileprovider::Domain> previous;
  std::shared_ptr<foundation::Clock> clock;
  onMainAndWait([&](AppDelegate& self) {
    previous = self.domain_;
    clock = self.signalClock_;
  });
  if (previous) {
    logger_.info("Remove domain " + std::to_string(std::hash<std::string>{}(previous->identifier())));
    Manager::remove(*previous, DomainRemovalMode::removeAll);
  }

  // 3. The extension starts the new domain without anchor or volume cache.
  sharedContainerDefaults().setSyncAnchor(std::nullopt);
  sharedContainerDefaults().setVolumeCacheData(std::nullopt);
  logger_.info("Cleared shared syncAnchor and volumeCache for domain rebuild");

  // 4.
  fileprovider::Domain domain(host, "Orvane");
  if (desktop::ProcessInfo::isOperatingSystemAtLeast({26, 0, 0})) domain.setSupportsStringSearch(true);

  // 5.
  auto manager = Manager::forApplicationDomain(domain);
  if (!manager) {
    logger_.error("Failed to create NSFileProviderManager for domain: " + host);
    throw CommonError(CommonError::Kind::unavailable);
  }

  // 6.
  onMainAndWait([&](AppDelegate& self) {
    self.domain_ = domain;
    self.manager_ = manager;
  });

  // 7 to 9.
  std::filesystem::path root;
  try {
    for (const auto& [identifier, preserved] : Manager::removeAllDomains()) logPreserved(logger_, identifier, preserved);
    logger_.info("removeAllDomains succeeded");
    Manager::add(domain);
    root = manager->getUserVisibleURL(fileprovider::ItemIdentifier::rootContainer());
  } catch (const std::exception& error) {
    const foundation::Error nsError = asNSError(error);
    desktop::ErrorReporter::captureError(nsError, "Add domain");
    logger_.error("Add domain: " + nsErrorDescription(nsError));
    throw nsError;
  }
  // Access to the folder needs no grant on this platform. What the file
  // manager makes of the request is not waited for.
  try {
    desktop::Workspace::shared().openFolder(root);
  } catch (const std::exception&) {
  }

  // 10.
  auto started = SignalScheduler::make(manager, clock);
  started->startWorkingSet();
  if (!onMainAndWait([&](AppDelegate& self) { self.signalScheduler_ = started; })) started->stop();

  // 11.
  onMainAndWait([&](AppDelegate& self) { self.evictionCoordinator_ = std::make_shared<EvictionCoordinator>(manager); });

  // 12.
  logger_.info("Add domain: " + host);
  return domain;
}

void AppDelegate::Handle::terminateFileProviderExtension(DomainRemovalMode mode) const {
  std::shared_ptr<SignalScheduler> scheduler;
  onMainAndWait([&](AppDelegate& self) {
    self.menus_->accountMenuItem->setHidden(true);
    scheduler = self.signalScheduler_;
  });
  if (scheduler) {
    scheduler->stop();
    onMainAndWait([&](AppDelegate& self) {
      if (self.signalScheduler_ == scheduler) self.signalScheduler_.reset();
    });
  }
  std::optional<fileprovider::Domain> domain;
  std::shared_ptr<Manager> manager;
  onMainAndWait([&](AppDelegate& self) {
    self.evictionCoordinator_.reset();
    domain = self.domain_;
    manager = self.manager_;
  });
  if (!domain || !manager) return;
  try {
    manager->signalEnumerator(fileprovider::ItemIdentifier::workingSet());
    manager->disconnect("Terminating", {});
    logger_.info("Terminating: signaled workingSet & disconnected before domain removal (mode=" +
                 std::to_string(static_cast<int32_t>(mode)) + ")");
    logPreserved(logger_, domain->identifier(), Manager::remove(*domain, mode));
  } catch (const std::exception& error) {
    logger_.error(describe(error));
    return;
  }
  onMainAndWait([&](AppDelegate& self) { self.domain_.reset(); });
}

void AppDelegate::Handle::shutDownForQuit() const {
  std::shared_ptr<SignalScheduler> scheduler;
  onMainAndWait([&](AppDelegate& self) { scheduler = self.signalScheduler_; });
  if (scheduler) {
    scheduler->stop();
    onMainAndWait([&](AppDelegate& self) {
      if (self.signalScheduler_ == scheduler) self.signalScheduler_.reset();
    });
  }
  std::optional<fileprovider::Domain> domain;
  std::shared_ptr<Manager> manager;
  onMainAndWait([&](AppDelegate& self) {
    domain = self.domain_;
    manager = self.manager_;
  });
  if (!domain || !manager) return;
  try {
    manager->disconnect("Terminate", {});
    logPreserved(logger_, domain->identifier(), Manager::remove(*domain, DomainRemovalMode::preserveDirtyUserData));
  } catch (const std::exception& error) {
    logger_.error(describe(error));
  }
}

void AppDelegate::startTerminateAndExit() {
  foundation::Task([handle = handle()] {
    handle.terminateFileProviderExtension(DomainRemovalMode::removeAll);
    desktop::Process::exit(0);
  });
}

void AppDelegate::launchByClassicOrvane() {
  if (OAuthManager::shared().isExpired()) {
    logger_.error("Token is invalid");
    showCriticalAlert("Certification expiration date has passed", "Please restart the application and try again.");
    startTerminateAndExit();
    return;
  }
  foundation::Task([weak = std::weak_ptr<AppDelegate*>(alive_), logger = logger_] {
    try {
      const OrvaneBackend backend = OrvaneBackend::forDomain(sharedContainerDefaults().domain().value_or(""));
      const WebConnection connection(backend, true);
      const VQMEnterprise enterprise =
          connection.makeAPICall(WebService::CurrentEnterpriseParameter(), std::nullopt, true);
      foundation::MainQueue::post([weak, enterprise] {
        if (auto alive = weak.lock()) (*alive)->collaborators_.authenticationFlow->didFinishAuthentication(enterprise);
      });
    } catch (const std::exception& error) {
      logger.error(describe(error));
      const auto [message, informative] = dependentLaunchAlert(error);
      showCriticalAlert(message, informative);
    }
  });
}

}  // namespace orvane
