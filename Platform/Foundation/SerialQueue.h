// A named queue that runs closures one at a time, in order, on its own thread.
//
// `SerialQueue` is the serial dispatch queue of the design: state that only
// the queue's closures touch needs no further lock.  `async()` appends a
// closure and returns; `sync()` appends one and waits until it has run,
// returning its result or rethrowing its exception.  Closures run in the
// order they were appended (FIFO), each to its end before the next starts.
// The label names the queue in diagnostics and is the thread's name (cut to
// the 15 characters Linux keeps).
//
// NOTE: `sync()` called from a closure of the same queue would wait for
// itself; it throws std::logic_error instead.
//
// An exception that escapes an `async()` closure is reported on standard
// error with the queue's label and does not stop the queue.
//
// Destruction runs every closure already queued, then ends the thread; it
// waits for that unless it happens on the queue's own thread (the last
// reference dropped by one of its closures), in which case the thread
// finishes on its own.
//
// THREAD-SAFETY:
//  1. `async()`, `sync()`, `isCurrent()` and `label()` may be called from
//     any thread at once.
//  2. No lock of the queue is held while a closure runs.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace foundation {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    void async(std::function<void()> job);

    // Runs `job` on the queue and waits for it; returns its result.
    template <typename F>
    std::invoke_result_t<F&> sync(F&& job) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            syncRun([&job] { job(); });
        } else {
            std::optional<R> result;
            syncRun([&job, &result] { result.emplace(job()); });
            return std::move(*result);
        }
    }

    // True when called from a closure of this queue.
    bool isCurrent() const;

private:
    struct Impl;
    void syncRun(const std::function<void()>& job);

    std::shared_ptr<Impl> impl_;
};

}  // namespace foundation
