// A cancellation handler put in front of the one a progress already has,
// for the length of one step of work.
//
// On construction it saves the progress's handler and installs `handler`,
// which is given the saved one (possibly empty) to call when it sees fit; on
// destruction -- every way out of the step -- it puts the saved one back.
// A handler runs at most once over all its copies (Progress.h), so putting
// back a handler that already ran through this chain does not run it again.
// When the progress is cancelled already, `handler` runs at once, in the
// constructor, on the constructing thread.
//
// THREAD-SAFETY: construct and destroy on one thread; the handler runs on
// whatever thread cancels the progress and must not throw or block.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "Platform/Foundation/Progress.h"

namespace orvane {

class ChainedCancellationHandler {
public:
    ChainedCancellationHandler(std::shared_ptr<foundation::Progress> progress,
                               std::function<void(const foundation::CancellationHandler& saved)> handler)
        : progress_(std::move(progress)), saved_(progress_->cancellationHandler()) {
        progress_->setCancellationHandler(
            [saved = saved_, handler = std::move(handler)] { handler(saved); });
    }
    ~ChainedCancellationHandler() { progress_->setCancellationHandler(saved_); }
    ChainedCancellationHandler(const ChainedCancellationHandler&) = delete;
    ChainedCancellationHandler& operator=(const ChainedCancellationHandler&) = delete;

private:
    const std::shared_ptr<foundation::Progress> progress_;
    const foundation::CancellationHandler saved_;
};

}  // namespace orvane
