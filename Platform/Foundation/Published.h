// A value whose changes are delivered to subscribers on the main queue.
//
// `Published<T>` holds one value.  `subscribe()` registers a receiver and
// delivers the current value to it first, then every later assignment, each
// delivery posted to the main queue (MainQueue.h), so receivers always run
// on the main thread and see values in the order they were assigned.  Every
// `set()` is delivered, equal values included.  The receiver stays registered
// while the returned `Subscription` lives.
//
// NOTE: deliveries are always asynchronous, also when `set()` is called on
// the main thread: a receiver never runs inside `set()` or `subscribe()`.
//
// THREAD-SAFETY:
//  1. `value()`, `set()` and `subscribe()` may be called from any thread;
//     assignments from several threads are delivered in the order in which
//     they took effect.
//  2. Receivers run only on the main queue; `set()` and `subscribe()` may be
//     called from a receiver.
//  3. A Subscription may outlive the Published value; it then does nothing.
//
// EXAMPLE USAGE:
//   foundation::Published<State> state{State::idle};
//   auto subscription = state.subscribe([](const State& s) { showWindowFor(s); });
//   state.set(State::checking);   // showWindowFor runs on the next drain of the main queue
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Subscription.h"

namespace foundation {

template <typename T>
class Published {
public:
    explicit Published(T initial = T{}) : core_(std::make_shared<Core>(std::move(initial))) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    T value() const {
        std::lock_guard lock(core_->mutex);
        return core_->value;
    }

    // Stores `newValue` and posts its delivery to every subscriber.
    void set(T newValue) {
        std::lock_guard lock(core_->mutex);
        core_->value = std::move(newValue);
        // Posting under the lock keeps the deliveries in assignment order.
        for (const auto& receiver : core_->receivers) {
            post(receiver, core_->value);
        }
    }

    [[nodiscard]] Subscription subscribe(std::function<void(const T&)> receive) {
        auto receiver = std::make_shared<Receiver>(std::move(receive));
        {
            std::lock_guard lock(core_->mutex);
            core_->receivers.push_back(receiver);
            post(receiver, core_->value);
        }
        return Subscription([weakCore = std::weak_ptr<Core>(core_), receiver] {
            receiver->deactivate();
            if (auto core = weakCore.lock()) {
                std::lock_guard lock(core->mutex);
                std::erase(core->receivers, receiver);
            }
        });
    }

private:
    struct Receiver {
        explicit Receiver(std::function<void(const T&)> receive) : receive(std::move(receive)) {}

        const std::function<void(const T&)> receive;
        std::mutex mutex;
        std::condition_variable idle;
        bool active = true;         // guarded by mutex
        bool running = false;       // guarded by mutex
        std::thread::id runner;     // guarded by mutex

        void deliver(const T& value) {
            {
                std::lock_guard lock(mutex);
                if (!active) {
                    return;
                }
                running = true;
                runner = std::this_thread::get_id();
            }
            struct Ended {
                Receiver& receiver;
                ~Ended() {
                    std::lock_guard lock(receiver.mutex);
                    receiver.running = false;
                    receiver.idle.notify_all();
                }
            } ended{*this};
            receive(value);
        }

        void deactivate() {
            std::unique_lock lock(mutex);
            active = false;
            if (running && runner != std::this_thread::get_id()) {
                idle.wait(lock, [this] { return !running; });
            }
        }
    };

    struct Core {
        explicit Core(T initial) : value(std::move(initial)) {}
        std::mutex mutex;
        T value;                                          // guarded by mutex
        std::vector<std::shared_ptr<Receiver>> receivers;  // guarded by mutex
    };

    static void post(const std::shared_ptr<Receiver>& receiver, const T& value) {
        MainQueue::post([receiver, value] { receiver->deliver(value); });
    }

    std::shared_ptr<Core> core_;
};

}  // namespace foundation
