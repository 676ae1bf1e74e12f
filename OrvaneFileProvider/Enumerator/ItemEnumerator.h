// The enumerator the extension hands to the system for every container it
// lists: the root ("0"), the user's own folder ("01") and any other folder.
//
// It holds the extension's connection, manager and user, and the extension
// itself as its weakly held sync-anchor store, which it never keeps alive.
// The enumerated identifier is the system's container translated by
// `OrvaneItemIdentifier` (the root container becomes "0").
//
// Listing and change enumeration are not offered by this build: each call
// answers its observer at once with the Cocoa "feature unsupported" error
// (3328), so the system never waits for an answer.
//
// THREAD-SAFETY: every member is constant after construction except the
// weak anchor holder, which is read afresh at each use.
#pragma once

#include <memory>

#include "Common/AppLog.h"
#include "Common/Records/VQMUser.h"
#include "Common/WebConnection.h"
#include "OrvaneFileProvider/OrvaneItemIdentifier.h"
#include "OrvaneFileProvider/SyncAnchorHolder.h"
#include "Platform/FileProvider/Framework/Enumerator.h"
#include "Platform/FileProvider/Framework/Manager.h"

namespace orvane {

class ItemEnumerator : public fileprovider::Enumerator {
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

protected:
    AppLog& logger() const { return logger_; }

private:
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
