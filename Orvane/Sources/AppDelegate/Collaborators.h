#pragma once
// What the application delegate's launch, links and menus call in the parts
// of the host built elsewhere: the authenticator, the device-restriction
// manager, the migration from the classic application, the authentication
// flow (sign-in window, subscriptions, logout and reset), the domain's
// lifecycle and the eviction coordinator.
//
// Each is an interface so tests can replace it. `AppDelegate::notBuiltYet()`
// gives the shared authenticator (Orvane/Authentication) and the migrator,
// and stand-ins for the parts that do not exist yet: each logs
// "<what>: not built yet" and does nothing, so the host starts, shows its
// status item and quits, and the launch paths end where the missing part
// would take over.
//
// THREAD-SAFETY: as each method says; the delegate calls most of them on the
// main thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Common/OrvaneBackend.h"
#include "Common/Records/VQMEnterprise.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Orvane/Sources/AppDelegate/LaunchMode.h"
#include "Platform/Desktop/Window.h"
#include "Platform/Foundation/Error.h"

namespace orvane {

/// What the device check needs to know about the signed-in user.
struct DevicePermissionContext {
  LaunchMode launchMode = LaunchMode::undefined;
  std::optional<std::string> email;
  std::string host;
  std::string login;
  bool operator==(const DevicePermissionContext&) const = default;
};

class AuthenticatorInterface {
 public:
  virtual ~AuthenticatorInterface() = default;
  /// Whether the stored account and secrets give a complete sign-in with a
  /// credential. Main thread.
  virtual bool isAuthenticated() = 0;
  /// Forgets the current sign-in context. Main thread.
  virtual void clearContext() = 0;
  /// Publishes a sign-in state; returns once it is assigned on the main
  /// thread. Called off the main thread.
  virtual void updateState(AuthenticationState state) = 0;
};

class DeviceRestrictionManagerInterface {
 public:
  virtual ~DeviceRestrictionManagerInterface() = default;
  /// Runs one device check; its result is the published state. Blocking;
  /// called off the main thread; never throws.
  virtual void checkDevicePermission(const DevicePermissionContext& context) = 0;
  /// Stops the polling and returns to `inactive`; the device identity is
  /// kept only when `preservingDeviceRegistration`. Blocking; called off
  /// the main thread.
  virtual void reset(bool preservingDeviceRegistration) = 0;
};

class MigratorInterface {
 public:
  virtual ~MigratorInterface() = default;
  /// Imports the classic application's migration file once; throws on failure.
  virtual void migrateClassicMigrationFileIfNeeded() = 0;
  /// Removes the classic application's keychain items; silent on failure.
  virtual void cleanupLegacyKeychainIfNeeded() = 0;
};

/// The authentication extension of the delegate and its logout and reset.
class AuthenticationFlowInterface {
 public:
  virtual ~AuthenticationFlowInterface() = default;
  virtual void setupAuthenticationSubscriptions() = 0;
  virtual void presentAuthenticationWindow() = 0;
  /// Whether a sign-in window controller exists.
  virtual bool hasAuthenticationWindow() = 0;
  virtual std::optional<DevicePermissionContext> currentDevicePermissionContext(LaunchMode launchMode) = 0;
  /// Puts the sign-in screen back into the existing sign-in window.
  virtual void showAuthenticationVC() = 0;
  /// Whether `window` is the sign-in window. Main thread.
  virtual bool isAuthenticationWindow(const desktop::Window& /*window*/) { return false; }
  /// The sign-in window is closing. Main thread.
  virtual void handleAuthenticationWindowClose() {}
  /// The sign-in window, made and shown when missing; none when it cannot
  /// be made. Main thread.
  virtual std::shared_ptr<desktop::WindowController> ensureAuthenticationWindow() { return nullptr; }
  /// The signed-in (or, in a dependent launch, stored) sign-in's team
  /// account: checks the plan, stores the user and launches the domain.
  /// Main thread; returns at once.
  virtual void didFinishAuthentication(const VQMEnterprise& enterprise) = 0;
};

class EvictionCoordinatorInterface {
 public:
  virtual ~EvictionCoordinatorInterface() = default;
  /// Evicts the downloaded copies below a path relative to the domain's
  /// root. Blocking; called off the main thread.
  virtual void evict(const std::string& relativePath) = 0;
};

/// Refreshes the stored credential for a backend once; throws on failure.
/// Blocking; called off the main thread.
using CredentialRefresher = std::function<void(const OrvaneBackend& backend)>;

}  // namespace orvane
