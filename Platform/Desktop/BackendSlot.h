// The back end a desktop piece hands its calls to, replaceable while other
// threads call through it.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>

namespace desktop {

template <typename Backend>
class BackendSlot {
public:
    // A back end is never null (std::invalid_argument).
    explicit BackendSlot(std::shared_ptr<Backend> backend) : backend_(required(std::move(backend))) {}

    std::shared_ptr<Backend> get() const {
        std::lock_guard lock(mutex_);
        return backend_;
    }
    // Answers the back end it replaced.
    std::shared_ptr<Backend> replace(std::shared_ptr<Backend> backend) {
        backend = required(std::move(backend));
        std::lock_guard lock(mutex_);
        std::swap(backend_, backend);
        return backend;
    }

private:
    static std::shared_ptr<Backend> required(std::shared_ptr<Backend> backend) {
        if (!backend) throw std::invalid_argument("a desktop piece needs a back end");
        return backend;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<Backend> backend_;
};

}  // namespace desktop
