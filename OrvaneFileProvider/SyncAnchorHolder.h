// The store of the domain's sync anchor, as the enumerators reach it.
//
// Only the extension takes this role; enumerators hold it weakly and read
// and advance the anchor only through these two calls, which may be made
// from any thread.
#pragma once

#include <optional>

#include "Common/Date.h"

namespace orvane {

class SyncAnchorHolder {
public:
    virtual ~SyncAnchorHolder() = default;
    // The stored anchor date, or none.
    virtual std::optional<Date> currentAnchor() = 0;
    // Stores `anchor` unless the stored date is the same instant or later
    // (compared to the microsecond, the precision the store keeps).
    virtual void update(Date anchor) = 0;
};

}  // namespace orvane
