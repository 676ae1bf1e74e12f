// What an enumerator reports the changes since a sync anchor to.
//
// One `enumerateChanges` call ends in exactly one finishing call:
// `finishEnumeratingChanges` (after zero or more updates and deletions) with
// the anchor of the state reported, or `finishEnumeratingWithError` alone.
//
// THREAD-SAFETY: as for `EnumerationObserver`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/FileProvider/Framework/Item.h"
#include "Platform/FileProvider/Framework/SyncAnchor.h"
#include "Platform/Foundation/Error.h"

namespace fileprovider {

class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;

    virtual void didUpdate(std::vector<std::shared_ptr<const Item>> updatedItems) = 0;
    virtual void didDeleteItems(std::vector<ItemIdentifier> identifiers) = 0;
    virtual void finishEnumeratingChanges(SyncAnchor anchor, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(foundation::Error error) = 0;

    virtual std::optional<std::int64_t> suggestedBatchSize() const { return std::nullopt; }
};

}  // namespace fileprovider
