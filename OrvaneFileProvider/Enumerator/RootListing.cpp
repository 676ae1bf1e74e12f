// The root listing: the volumes and the user's own folder, as one page,
// from the volume cache; see ItemEnumerator.h.
#include <chrono>

#include "Common/WebService/ItemParameters.h"
#include "OrvaneFileProvider/Enumerator/ItemEnumerator.h"
#include "OrvaneFileProvider/ErrorMapping.h"
#include "OrvaneFileProvider/OrvaneItem.h"

namespace orvane {
namespace {

const fileprovider::ItemIdentifier myFolderKey(myFolderIdentifier);

}  // namespace

void ItemEnumerator::enumerateRootItems(fileprovider::EnumerationObserver& observer, const fileprovider::Page&) {
    const fileprovider::ItemIdentifier root = fileprovider::ItemIdentifier::rootContainer();
    logger_.info("identifier: " + root.rawValue());
    OrvaneVolumeCache::Table items;
    try {
        const auto fetchMyFolder = [this] {
            const VQMItem record = connection_->makeAPICall(WebService::MyFolderParameter(), std::nullopt, true);
            return std::make_shared<const OrvaneItem>(*record.entry());
        };
        // The check and the later merge take the cache's lock separately, so two listings at once
        // may both fetch; merge then replaces entries by key.
        if (volumeCache_->isEmpty()) {
            logger_.info("VolumeCache miss: fetching /my_volumes");
            const auto volumes = connection_->makeAPICall(WebService::MyVolumesParameter(), std::nullopt, true);
            OrvaneVolumeCache::Table fetched;
            fetched.reserve(volumes.size() + 1);
            for (const auto& volume : volumes) {
                auto item = std::make_shared<const OrvaneItem>(*volume.entry());
                // std::move is only a cast here: the pointer is taken when the pair is built,
                // after itemIdentifier() has been called on it.
                fetched.emplace_back(item->itemIdentifier(), std::move(item));
            }
            // Listed after the volumes, so that it wins over a volume of the
            // same key.
            if (!user_.isVisitor) fetched.emplace_back(myFolderKey, fetchMyFolder());
            // Reached only when every request has succeeded. If fetching the user's folder throws,
            // nothing is stored and the cache stays empty, so the next listing fetches the volumes
            // again.
            volumeCache_->merge(fetched);
        } else {
            logger_.info("VolumeCache hit: skipping /my_volumes (restored from SharedUserDefaults or in-memory)");
            // A filled cache can still lack this one entry, for instance after a remove, so it is
            // fetched alone.
            if (!user_.isVisitor && !volumeCache_->item(myFolderKey)) volumeCache_->setItem(fetchMyFolder(), myFolderKey);
        }
        // Read back from the cache so that both branches answer in the same key order.
        items = volumeCache_->allItems();
    } catch (...) {
        const auto thrown = std::current_exception();
        logger_.error(foundation::toError(thrown).localizedDescription());
        observer.finishEnumeratingWithError(mapError(thrown, root));
        return;
    }
    std::vector<std::shared_ptr<const fileprovider::Item>> answer;
    answer.reserve(items.size());
    for (auto& [key, item] : items) answer.push_back(std::move(item));
    observer.didEnumerateItems(std::move(answer));
    observer.finishEnumeratingUpToPage(std::nullopt);
    // Offers a time one hour back: a listing finished at 12:00 offers 11:00, so changes from the
    // hour before it still lie after the anchor. Extension::update refuses an offer that is not
    // later than the stored anchor.
    if (const auto holder = anchorHolder()) holder->update(std::chrono::system_clock::now() - std::chrono::hours(1));
}

}  // namespace orvane
