// The enumerator the extension hands to the system for every container it
// lists: the root ("0"), the user's own folder ("01") and any other folder.
//
// It holds the extension's connection, manager, user and volume cache, and
// the extension itself as its weakly held sync-anchor store, which it never
// keeps alive.  The enumerated identifier is the system's container
// translated by `OrvaneItemIdentifier` (the root container becomes "0").
//
// LISTING (`enumerateItems`). Each call returns at once and lists one page
// in a task of its own; the observer then gets `didEnumerateItems` with the
// page's items followed by `finishEnumeratingUpToPage` (the next page, or
// none when the listing is complete), or `finishEnumeratingWithError` alone,
// with an error of the mapping in ErrorMapping.h.  Calls are independent
// and may overlap: the page (PageToken.h) carries the whole position.
//  - The root is answered whole, as one page, from the volume cache
//    (RootListing.cpp): the service is asked for the volumes only while the
//    cache is empty, and for the user's own folder (not for a visitor) only
//    while the cache lacks "01".  A successful root listing offers the
//    anchor holder the anchor "now minus one hour".
//  - A folder is listed a page at a time.  Its page size is the observer's
//    suggested page size; 200 when it suggests none, or zero or less.  The
//    children inherit the role the caller has in the folder's volume: the
//    role of the cached volume item when the cache holds one with a role,
//    else the role in the volume folder's record (the owner role for the
//    user's own folder), fetched for that page and not cached.
//  - The next page of a folder: with offset o, page size s and the service's
//    total t (a total above the signed 64-bit range counts as its maximum),
//    there is a next page at o + s exactly when o < t and s < t.  So a
//    folder of more children than one page ends with one further request at
//    or past its end, whose (empty) answer ends the listing; o + s beyond the
//    signed range ends the listing too.
//
// `invalidate()` only logs: listings under way run to their end and still
// answer their observers.
//
// CHANGES. `enumerateChanges` answers from the service's event feed since
// the anchor's date (ItemEnumeratorChanges.cpp): an empty anchor is
// answered at once with the stored anchor (or one an hour before now,
// which is then stored); an anchor that holds no date, and an answer of
// 1000 events or more (the service's limit, so some may be missing), end in
// syncAnchorExpired; otherwise the events later than the anchor go through
// `analyzeChanges` (ChangeAnalysis.h) and the observer gets the deletions,
// the updates and the new anchor, which is then stored.  A failure is the
// mapped error and leaves the anchor where it was.  The work runs in a task
// of its own that holds the enumerator; `invalidate()` does not stop it.
//
// THREAD-SAFETY: every member is constant after construction except the
// weak anchor holder, which is read afresh at each use.  A listing task
// holds the enumerator and its observer until it ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "Common/AppLog.h"
#include "Common/Records/VQMEvent.h"
#include "Common/Records/VQMUser.h"
#include "Common/Records/VolumeRole.h"
#include "Common/WebConnection.h"
#include "OrvaneFileProvider/Enumerator/ChangeAnalysis.h"
#include "OrvaneFileProvider/Enumerator/OrvaneVolumeCache.h"
#include "OrvaneFileProvider/OrvaneItem.h"
#include "OrvaneFileProvider/OrvaneItemIdentifier.h"
#include "OrvaneFileProvider/SyncAnchorHolder.h"
#include "Platform/FileProvider/Framework/Enumerator.h"
#include "Platform/FileProvider/Framework/Manager.h"

namespace orvane {

class ItemEnumerator : public fileprovider::Enumerator, public std::enable_shared_from_this<ItemEnumerator> {
public:
    // The page size of a folder listing when the observer suggests none.
    static constexpr std::int64_t defaultPageSize = 200;

    ItemEnumerator(const fileprovider::ItemIdentifier& enumeratedItemIdentifier,
                   std::shared_ptr<fileprovider::Manager> manager, std::shared_ptr<WebConnection> connection,
                   VQMUser user, std::shared_ptr<OrvaneVolumeCache> volumeCache,
                   std::weak_ptr<SyncAnchorHolder> anchorHolder);

    const OrvaneItemIdentifier& enumeratedItemIdentifier() const { return enumeratedItemIdentifier_; }
    const std::shared_ptr<fileprovider::Manager>& manager() const { return manager_; }
    const std::shared_ptr<WebConnection>& connection() const { return connection_; }
    const VQMUser& user() const { return user_; }
    const std::shared_ptr<OrvaneVolumeCache>& volumeCache() const { return volumeCache_; }
    std::shared_ptr<SyncAnchorHolder> anchorHolder() const { return anchorHolder_.lock(); }

    void invalidate() override;
    void enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer,
                        fileprovider::Page page) override;
    void enumerateChanges(std::shared_ptr<fileprovider::ChangeObserver> observer,
                          fileprovider::SyncAnchor anchor) override;
    void currentSyncAnchor(std::function<void(std::optional<fileprovider::SyncAnchor>)> completion) override;

    // The change analysis over this enumerator's connection, manager and
    // logger (ChangeAnalysis.h).
    AnalyzedChanges analyzeChanges(const std::vector<VQMEvent>& events) const;
    std::vector<std::shared_ptr<const OrvaneItem>> backfillAncestors(
        const std::vector<std::shared_ptr<const OrvaneItem>>& items) const;
    // The item's current record from the service; none (logged) when that
    // fails, except for a failure that may pass, which is logged and thrown.
    static std::shared_ptr<const OrvaneItem> fetchUpdatedItem(const WebConnection& connection, const AppLog& logger,
                                                              const fileprovider::ItemIdentifier& identifier);

protected:
    AppLog& logger() const { return logger_; }

private:
    ChangeSources changeSources() const;
    void runChangeTask(const std::shared_ptr<fileprovider::ChangeObserver>& observer,
                       const fileprovider::SyncAnchor& anchor, std::chrono::steady_clock::time_point start) const;
    // One page of a folder other than the root; reports to the observer.
    void enumerateChildItems(fileprovider::EnumerationObserver& observer, const fileprovider::Page& page);
    // The whole root, as one page; reports to the observer.
    void enumerateRootItems(fileprovider::EnumerationObserver& observer, const fileprovider::Page& page);
    // The caller's role in the volume whose folder is `volumeFolder`: from
    // the cache, else from the service (throws its error).
    std::optional<VolumeRole> volumeRole(const fileprovider::ItemIdentifier& volumeFolder);

    mutable AppLog logger_;
    const OrvaneItemIdentifier enumeratedItemIdentifier_;
    const std::shared_ptr<WebConnection> connection_;
    const std::shared_ptr<fileprovider::Manager> manager_;
    const VQMUser user_;
    const std::shared_ptr<OrvaneVolumeCache> volumeCache_;
    std::weak_ptr<SyncAnchorHolder> anchorHolder_;
};

// The enumerator of the system's working set: always made over the root.
class WorkingSetEnumerator final : public ItemEnumerator {
public:
    using ItemEnumerator::ItemEnumerator;
};

// The next page of a folder listing by the rule above; none when the
// listing is complete.
std::optional<std::int64_t> nextPageOffset(std::int64_t offset, std::int64_t pageSize, std::uint64_t totalCount);

}  // namespace orvane
