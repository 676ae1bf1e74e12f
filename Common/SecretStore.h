#pragma once
// Where the keychain's items live: the Secret Service (libsecret) in the
// programs, an in-memory store in unit tests. There is no file fallback:
// when the Secret Service cannot be reached, operations fail.
//
// Items are named by an account string within a service; every item
// carries the keychain access group as an attribute, so the deliverables
// that share the group find each other's items and nothing else.
//
// THREAD-SAFETY: implementations may be called from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvane {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  /// The item's bytes, or none when there is no such item. Throws
  /// `CommonError` (keychainFailure) when the store cannot be used.
  virtual std::optional<std::string> load(const std::string& service, const std::string& account) = 0;
  /// Creates or replaces the item. Throws `CommonError` on failure.
  virtual void save(const std::string& service, const std::string& account, const std::string& data) = 0;
  /// Removes the item; no error when there is none. Throws on failure.
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

/// Items in memory, for unit tests.
class InMemorySecretStore final : public SecretStore {
 public:
  std::optional<std::string> load(const std::string& service, const std::string& account) override;
  void save(const std::string& service, const std::string& account, const std::string& data) override;
  void remove(const std::string& service, const std::string& account) override;
  size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

/// The Secret Service through libsecret: items of the schema
/// "com.halvendor.orvane.macos.keychain" with the attributes "accessGroup",
/// "service" and "account", stored in the default collection.
class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::string accessGroup);
  std::optional<std::string> load(const std::string& service, const std::string& account) override;
  void save(const std::string& service, const std::string& account, const std::string& data) override;
  void remove(const std::string& service, const std::string& account) override;

 private:
  std::string accessGroup_;
};

}  // namespace orvane
