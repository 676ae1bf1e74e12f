/*
 * Keeps the process's identifier in one string behind a mutex, and answers version questions from
 * two macros fixed at compile time.
 */
#include "Common/Bundle.h"

#include <cstdlib>
#include <mutex>

#ifndef ORVANE_BUNDLE_SHORT_VERSION
#define ORVANE_BUNDLE_SHORT_VERSION ""
#endif
#ifndef ORVANE_BUNDLE_VERSION
#define ORVANE_BUNDLE_VERSION ""
#endif

namespace orvane {
namespace {
std::mutex mutex;
// Never destroyed: threads of a plug-in may still log (and name the bundle)
// while the process runs its exit handlers.
std::string& storage() {
  // Runs once, on the first read or write of the identifier; later changes to the environment
  // variable have no effect. An unset or empty variable falls back to the host's identifier.
  static std::string* value = [] {
    const char* env = std::getenv("ORVANE_BUNDLE_IDENTIFIER");
    return new std::string(env && *env ? env : Bundle::hostIdentifier);
  }();
  return *value;
}
}  // namespace

std::string Bundle::identifier() {
  std::lock_guard lock(mutex);
  // The copy is made before the lock is released; callers of `storage` must hold the mutex while
  // they use its reference.
  return storage();
}

std::optional<std::string> Bundle::infoValue(std::string_view key) {
  std::string_view value;
  if (key == "CFBundleShortVersionString") value = ORVANE_BUNDLE_SHORT_VERSION;
  else if (key == "CFBundleVersion") value = ORVANE_BUNDLE_VERSION;
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::string Bundle::version() { return infoValue("CFBundleShortVersionString").value_or("unknown"); }

std::string Bundle::build() { return infoValue("CFBundleVersion").value_or("0"); }

void Bundle::setIdentifier(std::string identifier) {
  std::lock_guard lock(mutex);
  storage() = std::move(identifier);
}

}  // namespace orvane
