// Waits that the caller may give up.
//
// A front end whose requests can be interrupted (the FUSE folder: the kernel
// interrupts a request when the process waiting for it gets a signal) marks
// the thread serving one with an InterruptionScope:
//
//   InterruptionScope scope([] { return fuse_interrupted() != 0; });
//   service->children(domain, folder);  // may throw EINTR
//
// The service's waits on that thread (for the extension's answer to a
// listing, a download or a lookup; for an item another caller holds) then
// look at the scope every 50 ms and end with interruptedError()
// (NSPOSIXErrorDomain EINTR) once it says so; the extension's call is
// cancelled, and asked for again at the next need.  Threads without a scope
// wait as they always did.
//
// THREAD-SAFETY: a scope belongs to the thread that made it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <utility>

#include "Platform/Foundation/Error.h"

namespace fileprovider {

class InterruptionScope {
public:
    explicit InterruptionScope(std::function<bool()> interrupted)
        : interrupted_(std::move(interrupted)), outer_(current()) {
        current() = this;
    }
    ~InterruptionScope() { current() = outer_; }
    InterruptionScope(const InterruptionScope&) = delete;
    InterruptionScope& operator=(const InterruptionScope&) = delete;

    // True when this thread serves a request that may be interrupted.
    static bool active() { return current() != nullptr; }
    // True when that request has been interrupted.
    static bool interrupted() {
        const auto* scope = current();
        return scope && scope->interrupted_ && scope->interrupted_();
    }

private:
    static const InterruptionScope*& current() {
        static thread_local const InterruptionScope* scope = nullptr;
        return scope;
    }

    std::function<bool()> interrupted_;
    const InterruptionScope* outer_;
};

inline foundation::Error interruptedError() {
    return foundation::Error(foundation::NSPOSIXErrorDomain, EINTR,
                             foundation::localizedUserInfo("The wait was interrupted."));
}

inline constexpr std::chrono::milliseconds kInterruptionCheck{50};

// condition.wait_until(lock, deadline, ready), ended early by an interruption
// (throws interruptedError()).  True when ready.
template <typename Lock, typename Ready>
bool waitUnlessInterrupted(std::condition_variable& condition, Lock& lock,
                           std::chrono::steady_clock::time_point deadline, Ready ready) {
    if (!InterruptionScope::active()) return condition.wait_until(lock, deadline, ready);
    while (!ready()) {
        if (InterruptionScope::interrupted()) throw interruptedError();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        condition.wait_until(lock, std::min(deadline, now + kInterruptionCheck));
    }
    return true;
}

// condition.wait(lock, ready), ended early by an interruption.
template <typename Lock, typename Ready>
void waitUnlessInterrupted(std::condition_variable& condition, Lock& lock, Ready ready) {
    if (!InterruptionScope::active()) return condition.wait(lock, ready);
    while (!ready()) {
        if (InterruptionScope::interrupted()) throw interruptedError();
        condition.wait_for(lock, kInterruptionCheck);
    }
}

}  // namespace fileprovider
