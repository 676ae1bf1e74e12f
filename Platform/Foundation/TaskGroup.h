// A scoped group of child tasks whose results arrive in completion order.
//
// `TaskGroup<T>` is the structured form of concurrency: the owner adds child
// functions with `addTask()`, takes their results with `next()` in the order
// in which the children finish, and cannot leave the scope before every child
// has ended.  Children are queued closures, started in the order they were
// added (first in, first out) on a bounded set of worker threads that the
// group creates as needed, at most `maxConcurrency` of them.  Ten thousand
// queued children cost ten thousand queue entries, not threads; a child that
// blocks occupies its worker until it returns.
//
// Each child runs as a current task (see Task.h) whose cancellation is the
// group's: `Task::isCancelled()`, `Task::checkCancellation()`, `Task::sleep()`
// and `Task::currentStopToken()` inside a child all follow the group.  The
// group is cancelled by `cancelAll()`, and by the cancellation of the task
// that was current when the group was made (its parent).
//
// Cancellation semantics:
//  - cancel before a child starts: the child still starts, in its turn,
//    already cancelled (its first check throws); a child added after the
//    cancellation also runs cancelled.
//  - cancel while children run: their stop token is triggered, stop callbacks
//    run on the cancelling thread.
//  - cancel after all ended: no effect on results already stored.
//  - cancel twice: nothing more.
//  - on scope exit (destruction): the group waits for every queued and
//    running child; when the scope is left by an exception it first cancels
//    them (as a failing group does), otherwise it only waits.  Results not
//    taken are discarded.
//
// A child that throws stores its exception as its result; `next()` rethrows it
// when that result comes up.  `waitForAll()` takes every remaining result and
// rethrows the first failure it meets.
//
// NOTE: children must not wait for children added after them when
// maxConcurrency is small: a worker is held for a child's whole run.
//
// THREAD-SAFETY:
//  1. `addTask()`, `next()`, `waitForAll()` and the destructor belong to the
//     owning thread (the one that made the group).
//  2. `cancelAll()`, `isCancelled()` and `workerCount()` may be called from
//     any thread, children included.
//  3. Children run concurrently with each other and with the owner; the
//     group's own state is guarded by its mutexes and no lock is held while
//     a child runs.
//
// EXAMPLE USAGE:
//   foundation::TaskGroup<std::pair<int, std::string>> group(4);
//   for (int n = 1; n <= parts; ++n) group.addTask([n] { return std::pair(n, upload(n)); });
//   while (auto result = group.next()) etags[result->first] = result->second;
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "Platform/Foundation/Task.h"

namespace foundation {

namespace detail {

// The queue and the bounded workers of one group.
class TaskGroupWorkers {
public:
    TaskGroupWorkers(std::size_t maxWorkers, std::stop_token parent);
    ~TaskGroupWorkers();
    TaskGroupWorkers(const TaskGroupWorkers&) = delete;
    TaskGroupWorkers& operator=(const TaskGroupWorkers&) = delete;

    // Queues `child`; throws, having queued nothing, when no worker exists
    // and none can be started.
    void add(std::function<void()> child, std::optional<TaskPriority> priority);
    void cancelAll() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }
    // Runs every queued child, waits for the running ones and joins the workers.
    void shutdown();
    std::size_t workerCount() const;

private:
    struct Item {
        std::function<void()> child;
        std::optional<TaskPriority> priority;
    };
    struct Forward {
        std::stop_source target;
        void operator()() noexcept { target.request_stop(); }
    };

    void work();

    const std::size_t maxWorkers_;
    std::stop_source stop_;
    std::stop_callback<Forward> parentLink_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;            // guarded by mutex_
    std::size_t idle_ = 0;              // guarded by mutex_; workers waiting for an item
    bool closing_ = false;              // guarded by mutex_
    std::vector<std::thread> workers_;  // guarded by mutex_
};

// The worker count used when none is given: the hardware's, at least 4.
std::size_t defaultTaskGroupConcurrency();

}  // namespace detail

template <typename T>
class TaskGroup {
public:
    // What next() gives: T, or std::monostate for a group of void children.
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    // A group of at most `maxConcurrency` workers (0: the default), whose
    // parent is the current task.
    explicit TaskGroup(std::size_t maxConcurrency = 0)
        : workers_(maxConcurrency == 0 ? detail::defaultTaskGroupConcurrency() : maxConcurrency,
                   Task::currentStopToken()),
          exceptionsAtEntry_(std::uncaught_exceptions()) {}

    ~TaskGroup() {
        if (std::uncaught_exceptions() > exceptionsAtEntry_) {
            workers_.cancelAll();
        }
        workers_.shutdown();
    }

    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Queues `body` as a child; it starts when a worker is free and every
    // earlier child has started.  When this throws (the closure cannot be
    // copied, no thread can be started), nothing was added.
    template <typename F>
    void addTask(F&& body, std::optional<TaskPriority> priority = std::nullopt) {
        std::function<void()> child(
            [this, fn = std::forward<F>(body)]() mutable {
                Outcome outcome;
                try {
                    if constexpr (std::is_void_v<T>) {
                        fn();
                        outcome.value.emplace();
                    } else {
                        outcome.value.emplace(fn());
                    }
                } catch (...) {
                    outcome.error = std::current_exception();
                }
                {
                    std::lock_guard lock(mutex_);
                    finished_.push_back(std::move(outcome));
                }
                resultReady_.notify_all();
            });
        {
            std::lock_guard lock(mutex_);
            ++remaining_;
        }
        try {
            workers_.add(std::move(child), priority);
        } catch (...) {
            std::lock_guard lock(mutex_);
            --remaining_;
            throw;
        }
    }

    // The result of the next child to finish, waiting for it; none once every
    // child's result has been taken.  Rethrows a child's exception.
    std::optional<Value> next() {
        std::unique_lock lock(mutex_);
        resultReady_.wait(lock, [this] { return !finished_.empty() || remaining_ == 0; });
        if (finished_.empty()) {
            return std::nullopt;
        }
        Outcome outcome = std::move(finished_.front());
        finished_.pop_front();
        --remaining_;
        lock.unlock();
        if (outcome.error) {
            std::rethrow_exception(outcome.error);
        }
        return std::move(outcome.value);
    }

    // Takes every remaining result; rethrows the first failure met.
    void waitForAll() {
        while (next()) {
        }
    }

    void cancelAll() { workers_.cancelAll(); }
    bool isCancelled() const { return workers_.isCancelled(); }
    // True when every child's result has been taken.
    bool isEmpty() const {
        std::lock_guard lock(mutex_);
        return remaining_ == 0;
    }
    // Worker threads made so far (never more than maxConcurrency).
    std::size_t workerCount() const { return workers_.workerCount(); }

private:
    struct Outcome {
        std::optional<Value> value;
        std::exception_ptr error;
    };

    mutable std::mutex mutex_;
    std::condition_variable resultReady_;
    std::deque<Outcome> finished_;  // guarded by mutex_; completion order
    std::size_t remaining_ = 0;     // guarded by mutex_; added, result not yet taken
    // Declared last: destroyed (joined) first, while the state above lives.
    detail::TaskGroupWorkers workers_;
    const int exceptionsAtEntry_;
};

}  // namespace foundation
