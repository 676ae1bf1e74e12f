// A token that keeps a subscription alive; destroying it unsubscribes.
//
// Returned by `Published<T>::subscribe()`.  Move-only.  `cancel()` (also run by
// the destructor) ends the subscription: no delivery starts after it
// returns.  Called on another thread while a delivery runs on the main
// thread, it waits for that delivery to end; called on the main thread
// (from the receiver itself, say) it does not wait.
//
// THREAD-SAFETY: one token belongs to one owner at a time; `cancel()` may be
// called from any thread, and cancelling twice does nothing.
#pragma once

#include <functional>

namespace foundation {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ~Subscription() { cancel(); }

    Subscription(Subscription&& other) noexcept : cancel_(std::move(other.cancel_)) {
        other.cancel_ = nullptr;
    }
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::move(other.cancel_);
            other.cancel_ = nullptr;
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void cancel() {
        if (auto cancel = std::move(cancel_)) {
            cancel_ = nullptr;
            cancel();
        }
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

}  // namespace foundation
