#pragma once
// Whether this computer may be used for the signed-in account where the
// team's administrator restricts devices.
//
// A check (`checkDevicePermission`) finds this computer's registration for
// the host and login (or e-mail), publishes `checking`, asks the service with
// the registration's digest and the machine's uuid as the device identity,
// and publishes the outcome:
//   the enterprise request answers                 approved(enterprise)
//   (authenticator launch) the device check answers approvedForWeb(record)
//   no digest and the team restricts devices       notRegistered, or
//                                                  awaitingApproval when a
//                                                  registration is known
//   deviceDigestWrong, deviceUUIDWrong             digestWrong (identity cleared)
//   deviceRestrictionActive, deviceNotRequested,
//   deviceNotRegistered                            notRegistered (identity cleared)
//   deviceAwaitingApproval                         awaitingApproval
//   anything else                                  failed(error)
// A cancelled check changes nothing. Each request installs the device
// identity it sends (WebConnection's statics and the shared defaults'
// `deviceIdentifier`, which the extension reads).
//
// `requestDevicePermission` registers this computer for approval: it sends
// the host and user names, the model, the system version and the machine's
// uuid, records the registration with the digest the service answered and
// publishes `awaitingApproval`. A refusal of the service is thrown without a
// state change; any other failure publishes `failed` and is thrown. A digest
// that is missing, empty or holds control characters is refused.
//
// Polling: `startPolling` runs a check 10 s after the start and every 10 s,
// each firing cancelling the check of the previous one; a second start is
// ignored; `stopPolling` ends it. `reset` publishes `inactive`, stops the
// polling and, unless asked to keep it, clears the device identity; results
// of checks started before a reset are dropped, and from `inactive` only
// `inactive`, `idle` and `checking` are accepted.
//
// The digest never reaches a log or a printed state.
//
// THREAD-SAFETY: the state is assigned on the main thread only (calls from
// other threads wait for the main queue); checks and requests block and run
// off the main thread; the polling's timer and task live on its serial
// queue.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Common/AppLog.h"
#include "Common/OrvaneBackend.h"
#include "Common/OrvaneError.h"
#include "Common/Records/VQMEnterprise.h"
#include "Common/WebService/DeviceParameters.h"
#include "Orvane/Sources/AppDelegate/LaunchMode.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/DispatchTimer.h"
#include "Platform/Foundation/Published.h"
#include "Platform/Foundation/SerialQueue.h"
#include "Platform/Foundation/Task.h"

namespace orvane {

struct DevicePermissionState {
  enum class Case { approved, approvedForWeb, failed, inactive, idle, checking, notRegistered, awaitingApproval, digestWrong };
  Case value = Case::idle;
  std::optional<VQMEnterprise> enterprise;              // approved
  std::optional<DeviceAuthentication> authentication;   // approvedForWeb
  std::exception_ptr error;                             // failed

  DevicePermissionState(Case value = Case::idle) : value(value) {}  // NOLINT: a case is a state
  static DevicePermissionState approvedWith(VQMEnterprise enterprise);
  static DevicePermissionState approvedForWebWith(DeviceAuthentication authentication);
  static DevicePermissionState failedWith(std::exception_ptr error);
  bool operator==(Case other) const { return value == other; }
  /// The case name; `failed` with its error's case ("failed(deviceRegistrationConflict)").
  std::string description() const;
};

class DeviceRestrictionManager {
 public:
  struct Context {
    LaunchMode launchMode = LaunchMode::normal;
    std::optional<std::string> email;
    std::string host;
    std::string login;
  };

  static DeviceRestrictionManager& shared();
  /// `clock` times the polling (tests move it by hand).
  explicit DeviceRestrictionManager(std::shared_ptr<foundation::Clock> clock = foundation::Clock::shared());
  ~DeviceRestrictionManager();
  DeviceRestrictionManager(const DeviceRestrictionManager&) = delete;
  DeviceRestrictionManager& operator=(const DeviceRestrictionManager&) = delete;

  DevicePermissionState state() const { return state_.value(); }
  foundation::Published<DevicePermissionState>& statePublisher() { return state_; }

  /// One check; its only result is the published state. Blocking; never throws.
  void checkDevicePermission(const Context& context);
  /// Registers this computer for approval (above). Blocking; throws.
  VQMUserDevice requestDevicePermission(const Context& context);
  void startPolling(const Context& context);
  void stopPolling();
  /// Returns once the state is `inactive` and the polling stopped. Blocking.
  void reset(bool preservingDeviceRegistration);

  /// The backend of the shared defaults' `domain`; logs and throws
  /// `OrvaneBackendError` when it names none.
  OrvaneBackend currentBackend() const;

  static constexpr int pollingInterval = 10;  // seconds

 private:
  struct CheckContext {
    LaunchMode launchMode;
    std::string host, login;
    std::optional<std::string> email, digest, uuid;
    unsigned long generation;
  };
  struct Polling;

  void performSyncCheck(const CheckContext& context);
  void performAuthenticatorCheck(const CheckContext& context);
  void changeState(const OrvaneError& error, unsigned long generation);
  VQMEnterprise fetchEnterprise(const std::optional<std::string>& digest, const std::optional<std::string>& uuid,
                                unsigned long generation);
  DeviceAuthentication fetchDeviceAuthentication(const std::optional<std::string>& digest,
                                                 const std::optional<std::string>& uuid, unsigned long generation);
  /// Installs the identity for a check of `generation`; a check started
  /// before the last reset installs nothing and ends (CancellationError).
  void setDeviceIdentity(const std::optional<std::string>& digest, const std::optional<std::string>& uuid,
                         std::optional<unsigned long> generation);
  void clearDeviceIdentity() { setDeviceIdentity(std::nullopt, std::nullopt, std::nullopt); }
  /// The state gate; `generation` none for writes that are not a check's.
  void updateState(DevicePermissionState state, std::optional<unsigned long> generation = std::nullopt);
  bool isAwaitingRegistration(const CheckContext& context) const;

  foundation::Published<DevicePermissionState> state_{DevicePermissionState::Case::idle};
  AppLog logger_{"DeviceRestrictionManager"};
  std::shared_ptr<foundation::Clock> clock_;
  std::shared_ptr<foundation::SerialQueue> pollingQueue_;
  std::shared_ptr<Polling> polling_;  // its members live on pollingQueue_
  std::mutex identityMutex_;  // a reset and the identity a check installs, one at a time
  std::atomic<unsigned long> generation_{0};
};

}  // namespace orvane
