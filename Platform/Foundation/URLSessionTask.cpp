/*
 * Forwards every call to one shared transfer state: starting and cancelling go through the
 * engine's functions, the rest reads or writes the state directly. Fields that change after
 * construction are touched under the state's mutex; the const ones are read without it.
 */
#include "Platform/Foundation/URLSessionTask.h"

#include <algorithm>
#include <cmath>

#include "Platform/Foundation/URLSessionEngine.h"

namespace foundation {

URLSessionTask::URLSessionTask(std::shared_ptr<detail::TransferState> state) : state_(std::move(state)) {}

URLSessionTask::~URLSessionTask() = default;

void URLSessionTask::resume() { detail::resumeTransfer(state_); }

void URLSessionTask::cancel() { detail::cancelTransfer(state_); }

URLSessionTask::State URLSessionTask::state() const {
    std::lock_guard lock(state_->mutex);
    return state_->phase;
}

URLSessionTask::Kind URLSessionTask::kind() const { return state_->kind; }

std::uint64_t URLSessionTask::taskIdentifier() const { return state_->identifier; }

const URLRequest& URLSessionTask::originalRequest() const { return state_->request; }

float URLSessionTask::priority() const {
    std::lock_guard lock(state_->mutex);
    return state_->priority;
}

void URLSessionTask::setPriority(float priority) {
    // NaN compares false with both bounds, so std::clamp could not bring it into range. Other
    // values are limited: 1.7 is stored as 1.0 and -2 as 0.0.
    if (std::isnan(priority)) priority = defaultPriority;
    std::lock_guard lock(state_->mutex);
    state_->priority = std::clamp(priority, 0.0f, 1.0f);
}

std::int64_t URLSessionTask::countOfBytesClientExpectsToSend() const {
    std::lock_guard lock(state_->mutex);
    return state_->expectsToSend;
}

void URLSessionTask::setCountOfBytesClientExpectsToSend(std::int64_t count) {
    std::lock_guard lock(state_->mutex);
    state_->expectsToSend = count;
}

const std::shared_ptr<Progress>& URLSessionTask::progress() const { return state_->progress; }

}  // namespace foundation
