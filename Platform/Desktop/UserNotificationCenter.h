// Local notifications: a title and a body shown at once by the desktop's
// notification service (org.freedesktop.Notifications on the session bus).
//
// `requestAuthorization` answers whether notifications can be shown: granted
// when the session has a notification service that answers, not granted
// when it has none (the desktop leaves the choice to that service; there is
// no per-application prompt). `add` hands a request over (app name
// "Orvane"; the default sound as the hint "sound-name" =
// "message-new-instant"), delivered at once; its completion gets the
// service's refusal, or the bus error, as a foundation::Error.
//
// Completions run on the centre's own serial queue, never on the caller's
// thread and never on the main thread.
//
// THREAD-SAFETY: every member may be called from any thread.
//
// EXAMPLE USAGE:
//   auto& center = desktop::UserNotificationCenter::current();
//   center.requestAuthorization(UserNotificationCenter::alert, [](bool granted, auto) { ... });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/SerialQueue.h"

namespace desktop {

struct NotificationContent {
    std::string title;
    std::string body;
    bool defaultSound = false;
};

struct NotificationRequest {
    std::string identifier;  // the caller's, unique per request
    NotificationContent content;
};

class UserNotificationCenter {
public:
    enum AuthorizationOptions : std::uint32_t { badge = 1 << 0, sound = 1 << 1, alert = 1 << 2 };

    static UserNotificationCenter& current();

    void requestAuthorization(std::uint32_t options,
                              std::function<void(bool granted, std::optional<foundation::Error> error)> completion);
    void add(const NotificationRequest& request, std::function<void(std::optional<foundation::Error> error)> completion);

private:
    UserNotificationCenter();
    foundation::SerialQueue queue_;
};

}  // namespace desktop
