/*
 * Maps each shared setting to a key of a preferences suite and presents it as a typed optional.
 * The accessors keep no copy of a value: every call goes through the suite behind defaults_, and
 * small local helpers handle strings and JSON records. Two process-wide suites are opened lazily,
 * each under its own mutex, and handed out by reference.
 */
#include "Common/SharedContainerDefaults.h"

#include "Common/Bundle.h"

#include <mutex>
#include <nlohmann/json.hpp>

namespace orvane {
namespace {

// Only JSON conversion errors turn into none. The suite is read outside the try block, so an error
// it throws reaches the caller.
template <typename T>
std::optional<T> readRecord(const foundation::UserDefaults& defaults, const char* key) {
  auto value = defaults.dictionary(key);
  if (!value) return std::nullopt;
  try {
    return value->get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

template <typename T>
void writeRecord(foundation::UserDefaults& defaults, const char* key, const std::optional<T>& value) {
  if (!value) {
    defaults.remove(key);
    return;
  }
  // Uses T's JSON serializer, the counterpart of the one behind get<T>() in readRecord; the two
  // must agree on field names.
  defaults.setDictionary(key, nlohmann::json(*value));
}

// An empty string is still a value and is stored; only an empty optional removes the key.
void writeString(foundation::UserDefaults& defaults, const char* key, const std::optional<std::string>& value) {
  if (value) defaults.setString(key, *value);
  else defaults.remove(key);
}

}  // namespace

// The pointer must not be null: the accessors dereference it unchecked.
SharedContainerDefaults::SharedContainerDefaults(std::shared_ptr<foundation::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

std::optional<std::string> SharedContainerDefaults::domain() const { return defaults_->string(defaultsDomainKey); }
void SharedContainerDefaults::setDomain(const std::optional<std::string>& v) {
  writeString(*defaults_, defaultsDomainKey, v);
}
std::optional<std::string> SharedContainerDefaults::account() const { return defaults_->string(defaultsAccountKey); }
void SharedContainerDefaults::setAccount(const std::optional<std::string>& v) {
  writeString(*defaults_, defaultsAccountKey, v);
}
std::optional<VQMUser> SharedContainerDefaults::currentUser() const {
  return readRecord<VQMUser>(*defaults_, defaultsCurrentUserKey);
}
void SharedContainerDefaults::setCurrentUser(const std::optional<VQMUser>& v) {
  writeRecord(*defaults_, defaultsCurrentUserKey, v);
}
std::optional<DeviceIdentifier> SharedContainerDefaults::deviceIdentifier() const {
  return readRecord<DeviceIdentifier>(*defaults_, defaultsDeviceIdentifierKey);
}
void SharedContainerDefaults::setDeviceIdentifier(const std::optional<DeviceIdentifier>& v) {
  writeRecord(*defaults_, defaultsDeviceIdentifierKey, v);
}

// Crosses between the suite's date type and ours as seconds since 1970. setSyncAnchor uses the
// same epoch, and the two must change together.
std::optional<Date> SharedContainerDefaults::syncAnchor() const {
  auto value = defaults_->date(defaultsSyncAnchorKey);
  if (!value) return std::nullopt;
  return dateFromSecondsSince1970(value->timeIntervalSince1970());
}

void SharedContainerDefaults::setSyncAnchor(const std::optional<Date>& anchor) {
  if (!anchor) {
    defaults_->remove(defaultsSyncAnchorKey);
    return;
  }
  defaults_->setDate(defaultsSyncAnchorKey, foundation::Date(secondsSince1970(*anchor)));
}

std::optional<std::vector<uint8_t>> SharedContainerDefaults::volumeCacheData() const {
  return defaults_->data(defaultsVolumeCacheDataKey);
}

void SharedContainerDefaults::setVolumeCacheData(const std::optional<std::vector<uint8_t>>& data) {
  if (data) defaults_->setData(defaultsVolumeCacheDataKey, *data);
  else defaults_->remove(defaultsVolumeCacheDataKey);
}

// The lock covers both check and construction, so concurrent first callers share one instance. A
// throwing constructor leaves the pointer null for the next call. The object is never deleted, so
// the reference stays valid until the process ends.
SharedContainerDefaults& sharedContainerDefaults() {
  static std::mutex mutex;
  static SharedContainerDefaults* instance = nullptr;
  std::lock_guard lock(mutex);
  if (!instance)
    instance = new SharedContainerDefaults(std::make_shared<foundation::UserDefaults>(appGroupIdentifier));
  return *instance;
}

foundation::UserDefaults& standardUserDefaults() {
  static std::mutex mutex;
  static foundation::UserDefaults* instance = nullptr;
  std::lock_guard lock(mutex);
  if (!instance) instance = new foundation::UserDefaults(Bundle::identifier());
  return *instance;
}

}  // namespace orvane
