// Item modification: an item changed on the computer.  One call applies one
// kind of change, chosen in a fixed order (new contents, then a new parent,
// then a new name); what it leaves unapplied goes back to the system as
// pending, and the system calls again for it.  Errors reach the system
// through the error mapping.
#include "Common/WebService/ChangeParameters.h"
#include "Common/WebService/ItemParameters.h"
#include "OrvaneFileProvider/ErrorMapping.h"
#include "OrvaneFileProvider/Extension.h"
#include "OrvaneFileProvider/ItemFieldsDescription.h"
#include "OrvaneFileProvider/ItemVersionCoding.h"
#include "OrvaneFileProvider/OrvaneItem.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/Unicode.h"

namespace orvane {

using fileprovider::ContentType;
using fileprovider::ItemField;

std::shared_ptr<foundation::Progress> Extension::modifyItem(fileprovider::ItemPointer item,
                                                            const fileprovider::ItemVersion& baseVersion,
                                                            fileprovider::ItemFields changedFields,
                                                            std::optional<std::filesystem::path> newContents,
                                                            fileprovider::ModifyItemOptions options,
                                                            const fileprovider::Request& request,
                                                            fileprovider::ItemChangeCompletion completion) {
    const fileprovider::ItemIdentifier identifier = item->itemIdentifier();
    return runItemChange(
        identifier.rawValue(), std::move(completion),
        [self = shared_from_this(), item, baseVersion, changedFields, newContents = std::move(newContents), options,
         request](const std::shared_ptr<foundation::Progress>& progress) {
            return self->modifyItemInternal(item, baseVersion, changedFields, newContents, options, request,
                                            progress);
        },
        [identifier](std::exception_ptr error) { return mapError(error, identifier); },
        std::source_location::current());
}

Extension::ItemChange Extension::modifyItemInternal(const fileprovider::ItemPointer& item,
                                                    const fileprovider::ItemVersion& baseVersion,
                                                    fileprovider::ItemFields changedFields,
                                                    const std::optional<std::filesystem::path>& contents,
                                                    fileprovider::ModifyItemOptions, const fileprovider::Request&,
                                                    const std::shared_ptr<foundation::Progress>& progress) {
    // Identifiers go to the service as the system gives them.
    const std::string id = item->itemIdentifier().rawValue();
    const std::string parent = item->parentItemIdentifier().rawValue();
    const auto contentType = item->contentType();
    if (!contentType) {
        logger_.fault("modifyItem called without contentType: id=" + id);
        return {item, {}, false};
    }
    const std::string name = foundation::normalizedNFC(item->filename());
    const std::string changes =
        "filename: " + name + " version: " + debugDescription(baseVersion) + " changedFields: " + description(changedFields);
    logger_.debug(changes);

    if (changedFields.contains(ItemField::contents)) {
        const auto pending = changedFields.removing(ItemField::contents);
        if (*contentType == ContentType::symbolicLink()) {
            logger_.fault("Symbolic links are not supported");
            return {item, pending, false};
        }
        if (*contentType == ContentType::folder()) {
            logger_.fault("Folders should never get a modifyItem with .contents set: id=" + id);
            return {item, pending, false};
        }
        if (!contents) {
            logger_.fault("The .contents set in changedFields, but no contents URL passed: id=" + id);
            return {item, pending, false};
        }
        return {uploadNewContents(*item, *contents, name, progress), pending, false};
    }

    if (changedFields.contains(ItemField::parentItemIdentifier)) {
        if (item->parentItemIdentifier() == fileprovider::ItemIdentifier::trashContainer()) {
            logger_.fault("Not supported to move to the trash");
            return {item, changedFields.removing(ItemField::parentItemIdentifier), false};
        }
        manager_->waitForChangesOnItemsBelowItem(item->itemIdentifier());
        connection().makeAPICall(WebService::MoveParameter({}, true, true),
                                 WebService::MoveParameter::bodyData(id, parent), false);
        const VQMItem record = connection().makeAPICall(WebService::VQMItemParameter(id, {}), std::nullopt, true);
        progress->setCompletedUnitCount(100);
        // The move keeps the service's name: a new name asked for in the same
        // call is still to be applied, and the system calls again for it.
        fileprovider::ItemFields pending;
        if (changedFields.contains(ItemField::filename) && record.name != item->filename()) {
            pending.insert(ItemField::filename);
        }
        return {std::make_shared<OrvaneItem>(*record.entry()), pending, false};
    }

    if (changedFields.contains(ItemField::filename)) {
        // The name as the system gives it, not normalised.
        const VQMItem record = connection().makeAPICall(
            WebService::RenameParameter(id, *contentType == ContentType::folder() ? folderContentType
                                                                                   : itemContentType,
                                        {}),
            WebService::RenameParameter::bodyData(item->filename()), false);
        progress->setCompletedUnitCount(100);
        return {std::make_shared<OrvaneItem>(*record.entry()), {}, false};
    }

    // Only metadata the service does not keep: the system gets the item as
    // the service has it.
    std::shared_ptr<OrvaneItem> current;
    try {
        const VQMItem record = connection().makeAPICall(WebService::VQMItemParameter(id, {}), std::nullopt, true);
        current = std::make_shared<OrvaneItem>(*record.entry());
    } catch (...) {
        logger_.error(foundation::toError(std::current_exception()).localizedDescription());
        throw;
    }
    logger_.debug(changes);
    return {current, {}, false};
}

}  // namespace orvane
