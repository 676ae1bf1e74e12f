/*
 * Turns a list of change events into the identifiers of deleted items, the items to report as
 * changed, and the next sync anchor. Events are first sorted into deletions and updates; updates
 * that repeat or are also deleted fall away, and the rest are fetched in batches of concurrent
 * tasks. Ancestors the system may not know yet are then looked up and placed ahead of the fetched
 * items. The system and the service are reached through the callbacks in `ChangeSources`, and no
 * state is kept between calls. A skipped event still counts towards the anchor, while a failed
 * fetch or a missing ancestor throws, so that no anchor is returned.
 */
#include "OrvaneFileProvider/Enumerator/ChangeAnalysis.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <variant>

#include "Common/OrvaneError.h"
#include "Common/WebConnectionError.h"
#include "OrvaneFileProvider/Enumerator/SyncAnchorCoding.h"
#include "OrvaneFileProvider/OrvaneItemIdentifier.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/Foundation/TaskGroup.h"
#include "Platform/Foundation/Unicode.h"

namespace orvane {
namespace {

using fileprovider::ItemIdentifier;

// The form in which identifiers are compared: composed and decomposed
// forms of the same text are one key.  Text that is no UTF-8 is its own key.
std::string comparable(const ItemIdentifier& identifier) {
    // An "é" stored as one character and one stored as "e" with a combining accent give the same
    // key. The key serves comparison only; the sources are handed the identifier as it came.
    try {
        return foundation::normalizedNFC(identifier.rawValue());
    } catch (...) {
        return identifier.rawValue();
    }
}

std::string orNil(const std::optional<std::string>& text) { return text.value_or("nil"); }

std::string nameOf(const std::optional<std::string>& path) {
    return path ? lastPathComponent(*path) : std::string("nil");
}

std::string describe(std::exception_ptr error) { return foundation::toError(error).localizedDescription(); }

// With this error the system gives up its anchor and enumerates again from the start, which is the
// way out when a consistent list of changes cannot be built.
foundation::Error syncAnchorExpired() {
    return fileprovider::fileProviderError(fileprovider::kErrorSyncAnchorExpired);
}

// Trash events name the deleted item by its path: the system says which of
// its items is there.  Adds nothing when the path leads to no item of its.
void resolveTrash(const VQMEvent& event, const ChangeSources& sources, const AppLog& logger,
                  std::vector<ItemIdentifier>& deleted) {
    // The caller has checked that the event has a path.
    const std::string& path = *event.path;
    const auto failed = [&](const std::string& reason) {
        logger.error(".trash identifier resolution failed for path=" + path + " name=" + lastPathComponent(path) +
                     ": " + reason);
    };
    // A place named through "." or ".." is not looked up: it could name a
    // folder above the item (a live one) instead of the item.
    for (std::size_t start = 0; start <= path.size();) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        const std::string_view component(path.data() + start, end - start);
        // This has to come before `placeBelowRoot`, which folds such components: "Vol/a/x/.."
        // would become "Vol/a", and that living folder would be reported as deleted.
        if (component == "." || component == "..") {
            failed("The path names its place through \".\" or \"..\".");
            return;
        }
        // In "a/b" the components end at 1 and 3; the start then becomes 4, beyond the size of 3,
        // and the loop stops.
        start = end + 1;
    }
    std::filesystem::path root;
    try {
        root = sources.userVisibleRoot();
    } catch (...) {
        // The system could not say where its root is: asking again later
        // may find the item, so the analysis fails rather than lose it.
        failed(describe(std::current_exception()));
        throw;
    }
    const auto place = placeBelowRoot(root, path);
    if (!place) {
        failed("The path does not lead below the domain's root folder.");
        return;
    }
    // Directly below the root are the volumes and the own folder, which a
    // trash event never deletes.
    const auto relative = place->lexically_relative(root);
    // "Vol" has one component below the root and is refused; "Vol/a" has two and goes on.
    if (std::distance(relative.begin(), relative.end()) < 2) {
        failed("A volume or the own folder is not deleted by a trash event.");
        return;
    }
    logger.debug("visibleFileURL: " + place->string());
    try {
        // Unlike a failure to find the root, a failure here is logged and costs this one event
        // only; the remaining events are still analysed.
        deleted.push_back(sources.identifierForUserVisibleFile(*place));
    } catch (...) {
        failed(describe(std::current_exception()));
    }
}

// One child's outcome: the item (or none), or the failure it threw.
using FetchOutcome = std::variant<std::shared_ptr<const OrvaneItem>, std::exception_ptr>;

// Items come back in the order their fetches finish, not in the order of the identifiers. A
// failure discards everything fetched so far, earlier batches included.
std::vector<std::shared_ptr<const OrvaneItem>> fetchInBatches(const std::vector<ItemIdentifier>& identifiers,
                                                               const ChangeSources& sources) {
    std::vector<std::shared_ptr<const OrvaneItem>> fetched;
    for (std::size_t first = 0; first < identifiers.size(); first += changedItemFetchBatchSize) {
        const std::size_t end = std::min(identifiers.size(), first + changedItemFetchBatchSize);
        std::exception_ptr failure;
        {
            foundation::TaskGroup<FetchOutcome> group(changedItemFetchBatchSize);
            for (std::size_t i = first; i < end; ++i) {
                // Each task has its own copy of the identifier. The sources are shared by
                // reference, so the callback is called from several tasks at a time.
                group.addTask([&sources, identifier = identifiers[i]]() -> FetchOutcome {
                    try {
                        return sources.fetchUpdatedItem(identifier);
                    } catch (...) {
                        // The failure travels as a value, so the loop below can go on collecting
                        // the other tasks of the batch.
                        return std::current_exception();
                    }
                });
            }
            // In the order the fetches finish; the whole batch ends before
            // the next one starts, also when one of them failed.
            while (auto outcome = group.next()) {
                if (const auto* error = std::get_if<std::exception_ptr>(&*outcome)) {
                    // Keeps the failure that arrived first; later ones in the same batch are
                    // dropped.
                    if (!failure) failure = *error;
                } else if (auto item = std::get<std::shared_ptr<const OrvaneItem>>(*outcome)) {
                    // A fetch that answered no item adds nothing here, and the identifier is not
                    // moved to the deleted ones either.
                    fetched.push_back(std::move(item));
                }
            }
        }
        if (failure) std::rethrow_exception(failure);
    }
    return fetched;
}

}  // namespace

// Slashes at the end are ignored: in "/a/b//" the last other character is at 3 and the slash
// before it at 2, which gives "b". A path of slashes alone gives "/".
std::string lastPathComponent(const std::string& path) {
    const auto end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
    const auto slash = path.rfind('/', end);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, end + 1 - begin);
}

// Works on the text alone and does not touch the disk. "a/../b" leads to "b" below the root; a
// path that climbs above the root at some point, or that ends at the root itself, gives none.
std::optional<std::filesystem::path> placeBelowRoot(const std::filesystem::path& root, const std::string& path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        const std::string component = path.substr(start, end - start);
        if (component == "..") {
            if (components.empty()) return std::nullopt;
            components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        // The start is not moved on after the last component, so without this exit the loop would
        // read that component for ever.
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (components.empty()) return std::nullopt;
    std::filesystem::path place = root;
    // Empty components were left out above, so a leading slash cannot reach this line; appending
    // an absolute path would replace the root instead of extending it.
    for (const auto& component : components) place /= component;
    return place;
}

bool isTransientFailure(std::exception_ptr error) {
    // Server errors, a request timeout (408) and too many requests (429) may pass by themselves; a
    // 404, for example, does not count.
    const auto transientStatus = [](int status) { return status >= 500 || status == 408 || status == 429; };
    try {
        if (error) std::rethrow_exception(error);
    } catch (const OrvaneError& orvaneError) {
        // An error of this type is decided here: without a status it is not transient, and the
        // checks on the bridged form below are not reached.
        return orvaneError.status() && transientStatus(numericValue(*orvaneError.status()));
    } catch (const WebConnectionError& connectionError) {
        return connectionError.kind() == WebConnectionError::Kind::unsupportedStatus &&
               connectionError.statusCode() && transientStatus(*connectionError.statusCode());
    } catch (...) {
    }
    const foundation::Error bridged = foundation::toError(error);
    // Failures of the URL loading itself count as transient whatever their code.
    if (bridged.domain() == foundation::NSURLErrorDomain) return true;
    if (bridged.domain() == OrvaneError::errorDomain &&
        bridged.code() == static_cast<std::int64_t>(OrvaneError::Case::httpStatus)) {
        const auto found = bridged.userInfo().find(httpStatusCodeKey);
        if (found != bridged.userInfo().end()) {
            // The status is read only when stored as a 64-bit integer; with another type in its
            // place the failure counts as lasting.
            if (const auto* status = std::get_if<std::int64_t>(&found->second)) {
                return transientStatus(static_cast<int>(*status));
            }
        }
    }
    return false;
}

AnalyzedChanges analyzeChanges(const std::vector<VQMEvent>& events, const ChangeSources& sources,
                               const AppLog& logger) {
    logger.info("Called");
    // The latest date of all, skipped events included: a skipped change is
    // not asked for again.
    Date latest = events.empty() ? Date{} : events.front().date;
    // Events need not be in order of date. The search starts from the first event's date rather
    // than a default one, so the result is a date that occurs in the list.
    for (const auto& event : events) latest = std::max(latest, event.date);

    std::vector<ItemIdentifier> updated;
    std::vector<ItemIdentifier> deleted;
    for (const auto& event : events) {
        logger.info("event: " + event.description());
        switch (event.kind) {
            case VQMEvent::Kind::copy:
                // A copy changes its target, so the inode comes from `toItem` and not from the
                // event itself.
                if (event.toItem && event.toItem->inode) {
                    updated.emplace_back(*event.toItem->inode);
                } else {
                    logger.notice(".copy skipped: no inode (toItem name=" +
                                  nameOf(event.toItem ? event.toItem->path : std::nullopt) + ")");
                }
                break;
            case VQMEvent::Kind::trash:
                if (event.path) {
                    resolveTrash(event, sources, logger, deleted);
                } else {
                    logger.notice(".trash skipped: no path (id=" + orNil(event.id) + ")");
                }
                break;
            // Kinds other than copy and trash are treated alike: the item named by the inode is
            // fetched in its present state, whatever happened to it.
            default:
                if (event.inode) {
                    updated.emplace_back(*event.inode);
                } else {
                    logger.notice(std::string(wireName(event.kind)) + " skipped: no inode (name=" +
                                  nameOf(event.path) + ", id=" + orNil(event.id) + ")");
                }
                break;
        }
    }

    // Each changed item once, and none that is also deleted.
    std::unordered_set<std::string> excluded;
    for (const auto& identifier : deleted) excluded.insert(comparable(identifier));
    std::vector<ItemIdentifier> toFetch;
    for (const auto& identifier : updated) {
        // One set serves both purposes, as `insert` tells whether the key was new. With 5 deleted
        // and 7, 5, 7 updated, the first 7 is fetched, 5 is refused as deleted and the second 7 as
        // a repeat.
        if (excluded.insert(comparable(identifier)).second) toFetch.push_back(identifier);
    }

    auto fetched = fetchInBatches(toFetch, sources);
    return AnalyzedChanges{std::move(deleted), backfillAncestors(fetched, sources, logger), syncAnchor(latest)};
}

std::vector<std::shared_ptr<const OrvaneItem>> backfillAncestors(
    const std::vector<std::shared_ptr<const OrvaneItem>>& items, const ChangeSources& sources, const AppLog& logger) {
    std::unordered_set<std::string> known;
    std::deque<ItemIdentifier> queue;
    // All changed items are entered before any parent is looked at, so a parent that is itself
    // among them is not fetched again, wherever it stands in the list.
    for (const auto& item : items) known.insert(comparable(item->itemIdentifier()));
    for (const auto& item : items) queue.push_back(item->parentItemIdentifier());

    // Every climb ends at one of these containers; they are neither fetched nor reported.
    const std::unordered_set<std::string> fixed = {
        comparable(ItemIdentifier::rootContainer()), comparable(ItemIdentifier::trashContainer()),
        OrvaneItemIdentifier::myFolder.id()};
    std::vector<std::shared_ptr<const OrvaneItem>> ancestors;
    while (!queue.empty()) {
        const ItemIdentifier identifier = std::move(queue.front());
        queue.pop_front();
        const std::string key = comparable(identifier);
        // Siblings queue the same parent several times, and it is fetched for the first of them
        // only. The check also ends the climb should the parents form a circle.
        if (fixed.contains(key) || known.contains(key)) continue;
        // The cache check may be unset, and then each unknown parent is fetched. A parent found in
        // the cache is not reported, and the climb stops there.
        if (sources.isInVolumeCache && sources.isInVolumeCache(identifier)) {
            known.insert(key);
            continue;
        }
        const auto item = sources.fetchUpdatedItem(identifier);
        if (!item) {
            logger.notice("Ancestor backfill failed to fetch parent (id=" + identifier.rawValue() +
                          "). Escalating to .syncAnchorExpired.");
            throw syncAnchorExpired();
        }
        // The children refer to the identifier that was asked for. Reporting an item with another
        // one would leave them without their parent.
        if (comparable(item->itemIdentifier()) != key) {
            logger.notice("Ancestor backfill identifier mismatch (requested=" + identifier.rawValue() +
                          ", got=" + item->itemIdentifier().rawValue() + "). Escalating to .syncAnchorExpired.");
            throw syncAnchorExpired();
        }
        ancestors.push_back(item);
        known.insert(key);
        queue.push_back(item->parentItemIdentifier());
        // The limit counts the ancestors of all items together, not the depth of one chain. As the
        // check follows the insertion, exactly the maximum passes and one more throws.
        if (ancestors.size() > maxAncestorBackfillDepth) {
            logger.notice("Ancestor backfill exceeded maxAncestorBackfillDepth (" +
                          std::to_string(maxAncestorBackfillDepth) + "). Escalating to .syncAnchorExpired.");
            throw syncAnchorExpired();
        }
    }
    if (!ancestors.empty()) {
        logger.notice("Backfilled " + std::to_string(ancestors.size()) + " missing ancestor(s) for " +
                      std::to_string(items.size()) + " changed item(s)");
    }
    // The climb finds the nearest folder first. For a single item in C, inside B, inside A, the
    // list is C, B, A, and reversing it puts A first and the item last.
    std::vector<std::shared_ptr<const OrvaneItem>> result(ancestors.rbegin(), ancestors.rend());
    result.insert(result.end(), items.begin(), items.end());
    return result;
}

}  // namespace orvane
