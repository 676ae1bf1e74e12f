#include "Common/Bundle.h"

#include <cstdlib>
#include <mutex>

namespace orvane {
namespace {
std::mutex mutex;
std::string& storage() {
  static std::string value = [] {
    const char* env = std::getenv("ORVANE_BUNDLE_IDENTIFIER");
    return std::string(env && *env ? env : Bundle::hostIdentifier);
  }();
  return value;
}
}  // namespace

std::string Bundle::identifier() {
  std::lock_guard lock(mutex);
  return storage();
}

void Bundle::setIdentifier(std::string identifier) {
  std::lock_guard lock(mutex);
  storage() = std::move(identifier);
}

}  // namespace orvane
