// Collects notifications that arrive on any thread, for tests to wait on.
#pragma once

#include "Platform/Foundation/Notification.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace foundation::testing {

// The handler keeps a pointer to the collector, so the collector must outlive every registration
// that uses it. One mutex guards the list, and each arrival wakes the waiters.
class NotificationCollector {
public:
    struct Arrival {
        Notification notification;
        std::thread::id thread;
    };

    NotificationHandler handler() {
        return [this](const Notification& n) {
            {
                // The lock ends before notify_all(), so a woken waiter need not block on it again.
                std::lock_guard lock(mutex_);
                arrivals_.push_back({n, std::this_thread::get_id()});
            }
            changed_.notify_all();
        };
    }

    // True once at least `count` notifications have arrived.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        // The condition is checked first, so earlier arrivals count; a timeout returns false.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return arrivals_.size() >= count; });
    }

    // Returns a copy, which callers can walk while more arrive.
    std::vector<Arrival> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return arrivals_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Arrival> arrivals_;
};

}  // namespace foundation::testing
