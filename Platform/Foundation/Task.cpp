/*
 * Runs each task body on a detached thread and publishes its outcome through a shared TaskState,
 * while a thread-local record tells code on that thread which task it belongs to. startTaskThread
 * installs the record, runs the body, catches what it throws and calls finish, which wakes the
 * threads blocked in wait or waitFor. Cancellation checks and priority queries read only the
 * record, so they need no lock and answer for the calling thread alone.
 */
#include "Platform/Foundation/Task.h"

#include <thread>

namespace foundation {

namespace {

struct CurrentTask {
    std::stop_token token;
    std::optional<TaskPriority> priority;
    bool inTask = false;
};

thread_local CurrentTask current;

}  // namespace

namespace detail {

void TaskState::finish(std::exception_ptr error) {
    {
        // Both fields change under one lock, so a waiter that sees done_ also sees the final
        // error.
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        done_ = true;
    }
    finished_.notify_all();
}

void TaskState::wait() const {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return done_; });
}

bool TaskState::waitFor(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, timeout, [this] { return done_; });
}

bool TaskState::isFinished() const {
    std::lock_guard lock(mutex_);
    return done_;
}

std::exception_ptr TaskState::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// The displaced record is kept in the scope object, so nested scopes unwind correctly only when
// destroyed in reverse order on the same thread.
CurrentTaskScope::CurrentTaskScope(std::stop_token token, std::optional<TaskPriority> priority)
    : previousToken_(std::move(current.token)),
      previousPriority_(current.priority),
      previousInTask_(current.inTask) {
    current.token = std::move(token);
    current.priority = priority;
    current.inTask = true;
}

CurrentTaskScope::~CurrentTaskScope() {
    current.token = std::move(previousToken_);
    current.priority = previousPriority_;
    current.inTask = previousInTask_;
}

void startTaskThread(std::shared_ptr<TaskState> state, std::function<void()> body) {
    std::thread([state = std::move(state), body = std::move(body)]() mutable {
        std::exception_ptr error;
        {
            // An exception leaving a std::thread function would end the program, so it is carried
            // to finish instead.
            CurrentTaskScope scope(state->stopSource.get_token(), state->priority);
            try {
                body();
            } catch (...) {
                error = std::current_exception();
            }
            // Captures of the function end before the task counts as ended.
            body = nullptr;
        }
        state->finish(std::move(error));
    }).detach();
}

}  // namespace detail

void Task::value() const {
    state_->wait();
    if (auto error = state_->error()) {
        std::rethrow_exception(error);
    }
}

bool Task::isCancelled() { return current.token.stop_requested(); }

void Task::checkCancellation() {
    if (isCancelled()) {
        throw CancellationError();
    }
}

std::stop_token Task::currentStopToken() { return current.token; }

std::optional<TaskPriority> Task::currentPriority() {
    return current.inTask ? current.priority : std::nullopt;
}

void Task::sleep(Clock::Duration duration) { sleep(duration, *Clock::shared()); }

void Task::sleep(Clock::Duration duration, Clock& clock) {
    checkCancellation();
    // A false result is treated as cancellation during the pause.
    if (!clock.sleepUntil(clock.now() + duration, current.token)) {
        throw CancellationError();
    }
}

}  // namespace foundation
