/*
 * Lists a container for the system, each request in a task of its own that treats the root one way
 * and any other folder another. For a folder, the offset in the page token and the observer's
 * suggested size shape the request, and the role in the folder's volume is settled before the
 * children are built with it. The observer then gets the items and the next page, or an error
 * alone. The position travels in the page, not in the enumerator, so overlapping listings do not
 * disturb each other.
 */
#include "OrvaneFileProvider/Enumerator/ItemEnumerator.h"

#include <chrono>
#include <limits>

#include "Common/VolumeFolderLookup.h"
#include "Common/WebService/ItemParameters.h"
#include "OrvaneFileProvider/Enumerator/PageToken.h"
#include "OrvaneFileProvider/ErrorMapping.h"
#include "OrvaneFileProvider/Extension.h"
#include "OrvaneFileProvider/OrvaneItem.h"
#include "Platform/Foundation/NumberFormatting.h"
#include "Platform/Foundation/Task.h"

namespace orvane {

// With 450 children and pages of 200, the offsets run 0, 200, 400 and 600; the request at 600
// finds 600 < 450 false and ends the listing. With 150 children, 200 < 150 is false, so the first
// page is also the last. The offset must not be negative, or `maximum - offset` would itself
// overflow.
std::optional<std::int64_t> nextPageOffset(std::int64_t offset, std::int64_t pageSize, std::uint64_t totalCount) {
    constexpr auto maximum = std::numeric_limits<std::int64_t>::max();
    // Clamped before the cast, since a larger count would turn negative and end the listing at
    // once.
    const std::int64_t total = totalCount > static_cast<std::uint64_t>(maximum) ? maximum
                                                                                : static_cast<std::int64_t>(totalCount);
    if (!(offset < total && pageSize < total)) return std::nullopt;
    // offset < total keeps offset below the maximum; a sum past it ends the
    // listing rather than wrapping to a negative offset.
    if (pageSize > maximum - offset) return std::nullopt;
    return offset + pageSize;
}

// The object must be owned by a shared_ptr: the listing and change calls use shared_from_this,
// which throws std::bad_weak_ptr otherwise.
ItemEnumerator::ItemEnumerator(const fileprovider::ItemIdentifier& enumeratedItemIdentifier,
                               std::shared_ptr<fileprovider::Manager> manager,
                               std::shared_ptr<WebConnection> connection, VQMUser user,
                               std::shared_ptr<OrvaneVolumeCache> volumeCache,
                               std::weak_ptr<SyncAnchorHolder> anchorHolder)
    : logger_("ItemEnumerator"),
      enumeratedItemIdentifier_(enumeratedItemIdentifier),
      connection_(std::move(connection)),
      manager_(std::move(manager)),
      user_(std::move(user)),
      volumeCache_(std::move(volumeCache)),
      anchorHolder_(std::move(anchorHolder)) {
    logger_.info("Called");
}

void ItemEnumerator::invalidate() {
    logger_.info("identifier: " + enumeratedItemIdentifier_.systemIdentifier().rawValue());
}

void ItemEnumerator::enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer,
                                    fileprovider::Page page) {
    logger_.info("identifier: " + enumeratedItemIdentifier_.systemIdentifier().rawValue());
    // Taken before the task is made, so the logged time includes any wait for the task to start.
    const auto start = std::chrono::steady_clock::now();
    // The task keeps the enumerator and the observer until it has answered.
    foundation::Task([self = shared_from_this(), observer = std::move(observer), page = std::move(page), start] {
        if (self->enumeratedItemIdentifier_ == OrvaneItemIdentifier::root) {
            self->enumerateRootItems(*observer, page);
        } else {
            self->enumerateChildItems(*observer, page);
        }
        self->logger_.info("🕐 " + foundation::shortestDecimalString(secondsSince(start)) + " sec");
    });
}

std::optional<VolumeRole> ItemEnumerator::volumeRole(const fileprovider::ItemIdentifier& volumeFolder) {
    // A cached item without a role counts as a miss and falls through to the service.
    if (const auto cached = volumeCache_->item(volumeFolder); cached && cached->volumeRole()) {
        logger_.debug("Found role in cache");
        return cached->volumeRole();
    }
    logger_.error("Not found role in cache!");
    const VQMItem record =
        connection_->makeAPICall(WebService::VQMItemParameter(volumeFolder.rawValue(), {}), std::nullopt, true);
    // The user's own folder gives the owner role whatever role the record itself carries.
    if (record.isMyFolder == 1) {
        logger_.debug("Found my folder role");
        return VolumeRole::owner;
    }
    logger_.debug("Found item role");
    return record.volumeRole;
}

void ItemEnumerator::enumerateChildItems(fileprovider::EnumerationObserver& observer, const fileprovider::Page& page) {
    const fileprovider::ItemIdentifier systemIdentifier = enumeratedItemIdentifier_.systemIdentifier();
    logger_.info("identifier: " + systemIdentifier.rawValue());
    const std::int64_t offset = pageOffset(page);
    const auto suggested = observer.suggestedPageSize();
    logger_.debug("suggestedPageSize: " + std::to_string(suggested.value_or(0)));
    // A suggestion of zero or less would ask for empty pages forever.
    const std::int64_t pageSize = suggested && *suggested > 0 ? *suggested : defaultPageSize;

    // Declared outside the try block so that the observer is told of success after it: an
    // exception from the observer is then not caught here and answered a second time as an error.
    std::vector<std::shared_ptr<const fileprovider::Item>> items;
    std::optional<std::int64_t> next;
    std::uint64_t totalCount = 0;
    try {
        const auto volumeFolder =
            fileprovider::ItemIdentifier(folderIdentifierForOrvaneVolume(*manager_, systemIdentifier.rawValue()));
        const auto role = volumeRole(volumeFolder);
        const std::string& id = enumeratedItemIdentifier_.id();
        const LSResult result = connection_->makeAPICall(WebService::LSParameter(id, offset, pageSize), std::nullopt, true);
        items.reserve(result.items.size());
        for (const auto& child : result.items) items.push_back(std::make_shared<OrvaneItem>(*child.entry(id, role)));
        totalCount = result.totalCount;
        next = nextPageOffset(offset, pageSize, totalCount);
    } catch (...) {
        const auto thrown = std::current_exception();
        logger_.error(foundation::toError(thrown).localizedDescription());
        observer.finishEnumeratingWithError(mapError(thrown, systemIdentifier));
        return;
    }
    observer.didEnumerateItems(std::move(items));
    logger_.debug("totalCount: " + std::to_string(totalCount) + " offset: " + std::to_string(offset));
    observer.finishEnumeratingUpToPage(next ? std::optional(pageForOffset(*next)) : std::nullopt);
}

}  // namespace orvane
