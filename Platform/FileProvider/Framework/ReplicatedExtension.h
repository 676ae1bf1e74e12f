// The interface a file-provider extension offers the system.
//
// The system creates one extension object per domain (through the plug-in
// factory, ExtensionFactory.h) and calls its entry points from threads of
// its own, several at a time.  Each item operation returns a progress at once
// and calls its completion handler exactly once, from any thread, possibly
// before it returns; cancelling the progress asks the operation to stop, and
// it then answers with the user-cancelled error.
//
// Roles beyond the replicated core (search, custom actions, thumbnails) are
// optional: the system asks for them with the accessors at the bottom, which
// answer none unless the extension takes the role.
//
// THREAD-SAFETY: implementations must accept concurrent calls of every entry
// point.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/FileProvider/Framework/Enumerator.h"
#include "Platform/FileProvider/Framework/Item.h"
#include "Platform/FileProvider/Framework/ItemFields.h"
#include "Platform/FileProvider/Framework/ItemOptions.h"
#include "Platform/FileProvider/Framework/Request.h"
#include "Platform/FileProvider/Framework/SearchEnumerator.h"
#include "Platform/Foundation/Error.h"

namespace foundation {
class Progress;
}

namespace fileprovider {

using ItemPointer = std::shared_ptr<const Item>;
using OptionalError = std::optional<foundation::Error>;

using ItemCompletion = std::function<void(ItemPointer, OptionalError)>;
using FetchContentsCompletion =
    std::function<void(std::optional<std::filesystem::path>, ItemPointer, OptionalError)>;
// (item, fields still to apply, whether the system should fetch the contents anew, error)
using ItemChangeCompletion = std::function<void(ItemPointer, ItemFields, bool, OptionalError)>;
using DeleteItemCompletion = std::function<void(OptionalError)>;

// Keyword search over the domain.
class SearchingExtension {
public:
    virtual ~SearchingExtension() = default;
    // Throws a foundation::Error when the search cannot be made.
    virtual std::shared_ptr<SearchEnumerator> searchEnumerator(const SearchRequest& request) = 0;
};

// Actions the extension declares for items, performed on request.
class CustomActionExtension {
public:
    virtual ~CustomActionExtension() = default;
    virtual std::shared_ptr<foundation::Progress> performAction(
        const std::string& actionIdentifier, const std::vector<ItemIdentifier>& items,
        std::function<void(OptionalError)> completion) = 0;
};

// Thumbnails of items: one answer per item, then the final completion.
class ThumbnailingExtension {
public:
    struct Size {
        double width = 0;
        double height = 0;
    };
    virtual ~ThumbnailingExtension() = default;
    virtual std::shared_ptr<foundation::Progress> fetchThumbnails(
        const std::vector<ItemIdentifier>& items, Size requestedSize,
        std::function<void(const ItemIdentifier&, std::optional<Bytes>, OptionalError)> perThumbnail,
        std::function<void(OptionalError)> completion) = 0;
};

class ReplicatedExtension {
public:
    virtual ~ReplicatedExtension() = default;

    // The system is done with the extension; it may still be called for the
    // answers of operations under way.
    virtual void invalidate() = 0;

    virtual std::shared_ptr<foundation::Progress> item(const ItemIdentifier& identifier, const Request& request,
                                                       ItemCompletion completion) = 0;

    virtual std::shared_ptr<foundation::Progress> fetchContents(const ItemIdentifier& identifier,
                                                                const std::optional<ItemVersion>& requestedVersion,
                                                                const Request& request,
                                                                FetchContentsCompletion completion) = 0;

    virtual std::shared_ptr<foundation::Progress> createItem(ItemPointer itemTemplate, ItemFields fields,
                                                             std::optional<std::filesystem::path> contents,
                                                             CreateItemOptions options, const Request& request,
                                                             ItemChangeCompletion completion) = 0;

    virtual std::shared_ptr<foundation::Progress> modifyItem(ItemPointer item, const ItemVersion& baseVersion,
                                                             ItemFields changedFields,
                                                             std::optional<std::filesystem::path> newContents,
                                                             ModifyItemOptions options, const Request& request,
                                                             ItemChangeCompletion completion) = 0;

    virtual std::shared_ptr<foundation::Progress> deleteItem(const ItemIdentifier& identifier,
                                                             const ItemVersion& baseVersion,
                                                             DeleteItemOptions options, const Request& request,
                                                             DeleteItemCompletion completion) = 0;

    // The enumerator of a container (the working set included); throws a
    // foundation::Error when the container cannot be listed.
    virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container, const Request& request) = 0;

    // The system has finished importing the domain's items; `completion` is
    // called once when the extension is done with it.
    virtual void importDidFinish(std::function<void()> completion) = 0;

    virtual SearchingExtension* searching() { return nullptr; }
    virtual CustomActionExtension* customActions() { return nullptr; }
    virtual ThumbnailingExtension* thumbnailing() { return nullptr; }
};

}  // namespace fileprovider
