/*
 * Filters notifications and runs the matching handlers, directly or on each observer's queue. The
 * registry copies the matching records under its lock and delivers after releasing it; each record
 * tracks the threads inside its handler under a lock of its own. Removing a handle first takes the
 * record out of the registry, then deactivates it, which waits for handlers still running on other
 * threads.
 */
#include "Platform/Foundation/ObserverRegistry.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace foundation {

namespace detail {

ObserverRecord::ObserverRecord(std::optional<std::string> name, std::optional<std::string> object,
                               std::shared_ptr<SerialQueue> queue, NotificationHandler handler)
    : name_(std::move(name)),
      object_(std::move(object)),
      queue_(std::move(queue)),
      handler_(std::move(handler)) {}

bool ObserverRecord::matches(const Notification& notification) const {
    // An unset filter accepts any value; when both are set, both must be equal.
    return (!name_ || *name_ == notification.name) && (!object_ || object_ == notification.object);
}

void ObserverRecord::deliver(const Notification& notification,
                             const std::shared_ptr<ObserverRecord>& self) {
    if (queue_) {
        // Capturing self keeps the record alive until the queued job has run, and the notification
        // is captured by copy.
        queue_->async([self, notification] { self->invoke(notification); });
    } else {
        invoke(notification);
    }
}

void ObserverRecord::invoke(const Notification& notification) {
    {
        std::lock_guard lock(mutex_);
        // Checked when the call starts, not when it is queued, so a job still waiting in the queue
        // at removal does nothing.
        if (removed_) {
            return;
        }
        running_.push_back(std::this_thread::get_id());
    }
    try {
        handler_(notification);
    } catch (const std::exception& e) {
        // The name only: the user info may hold anything.
        std::fprintf(stderr, "notification observer of \"%s\" threw: %s\n", notification.name.c_str(),
                     e.what());
    } catch (...) {
        std::fprintf(stderr, "notification observer of \"%s\" threw\n", notification.name.c_str());
    }
    {
        std::lock_guard lock(mutex_);
        // Erases one entry only: a handler that triggers itself again on the same thread is listed
        // twice, and the outer call must stay listed after the inner one ends.
        running_.erase(std::find(running_.begin(), running_.end(), std::this_thread::get_id()));
    }
    idle_.notify_all();
}

void ObserverRecord::deactivate() {
    std::unique_lock lock(mutex_);
    removed_ = true;
    const auto me = std::this_thread::get_id();
    // The caller's own entries are ignored, so a handler can remove its own observer without
    // waiting for itself.
    idle_.wait(lock, [&] {
        return std::all_of(running_.begin(), running_.end(), [&](auto id) { return id == me; });
    });
}

NotificationObserver ObserverRegistry::add(const std::shared_ptr<ObserverRegistry>& self,
                                           std::optional<std::string> name,
                                           std::optional<std::string> object,
                                           std::shared_ptr<SerialQueue> queue,
                                           NotificationHandler handler) {
    auto record = std::make_shared<ObserverRecord>(std::move(name), std::move(object), std::move(queue),
                                                   std::move(handler));
    {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    // The handle refers to the registry weakly, and destroying it ends the registration.
    return NotificationObserver(self, std::move(record));
}

void ObserverRegistry::erase(const std::shared_ptr<ObserverRecord>& record) {
    std::lock_guard lock(mutex_);
    records_.erase(std::remove(records_.begin(), records_.end(), record), records_.end());
}

void ObserverRegistry::deliver(const Notification& notification) {
    std::vector<std::shared_ptr<ObserverRecord>> matching;
    {
        // Handlers can add or remove observers because they run on this copy; a record removed in
        // the meantime is stopped by the check in invoke().
        std::lock_guard lock(mutex_);
        for (const auto& record : records_) {
            if (record->matches(notification)) {
                matching.push_back(record);
            }
        }
    }
    for (const auto& record : matching) {
        record->deliver(notification, record);
    }
}

}  // namespace detail

NotificationObserver::NotificationObserver(std::weak_ptr<detail::ObserverRegistry> registry,
                                           std::shared_ptr<detail::ObserverRecord> record)
    : registry_(std::move(registry)), record_(std::move(record)) {}

NotificationObserver::~NotificationObserver() { remove(); }

NotificationObserver& NotificationObserver::operator=(NotificationObserver&& other) noexcept {
    if (this != &other) {
        // Ends the registration held so far, waiting for its handler, before taking over the other
        // one.
        remove();
        registry_ = std::move(other.registry_);
        record_ = std::move(other.record_);
    }
    return *this;
}

void NotificationObserver::remove() {
    if (!record_) {
        return;
    }
    // The registry may be gone already; the record must still be deactivated, since queued jobs
    // can hold it.
    if (auto registry = registry_.lock()) {
        registry->erase(record_);
    }
    record_->deactivate();
    record_.reset();
    registry_.reset();
}

}  // namespace foundation
