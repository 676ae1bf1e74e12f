// The task of one item operation, made cancellable before it starts.
//
// An operation installs its progress's cancellation handler first and only
// then starts its work, so that a step of the work that chains its own
// handler in front of the installed one (the multipart upload does) always
// finds the operation's handler there and puts it back on its way out.  The
// handler cancels the task through this object:
//
//   auto task = std::make_shared<OperationTask>();
//   progress->setCancellationHandler([task, complete] { task->cancel(); complete(cancelled); });
//   task->start([...] { work(); });
//
// Cancel before start: the work still runs, already cancelled (its first
// cancellation check or request fails).  Cancel while it runs: the task's
// stop token is triggered.  Cancel after it ended, or twice: nothing more.
//
// THREAD-SAFETY: cancel() and start() may be called from any threads at
// once; start() is called once.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "Platform/Foundation/Task.h"

namespace orvane {

class OperationTask {
public:
    void start(std::function<void()> work) {
        foundation::Task task(std::move(work));
        bool cancelled = false;
        {
            std::lock_guard lock(mutex_);
            task_ = task;
            cancelled = cancelled_;
        }
        if (cancelled) task.cancel();
    }

    void cancel() {
        std::optional<foundation::Task> task;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            task = task_;
        }
        if (task) task->cancel();
    }

private:
    std::mutex mutex_;
    std::optional<foundation::Task> task_;  // guarded by mutex_; set once by start()
    bool cancelled_ = false;                // guarded by mutex_
};

}  // namespace orvane
