// The transfers of one upload call, so that the call can stop all of them at
// once -- transfers registered after the stop included.
//
// Two states: open (keeps what it is handed) and cancelled (cancels what it
// is handed).  `cancelAll()` moves from open to cancelled for good: it
// cancels every kept transfer, oldest first, and empties the list; a
// transfer registered afterwards is cancelled at once and not kept.  A
// second `cancelAll()` finds nothing new to cancel.  Cancelling a transfer
// does not wait for it to end (its completion reports the cancellation).
//
// A transfer is registered before it is started, so none can run unseen.
// Transfers that have completed are dropped from the list at the next
// registration: cancelling a completed transfer does nothing, and an upload
// of ten thousand parts should not keep ten thousand finished ones.
//
// THREAD-SAFETY: every member may be called from any thread at once; the
// state is guarded by one mutex, which is never held while a transfer is
// cancelled, so the kept-or-cancelled decision and the cancellation cannot
// be interleaved wrongly: a transfer is either kept before `cancelAll()`
// (and cancelled by it) or handed in after it (and cancelled then).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Foundation/URLSessionTask.h"

namespace orvane {

class UploadTaskRegistry {
public:
    UploadTaskRegistry() = default;
    UploadTaskRegistry(const UploadTaskRegistry&) = delete;
    UploadTaskRegistry& operator=(const UploadTaskRegistry&) = delete;

    // Keeps `task`, or cancels it at once when the registry is cancelled.
    void registerTask(std::shared_ptr<foundation::URLSessionTask> task);
    void cancelAll();

    bool isCancelled() const;
    // The transfers kept right now.
    std::size_t count() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<foundation::URLSessionTask>> tasks_;  // guarded by mutex_; registration order
    bool isCancelled_ = false;                                        // guarded by mutex_; never cleared
};

}  // namespace orvane
