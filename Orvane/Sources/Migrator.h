#pragma once
// The move from the classic application: its migration file "maigration.bin"
// in the app group's folder (a keyed archive of a dictionary) gives the
// account and host (shared defaults), the credential and password (the
// keychain's secrets) and the device registrations; it is imported once and
// then deleted. The classic application's keychain items are removed too.
//
// The file is written by another program and read defensively (see
// foundation::KeyedUnarchiver): a damaged or hostile file ends the migration
// with one log line and is kept.
//
// THREAD-SAFETY: the launch calls both operations on the main thread; they
// touch only the shared defaults and the keychain.
#include <filesystem>
#include <optional>

#include "Orvane/Sources/AppDelegate/Collaborators.h"

namespace orvane {

class SharedContainerDefaults;

class Migrator final : public MigratorInterface {
 public:
  static constexpr const char* migrationFileName = "maigration.bin";

  /// `container` and `defaults` replace the app group's folder and the
  /// shared defaults (tests).
  explicit Migrator(std::optional<std::filesystem::path> container = std::nullopt,
                    SharedContainerDefaults* defaults = nullptr)
      : container_(std::move(container)), defaults_(defaults) {}

  void migrateClassicMigrationFileIfNeeded() override;
  void cleanupLegacyKeychainIfNeeded() override;

 private:
  std::optional<std::filesystem::path> container_;
  SharedContainerDefaults* defaults_;
};

}  // namespace orvane
