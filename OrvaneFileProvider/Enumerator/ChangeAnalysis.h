// What the service's event feed says changed, in the form the system's
// change observer takes: the identifiers of deleted items, the current
// items of changed ones (preceded by the folders above them the system may
// not know yet) and the anchor that covers every event.
//
// `analyzeChanges` walks the events in the order the service gave them:
//   - copy: the copy (`toItem.inode`) has changed; the source has not;
//   - trash: the item the system has at the event's path (below the root
//     of the replicated folder) is deleted;
//   - any other kind (create, modify, move, rename, restore, and kinds this
//     client does not know): the item `inode` has changed.
// An event without what its kind needs is skipped with a notice.  Deletion
// wins over any change of the same item in the same answer.  Changed items
// are fetched again, four requests at a time, batch after batch, each
// identifier once; an item that is gone or forbidden is left out.  A
// failure that may pass (the service or the network not answering, or the
// system not telling where the root is) fails the whole analysis, so that
// the same events are asked for again; nothing else does, except the
// ancestor backfill.
//
// `backfillAncestors` walks up from the changed items and fetches, one at a
// time, every parent that is neither one of the changed items, nor a volume
// in the volume cache, nor the root, the trash or the user's own folder.
// The result is the fetched ancestors, each before those below it, then
// the changed items unchanged.  When a parent cannot be fetched, the
// service answers another item, or more than `maxAncestorBackfillDepth`
// ancestors are needed, it throws syncAnchorExpired: the system then lists
// the domain again.
//
// Identifiers are compared as text, composed and decomposed forms of the
// same characters being equal.
//
// THREAD-SAFETY: each call works on its own state; `ChangeSources`' members
// are called from several threads at once (the fetches of one batch).
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/AppLog.h"
#include "Common/Records/VQMEvent.h"
#include "OrvaneFileProvider/OrvaneItem.h"
#include "Platform/FileProvider/Framework/ItemIdentifier.h"
#include "Platform/FileProvider/Framework/SyncAnchor.h"

namespace orvane {

inline constexpr std::size_t maxAncestorBackfillDepth = 64;
// Item requests in flight at once for one analysis.
inline constexpr std::size_t changedItemFetchBatchSize = 4;

// What the analysis reaches outside itself.
struct ChangeSources {
    // The item's current state from the service; none when it is gone or
    // cannot be read.  Throws when the failure may pass (see
    // `isTransientFailure`).
    std::function<std::shared_ptr<const OrvaneItem>(const fileprovider::ItemIdentifier&)> fetchUpdatedItem;
    // Where the system shows the root container; throws when it cannot say.
    std::function<std::filesystem::path()> userVisibleRoot;
    // The item the system has at a user-visible place; throws when none.
    std::function<fileprovider::ItemIdentifier(const std::filesystem::path&)> identifierForUserVisibleFile;
    // Whether the volume cache holds an item under the identifier; unset
    // means an empty cache.
    std::function<bool(const fileprovider::ItemIdentifier&)> isInVolumeCache;
};

struct AnalyzedChanges {
    std::vector<fileprovider::ItemIdentifier> deletedIdentifiers;  // event order, repeats kept
    std::vector<std::shared_ptr<const OrvaneItem>> updatedItems;
    fileprovider::SyncAnchor newAnchor;
};

// `events` must not be empty.
AnalyzedChanges analyzeChanges(const std::vector<VQMEvent>& events, const ChangeSources& sources,
                               const AppLog& logger);

std::vector<std::shared_ptr<const OrvaneItem>> backfillAncestors(
    const std::vector<std::shared_ptr<const OrvaneItem>>& items, const ChangeSources& sources, const AppLog& logger);

// The place of `path` (relative to the root of the replicated folder)
// below `root`: its components joined one by one, "." dropped and ".."
// taking the last one back.  A leading "/" does not make it absolute.  None
// when the path climbs above the root or names the root itself.
std::optional<std::filesystem::path> placeBelowRoot(const std::filesystem::path& root, const std::string& path);

// A failure that may pass when asked again: the network (URL errors), a
// service answer of 5xx, 408 or 429.
bool isTransientFailure(std::exception_ptr error);

// The last component of a slash-separated path ("a.txt" of "Sales/a.txt").
std::string lastPathComponent(const std::string& path);

}  // namespace orvane
