// The answer of one item operation, which reaches the system exactly once.
//
// An operation's task and its progress's cancellation handler both answer
// through the same `OnceOnlyCompletion`; whichever comes first calls the
// system's handler, every later answer is dropped with the debug line
// "completion suppressed (already fired): id=<identifier>" (logged only
// while the extension exists).  The fired flag is tested and set under the
// operation's own lock, and the system's handler is called after the lock
// is released.
//
// THREAD-SAFETY: copies share one state; call from any threads at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orvane {

class Extension;

// Logs the suppression line through the extension; defined with Extension.
void logSuppressedCompletion(const std::weak_ptr<Extension>& extension, const std::string& identifier);

template <typename... Args>
class OnceOnlyCompletion {
public:
    OnceOnlyCompletion(std::function<void(Args...)> handler, std::weak_ptr<Extension> extension,
                       std::string identifier)
        : state_(std::make_shared<State>()) {
        state_->handler = std::move(handler);
        state_->extension = std::move(extension);
        state_->identifier = std::move(identifier);
    }

    // True when this call reached the system.
    bool operator()(Args... args) const {
        std::function<void(Args...)> handler;
        {
            std::unique_lock lock(state_->lock);
            if (state_->fired) {
                lock.unlock();
                logSuppressedCompletion(state_->extension, state_->identifier);
                return false;
            }
            state_->fired = true;
            handler = std::move(state_->handler);
        }
        if (handler) handler(std::move(args)...);
        return true;
    }

    bool hasFired() const {
        std::lock_guard lock(state_->lock);
        return state_->fired;
    }

private:
    struct State {
        std::mutex lock;
        bool fired = false;                      // guarded by lock; never goes back to false
        std::function<void(Args...)> handler;    // guarded by lock; moved out when fired
        std::weak_ptr<Extension> extension;      // constant
        std::string identifier;                  // constant
    };
    std::shared_ptr<State> state_;
};

}  // namespace orvane
