// The token of one observer of a notification centre.
//
//   foundation::NotificationObserver token = center.addObserver(
//       "Name", std::nullopt, nullptr, [](const foundation::Notification& n) { ... });
//   ...
//   token.remove();  // or let it go out of scope
//
// Removing the observer (explicitly or by destroying the token) ends its
// deliveries: once `remove()` returns, the handler is not running on another
// thread and will not be called again.  A handler may remove its own
// observer; that call does not wait for the handler itself.  Deliveries
// already queued on a SerialQueue are dropped.  A token outlives its centre
// safely.  A default-constructed token observes nothing.
#pragma once

#include <memory>

namespace foundation {

namespace detail {
class ObserverRecord;
class ObserverRegistry;
}  // namespace detail

class NotificationObserver {
public:
    NotificationObserver() = default;
    NotificationObserver(std::weak_ptr<detail::ObserverRegistry> registry,
                         std::shared_ptr<detail::ObserverRecord> record);
    ~NotificationObserver();
    NotificationObserver(NotificationObserver&& other) noexcept = default;
    NotificationObserver& operator=(NotificationObserver&& other) noexcept;
    NotificationObserver(const NotificationObserver&) = delete;
    NotificationObserver& operator=(const NotificationObserver&) = delete;

    // Ends deliveries; does nothing the second time.
    void remove();
    bool isActive() const { return record_ != nullptr; }

private:
    std::weak_ptr<detail::ObserverRegistry> registry_;
    std::shared_ptr<detail::ObserverRecord> record_;
};

}  // namespace foundation
