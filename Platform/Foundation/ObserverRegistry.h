// The observers of one notification centre, shared by the in-process and the
// distributed centre.  Not for use outside them.
#pragma once

#include "Platform/Foundation/Notification.h"
#include "Platform/Foundation/NotificationObserver.h"
#include "Platform/Foundation/SerialQueue.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace foundation::detail {

// One observer: its filter, where it is called, and the bookkeeping that
// lets removal wait for a handler running on another thread.
class ObserverRecord {
public:
    ObserverRecord(std::optional<std::string> name, std::optional<std::string> object,
                   std::shared_ptr<SerialQueue> queue, NotificationHandler handler);

    bool matches(const Notification& notification) const;
    // Calls the handler now, or queues the call on the observer's queue.
    void deliver(const Notification& notification, const std::shared_ptr<ObserverRecord>& self);
    // No further calls; waits for calls running on other threads.
    void deactivate();

private:
    void invoke(const Notification& notification);

    const std::optional<std::string> name_;
    const std::optional<std::string> object_;
    const std::shared_ptr<SerialQueue> queue_;
    const NotificationHandler handler_;

    std::mutex mutex_;
    std::condition_variable idle_;
    bool removed_ = false;
    std::vector<std::thread::id> running_;  // threads inside the handler now
};

class ObserverRegistry {
public:
    NotificationObserver add(const std::shared_ptr<ObserverRegistry>& self,
                             std::optional<std::string> name, std::optional<std::string> object,
                             std::shared_ptr<SerialQueue> queue, NotificationHandler handler);
    void erase(const std::shared_ptr<ObserverRecord>& record);
    // Delivers to every observer whose filter matches, in the order they were
    // added.  No lock of the registry is held while handlers run.
    void deliver(const Notification& notification);

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<ObserverRecord>> records_;
};

}  // namespace foundation::detail
