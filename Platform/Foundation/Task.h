// Unstructured tasks and cooperative cancellation.
//
// A `Task` runs a function on a thread of its own, with a std::stop_source
// of its own and an optional recorded priority.  Inside the function -- and in
// everything it calls, on that thread -- the task is the *current task*:
// `Task::isCancelled()` and `Task::checkCancellation()` (which throws
// `CancellationError`) report its cancellation, `Task::sleep()` ends early
// when it is cancelled, and `Task::currentStopToken()` hands out its stop token
// to blocking code.  Outside any task (the main thread, a serial queue's
// thread) the current token is empty and never reports cancellation.
// Children of a `TaskGroup` are current tasks in the same way, with the
// group's cancellation.
//
// A new task does not inherit the cancellation of the task that starts it;
// only group children do.
//
// `ResultTask<T>` is a task whose function returns a T; `value()` gives it.
//
// Cancellation semantics (`cancel()`):
//  - before the function starts: the function still runs, already cancelled;
//    its first cancellation check throws.
//  - while it runs: the stop token is triggered; stop callbacks registered on
//    it (TaskCancellationHandler, condition_variable_any waits, sleeps) run
//    or wake on the cancelling thread before cancel() returns.
//  - after it ended: no effect; `value()` still gives the result.
//  - twice: the second call does nothing.
//  - on destruction of the last handle: nothing is cancelled or joined; the
//    function runs to its end (the thread keeps what it needs alive).
//
// HOW BLOCKING CODE HONOURS CANCELLATION.  A blocking call that should end
// early when the current task is cancelled does one of:
//  - polls `Task::isCancelled()` from a loop that runs on the task's thread
//    (for example a libcurl progress or transfer callback, which libcurl calls
//    on the thread that runs the transfer), and throws `CancellationError`
//    or returns its own "aborted" result;
//  - takes `Task::currentStopToken()` before blocking and waits with it:
//    `std::condition_variable_any::wait(lock, token, predicate)` returns when
//    the task is cancelled;
//  - registers a `TaskCancellationHandler` for the duration of the call: its
//    closure runs on the cancelling thread (at once if the task is already
//    cancelled), and can for example wake a poll() through a pipe or cancel
//    a transfer handle.  The handler's destructor waits for a closure that is
//    running on another thread, so state it captures stays valid.
// A token may be copied to another thread and checked there.
//
// THREAD-SAFETY:
//  1. Task handles are cheap shared references; all members may be called
//     from any thread, on the same or different handles, at once.
//  2. `value()`/`wait()` may be called by several threads and any number of
//     times; each sees the same outcome.
//  3. The static members read only thread-local state of the calling thread.
//  4. A TaskCancellationHandler must be destroyed on the thread that created
//     it, and its closure must not destroy the handler.  The closure must
//     not throw: it runs inside `cancel()`, where an exception ends the
//     program (as with any std::stop_callback).
//
// EXAMPLE USAGE:
//   foundation::Task task([] {
//       for (auto& part : parts) {
//           foundation::Task::checkCancellation();
//           upload(part);
//       }
//   });
//   ...
//   task.cancel();
//   task.wait();
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/Clock.h"

namespace foundation {

// Priorities as the design names them; equal values are aliases.
enum class TaskPriority : std::uint8_t {
    background = 9,
    utility = 17,
    low = 17,
    medium = 21,
    userInitiated = 25,
    high = 25,
};

namespace detail {

// The shared state of one task: its stop source and its outcome.
class TaskState {
public:
    explicit TaskState(std::optional<TaskPriority> priority) : priority(priority) {}

    std::stop_source stopSource;
    const std::optional<TaskPriority> priority;

    void finish(std::exception_ptr error);
    void wait() const;
    bool waitFor(std::chrono::nanoseconds timeout) const;
    bool isFinished() const;
    // The outcome after wait(): null on success.
    std::exception_ptr error() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable finished_;
    bool done_ = false;          // guarded by mutex_
    std::exception_ptr error_;   // guarded by mutex_
};

// Makes (token, priority) the current task of this thread for its lifetime
// and restores the previous one afterwards.
class CurrentTaskScope {
public:
    CurrentTaskScope(std::stop_token token, std::optional<TaskPriority> priority);
    ~CurrentTaskScope();
    CurrentTaskScope(const CurrentTaskScope&) = delete;
    CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

private:
    std::stop_token previousToken_;
    std::optional<TaskPriority> previousPriority_;
    bool previousInTask_;
};

// Starts `body` on a new thread as the current task of `state`.
void startTaskThread(std::shared_ptr<TaskState> state, std::function<void()> body);

}  // namespace detail

class Task {
public:
    // An empty handle: not a task.  Its members must not be called.
    Task() = default;

    // Starts `body` at once on a new thread.
    template <typename F>
        requires(!std::same_as<std::remove_cvref_t<F>, Task> && std::invocable<F&>)
    explicit Task(F&& body, std::optional<TaskPriority> priority = std::nullopt)
        : state_(std::make_shared<detail::TaskState>(priority)) {
        detail::startTaskThread(state_, std::function<void()>(
                                            [fn = std::forward<F>(body)]() mutable { fn(); }));
    }

    explicit operator bool() const { return state_ != nullptr; }

    // Requests cancellation (see the semantics above).
    void cancel() const { state_->stopSource.request_stop(); }
    bool cancellationRequested() const { return state_->stopSource.stop_requested(); }
    // The priority given at start; none when started without one.
    std::optional<TaskPriority> priority() const { return state_->priority; }
    bool isFinished() const { return state_->isFinished(); }

    // Waits for the end without throwing.
    void wait() const { state_->wait(); }
    // Waits up to `timeout`; true when the task has ended.
    bool waitFor(std::chrono::nanoseconds timeout) const { return state_->waitFor(timeout); }
    // Waits for the end and rethrows what the function threw.
    void value() const;

    // --- The current task (task-local, see the top of this file) ---

    static bool isCancelled();
    // Throws CancellationError when the current task is cancelled.
    static void checkCancellation();
    // The current task's stop token; an empty token outside any task.
    static std::stop_token currentStopToken();
    // The current task's priority; none outside a task or when not given.
    static std::optional<TaskPriority> currentPriority();
    // Pauses for `duration` on the shared clock (or the given one).  Throws
    // CancellationError when the current task is cancelled before or during
    // the pause.  Outside a task it simply waits.
    static void sleep(Clock::Duration duration);
    static void sleep(Clock::Duration duration, Clock& clock);

protected:
    std::shared_ptr<detail::TaskState> state_;
};

// A task whose function returns a value.
template <typename T>
class ResultTask : public Task {
public:
    ResultTask() = default;

    template <typename F>
        requires(!std::same_as<std::remove_cvref_t<F>, ResultTask> && std::invocable<F&>)
    explicit ResultTask(F&& body, std::optional<TaskPriority> priority = std::nullopt)
        : result_(std::make_shared<std::optional<T>>()) {
        state_ = std::make_shared<detail::TaskState>(priority);
        detail::startTaskThread(
            state_, std::function<void()>([result = result_, fn = std::forward<F>(body)]() mutable {
                result->emplace(fn());
            }));
    }

    // Waits for the end; returns the value or rethrows what the function threw.
    T value() const {
        Task::value();
        return **result_;
    }

private:
    // Written by the task's thread before it finishes; read only after.
    std::shared_ptr<std::optional<T>> result_;
};

// A scoped cancellation handler: while it exists, `onCancel` runs on the
// thread that cancels the current task (or the given token), once; it runs at
// once, in the constructor, when that is already cancelled.  Outside any task
// it never runs.
class TaskCancellationHandler {
public:
    explicit TaskCancellationHandler(std::function<void()> onCancel)
        : TaskCancellationHandler(Task::currentStopToken(), std::move(onCancel)) {}
    TaskCancellationHandler(std::stop_token token, std::function<void()> onCancel)
        : callback_(std::move(token), std::move(onCancel)) {}

    TaskCancellationHandler(const TaskCancellationHandler&) = delete;
    TaskCancellationHandler& operator=(const TaskCancellationHandler&) = delete;

private:
    std::stop_callback<std::function<void()>> callback_;
};

// Runs `operation` with `onCancel` installed as a TaskCancellationHandler of
// the current task, and returns what `operation` returns.
template <typename Operation>
auto withTaskCancellationHandler(Operation&& operation, std::function<void()> onCancel)
    -> decltype(operation()) {
    TaskCancellationHandler handler(std::move(onCancel));
    return std::forward<Operation>(operation)();
}

}  // namespace foundation
