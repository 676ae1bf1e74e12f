// Secrets in the keychain (in memory and through the Secret Service) and
// the shared defaults' typed values.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Common/CommonError.h"
#include "Common/KeychainManager.h"
#include "Common/OAuthManager.h"
#include "Common/OrvaneSecretsStorage.h"
#include "Common/SharedContainerDefaults.h"
#include "TestSupport.h"

namespace orvane {
namespace {

// Exercises what the program keeps between runs: secrets in the keychain and typed values in the
// shared defaults. The first fixture swaps an in-memory store into the shared KeychainManager,
// through which OrvaneSecretsStorage writes and OAuthManager reads. A separate test drives the
// real Secret Service, and the last fixture opens the defaults database in a temporary folder. The
// credential built here is the common sample; it expires in 2031 and has no host.
Credential sampleCredential() {
  return Credential{"access-token-1", "refresh-token-1", "Bearer", *dateFromISO8601("2031-01-01T00:00:00Z"),
                    "alice", "alice@example.com", std::nullopt};
}

class Keychain : public ::testing::Test {
 protected:
  // store_ has a default member initialiser, so it already exists when this body runs.
  Keychain() { KeychainManager::shared().setStore(store_); }
  // The manager outlives the fixture; without this it would go on holding this test's store and
  // its items.
  ~Keychain() override { KeychainManager::shared().setStore(nullptr); }
  std::shared_ptr<InMemorySecretStore> store_ = std::make_shared<InMemorySecretStore>();
};

TEST_F(Keychain, SecretsStorageChangesOnePartAtATime) {
  auto& keychain = KeychainManager::shared();
  EXPECT_FALSE(keychain.loadSecrets());
  // Both changes are made on the one storage object handed to the callback, and both must be found
  // in the single secrets item afterwards.
  OrvaneSecretsStorage::shared().perform([](OrvaneSecretsStorage& storage) {
    storage.saveCredential(OrvaneOAuthCredential(sampleCredential()));
    storage.savePassword("pa55");
  });
  auto secrets = keychain.loadSecrets();
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->password, "pa55");
  EXPECT_EQ(secrets->credential->toCredential(), sampleCredential());

  // The password and the credential share one keychain item, so changing one means reading the
  // item, replacing that part and writing the rest back.
  OrvaneSecretsStorage::shared().savePassword("new");
  EXPECT_EQ(keychain.loadSecrets()->credential, OrvaneOAuthCredential(sampleCredential())) << "credential kept";

  // OAuthManager holds its own copy of the credential and has to be told to read the keychain
  // again after others changed it.
  OAuthManager::shared().reloadCredential();
  EXPECT_EQ(OAuthManager::shared().credential(), sampleCredential());
  EXPECT_FALSE(OAuthManager::shared().isExpired());

  OrvaneSecretsStorage::shared().removeAuthenticationData();
  // Removal leaves no item at all, not an item with empty parts.
  EXPECT_FALSE(keychain.loadSecrets());
  OAuthManager::shared().reloadCredential();
  EXPECT_FALSE(OAuthManager::shared().credential());
  // Without a credential the manager reports expired.
  EXPECT_TRUE(OAuthManager::shared().isExpired());
}

TEST_F(Keychain, DeviceRegistrationsAndLegacyItems) {
  auto& keychain = KeychainManager::shared();
  EXPECT_FALSE(keychain.loadDeviceRegistrations());
  const std::vector<OrvaneDeviceRegistration> list{{"d1", "a@x", "h", "alice"}, {"d2", std::nullopt, "h", "bob"}};
  keychain.saveDeviceRegistrations(list);
  EXPECT_EQ(keychain.loadDeviceRegistrations(), list);
  keychain.saveDeviceRegistrations({});
  // A saved empty list reads back as an empty list, which differs from the none seen before the
  // first save.
  EXPECT_EQ(keychain.loadDeviceRegistrations(), std::vector<OrvaneDeviceRegistration>{});

  store_->save(KeychainManager::legacyService, "credential", "x");
  store_->save(KeychainManager::legacyService, "password", "x");
  store_->save(KeychainManager::legacyService, "deviceSecrets", "x");
  // The store also holds the registrations saved above, so the check uses the difference of 3 and
  // not a fixed count.
  const auto before = store_->count();
  keychain.removeLegacyCredential();
  keychain.removeLegacyPassword();
  keychain.removeLegacyDeviceSecrets();
  keychain.removeLegacyDeviceSecrets();  // twice: no error
  EXPECT_EQ(store_->count(), before - 3);
}

TEST_F(Keychain, AnUndecodableItemReadsAsNone) {
  store_->save(KeychainManager::service, KeychainManager::secretsAccount, "{broken");
  EXPECT_FALSE(KeychainManager::shared().loadSecrets());
  // The save has to get past the damaged item: it is treated as none and then replaced by a
  // readable one.
  OrvaneSecretsStorage::shared().savePassword("p");
  EXPECT_EQ(KeychainManager::shared().loadSecrets()->password, "p");
}

// Round trip through the Secret Service of the test environment's private
// keyring (scripts/test-env). Without a session bus the test is skipped.
TEST(SecretService, SecretsRoundTripThroughTheKeyring) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session bus";
  SecretServiceStore store(keychainAccessGroup);
  SecretServiceStore otherGroup("other.group");
  // The process id keeps test processes that run at the same time from using the same account.
  const std::string account = "test-" + std::to_string(::getpid());
  // Clears what an earlier run may have left. It also shows that removing an absent item is no
  // error.
  store.remove(KeychainManager::service, account);
  EXPECT_FALSE(store.load(KeychainManager::service, account));
  store.save(KeychainManager::service, account, R"({"password":"päss"})");
  EXPECT_EQ(store.load(KeychainManager::service, account), R"({"password":"päss"})");
  EXPECT_FALSE(otherGroup.load(KeychainManager::service, account)) << "items are kept apart by access group";
  // Saving under the same service and account must replace the item, not add a second one.
  store.save(KeychainManager::service, account, "second");
  EXPECT_EQ(store.load(KeychainManager::service, account), "second");
  store.remove(KeychainManager::service, account);
  EXPECT_FALSE(store.load(KeychainManager::service, account));

  // A group of its own, so parallel tests sharing the keyring do not meet.
  KeychainManager::shared().setStore(std::make_shared<SecretServiceStore>(account + ".group"));
  OrvaneSecrets secrets{OrvaneOAuthCredential(sampleCredential()), "pw"};
  KeychainManager::shared().saveSecrets(secrets);
  EXPECT_EQ(KeychainManager::shared().loadSecrets(), secrets);
  KeychainManager::shared().deleteSecrets();
  EXPECT_FALSE(KeychainManager::shared().loadSecrets());
  KeychainManager::shared().setStore(nullptr);
}

class SharedDefaults : public ::testing::Test {
 protected:
  // The variable has to be set before a UserDefaults object is created, because the database is
  // placed under it. dir_ is declared first since its path is needed here.
  SharedDefaults() : data_("XDG_DATA_HOME", dir_.path().string()) {}
  testing::TemporaryDirectory dir_;
  testing::ScopedEnvironment data_;
};

TEST_F(SharedDefaults, TypedValuesRoundTripAndNoneRemoves) {
  SharedContainerDefaults defaults(std::make_shared<foundation::UserDefaults>(appGroupIdentifier));
  EXPECT_FALSE(defaults.currentUser());
  defaults.setDomain("127.0.0.1:8080");
  defaults.setAccount("alice");
  const VQMUser user{"u1", "alice", "a@example.com", std::nullopt, false};
  defaults.setCurrentUser(user);
  defaults.setDeviceIdentifier(DeviceIdentifier("digest", "UUID-1"));
  const auto anchor = *dateFromISO8601("2023-11-14T22:13:20.123Z");
  defaults.setSyncAnchor(anchor);
  defaults.setVolumeCacheData(std::vector<uint8_t>{'{', '}'});

  // A second object on the same database sees every value (as another process would).
  SharedContainerDefaults other(std::make_shared<foundation::UserDefaults>(appGroupIdentifier));
  EXPECT_EQ(other.domain(), "127.0.0.1:8080");
  EXPECT_EQ(other.account(), "alice");
  EXPECT_EQ(other.currentUser(), user);
  EXPECT_EQ(other.deviceIdentifier(), DeviceIdentifier("digest", "UUID-1"));
  EXPECT_EQ(other.syncAnchor(), anchor) << "the anchor reads back equal, not merely close";
  EXPECT_EQ(other.volumeCacheData(), (std::vector<uint8_t>{'{', '}'}));

  defaults.setCurrentUser(std::nullopt);
  defaults.setSyncAnchor(std::nullopt);
  // This object was created before the removal, so its getters must look at the database and not
  // at values remembered earlier.
  EXPECT_FALSE(other.currentUser());
  EXPECT_FALSE(other.syncAnchor());
  // Stores a dictionary with none of a user's fields through one object and reads it through the
  // other.
  other.defaults().setDictionary(defaultsCurrentUserKey, nlohmann::json{{"unexpected", 1}});
  EXPECT_FALSE(defaults.currentUser()) << "a value that does not decode reads as none";
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "Orvane" / appGroupIdentifier));
}

}  // namespace
}  // namespace orvane
