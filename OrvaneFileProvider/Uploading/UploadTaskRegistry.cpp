/*
 * Tracks the transfers of an upload under one mutex, where isCancelled_ decides whether a transfer
 * handed in is stored or stopped.
 */
#include "OrvaneFileProvider/Uploading/UploadTaskRegistry.h"

#include <algorithm>

namespace orvane {

void UploadTaskRegistry::registerTask(std::shared_ptr<foundation::URLSessionTask> task) {
    {
        std::lock_guard lock(mutex_);
        if (!isCancelled_) {
            std::erase_if(tasks_, [](const auto& kept) {
                return kept->state() == foundation::URLSessionTask::State::completed;
            });
            tasks_.push_back(std::move(task));
            return;
        }
    }
    // Reached only once cancelled; the move above has not happened, so task is still set.
    task->cancel();
}

void UploadTaskRegistry::cancelAll() {
    std::vector<std::shared_ptr<foundation::URLSessionTask>> cancelled;
    {
        std::lock_guard lock(mutex_);
        isCancelled_ = true;
        // The local vector takes over the references, keeping the transfers alive for the loop
        // below.
        cancelled.swap(tasks_);
    }
    for (const auto& task : cancelled) task->cancel();
}

bool UploadTaskRegistry::isCancelled() const {
    std::lock_guard lock(mutex_);
    return isCancelled_;
}

std::size_t UploadTaskRegistry::count() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace orvane
