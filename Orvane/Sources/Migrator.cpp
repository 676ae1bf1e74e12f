#include "Orvane/Sources/Migrator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "Common/AppLog.h"
#include "Common/Date.h"
#include "Common/KeychainManager.h"
#include "Common/Records/Credential.h"
#include "Common/Records/DeviceSecret.h"
#include "Common/Records/OrvaneOAuthCredential.h"
#include "Common/SharedContainerDefaults.h"
#include "Platform/Foundation/KeyedArchive.h"
#include "Platform/Foundation/UserDefaults.h"

namespace orvane {
namespace {

const AppLog& logger() {
  static const AppLog log("Migrator");
  return log;
}

// The archived class names and what they decode as.
constexpr const char* credentialClass = "VQMOAuthCredential";
constexpr const char* deviceSecretClass = "Orvane.DeviceSecret";

// Bytes of the file, or none when it is not a regular file of bounded size
// (then it cannot be a migration file: a FIFO or device would block or
// never end). A failed read throws.
std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > limit) return std::nullopt;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

const std::string* stringField(const foundation::ArchivedObject& object, const char* key) {
  return object.fields.string(key);
}

std::optional<Credential> credentialFrom(const foundation::ArchivedValue& value) {
  const auto* object = value.object();
  if (!object || object->className != credentialClass) return std::nullopt;
  const auto* access = stringField(*object, "accessToken");
  const auto* refresh = stringField(*object, "refreshToken");
  const auto* expiration = object->fields.find("expiration");
  if (!access || !refresh || !expiration || !expiration->date()) return std::nullopt;
  Credential credential;
  credential.accessToken = *access;
  credential.refreshToken = *refresh;
  if (const auto* type = stringField(*object, "tokenType")) credential.tokenType = *type;
  try {
    credential.expiration = dateFromSecondsSince1970(expiration->date()->secondsSince1970);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (const auto* login = stringField(*object, "login")) credential.login = *login;
  if (const auto* email = stringField(*object, "email")) credential.email = *email;
  return credential;
}

std::optional<std::vector<DeviceSecret>> deviceSecretsFrom(const foundation::ArchivedValue& value) {
  const auto* array = value.array();
  if (!array) return std::nullopt;
  std::vector<DeviceSecret> secrets;
  for (const auto& element : *array) {
    const auto* object = element.object();
    // One element of another kind makes the array one of another type.
    if (!object || object->className != deviceSecretClass) return std::nullopt;
    DeviceSecret secret;
    if (const auto* digest = stringField(*object, "digest")) secret.digest = *digest;
    if (const auto* email = stringField(*object, "email")) secret.email = *email;
    if (const auto* host = stringField(*object, "host")) secret.host = *host;
    if (const auto* login = stringField(*object, "login")) secret.login = *login;
    secrets.push_back(std::move(secret));
  }
  return secrets;
}

}  // namespace

void Migrator::migrateClassicMigrationFileIfNeeded() {
  std::filesystem::path container;
  try {
    container = container_ ? *container_ : foundation::UserDefaults::containerDirectory(appGroupIdentifier);
  } catch (const std::exception&) {
    logger().info("Cancel: Could not find container");
    return;
  }
  const auto path = container / migrationFileName;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    logger().info("Cancel migration: Could not find data file");
    return;
  }

  const foundation::KeyedUnarchiver::Limits limits;
  const auto bytes = readFile(path, limits.maxBytes);
  std::optional<foundation::ArchivedValue> root;
  if (bytes) {
    try {
      root = foundation::KeyedUnarchiver::decodeRoot(*bytes, limits);
    } catch (const foundation::KeyedArchiveError&) {
    }
  }
  const foundation::ArchivedDictionary* dictionary = root ? root->dictionary() : nullptr;
  if (!dictionary) {
    logger().info("Cancel migration: Could not unarchive data file");
    return;
  }

  auto& defaults = defaults_ ? *defaults_ : sharedContainerDefaults();
  const auto* account = dictionary->string("account");
  if (!account) {
    logger().info("Cancel migration: Could not read account");
    return;
  }
  logger().debug("👺 " + *account);
  defaults.setAccount(*account);

  const auto* domain = dictionary->string("domain");
  if (!domain) {
    logger().info("Cancel migration: Could not read domain");
    return;
  }
  logger().debug("👺 " + *domain);
  defaults.setDomain(*domain);

  OrvaneSecrets secrets;
  if (const auto* value = dictionary->find("credential")) {
    if (auto credential = credentialFrom(*value)) {
      logger().debug("👺 credential: " + ISO8601String(credential->expiration));
      secrets.credential = OrvaneOAuthCredential(*credential);
    }
  }
  if (const auto* password = dictionary->string("password")) {
    logger().debug("👺 password found");
    secrets.password = *password;
  }
  KeychainManager::shared().saveSecrets(secrets);

  if (const auto* value = dictionary->find("deviceSecrets")) {
    if (auto deviceSecrets = deviceSecretsFrom(*value)) {
      logger().debug("👺 deviceSecrets: " + std::to_string(deviceSecrets->size()));
      std::vector<OrvaneDeviceRegistration> registrations;
      registrations.reserve(deviceSecrets->size());
      for (const auto& secret : *deviceSecrets) registrations.push_back(registrationFrom(secret));
      KeychainManager::shared().saveDeviceRegistrations(registrations);
    }
  }

  if (!std::filesystem::remove(path, ec) && ec) {
    throw std::system_error(ec, "Cannot delete " + path.string());
  }
  logger().info("Migration file imported successfully");
}

void Migrator::cleanupLegacyKeychainIfNeeded() {
  auto& keychain = KeychainManager::shared();
  try {
    keychain.removeLegacyCredential();
  } catch (const std::exception&) {
  }
  try {
    keychain.removeLegacyPassword();
  } catch (const std::exception&) {
  }
  try {
    keychain.removeLegacyDeviceSecrets();
  } catch (const std::exception&) {
  }
  logger().info("Removed legacy keychain items");
}

}  // namespace orvane
