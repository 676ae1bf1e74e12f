// The errors of the desktop pieces that reach the desktop through outside
// programs (the clipboard tools, xdg-open).
//
// Each is a `foundation::Error` in `DesktopErrorDomain` whose localized
// description says what was missing or what the program answered, so that a
// caller can show it as it stands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Foundation/Error.h"

namespace desktop {

inline constexpr std::string_view DesktopErrorDomain = "desktop.DesktopError";

// No program that does the job is installed, or the session has no display
// for it.
inline constexpr std::int64_t kDesktopToolUnavailable = 1;
// The program ran and failed (its exit status or its error output say how),
// or did not end in time.
inline constexpr std::int64_t kDesktopToolFailed = 2;
// The program could not be started.
inline constexpr std::int64_t kDesktopToolNotStarted = 3;

inline foundation::Error desktopError(std::int64_t code, std::string description) {
    return foundation::Error(DesktopErrorDomain, code, foundation::localizedUserInfo(std::move(description)));
}

}  // namespace desktop
