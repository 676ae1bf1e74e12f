// Item deletion: an item deleted on the computer goes to the service's
// trash.  The item is fetched first; its deletion right decides whether the
// trash request is sent, and a missing right or a failed trash request is
// answered as a rejected deletion of that item, so the system restores it.
#include <chrono>

#include "Common/WebService/ChangeParameters.h"
#include "Common/WebService/ItemParameters.h"
#include "OrvaneFileProvider/ErrorMapping.h"
#include "OrvaneFileProvider/Extension.h"
#include "OrvaneFileProvider/ItemVersionCoding.h"
#include "OrvaneFileProvider/OnceOnlyCompletion.h"
#include "OrvaneFileProvider/OperationTask.h"
#include "OrvaneFileProvider/OrvaneItem.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/Foundation/NumberFormatting.h"
#include "Platform/Foundation/Progress.h"

namespace orvane {

std::shared_ptr<foundation::Progress> Extension::deleteItem(const fileprovider::ItemIdentifier& identifier,
                                                            const fileprovider::ItemVersion& baseVersion,
                                                            fileprovider::DeleteItemOptions,
                                                            const fileprovider::Request&,
                                                            fileprovider::DeleteItemCompletion completion) {
    // The identifier is sent as the system gives it: the root and the trash
    // get no treatment of their own (the service has no such items).
    const std::string id = identifier.rawValue();
    logger_.info("Called");
    logger_.debug("id=" + id + " baseVersion=" + debugDescription(baseVersion));
    const auto start = std::chrono::steady_clock::now();
    const OnceOnlyCompletion<fileprovider::OptionalError> complete(std::move(completion), weak_from_this(), id);
    auto progress = foundation::Progress::create();
    if (refusal_) {
        complete(*refusal_);
        return progress;
    }

    auto task = std::make_shared<OperationTask>();
    progress->setCancellationHandler([task, complete] {
        task->cancel();
        complete(foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSUserCancelledError));
    });
    task->start([self = shared_from_this(), identifier, complete, start] {
        self->trashItem(identifier, complete);
        self->logger().info("🕐 " + foundation::shortestDecimalString(secondsSince(start)) + " sec");
    });
    return progress;
}

void Extension::trashItem(const fileprovider::ItemIdentifier& identifier,
                          const std::function<bool(fileprovider::OptionalError)>& complete) {
    const std::string id = identifier.rawValue();
    std::shared_ptr<OrvaneItem> item;
    try {
        const VQMItem record = connection().makeAPICall(WebService::VQMItemParameter(id, {}), std::nullopt, true);
        item = std::make_shared<OrvaneItem>(*record.entry());
    } catch (...) {
        const auto thrown = std::current_exception();
        const foundation::Error mapped = mapError(thrown, identifier);
        logger_.error("id=" + id + " " + foundation::toError(thrown).localizedDescription() + " -> " +
                      mapped.domain() + "#" + std::to_string(mapped.code()));
        complete(mapped);
        return;
    }
    if ((item->entry().capabilities() & Capability::deleting) == 0) {
        logger_.error("Could not delete because of a permission problem");
        complete(fileprovider::errorForRejectedDeletion(*item));
        return;
    }
    try {
        // A cancelled deletion sends nothing more.
        foundation::Task::checkCancellation();
        connection().makeAPICall(
            WebService::TrashParameter(item->entry().identifier(),
                                       item->entry().isFolder() ? folderContentType : itemContentType, {}, true,
                                       true),
            std::nullopt, false);
    } catch (...) {
        // Whatever went wrong, the item stays on the service: the system
        // must put it back.
        logger_.error(foundation::toError(std::current_exception()).localizedDescription());
        complete(fileprovider::errorForRejectedDeletion(*item));
        return;
    }
    complete(std::nullopt);
}

}  // namespace orvane
