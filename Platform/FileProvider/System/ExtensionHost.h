// The file-provider system's side of one domain: it loads the extension
// plug-in, creates the extension object the way the system does, and calls
// its entry points, waiting for their answers.
//
// Each call blocks until the extension has answered or `timeout` has passed;
// a late answer is dropped.  Failures (the extension's error, or a timeout,
// which is reported as serverUnreachable with a description saying so) are
// thrown as `foundation::Error`.  Items the extension hands back are
// recorded in the system (`LocalSystem::record`), so that their places in
// the replicated folder are known, and items it reports deleted are
// forgotten; the system keeps what it knows from one host to the next
// (`LocalSystem::Memory::keepKnownItems`).
//
// THREAD-SAFETY: the calls may be made from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "Platform/FileProvider/Framework/ReplicatedExtension.h"
#include "Platform/FileProvider/System/LocalSystem.h"

namespace fileprovider {

class ExtensionHost {
public:
    using Timeout = std::chrono::milliseconds;
    static constexpr Timeout kDefaultTimeout = std::chrono::minutes(2);

    // Throws providerNotFound when the plug-in cannot be loaded or created.
    ExtensionHost(const Domain& domain, const std::filesystem::path& pluginPath);
    ~ExtensionHost();
    ExtensionHost(const ExtensionHost&) = delete;
    ExtensionHost& operator=(const ExtensionHost&) = delete;

    LocalSystem& system() { return *system_; }
    ReplicatedExtension& extension() { return *extension_; }

    // The current state of one item.
    ItemPointer item(const ItemIdentifier& identifier, Timeout timeout = kDefaultTimeout);
    // The item and every folder above it up to the root, each looked up and
    // recorded, so that the system knows the item's place (as it knows the
    // places of the items it keeps).  Answers the item.
    ItemPointer locate(const ItemIdentifier& identifier, Timeout timeout = kDefaultTimeout);

    // What a create or modify call answered; an item it hands back is
    // recorded.
    struct ItemChange {
        ItemPointer item;  // none when the extension ended without one
        ItemFields pendingFields;
        bool shouldFetchContent = false;
    };
    ItemChange createItem(ItemPointer itemTemplate, ItemFields fields, std::optional<std::filesystem::path> contents,
                          CreateItemOptions options, Timeout timeout = kDefaultTimeout);
    ItemChange modifyItem(ItemPointer item, const ItemVersion& baseVersion, ItemFields changedFields,
                          std::optional<std::filesystem::path> contents, ModifyItemOptions options = {},
                          Timeout timeout = kDefaultTimeout);
    void deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion, DeleteItemOptions options = {},
                    Timeout timeout = kDefaultTimeout);

    // The enumerator of a container (the working set included).
    std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container);

    // What one `enumerateChanges` call reported, in the order reported:
    // updated items and deleted identifiers, then the anchor it finished
    // with.
    struct Changes {
        std::vector<std::variant<ItemPointer, ItemIdentifier>> reported;
        SyncAnchor anchor;
        bool moreComing = false;
    };
    // Asks the enumerator for the changes since `anchor`; the extension's
    // error (syncAnchorExpired included) is thrown.
    Changes enumerateChanges(Enumerator& enumerator, const SyncAnchor& anchor, Timeout timeout = kDefaultTimeout);
    // The enumerator's anchor of the present state, or none.
    std::optional<SyncAnchor> currentSyncAnchor(Enumerator& enumerator, Timeout timeout = kDefaultTimeout);

    // Lists a container the way the system does: asks the extension for the
    // container's enumerator, enumerates from the initial page (sorted by
    // name) and hands back each next page until there is none, calling
    // `onPage` with the items of each page as it comes.  The observer
    // answers `suggestedPageSize` with `pageSize`, or not at all when none.
    // Returns the number of `enumerateItems` calls.  `timeout` is per page;
    // an enumerator that hands back a page it handed out before fails the
    // listing (it would never end).
    std::int64_t enumerateItems(const ItemIdentifier& container, std::optional<std::int64_t> pageSize,
                                const std::function<void(const std::vector<ItemPointer>&)>& onPage,
                                Timeout timeout = kDefaultTimeout);

    // A file's contents as the extension delivered them: the file (now the
    // caller's) and the item that came with it.
    struct Contents {
        std::filesystem::path file;
        ItemPointer item;
    };
    // Asks for an item's contents and waits for them.  `onProgress` (when
    // given) is called with the request's fraction completed as it changes,
    // on the extension's threads.  The wait gives up (cancelling the
    // request) once the progress has not moved for `stallTimeout`.
    Contents fetchContents(const ItemIdentifier& identifier, std::function<void(double)> onProgress = {},
                           Timeout stallTimeout = kDefaultTimeout);

private:
    std::shared_ptr<LocalSystem> system_;
    std::shared_ptr<ReplicatedExtension> extension_;
};

}  // namespace fileprovider
