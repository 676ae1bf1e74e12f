#pragma once
// How the host was started.
//
//   authenticator      started by an "orvaneauth" link: only sign-in and
//                      device approval, ending when the sign-in window closes
//   fromClassicOrvane  a dependent launch by the classic application ("-ORVANE")
//   normal             a stand-alone launch
//   unarchiving        started by opening an archive document
//   undefined          not decided yet
//
// The raw values are the case names; a text that is none of them gives no mode.

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

enum class LaunchMode { authenticator, fromClassicOrvane, normal, unarchiving, undefined };

std::string rawValue(LaunchMode mode);
std::optional<LaunchMode> launchModeFromRawValue(std::string_view raw);

}  // namespace orvane
