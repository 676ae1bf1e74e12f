// The listing of one container: its items page by page and its changes
// since a sync anchor.
//
// The system asks the extension for an enumerator per container and keeps it
// as long as it wants; `invalidate()` says it is done with it.  Every call
// returns at once and answers its observer later (or before returning); the
// observer is held by shared pointer for as long as the answer needs it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Platform/FileProvider/Framework/ChangeObserver.h"
#include "Platform/FileProvider/Framework/EnumerationObserver.h"
#include "Platform/FileProvider/Framework/Page.h"
#include "Platform/FileProvider/Framework/SyncAnchor.h"

namespace fileprovider {

class Enumerator {
public:
    virtual ~Enumerator() = default;

    virtual void invalidate() = 0;
    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) = 0;
    // Calls `completion` once, from any thread, with the anchor of the
    // present state, or none when the enumerator cannot tell.
    virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) = 0;
};

}  // namespace fileprovider
