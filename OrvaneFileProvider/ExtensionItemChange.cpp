// The scaffolding of the two operations that hand an item back (creation
// and modification): a progress of 100 units at once, the work in a task,
// exactly one answer to the system, cancellation through the progress.
#include <chrono>

#include "OrvaneFileProvider/Extension.h"
#include "OrvaneFileProvider/OnceOnlyCompletion.h"
#include "OrvaneFileProvider/OperationTask.h"
#include "Platform/Foundation/NumberFormatting.h"
#include "Platform/Foundation/Progress.h"

namespace orvane {

std::shared_ptr<foundation::Progress> Extension::runItemChange(
    const std::string& identifier, fileprovider::ItemChangeCompletion completion,
    std::function<ItemChange(const std::shared_ptr<foundation::Progress>&)> work,
    std::function<foundation::Error(std::exception_ptr)> mapFailure, std::source_location where) {
    logger_.info("Called", where);
    const auto start = std::chrono::steady_clock::now();
    auto progress = foundation::Progress::create(100);
    const OnceOnlyCompletion<fileprovider::ItemPointer, fileprovider::ItemFields, bool, fileprovider::OptionalError>
        complete(std::move(completion), weak_from_this(), identifier);
    if (refusal_) {
        complete(nullptr, {}, false, *refusal_);
        return progress;
    }

    // The handler is in place before the work starts: the upload chains its
    // own handler in front of it and puts it back when it ends.
    auto task = std::make_shared<OperationTask>();
    progress->setCancellationHandler([task, complete] {
        task->cancel();
        complete(nullptr, {}, false,
                 foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSUserCancelledError));
    });
    task->start([self = shared_from_this(), identifier, progress, complete, work = std::move(work),
                 mapFailure = std::move(mapFailure), start] {
        try {
            const ItemChange change = work(progress);
            complete(change.item, change.pendingFields, change.shouldFetchContent, std::nullopt);
        } catch (...) {
            const auto thrown = std::current_exception();
            const foundation::Error mapped = mapFailure(thrown);
            self->logger().error("id=" + identifier + " " + foundation::toError(thrown).localizedDescription() +
                                 " -> " + mapped.domain() + "#" + std::to_string(mapped.code()));
            complete(nullptr, {}, false, mapped);
        }
        self->logger().info("🕐 " + foundation::shortestDecimalString(secondsSince(start)) + " sec");
    });
    return progress;
}

}  // namespace orvane
