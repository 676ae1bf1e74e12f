/*
 * Talks to the desktop's notification service over D-Bus, with one short-lived connection per
 * request. Both public requests queue a block that runs `call`, which builds the message, waits
 * for the reply and throws a foundation::Error on failure. The block turns that outcome into the
 * completion's arguments, so bus errors don't reach the caller as exceptions.
 */
#include "Platform/Desktop/UserNotificationCenter.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace desktop {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Ten seconds. The wait blocks the serial queue, so a silent service delays the requests queued
// behind it by as much.
constexpr std::uint64_t kAnswerTimeoutMicroseconds = 10'000'000;

foundation::Error busError(const std::string& what, int negativeErrno, const sd_bus_error* error) {
    std::string description = what;
    if (error && error->message) {
        description += ": " + std::string(error->message);
    } else if (negativeErrno < 0) {
        description += ": " + std::string(std::strerror(-negativeErrno));
    }
    // sd-bus returns errors as negative errno values, so -111 becomes code 111; a value that is
    // not negative becomes EIO.
    return foundation::Error(foundation::NSPOSIXErrorDomain, negativeErrno < 0 ? -negativeErrno : EIO,
                             foundation::localizedUserInfo(description));
}

// Runs one method call of the notification service; the reply is handed to
// `read`. Throws the bus's error.
void call(const char* member, const std::function<int(sd_bus_message*)>& append,
          const std::function<void(sd_bus_message*)>& read) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) throw busError("The session bus cannot be reached", r, nullptr);
    sd_bus_message* message = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = sd_bus_message_new_method_call(bus, &message, kService, kPath, kService, member);
    // Each step runs only if the one before succeeded, so `r` keeps the first failure and `reply`
    // stays null unless the call was answered.
    if (r >= 0) r = append(message);
    if (r >= 0) r = sd_bus_call(bus, message, kAnswerTimeoutMicroseconds, &error, &reply);
    std::optional<foundation::Error> failure;
    if (r < 0) {
        // Copies the text out of `error` before it is freed below; throwing waits until the bus
        // objects are released.
        failure = busError(std::string("The notification service did not take ") + member, r, &error);
    } else {
        read(reply);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(message);
    sd_bus_flush_close_unref(bus);
    if (failure) throw *failure;
}

}  // namespace

UserNotificationCenter& UserNotificationCenter::current() {
    static UserNotificationCenter* center = new UserNotificationCenter();  // lives to the end of the process
    return *center;
}

UserNotificationCenter::UserNotificationCenter() : queue_("com.halvendor.orvane.user-notifications") {}

void UserNotificationCenter::requestAuthorization(
    std::uint32_t, std::function<void(bool granted, std::optional<foundation::Error> error)> completion) {
    queue_.async([completion = std::move(completion)] {
        try {
            // Any successful reply counts as granted; its contents and the requested options are
            // not looked at.
            call("GetServerInformation", [](sd_bus_message*) { return 0; }, [](sd_bus_message*) {});
            completion(true, std::nullopt);
        } catch (const foundation::Error& error) {
            completion(false, error);
        }
    });
}

void UserNotificationCenter::add(const NotificationRequest& request,
                                 std::function<void(std::optional<foundation::Error> error)> completion) {
    // Copies the request, since the caller's reference may be gone when the queue runs this.
    queue_.async([request, completion = std::move(completion)] {
        try {
            call(
                "Notify",
                [&](sd_bus_message* message) {
                    // The 0 is the id of a notification to replace, meaning none: two requests
                    // with the same identifier show two notifications.
                    int r = sd_bus_message_append(message, "susss", "Orvane", 0u, "", request.content.title.c_str(),
                                                  request.content.body.c_str());
                    if (r >= 0) r = sd_bus_message_append(message, "as", 0);
                    if (r >= 0 && request.content.defaultSound) {
                        // Variadic arguments follow the signature: one entry, its key, then the
                        // variant's own type "s" and its value.
                        r = sd_bus_message_append(message, "a{sv}", 1, "sound-name", "s", "message-new-instant");
                    } else if (r >= 0) {
                        r = sd_bus_message_append(message, "a{sv}", 0);
                    }
                    // An expiry of -1 leaves the display time to the service.
                    if (r >= 0) r = sd_bus_message_append(message, "i", -1);
                    return r;
                },
                [](sd_bus_message*) {});
            completion(std::nullopt);
        } catch (const foundation::Error& error) {
            completion(error);
        }
    });
}

}  // namespace desktop
