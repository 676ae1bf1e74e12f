// Calls into an extension that wait for its answer, as the system makes
// them: one item, a complete listing (page after page from the initial
// page), one batch of changes, the current sync anchor, an item's contents.
//
// Each waits at most `timeout` for each answer; a late answer is dropped and
// the call fails with serverUnreachable (saying the extension did not answer
// in time), which the system treats as retryable.  Failures are thrown as
// foundation::Error.  A listing that hands back a page it was already given,
// or grows past kMaxListedItems, fails as well rather than going on for ever.
// On a thread whose request may be interrupted (Interruption.h) every wait
// ends with EINTR once it is (the call of an item, contents or a change
// cancelled).
//
// THREAD-SAFETY: the functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/FileProvider/Framework/ReplicatedExtension.h"

namespace fileprovider::calls {

using Timeout = std::chrono::milliseconds;
inline constexpr std::size_t kMaxListedItems = 1000000;

ItemPointer item(ReplicatedExtension& extension, const ItemIdentifier& identifier, Timeout timeout);

std::vector<ItemPointer> listAll(Enumerator& enumerator, Timeout timeout);

struct ChangeBatch {
    std::vector<ItemPointer> updated;
    std::vector<ItemIdentifier> deleted;
    SyncAnchor anchor{Bytes()};
    bool moreComing = false;
};
ChangeBatch changes(Enumerator& enumerator, const SyncAnchor& anchor, Timeout timeout);

std::optional<SyncAnchor> currentSyncAnchor(Enumerator& enumerator, Timeout timeout);

struct Contents {
    std::filesystem::path file;
    ItemPointer item;
};
Contents fetchContents(ReplicatedExtension& extension, const ItemIdentifier& identifier, Timeout timeout);

// What a modification answered: the item (none when the extension handed
// none back), the fields it left pending, whether to fetch the contents anew.
struct Modification {
    ItemPointer item;
    ItemFields pendingFields;
    bool shouldFetchContent = false;
};
Modification modifyItem(ReplicatedExtension& extension, ItemPointer item, const ItemVersion& baseVersion,
                        ItemFields changedFields, std::optional<std::filesystem::path> newContents, Timeout timeout);

// What a creation answered, as a modification; no item without an error is
// the extension's quiet ending (nothing created).
Modification createItem(ReplicatedExtension& extension, ItemPointer itemTemplate, ItemFields fields,
                        std::optional<std::filesystem::path> contents, Timeout timeout);

void deleteItem(ReplicatedExtension& extension, const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                DeleteItemOptions options, Timeout timeout);

}  // namespace fileprovider::calls
