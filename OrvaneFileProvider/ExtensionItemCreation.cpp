// Item creation: a folder or a file added on the computer.  A folder is one
// request; a file is announced with a pre-flight request and then uploaded
// in parts.  Templates that are not created end without an item and without
// an error; every thrown failure reaches the system as serverUnreachable,
// so the system tries again later.
#include "Common/EntryError.h"
#include "Common/Helpers.h"
#include "Common/OrvaneError.h"
#include "Common/VolumeFolderLookup.h"
#include "Common/WebService/ChangeParameters.h"
#include "Common/WebService/ItemParameters.h"
#include "OrvaneFileProvider/Extension.h"
#include "OrvaneFileProvider/ItemFieldsDescription.h"
#include "OrvaneFileProvider/OrvaneItem.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/Unicode.h"

namespace orvane {
namespace {

using fileprovider::ContentType;
using fileprovider::ItemField;

// True for the service's explicit refusal of a request: an error answer
// with a 4xx status other than 408 and 429.  A transport failure, a 5xx, a
// timeout or a rate limit is not a refusal, and neither is a failed sign-in.
bool isRefusal(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const OrvaneError& orvaneError) {
        const auto status = orvaneError.status();
        if (!status) return false;
        const int code = numericValue(*status);
        return code >= 400 && code <= 499 && code != 408 && code != 429;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::shared_ptr<foundation::Progress> Extension::createItem(fileprovider::ItemPointer itemTemplate,
                                                            fileprovider::ItemFields fields,
                                                            std::optional<std::filesystem::path> contents,
                                                            fileprovider::CreateItemOptions options,
                                                            const fileprovider::Request& request,
                                                            fileprovider::ItemChangeCompletion completion) {
    return runItemChange(
        itemTemplate->itemIdentifier().rawValue(), std::move(completion),
        [self = shared_from_this(), itemTemplate, fields, contents = std::move(contents), options,
         request](const std::shared_ptr<foundation::Progress>& progress) {
            return self->createItemInternal(itemTemplate, fields, contents, options, request, progress);
        },
        [](std::exception_ptr) {
            return fileprovider::fileProviderError(fileprovider::kErrorServerUnreachable);
        },
        std::source_location::current());
}

Extension::ItemChange Extension::createItemInternal(const fileprovider::ItemPointer& itemTemplate,
                                                    fileprovider::ItemFields fields,
                                                    const std::optional<std::filesystem::path>& contents,
                                                    fileprovider::CreateItemOptions options,
                                                    const fileprovider::Request&,
                                                    const std::shared_ptr<foundation::Progress>& progress) {
    const auto contentType = itemTemplate->contentType();
    const std::string typeName = contentType ? contentType->identifier() : "nil";
    const std::string filename = itemTemplate->filename();
    const std::string name = foundation::normalizedNFC(filename);
    // The parent goes to the service, and into the new item, as the system
    // gives it.
    const std::string parent = itemTemplate->parentItemIdentifier().rawValue();
    logger_.debug("filename: " + filename + " contentType: " + typeName + " fields: " + description(fields) +
                  " contents: " + (contents ? contents->string() : std::string("nil")));

    if (options.contains(fileprovider::CreateItemOption::mayAlreadyExist)) {
        logger_.debug("may already exist in backend: " + filename);
        if (itemTemplate->parentItemIdentifier() == fileprovider::ItemIdentifier::rootContainer()) {
            forgetCachedVolume(filename);
        }
        return {};
    }
    if (contentType == ContentType::symbolicLink() || contentType == ContentType::aliasFile()) return {};

    if ((inheritedFolderCapabilities(volumeRole(parent)) & Capability::writing) == 0) {
        logger_.error("Could not create because of a permission problem");
        return {};
    }

    if (contentType == ContentType::folder()) {
        logger_.debug(name + " is a folder (UTType: " + typeName + ")");
        try {
            const VQMItem record =
                connection().makeAPICall(WebService::CreateFolderParameter(),
                                         WebService::CreateFolderParameter::bodyData(name, parent), false);
            progress->setCompletedUnitCount(100);
            return {std::make_shared<OrvaneItem>(*record.entry()), {}, false};
        } catch (...) {
            logger_.error(foundation::toError(std::current_exception()).localizedDescription() + ": " + name);
            return {resolveDuplicateFolder(std::current_exception(), parent), {}, false};
        }
    }

    logger_.debug(name + " is a file (UTType: " + typeName + ")");
    if (!fields.contains(ItemField::contents) || !contents) return {itemTemplate, fields, false};
    try {
        connection().makeAPICall(WebService::VQMKnockParameter(name, fileSize(*contents).value_or(0), parent),
                                 std::nullopt, false);
    } catch (...) {
        const auto thrown = std::current_exception();
        logger_.error(foundation::toError(thrown).localizedDescription());
        // Refused: the file is not to be uploaded, and the system is not
        // asked to try again.  Anything else: it is.
        if (isRefusal(thrown)) return {};
        throw;
    }
    return {uploadNewFile(*contents, parent, name, itemTemplate->contentModificationDate(), progress), {}, false};
}

fileprovider::ItemPointer Extension::resolveDuplicateFolder(std::exception_ptr failure, const std::string& parent) {
    std::optional<std::string> existing;
    try {
        std::rethrow_exception(failure);
    } catch (const OrvaneError& orvaneError) {
        if (orvaneError.body() && orvaneError.body()->info) existing = orvaneError.body()->info->identifier;
    } catch (...) {
    }
    if (!existing) {
        logger_.error(foundation::toError(failure).localizedDescription());
        std::rethrow_exception(failure);
    }
    const VQMItem record = connection().makeAPICall(WebService::VQMItemParameter(*existing, {}), std::nullopt, true);
    if (record.parentIdentifier != parent) {
        logger_.error("Duplicate folder resolved to a different parent: expected=" + parent +
                      " actual=" + record.parentIdentifier);
        std::rethrow_exception(failure);
    }
    // A file of that name is not the folder the system asked for.
    if (!record.isFolder) {
        logger_.error("Duplicate folder resolved to a file: id=" + record.identifier);
        std::rethrow_exception(failure);
    }
    return std::make_shared<OrvaneItem>(*record.entry());
}

VolumeRole Extension::volumeRole(const std::string& identifier) {
    const std::string volumeFolder = folderIdentifierForOrvaneVolume(*manager_, identifier);
    std::optional<VolumeRole> role;
    if (const auto cached = cachedVolume(volumeFolder)) {
        role = cached->volumeRole();
    } else {
        const VQMItem record =
            connection().makeAPICall(WebService::VQMItemParameter(identifier, {}), std::nullopt, true);
        role = record.entry()->volumeRole();
    }
    if (!role) {
        logger_.error(EntryError().localizedDescription() + ": " + identifier);
        throw EntryError();
    }
    return *role;
}

std::shared_ptr<const OrvaneItem> Extension::cachedVolume(const std::string& volumeFolder) {
    return volumeCache_ ? volumeCache_->item(fileprovider::ItemIdentifier(volumeFolder)) : nullptr;
}

void Extension::forgetCachedVolume(const std::string& filename) {
    if (!volumeCache_) return;
    if (const auto key = volumeCache_->identifier(filename)) volumeCache_->remove(*key);
}

}  // namespace orvane
