// The in-process notification centre.
//
//   auto token = foundation::NotificationCenter::defaultCenter().addObserver(
//       "RequestDirectSharedLink", std::nullopt, nullptr,
//       [](const foundation::Notification& n) { use(n.userInfo["urls"]); });
//   foundation::NotificationCenter::defaultCenter().post(
//       {"RequestDirectSharedLink", std::nullopt, {{"urls", urls}}});
//
// An observer names the notification it wants (std::nullopt: every name) and
// the sender object (std::nullopt: any sender, including none).  Without a
// queue its handler runs synchronously on the posting thread, before `post()`
// returns; with a SerialQueue it runs there, after `post()` has queued it.
// Observers are called in the order they were added.  A handler that throws
// is reported on standard error (with the notification's name only) and the
// other observers are still called.
//
// THREAD-SAFETY: every member may be called from any thread, also from a
// handler.
#pragma once

#include "Platform/Foundation/Notification.h"
#include "Platform/Foundation/NotificationObserver.h"
#include "Platform/Foundation/SerialQueue.h"

#include <memory>
#include <optional>
#include <string>

namespace foundation {

namespace detail {
class ObserverRegistry;
}

class NotificationCenter {
public:
    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's centre.
    static NotificationCenter& defaultCenter();

    [[nodiscard]] NotificationObserver addObserver(std::optional<std::string> name,
                                                   std::optional<std::string> object,
                                                   std::shared_ptr<SerialQueue> queue,
                                                   NotificationHandler handler);

    void post(const Notification& notification);

private:
    std::shared_ptr<detail::ObserverRegistry> registry_;
};

}  // namespace foundation
