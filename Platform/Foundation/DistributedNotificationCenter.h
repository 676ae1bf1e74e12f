// Notifications posted to, and observed from, every process of the user's
// desktop session.
//
//   auto center = foundation::DistributedNotificationCenter::defaultCenter();
//   auto token = center->addObserver("OrvaneOAuthCredentialDidUpdate", std::nullopt, nullptr,
//                                    [](const foundation::Notification&) { reload(); });
//   center->post({"com.halvendor.orvane.macos.will.terminate", std::nullopt, nullptr});
//
// TRANSPORT: signals on the D-Bus session bus.  Every notification is one
// signal from the object path "/com/halvendor/orvane/DistributedNotificationCenter",
// interface "com.halvendor.orvane.DistributedNotificationCenter", member
// "Notification", with the arguments (s name, b hasObject, s object,
// s userInfo): userInfo is the JSON text of the user-info object, or empty
// when there is none.  Every centre receives all of them, its own included,
// and picks what its observers asked for; a signal of another shape is
// ignored.  Like any session-bus signal, a notification may come from any
// process of the session; it carries no secrets.
//
// THREADS: the centre has one thread of its own that reads the bus.
// Observers without a queue are called on that thread, one notification at
// a time in the order the bus delivered them; observers with a SerialQueue
// are called there.  A handler that throws is reported on standard error
// (with the notification's name only).  `post()` sends from the calling
// thread and returns once the signal has been written to the bus; whether
// anyone observes it does not matter.
//
// ERRORS: `DistributedNotificationError`: no session bus when the centre is
// made (`noSessionBus`), a post the bus did not take, for instance because
// the bus has gone away (`postFailed`), and a notification that cannot be
// sent (`invalidNotification`: text that is not UTF-8, user info that is not
// a JSON object).  If the bus goes away, observers simply receive nothing
// further.
//
// THREAD-SAFETY: every member may be called from any thread, also from a
// handler.  Destroying the centre from one of its own handlers is not
// allowed.
#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Notification.h"
#include "Platform/Foundation/NotificationObserver.h"
#include "Platform/Foundation/SerialQueue.h"

#include <memory>
#include <optional>
#include <string>

namespace foundation {

inline constexpr std::string_view DistributedNotificationErrorDomain =
    "foundation.DistributedNotificationError";

class DistributedNotificationError final : public LocalizedError {
public:
    enum Code : std::int64_t {
        noSessionBus = 1,
        postFailed = 2,
        invalidNotification = 3,
    };
    DistributedNotificationError(Code code, std::string message)
        : LocalizedError(std::move(message)), code_(code) {}
    std::string domain() const override { return std::string(DistributedNotificationErrorDomain); }
    std::int64_t code() const override { return code_; }

private:
    Code code_;
};

class DistributedNotificationCenter {
public:
    // Connects to the session bus and starts the centre's thread.  Throws
    // DistributedNotificationError(noSessionBus).
    DistributedNotificationCenter();
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    // The process's centre, made at the first call that finds a session bus;
    // until then every call throws DistributedNotificationError(noSessionBus).
    static std::shared_ptr<DistributedNotificationCenter> defaultCenter();

    [[nodiscard]] NotificationObserver addObserver(std::optional<std::string> name,
                                                   std::optional<std::string> object,
                                                   std::shared_ptr<SerialQueue> queue,
                                                   NotificationHandler handler);

    void post(const Notification& notification);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace foundation
