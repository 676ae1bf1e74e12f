#include "Platform/Foundation/TaskGroup.h"

#include <algorithm>

namespace foundation::detail {

std::size_t defaultTaskGroupConcurrency() {
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

TaskGroupWorkers::TaskGroupWorkers(std::size_t maxWorkers, std::stop_token parent)
    : maxWorkers_(std::max<std::size_t>(1, maxWorkers)),
      parentLink_(std::move(parent), Forward{stop_}) {}

TaskGroupWorkers::~TaskGroupWorkers() { shutdown(); }

void TaskGroupWorkers::add(std::function<void()> child, std::optional<TaskPriority> priority) {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{std::move(child), priority});
    // Waiting workers will each take one item; start another worker only
    // when there are more items than waiting workers.
    if (queue_.size() > idle_ && workers_.size() < maxWorkers_) {
        try {
            workers_.emplace_back([this] { work(); });
            return;
        } catch (...) {
            if (workers_.empty()) {
                queue_.pop_back();  // no worker would ever run it
                throw;
            }
            // The workers already there run it in its turn.
        }
    }
    wake_.notify_one();
}

void TaskGroupWorkers::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
        --idle_;
        if (queue_.empty()) {
            return;  // closing and nothing left
        }
        Item item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        {
            CurrentTaskScope scope(stop_.get_token(), item.priority);
            item.child();  // never throws: the group stores the outcome
        }
        item.child = nullptr;
        lock.lock();
    }
}

void TaskGroupWorkers::shutdown() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& worker : workers) {
        worker.join();
    }
}

std::size_t TaskGroupWorkers::workerCount() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

}  // namespace foundation::detail
