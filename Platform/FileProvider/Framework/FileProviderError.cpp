/*
 * Builds errors of the file-provider domain and turns an error into one sentence for the user. The
 * two builders that concern an item put its raw identifier into the user info, each under its own
 * key, so that a receiver can tell which item is meant. `describe` goes from the most specific
 * text to the least: the error's own description, then a table of known codes, then the generic
 * sentence.
 */
#include "Platform/FileProvider/Framework/FileProviderError.h"

#include <map>
#include <utility>

#include "Platform/FileProvider/Framework/Item.h"

namespace fileprovider {

foundation::Error fileProviderError(std::int64_t code) {
    return foundation::Error(foundation::NSFileProviderErrorDomain, code);
}

foundation::Error errorForNonExistentItem(const ItemIdentifier& identifier) {
    return foundation::Error(foundation::NSFileProviderErrorDomain, kErrorNoSuchItem,
                             {{std::string(kNonExistentItemIdentifierKey), identifier.rawValue()}});
}

foundation::Error errorForRejectedDeletion(const Item& item) {
    return foundation::Error(foundation::NSFileProviderErrorDomain, kErrorDeletionRejected,
                             {{std::string(kItemIdentifierKey), item.itemIdentifier().rawValue()}});
}

std::string describe(const foundation::Error& error) {
    // Checked first, so a description the error carries wins even when its code is in the table.
    if (error.stringValue(foundation::NSLocalizedDescriptionKey)) {
        return error.localizedDescription();
    }
    // The domain is part of the key because a code has meaning only within its domain.
    // kErrorPageExpired has the same value as kErrorSyncAnchorExpired, -1002, so one entry serves
    // both, and a second one would be dropped as a duplicate key.
    static const std::map<std::pair<std::string_view, std::int64_t>, std::string_view> known = {
        {{foundation::NSFileProviderErrorDomain, kErrorNotAuthenticated}, "Not signed in."},
        {{foundation::NSFileProviderErrorDomain, kErrorFilenameCollision}, "An item with this name already exists."},
        {{foundation::NSFileProviderErrorDomain, kErrorSyncAnchorExpired}, "The changes must be listed again from the start."},
        {{foundation::NSFileProviderErrorDomain, kErrorInsufficientQuota}, "There is not enough space on the service."},
        {{foundation::NSFileProviderErrorDomain, kErrorServerUnreachable}, "The service cannot be reached."},
        {{foundation::NSFileProviderErrorDomain, kErrorNoSuchItem}, "The item does not exist."},
        {{foundation::NSFileProviderErrorDomain, kErrorDeletionRejected}, "The item cannot be deleted."},
        {{foundation::NSFileProviderErrorDomain, kErrorDirectoryNotEmpty}, "The folder is not empty."},
        {{foundation::NSFileProviderErrorDomain, kErrorProviderNotFound}, "The file provider could not be found."},
        {{foundation::NSFileProviderErrorDomain, kErrorCannotSynchronize}, "The file provider cannot synchronise now."},
        {{foundation::NSFileProviderErrorDomain, kErrorUnsyncedEdits}, "The item has changes that are not uploaded yet."},
        {{foundation::NSFileProviderErrorDomain, kErrorDomainDisabled}, "The domain is disconnected."},
        {{foundation::NSCocoaErrorDomain, foundation::NSFileReadNoPermissionError}, "You do not have permission to read this item."},
        {{foundation::NSCocoaErrorDomain, 259}, "The file is damaged."},
        {{foundation::NSCocoaErrorDomain, foundation::NSUserCancelledError}, "The operation was cancelled."},
        {{foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError}, "The operation is not supported."},
    };
    // The lookup key only views this string, so the named copy must live until `find` has
    // returned.
    const std::string domain = error.domain();
    // For example, -1005 in the file-provider domain gives "The item does not exist.", while -1005
    // in the Cocoa domain matches no entry and falls through to the generic sentence.
    if (auto found = known.find({domain, error.code()}); found != known.end()) {
        return std::string(found->second);
    }
    return error.localizedDescription();
}

}  // namespace fileprovider
