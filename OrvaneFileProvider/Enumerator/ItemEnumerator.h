// The enumerator the extension hands to the system for every container it
// lists: the root ("0"), the user's own folder ("01") and any other folder.
//
// It holds the extension's connection, manager and user, and the extension
// itself as its weakly held sync-anchor store, which it never keeps alive.
// The enumerated identifier is the system's container translated by
// `OrvaneItemIdentifier` (the root container becomes "0").
//
// Listing is not offered by this build: it answers its observer at once
// with the Cocoa "feature unsupported" error (3328), so the system never
// waits for an answer.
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
// weak anchor holder, which is read afresh at each use.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "Common/AppLog.h"
#include "Common/Records/VQMEvent.h"
#include "Common/Records/VQMUser.h"
#include "Common/WebConnection.h"
#include "OrvaneFileProvider/Enumerator/ChangeAnalysis.h"
#include "OrvaneFileProvider/OrvaneItem.h"
#include "OrvaneFileProvider/OrvaneItemIdentifier.h"
#include "OrvaneFileProvider/SyncAnchorHolder.h"
#include "Platform/FileProvider/Framework/Enumerator.h"
#include "Platform/FileProvider/Framework/Manager.h"

namespace orvane {

class ItemEnumerator : public fileprovider::Enumerator, public std::enable_shared_from_this<ItemEnumerator> {
public:
    ItemEnumerator(const fileprovider::ItemIdentifier& enumeratedItemIdentifier,
                   std::shared_ptr<fileprovider::Manager> manager, std::shared_ptr<WebConnection> connection,
                   VQMUser user, std::weak_ptr<SyncAnchorHolder> anchorHolder);

    const OrvaneItemIdentifier& enumeratedItemIdentifier() const { return enumeratedItemIdentifier_; }
    const std::shared_ptr<fileprovider::Manager>& manager() const { return manager_; }
    const std::shared_ptr<WebConnection>& connection() const { return connection_; }
    const VQMUser& user() const { return user_; }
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

    mutable AppLog logger_;
    const OrvaneItemIdentifier enumeratedItemIdentifier_;
    const std::shared_ptr<WebConnection> connection_;
    const std::shared_ptr<fileprovider::Manager> manager_;
    const VQMUser user_;
    std::weak_ptr<SyncAnchorHolder> anchorHolder_;
};

// The enumerator of the system's working set: always made over the root.
class WorkingSetEnumerator final : public ItemEnumerator {
public:
    using ItemEnumerator::ItemEnumerator;
};

}  // namespace orvane
