// The change side of ItemEnumerator: the changes since a sync anchor, from
// the service's event feed, and the anchor of the present state.
#include <chrono>

#include "Common/WebService/ItemParameters.h"
#include "OrvaneFileProvider/Enumerator/ItemEnumerator.h"
#include "OrvaneFileProvider/Enumerator/SyncAnchorCoding.h"
#include "OrvaneFileProvider/ErrorMapping.h"
#include "OrvaneFileProvider/Extension.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/Foundation/NumberFormatting.h"
#include "Platform/Foundation/Task.h"

namespace orvane {
namespace {

// The service answers at most this many events: an answer this long may
// have left some out.
constexpr std::size_t serverEventLimit = 1000;
// How far before now the anchor of a first enumeration lies.
constexpr auto bootstrapLookBack = std::chrono::seconds(3600);

foundation::Error syncAnchorExpired() {
    return fileprovider::fileProviderError(fileprovider::kErrorSyncAnchorExpired);
}

}  // namespace

// The anchor is checked on the calling thread, and an empty or unreadable one is answered before
// this returns. Only an anchor that decodes to a date starts a task and reaches the service.
void ItemEnumerator::enumerateChanges(std::shared_ptr<fileprovider::ChangeObserver> observer,
                                      fileprovider::SyncAnchor anchor) {
    const std::size_t count = anchor.data().size();
    if (count == 0) {
        std::optional<Date> seed;
        // The holder is held weakly and may be gone. The seed then comes from the clock and is
        // handed out without being stored.
        if (const auto holder = anchorHolder()) seed = holder->currentAnchor();
        if (!seed) {
            // At the precision the store keeps, so that the anchor handed
            // out and the one stored are the same bytes.
            seed = dateFromSecondsSince1970(secondsSince1970(std::chrono::system_clock::now() - bootstrapLookBack));
            if (const auto holder = anchorHolder()) holder->update(*seed);
        }
        logger_.notice("Bootstrap on empty anchor: seed=" + ISO8601String(*seed));
        // No events are reported for an empty anchor; the system only gets a starting point for
        // its next call. The false says that no more changes are waiting.
        observer->finishEnumeratingChanges(syncAnchor(*seed), false);
        return;
    }
    if (count != syncAnchorByteCount) {
        logger_.error("Invalid anchor rawValue size: " + std::to_string(count) + ". Treat as syncAnchorExpired.");
        observer->finishEnumeratingWithError(syncAnchorExpired());
        return;
    }
    // The right size does not prove a valid date, so the decoding is tried here. `runChangeTask`
    // decodes the same anchor again and dereferences the result unchecked, so it must only be
    // given anchors that passed this test.
    const auto date = anchorDate(anchor);
    if (!date) {
        logger_.error("Invalid anchor rawValue: not a date. Treat as syncAnchorExpired.");
        observer->finishEnumeratingWithError(syncAnchorExpired());
        return;
    }
    logger_.info("anchor: " + ISO8601String(*date));
    const auto start = std::chrono::steady_clock::now();
    foundation::Task([self = shared_from_this(), observer = std::move(observer), anchor = std::move(anchor), start] {
        self->runChangeTask(observer, anchor, start);
    });
}

// Works in two steps: the try block fetches the events and settles on one outcome, then the switch
// answers the observer and moves the stored anchor. The outcome starts as failed, so an exception
// from the feed or the analysis needs no further marking, and that case alone leaves the stored
// anchor untouched.
void ItemEnumerator::runChangeTask(const std::shared_ptr<fileprovider::ChangeObserver>& observer,
                                   const fileprovider::SyncAnchor& anchor,
                                   std::chrono::steady_clock::time_point start) const {
    const Date since = *anchorDate(anchor);
    // What the feed and the analysis came to; the observer is answered
    // below, outside the handling of their failures, so it is answered once.
    enum class Outcome { tooManyEvents, nothingNew, changes, failed } outcome = Outcome::failed;
    std::size_t received = 0;
    std::optional<Date> newestReceived;
    std::optional<AnalyzedChanges> changes;
    foundation::Error failure = syncAnchorExpired();
    try {
        const auto events = connection_->makeAPICall(WebService::VQMEventsParameter(since), std::nullopt, true);
        received = events.size();
        // Exactly 1000 events already count as too many, because a full answer looks the same as
        // one that was cut off.
        if (received >= serverEventLimit) {
            outcome = Outcome::tooManyEvents;
            // Looks at every event for the latest date, so the result does not depend on the order
            // of the feed.
            for (const auto& event : events) {
                if (!newestReceived || event.date > *newestReceived) newestReceived = event.date;
            }
        } else {
            std::vector<VQMEvent> newer;
            // Strictly later events only: with an anchor at 12:00:00, an event of 12:00:00 is
            // dropped as already handled and one of 12:00:05 is kept. The feed's order is
            // preserved, which the analysis relies on.
            for (const auto& event : events) {
                if (event.date > since) newer.push_back(event);
            }
            if (newer.empty()) {
                outcome = Outcome::nothingNew;
            } else {
                // The list is not empty here, as `analyzeChanges` requires. The outcome is set
                // only after it returns, so `changes` holds a value whenever the switch reads it.
                changes = analyzeChanges(newer);
                outcome = Outcome::changes;
            }
        }
    } catch (...) {
        const auto error = std::current_exception();
        logger_.error(foundation::toError(error).localizedDescription());
        failure = mapError(error, enumeratedItemIdentifier_.systemIdentifier());
    }

    switch (outcome) {
        case Outcome::tooManyEvents:
            logger_.notice("WARNING: events.count reached server default limit (" + std::to_string(serverEventLimit) +
                           "). Escalating to .syncAnchorExpired to trigger full re-enumeration.");
            observer->finishEnumeratingWithError(syncAnchorExpired());
            // The listing that the system now makes covers these events: the
            // anchor it asks for afterwards lies past them, or it would meet
            // the same full answer again for as long as they are recent.
            if (const auto holder = anchorHolder(); holder && newestReceived) holder->update(*newestReceived);
            break;
        case Outcome::nothingNew:
            logger_.debug("No new events (received=" + std::to_string(received) + ", all already processed)");
            // Hands back the very anchor received, so the system's position does not move.
            observer->finishEnumeratingChanges(anchor, false);
            if (const auto holder = anchorHolder()) holder->update(since);
            break;
        case Outcome::changes: {
            // The count is logged before the next line moves the identifiers away.
            logger_.info("Notify " + std::to_string(changes->deletedIdentifiers.size()) + " deletion");
            observer->didDeleteItems(std::move(changes->deletedIdentifiers));
            logger_.info("Notify " + std::to_string(changes->updatedItems.size()) + " updates");
            observer->didUpdate({changes->updatedItems.begin(), changes->updatedItems.end()});
            const Date newAnchorDate = *anchorDate(changes->newAnchor);
            logger_.info("newAnchor: " + ISO8601String(newAnchorDate));
            observer->finishEnumeratingChanges(changes->newAnchor, false);
            // Stored only after the observer has received the deletions, the updates and the new
            // anchor, so the store does not run ahead of what was reported.
            if (const auto holder = anchorHolder()) holder->update(newAnchorDate);
            break;
        }
        case Outcome::failed:
            observer->finishEnumeratingWithError(failure);
            break;
    }
    logger_.info("🕐 " + foundation::shortestDecimalString(secondsSince(start)) + " sec");
}

// Completes with none when the holder is gone or has no anchor yet; unlike `enumerateChanges`, it
// does not make one up.
void ItemEnumerator::currentSyncAnchor(std::function<void(std::optional<fileprovider::SyncAnchor>)> completion) {
    foundation::Task([self = shared_from_this(), completion = std::move(completion)] {
        self->logger_.info("Called");
        std::optional<fileprovider::SyncAnchor> anchor;
        if (const auto holder = self->anchorHolder()) {
            if (const auto date = holder->currentAnchor()) anchor = syncAnchor(*date);
        }
        completion(std::move(anchor));
    });
}

// The closures capture copies of the shared pointers and the logger instead of `this`, so they
// stay valid without the enumerator, even when one batch calls them from several threads.
ChangeSources ItemEnumerator::changeSources() const {
    ChangeSources sources;
    sources.fetchUpdatedItem = [connection = connection_, logger = logger_](const fileprovider::ItemIdentifier& id) {
        return fetchUpdatedItem(*connection, logger, id);
    };
    sources.userVisibleRoot = [manager = manager_] {
        return manager->getUserVisibleURL(fileprovider::ItemIdentifier::rootContainer());
    };
    sources.identifierForUserVisibleFile = [](const std::filesystem::path& place) {
        return fileprovider::Manager::getIdentifierForUserVisibleFile(place).first;
    };
    // A missing cache counts as an empty one.
    sources.isInVolumeCache = [cache = volumeCache_](const fileprovider::ItemIdentifier& identifier) {
        return cache && cache->item(identifier) != nullptr;
    };
    return sources;
}

// The `orvane::` prefix picks the free function; without it the name would resolve to this member.
AnalyzedChanges ItemEnumerator::analyzeChanges(const std::vector<VQMEvent>& events) const {
    return orvane::analyzeChanges(events, changeSources(), logger_);
}

std::vector<std::shared_ptr<const OrvaneItem>> ItemEnumerator::backfillAncestors(
    const std::vector<std::shared_ptr<const OrvaneItem>>& items) const {
    return orvane::backfillAncestors(items, changeSources(), logger_);
}

std::shared_ptr<const OrvaneItem> ItemEnumerator::fetchUpdatedItem(const WebConnection& connection,
                                                                   const AppLog& logger,
                                                                   const fileprovider::ItemIdentifier& identifier) {
    try {
        const VQMItem record =
            connection.makeAPICall(WebService::VQMItemParameter(identifier.rawValue(), {}), std::nullopt, true);
        // The item is built inside the try block, so an exception while converting the record is
        // handled like a failed request.
        auto item = std::make_shared<const OrvaneItem>(*record.entry());
        logger.info("Fetched updated item: name=" + item->filename() + " identifier=" + record.identifier);
        return item;
    } catch (...) {
        const auto error = std::current_exception();
        logger.error("Failed to fetch VQMItem (identifier=" + identifier.rawValue() +
                     "): " + foundation::toError(error).localizedDescription());
        // Null and an exception mean different things to the analysis: after a 404 the item is
        // left out and the rest goes on, while a 503 is rethrown and fails the whole run, so that
        // the same events are asked for again.
        if (isTransientFailure(error)) throw;
        return nullptr;
    }
}

}  // namespace orvane
