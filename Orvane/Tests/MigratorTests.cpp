// The move from the classic application, on migration files that Python's
// plistlib wrote (Fixtures/Migration/make-fixtures.py).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "Common/AppLog.h"
#include "Common/CommonError.h"
#include "Common/Date.h"
#include "Common/KeychainManager.h"
#include "Common/SecretStore.h"
#include "Common/SharedContainerDefaults.h"
#include "Orvane/Sources/Migrator.h"
#include "Platform/Foundation/UserDefaults.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Runs the migrator on prepared files and checks what reaches the shared defaults and the
// keychain, and whether the file is deleted. Each test copies a fixture under the name the
// migrator looks for into a container directory of its own, calls migrate(), and reads the results
// back through defaults() and KeychainManager. The keychain manager is a process-wide object, so
// SetUp() gives it an in-memory store and TearDown() takes that away again. Log lines tell the
// different ways of ending apart.
const fs::path fixtures = ORVANE_MIGRATION_FIXTURES;

// A keychain that reads as empty and throws on every save, for the paths where storing fails.
// Removing does nothing and does not throw.
class RefusingStore final : public SecretStore {
 public:
  std::optional<std::string> load(const std::string&, const std::string&) override { return std::nullopt; }
  void save(const std::string&, const std::string&, const std::string&) override {
    throw CommonError(CommonError::Kind::keychainFailure, "the keyring refused the item");
  }
  void remove(const std::string&, const std::string&) override {}
};

class MigratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also matters when a test calls SetUp() again: the old defaults are let go before their
    // directory is deleted below.
    defaults_.reset();
    // Process id and test name together keep test processes that run side by side out of each
    // other's directories.
    container_ = fs::temp_directory_path() / ("orvane-migration-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(container_);
    fs::create_directories(container_);
    store_ = std::make_shared<InMemorySecretStore>();
    KeychainManager::shared().setStore(store_);
    // Shared defaults of this test's own, whatever other tests do meanwhile.
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied into a string because setenv() may invalidate the pointer that getenv() returned.
    const std::optional<std::string> previous = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (container_ / "data").c_str(), 1);
    // The variable points into the container only around this construction and is then put back,
    // or unset if it was not set before, so later code sees the usual environment.
    defaults_ = std::make_unique<SharedContainerDefaults>(
        std::make_shared<foundation::UserDefaults>(appGroupIdentifier));
    if (previous) {
      ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  SharedContainerDefaults& defaults() { return *defaults_; }
  void TearDown() override {
    KeychainManager::shared().setStore(nullptr);
    defaults_.reset();
    fs::remove_all(container_);
  }
  fs::path place(const std::string& fixture) {
    const auto target = container_ / Migrator::migrationFileName;
    // Overwriting is needed where a loop places several fixtures: a file that was refused stays in
    // the container, and a plain copy onto it would fail.
    fs::copy_file(fixtures / fixture, target, fs::copy_options::overwrite_existing);
    return target;
  }
  // Builds a new Migrator for each call, so a second call knows of the first only through the
  // files and stores, as a new launch would.
  void migrate() { Migrator(container_, defaults_.get()).migrateClassicMigrationFileIfNeeded(); }

  fs::path container_;
  std::shared_ptr<InMemorySecretStore> store_;
  std::unique_ptr<SharedContainerDefaults> defaults_;
  LogCapture log_;
};

TEST_F(MigratorTest, AFullFileIsImportedOnceAndDeleted) {
  // An older registration is stored first to show that the import replaces the list: appending
  // would give three entries below, not two.
  KeychainManager::shared().saveDeviceRegistrations({OrvaneDeviceRegistration{"old", "old@example.com", "h", "old"}});
  const auto file = place("full.bin");
  migrate();

  EXPECT_EQ(defaults().account(), "classic.user");
  EXPECT_EQ(defaults().domain(), "127.0.0.1:8080");
  auto secrets = KeychainManager::shared().loadSecrets();
  ASSERT_TRUE(secrets && secrets->credential);
  auto credential = secrets->credential->toCredential();
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->accessToken, "access-token-value");
  EXPECT_EQ(credential->refreshToken, "refresh-token-value");
  EXPECT_EQ(credential->login, "classic.user");
  EXPECT_EQ(credential->email, "classic.user@example.com");
  EXPECT_EQ(ISO8601String(credential->expiration), "2030-01-01T00:00:00.000Z");
  EXPECT_EQ(secrets->password, "classic-password");
  auto registrations = KeychainManager::shared().loadDeviceRegistrations();
  ASSERT_TRUE(registrations);
  ASSERT_EQ(registrations->size(), 2u);
  EXPECT_EQ((*registrations)[0], (OrvaneDeviceRegistration{"digest-1", "user1@example.com", "127.0.0.1:8080", "user1"}));
  EXPECT_EQ((*registrations)[1].login, "user2");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(log_.contains("Migration file imported successfully"));
  EXPECT_TRUE(log_.contains("👺 credential: 2030-01-01T00:00:00.000Z"));
  EXPECT_TRUE(log_.contains("👺 deviceSecrets: 2"));
  // No secret reaches the log.
  for (const char* secret : {"access-token-value", "refresh-token-value", "classic-password", "digest-1"}) {
    EXPECT_FALSE(log_.anyLineContains(secret)) << secret;
  }

  // The next launch finds nothing to do.
  log_.clear();
  migrate();
  EXPECT_TRUE(log_.contains("Cancel migration: Could not find data file"));
}

TEST_F(MigratorTest, WhatTheFileHoldsDecidesWhatIsStored) {
  struct Case {
    const char* fixture;
    bool secretsStored;
    std::optional<size_t> registrations;  // none: the list is left as it was
  };
  for (const Case& c : {Case{"account-and-domain.bin", true, std::nullopt},
                        Case{"empty-device-secrets.bin", true, 0u},
                        Case{"wrong-types.bin", true, std::nullopt}}) {
    SCOPED_TRACE(c.fixture);
    // Called again for each case to get an empty container, store and defaults; otherwise the
    // account and domain of the case before would satisfy the checks.
    SetUp();
    KeychainManager::shared().saveDeviceRegistrations({OrvaneDeviceRegistration{"old", "o@example.com", "h", "old"}});
    const auto file = place(c.fixture);
    migrate();
    EXPECT_EQ(defaults().account(), "classic.user");
    EXPECT_EQ(defaults().domain(), "127.0.0.1:8080");
    auto secrets = KeychainManager::shared().loadSecrets();
    ASSERT_TRUE(secrets);
    EXPECT_FALSE(secrets->credential);
    EXPECT_FALSE(secrets->password);
    auto registrations = KeychainManager::shared().loadDeviceRegistrations();
    ASSERT_TRUE(registrations);
    // With no expected number, the one registration saved above must still be there, so 1 is
    // compared. An empty list in the file is different: it replaces the old list and leaves 0.
    EXPECT_EQ(registrations->size(), c.registrations.value_or(1u));
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(MigratorTest, AFileWithoutDomainWritesTheAccountAndStays) {
  const auto file = place("no-domain.bin");
  migrate();
  // The account is stored before the domain is found to be missing, so this ending leaves a
  // partial result, while the keychain is untouched.
  EXPECT_EQ(defaults().account(), "classic.user");
  EXPECT_FALSE(defaults().domain());
  EXPECT_FALSE(KeychainManager::shared().loadSecrets());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(log_.contains("Cancel migration: Could not read domain"));
}

TEST_F(MigratorTest, DamagedOrHostileFilesEndTheMigrationAndStay) {
  for (const char* fixture : {"plain-plist.bin", "array-root.bin", "cyclic.bin", "deep.bin", "doubling.bin",
                              "dangling.bin", "truncated.bin", "empty.bin"}) {
    SCOPED_TRACE(fixture);
    log_.clear();
    const auto file = place(fixture);
    const auto started = std::chrono::steady_clock::now();
    migrate();
    // Catches a graph whose unpacking grows out of hand even if it ends at last. The steady clock
    // keeps changes of the system time out of the measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(KeychainManager::shared().loadSecrets());
    EXPECT_FALSE(KeychainManager::shared().loadDeviceRegistrations());
    // A fault deep inside the graph stops the migration before anything
    // is written, like a file that is no archive at all.
    EXPECT_TRUE(log_.contains("Cancel migration: Could not unarchive data file"));
    EXPECT_FALSE(defaults().account());
  }
}

TEST_F(MigratorTest, SpecialFilesAreNotRead) {
  const auto fifo = container_ / Migrator::migrationFileName;
  // The FIFO exists under the expected name, so the migration gets past looking for the file and
  // ends with the unarchive message instead of the not-found one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  migrate();  // would block for ever if the FIFO were read
  EXPECT_TRUE(log_.contains("Cancel migration: Could not unarchive data file"));
}

TEST_F(MigratorTest, AFailingKeychainWriteIsThrownAndTheFileStays) {
  const auto file = place("full.bin");
  // The file goes only after the keychain has taken the secrets, so an exception here leaves it in
  // place for another attempt.
  KeychainManager::shared().setStore(std::make_shared<RefusingStore>());
  EXPECT_THROW(migrate(), std::exception);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(MigratorTest, NoFileWritesNothing) {
  migrate();
  EXPECT_TRUE(log_.contains("Cancel migration: Could not find data file"));
  EXPECT_FALSE(defaults().account());
  // Counts the items in the store itself, so an item of any kind would be noticed, not just the
  // secrets.
  EXPECT_EQ(store_->count(), 0u);
}

TEST_F(MigratorTest, LegacyCleanUpAlwaysEndsWithItsLine) {
  // This store finds nothing and removes nothing, yet the closing line has to be logged.
  KeychainManager::shared().setStore(std::make_shared<RefusingStore>());
  Migrator().cleanupLegacyKeychainIfNeeded();
  EXPECT_TRUE(log_.contains("Removed legacy keychain items"));
}

}  // namespace
}  // namespace orvane
