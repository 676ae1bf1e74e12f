/*
 * Converts launch modes to text and back through one table, so the two directions cannot disagree.
 * A mode added to the enum needs a row here and a larger array size.
 */
#include "Orvane/Sources/AppDelegate/LaunchMode.h"

#include <array>
#include <utility>

namespace orvane {
namespace {
constexpr std::array<std::pair<LaunchMode, std::string_view>, 5> names{{
    {LaunchMode::authenticator, "authenticator"},
    {LaunchMode::fromClassicOrvane, "fromClassicOrvane"},
    {LaunchMode::normal, "normal"},
    {LaunchMode::unarchiving, "unarchiving"},
    {LaunchMode::undefined, "undefined"},
}};
}  // namespace

std::string rawValue(LaunchMode mode) {
  for (const auto& [value, name] : names) {
    if (value == mode) return std::string(name);
  }
  // Reached only by a value that has no row in the table.
  return "undefined";
}

std::optional<LaunchMode> launchModeFromRawValue(std::string_view raw) {
  for (const auto& [value, name] : names) {
    if (name == raw) return value;
  }
  return std::nullopt;
}

}  // namespace orvane
