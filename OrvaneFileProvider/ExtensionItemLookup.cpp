// Item lookup: the current state of one item, from a fresh request to the
// service, except for the root (answered here) and the trash (not offered).
#include <chrono>

#include "Common/WebService/ItemParameters.h"
#include "OrvaneFileProvider/ErrorMapping.h"
#include "OrvaneFileProvider/Extension.h"
#include "OrvaneFileProvider/OnceOnlyCompletion.h"
#include "OrvaneFileProvider/OrvaneItem.h"
#include "OrvaneFileProvider/OrvaneItemIdentifier.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/Foundation/NumberFormatting.h"
#include "Platform/Foundation/Progress.h"

namespace orvane {

// Answers a lookup in one of two ways. A refusal, the trash and the root are settled on the
// calling thread, before the progress is returned; any other identifier is fetched in a task, and
// the record becomes a new item. The task and the cancellation handler share one completion
// object, so whichever answers first decides what the system hears.
std::shared_ptr<foundation::Progress> Extension::item(const fileprovider::ItemIdentifier& identifier,
                                                      const fileprovider::Request&,
                                                      fileprovider::ItemCompletion completion) {
    const std::string id = identifier.rawValue();
    logger_.info("identifier: " + id);
    const auto start = std::chrono::steady_clock::now();
    auto progress = foundation::Progress::create();
    const OnceOnlyCompletion<fileprovider::ItemPointer, fileprovider::OptionalError> complete(
        std::move(completion), weak_from_this(), id);

    // This check comes before the special containers, so while a refusal is set even the root,
    // which needs no request, is answered with the error.
    if (refusal_) {
        complete(nullptr, *refusal_);
        return progress;
    }
    if (identifier == fileprovider::ItemIdentifier::trashContainer()) {
        complete(nullptr, fileprovider::fileProviderError(fileprovider::kErrorNoSuchItem));
        return progress;
    }
    if (identifier == fileprovider::ItemIdentifier::rootContainer()) {
        complete(OrvaneItem::rootItem(), std::nullopt);
        return progress;
    }

    // The captured self keeps the extension alive until the request has ended, even if the system
    // lets go of it meanwhile.
    foundation::Task task([self = shared_from_this(), identifier, id, complete, start] {
        try {
            // The user's own folder has a request of its own that takes no identifier; other items
            // are asked for by their raw identifier.
            const VQMItem record =
                OrvaneItemIdentifier(identifier) == OrvaneItemIdentifier::myFolder
                    ? self->connection().makeAPICall(WebService::MyFolderParameter(), std::nullopt, true)
                    : self->connection().makeAPICall(WebService::VQMItemParameter(id, {}), std::nullopt, true);
            complete(std::make_shared<OrvaneItem>(*record.entry()), std::nullopt);
        } catch (...) {
            const auto thrown = std::current_exception();
            const foundation::Error mapped = mapError(thrown, identifier);
            self->logger().error("id=" + id + " " + foundation::toError(thrown).localizedDescription() + " -> " +
                                 mapped.domain() + "#" + std::to_string(mapped.code()));
            complete(nullptr, mapped);
        }
        // Reached after success and failure alike; lookups answered early log no duration.
        self->logger().info("🕐 " + foundation::shortestDecimalString(secondsSince(start)) + " sec");
    });

    // The system may keep the progress longer than the extension: the
    // handler logs through its own copy of the logger.
    progress->setCancellationHandler([task, id, complete, logger = logger_] {
        // The system is answered at once, without waiting for the task to wind down.
        task.cancel();
        logger.info("Cancel: " + id);
        complete(nullptr, foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSUserCancelledError));
    });
    return progress;
}

}  // namespace orvane
