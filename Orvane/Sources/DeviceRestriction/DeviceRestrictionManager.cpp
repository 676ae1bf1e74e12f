#include "Orvane/Sources/DeviceRestriction/DeviceRestrictionManager.h"

#include <future>
#include <thread>

#include "Common/OrvaneBackendError.h"
#include "Common/SharedContainerDefaults.h"
#include "Common/SystemInfo.h"
#include "Common/WebConnection.h"
#include "Common/WebConnectionError.h"
#include "Common/WebService/AccountParameters.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Orvane/Sources/DeviceRestriction/OrvaneDeviceRegistrationManager.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/MainQueue.h"

namespace orvane {
namespace {

// Static initialisation runs on the thread that goes on to run main().
const std::thread::id mainThread = std::this_thread::get_id();

using C = DevicePermissionState::Case;

std::string_view caseName(C value) {
  switch (value) {
    case C::approved: return "approved";
    case C::approvedForWeb: return "approvedForWeb";
    case C::failed: return "failed";
    case C::inactive: return "inactive";
    case C::idle: return "idle";
    case C::checking: return "checking";
    case C::notRegistered: return "notRegistered";
    case C::awaitingApproval: return "awaitingApproval";
    case C::digestWrong: return "digestWrong";
  }
  return "unknown";
}

bool isCancellation(const std::exception_ptr& error) {
  if (foundation::Task::isCancelled()) return true;
  return errorCaseName(error) == "cancelled";
}

}  // namespace

DevicePermissionState DevicePermissionState::approvedWith(VQMEnterprise enterprise) {
  DevicePermissionState state(C::approved);
  state.enterprise = std::move(enterprise);
  return state;
}

DevicePermissionState DevicePermissionState::approvedForWebWith(DeviceAuthentication authentication) {
  DevicePermissionState state(C::approvedForWeb);
  state.authentication = std::move(authentication);
  return state;
}

DevicePermissionState DevicePermissionState::failedWith(std::exception_ptr error) {
  DevicePermissionState state(C::failed);
  state.error = std::move(error);
  return state;
}

std::string DevicePermissionState::description() const {
  std::string text(caseName(value));
  if (value == C::failed) text += "(" + errorCaseName(error) + ")";
  return text;
}

// The timer and the task of its latest check: touched only on pollingQueue_.
struct DeviceRestrictionManager::Polling {
  std::unique_ptr<foundation::DispatchTimer> timer;
  std::optional<foundation::Task> checkingTask;

  void stop() {
    if (checkingTask) checkingTask->cancel();
    checkingTask.reset();
    if (timer) timer->cancel();
    timer.reset();
  }
};

DeviceRestrictionManager& DeviceRestrictionManager::shared() {
  static auto* instance = new DeviceRestrictionManager();
  return *instance;
}

DeviceRestrictionManager::DeviceRestrictionManager(std::shared_ptr<foundation::Clock> clock)
    : clock_(std::move(clock)),
      pollingQueue_(std::make_shared<foundation::SerialQueue>("com.halvendor.orvane.device-restriction-manager.polling")),
      polling_(std::make_shared<Polling>()) {}

DeviceRestrictionManager::~DeviceRestrictionManager() {
  // The last check may still run; it uses this manager until it ends (and
  // may wait for the main queue to take its state).
  auto last = pollingQueue_->sync([polling = polling_] {
    auto task = polling->checkingTask;
    polling->stop();
    return task;
  });
  if (!last) return;
  if (std::this_thread::get_id() == mainThread) {
    foundation::MainQueue::runUntil([&] { return last->isFinished(); });
  }
  last->wait();
}

OrvaneBackend DeviceRestrictionManager::currentBackend() const {
  try {
    return Authenticator::backendForSharedDomain();
  } catch (const OrvaneBackendError& error) {
    logger_.error(error.localizedDescription());
    throw;
  }
}

void DeviceRestrictionManager::setDeviceIdentity(const std::optional<std::string>& digest,
                                                 const std::optional<std::string>& uuid,
                                                 std::optional<unsigned long> generation) {
  std::lock_guard lock(identityMutex_);
  if (generation && *generation != generation_.load()) throw foundation::CancellationError();
  WebConnection::setDeviceDigest(digest);
  WebConnection::setDeviceUUID(uuid);
  sharedContainerDefaults().setDeviceIdentifier(digest || uuid ? std::optional(DeviceIdentifier(digest, uuid))
                                                               : std::nullopt);
}

void DeviceRestrictionManager::updateState(DevicePermissionState state, std::optional<unsigned long> generation) {
  auto assign = [this, generation](DevicePermissionState next) {
    const DevicePermissionState current = state_.value();
    if (generation && *generation != generation_.load()) {
      logger_.info("Ignore " + next.description() + " of a check started before the last reset");
      return;
    }
    if (current == C::inactive && !(next == C::inactive || next == C::idle || next == C::checking)) {
      logger_.info("Ignore transition from " + current.description() + " to " + next.description());
      return;
    }
    logger_.info("Update state from " + current.description() + " to " + next.description());
    state_.set(std::move(next));
  };
  if (std::this_thread::get_id() == mainThread) {
    assign(std::move(state));
    return;
  }
  auto assigned = std::make_shared<std::promise<void>>();
  auto done = assigned->get_future();
  foundation::MainQueue::post([assign, state = std::move(state), assigned]() mutable {
    assign(std::move(state));
    assigned->set_value();
  });
  done.wait();
}

VQMEnterprise DeviceRestrictionManager::fetchEnterprise(const std::optional<std::string>& digest,
                                                        const std::optional<std::string>& uuid,
                                                        unsigned long generation) {
  const OrvaneBackend backend = currentBackend();
  setDeviceIdentity(digest, uuid, generation);
  return WebConnection(backend, true).makeAPICall(WebService::CurrentEnterpriseParameter(), std::nullopt, true);
}

DeviceAuthentication DeviceRestrictionManager::fetchDeviceAuthentication(const std::optional<std::string>& digest,
                                                                         const std::optional<std::string>& uuid,
                                                                         unsigned long generation) {
  const OrvaneBackend backend = currentBackend();
  setDeviceIdentity(digest, uuid, generation);
  return WebConnection(backend, true).makeAPICall(WebService::DeviceAuthenticationParameter(), std::nullopt, false);
}

void DeviceRestrictionManager::changeState(const OrvaneError& error, unsigned long generation) {
  using E = OrvaneError::Case;
  DevicePermissionState next = DevicePermissionState::failedWith(std::make_exception_ptr(error));
  switch (error.errorCase()) {
    case E::deviceDigestWrong:
    case E::deviceUUIDWrong: next = C::digestWrong; break;
    case E::deviceRestrictionActive:
    case E::deviceNotRequested:
    case E::deviceNotRegistered: next = C::notRegistered; break;
    case E::deviceAwaitingApproval: next = C::awaitingApproval; break;
    default: break;
  }
  logger_.info("error=" + std::string(OrvaneError::wireCode(error.errorCase())) + " newState=" + next.description());
  if (next == C::notRegistered || next == C::digestWrong) setDeviceIdentity(std::nullopt, std::nullopt, generation);
  updateState(std::move(next), generation);
}

bool DeviceRestrictionManager::isAwaitingRegistration(const CheckContext& context) const {
  auto& store = OrvaneDeviceRegistrationManager::shared();
  if (store.registration(context.host, context.login)) return true;
  return context.email && store.registration(context.host, *context.email);
}

void DeviceRestrictionManager::performSyncCheck(const CheckContext& context) {
  if (context.digest) {
    logger_.debug("Probing device status directly with stored headers");
    try {
      VQMEnterprise enterprise = fetchEnterprise(context.digest, context.uuid, context.generation);
      if (foundation::Task::isCancelled()) return;
      updateState(DevicePermissionState::approvedWith(std::move(enterprise)), context.generation);
    } catch (const OrvaneError& error) {
      if (foundation::Task::isCancelled()) return;
      changeState(error, context.generation);
    }
    return;
  }
  try {
    VQMEnterprise enterprise = fetchEnterprise(std::nullopt, std::nullopt, context.generation);
    if (foundation::Task::isCancelled()) return;
    updateState(DevicePermissionState::approvedWith(std::move(enterprise)), context.generation);
  } catch (const OrvaneError& error) {
    using E = OrvaneError::Case;
    if (error.errorCase() != E::deviceRestrictionActive && error.errorCase() != E::deviceNotRequested) throw;
    if (foundation::Task::isCancelled()) return;
    if (isAwaitingRegistration(context)) {
      logger_.info("Device restriction is active and device request exists — awaiting approval");
      updateState(C::awaitingApproval, context.generation);
    } else {
      logger_.info("Device restriction is active but no device request found — not registered");
      updateState(C::notRegistered, context.generation);
    }
  }
}

void DeviceRestrictionManager::performAuthenticatorCheck(const CheckContext& context) {
  using E = OrvaneError::Case;
  try {
    fetchDeviceAuthentication(std::nullopt, std::nullopt, context.generation);
  } catch (const OrvaneError& error) {
    if (error.errorCase() == E::notSetDeviceRestriction) {
      if (foundation::Task::isCancelled()) return;
      changeState(error, context.generation);
      return;
    }
    if (error.errorCase() != E::deviceRestrictionActive && error.errorCase() != E::deviceNotRequested) throw;
  }
  if (!context.digest) {
    logger_.info("Device restriction is active and no device request found — not registered");
    updateState(C::notRegistered, context.generation);
    return;
  }
  logger_.debug("Probing authenticator device status with stored headers");
  try {
    DeviceAuthentication authentication = fetchDeviceAuthentication(context.digest, context.uuid, context.generation);
    if (foundation::Task::isCancelled()) return;
    updateState(DevicePermissionState::approvedForWebWith(std::move(authentication)), context.generation);
  } catch (const OrvaneError& error) {
    if (foundation::Task::isCancelled()) return;
    changeState(error, context.generation);
  }
}

void DeviceRestrictionManager::checkDevicePermission(const Context& context) {
  const unsigned long generation = generation_.load();
  try {
    auto& store = OrvaneDeviceRegistrationManager::shared();
    auto registration = store.registration(context.host, context.login);
    if (!registration && context.email) registration = store.registration(context.host, *context.email);
    CheckContext check{context.launchMode, context.host, context.login, context.email,
                       registration ? registration->digest : std::nullopt, SystemInfo::serialNumber(), generation};
    if (check.digest && check.digest->empty()) check.digest.reset();  // a registration without digest has none
    if (foundation::Task::isCancelled()) return;
    updateState(C::checking, generation);
    if (context.launchMode == LaunchMode::authenticator) {
      performAuthenticatorCheck(check);
    } else {
      performSyncCheck(check);
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (isCancellation(error)) return;
    updateState(DevicePermissionState::failedWith(error), generation);
  }
}

VQMUserDevice DeviceRestrictionManager::requestDevicePermission(const Context& context) {
  try {
    const std::string description = SystemInfo::hostname() + ", " + SystemInfo::username();
    const std::string detail = SystemInfo::hwModel();
    const std::string version = SystemInfo::version();
    const auto uuid = SystemInfo::serialNumber();
    if (!uuid) {
      const SystemInfoError error;
      logger_.error(error.localizedDescription());
      throw error;
    }
    const OrvaneBackend backend = currentBackend();
    const WebConnection connection(backend, true);
    const Body body = WebService::CreateDeviceParameter::bodyData(description, detail, "Linux", version, *uuid);
    VQMUserDevice device = connection.makeAPICall(WebService::CreateDeviceParameter(), body, false);
    // The digest goes into a header of every later request.
    if (device.digest.empty() || !WebConnection::isSafeHeaderValue(device.digest)) {
      logger_.error("The service answered a device digest that cannot be used");
      throw WebConnectionError(WebConnectionError::Kind::invalidDeviceIdentity);
    }
    OrvaneDeviceRegistrationManager::shared().update(
        OrvaneDeviceRegistration{device.digest, context.email, context.host, context.login});
    updateState(C::awaitingApproval);
    return device;
  } catch (const OrvaneError&) {
    throw;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (isCancellation(error)) throw;
    updateState(DevicePermissionState::failedWith(error));
    throw;
  }
}

void DeviceRestrictionManager::startPolling(const Context& context) {
  pollingQueue_->async([this, polling = polling_, queue = pollingQueue_, context] {
    if (polling->timer) {
      logger_.debug("Polling is already active, so start request is ignored");
      return;
    }
    auto timer = std::make_unique<foundation::DispatchTimer>(queue, clock_);
    timer->setEventHandler([this, polling, context] {
      if (polling->checkingTask) polling->checkingTask->cancel();
      polling->checkingTask.emplace([this, context] { checkDevicePermission(context); });
    });
    timer->schedule(std::chrono::seconds(pollingInterval), std::chrono::seconds(pollingInterval),
                    std::chrono::seconds(2 * pollingInterval));
    timer->resume();
    polling->timer = std::move(timer);
    logger_.debug("Polling started");
  });
}

void DeviceRestrictionManager::stopPolling() {
  pollingQueue_->async([this, polling = polling_] {
    const bool running = polling->timer != nullptr;
    polling->stop();
    if (running) logger_.debug("Polling stopped");
  });
}

void DeviceRestrictionManager::reset(bool preservingDeviceRegistration) {
  {
    std::lock_guard lock(identityMutex_);
    ++generation_;
  }
  updateState(C::inactive);
  pollingQueue_->sync([this, polling = polling_] {
    const bool running = polling->timer != nullptr;
    polling->stop();
    if (running) logger_.debug("Polling stopped by reset");
  });
  if (!preservingDeviceRegistration) clearDeviceIdentity();
}

}  // namespace orvane
