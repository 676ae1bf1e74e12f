/*
 * Keeps secrets by service and account, either in a map in memory or in the desktop's Secret
 * Service through libsecret. In both stores a missing item loads as none, saving replaces and
 * removing an absent item succeeds. The libsecret store adds its access group as a third
 * attribute, and all its calls must pass the same three for a saved item to be found again.
 */
#include "Common/SecretStore.h"

#include <libsecret/secret.h>

#include "Common/CommonError.h"

namespace orvane {
namespace {

// The entry with a null name ends the attribute list. With `SECRET_SCHEMA_NONE` the schema name
// takes part in matching, so changing it would hide items already stored.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.halvendor.orvane.macos.keychain",
      SECRET_SCHEMA_NONE,
      {
          {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of `error` and frees it once the message is copied, so callers must not touch it
// afterwards. Null is accepted, for a call that fails without giving details.
[[noreturn]] void fail(const char* what, GError* error) {
  std::string detail = what;
  if (error) {
    detail += ": ";
    detail += error->message;
    g_error_free(error);
  }
  throw CommonError(CommonError::Kind::keychainFailure, detail);
}

}  // namespace

std::optional<std::string> InMemorySecretStore::load(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void InMemorySecretStore::save(const std::string& service, const std::string& account, const std::string& data) {
  std::lock_guard lock(mutex_);
  items_[{service, account}] = data;
}

void InMemorySecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  items_.erase({service, account});
}

size_t InMemorySecretStore::count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

SecretServiceStore::SecretServiceStore(std::string accessGroup) : accessGroup_(std::move(accessGroup)) {}

std::optional<std::string> SecretServiceStore::load(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  // Blocks until the service answers. The names and values form a variable argument list that must
  // end with nullptr.
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "accessGroup", accessGroup_.c_str(),
                                             "service", service.c_str(), "account", account.c_str(), nullptr);
  if (error) fail("reading a keychain item failed", error);
  // Null without an error means that no item matches, which is not a failure.
  if (!value) return std::nullopt;
  std::string out(value);
  // The buffer belongs to the caller and needs libsecret's own free function, so it is copied
  // first.
  secret_password_free(value);
  return out;
}

void SecretServiceStore::save(const std::string& service, const std::string& account, const std::string& data) {
  GError* error = nullptr;
  const std::string label = service + " " + account;
  // The label is for display and plays no part in lookups. `data` is passed as a C string, so it
  // must be text without zero bytes.
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), data.c_str(),
                                                 nullptr, &error, "accessGroup", accessGroup_.c_str(), "service",
                                                 service.c_str(), "account", account.c_str(), nullptr);
  if (error || !ok) fail("writing a keychain item failed", error);
}

void SecretServiceStore::remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "accessGroup", accessGroup_.c_str(), "service",
                             service.c_str(), "account", account.c_str(), nullptr);
  // The result of the clear call is ignored because it is also false when nothing matched; only
  // `error` marks a failure.
  if (error) fail("removing a keychain item failed", error);
}

}  // namespace orvane
