// What an enumerator reports one page of a listing to.
//
// One `enumerateItems` call ends in exactly one finishing call: either
// `finishEnumeratingUpToPage` (after zero or more `didEnumerateItems`), with
// the next page or none when the listing is complete, or
// `finishEnumeratingWithError` alone.
//
// THREAD-SAFETY: an enumerator may call its observer from any thread, but
// never concurrently for one listing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/FileProvider/Framework/Item.h"
#include "Platform/FileProvider/Framework/Page.h"
#include "Platform/Foundation/Error.h"

namespace fileprovider {

class EnumerationObserver {
public:
    virtual ~EnumerationObserver() = default;

    virtual void didEnumerateItems(std::vector<std::shared_ptr<const Item>> items) = 0;
    virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(foundation::Error error) = 0;

    // How many items the system would like per page; none when it has no
    // preference.
    virtual std::optional<std::int64_t> suggestedPageSize() const { return std::nullopt; }
};

}  // namespace fileprovider
