/*
 * Holds a map of items that is filled from the shared defaults on first use and written back whole
 * after each change. Every public member defined here takes the mutex and calls restoreOnce before
 * touching items_; setItem, merge and remove then call persist under the same lock. Failures to
 * load or save are caught and logged inside those two helpers, so callers go on with whatever the
 * map holds.
 */
#include "OrvaneFileProvider/Enumerator/OrvaneVolumeCache.h"

#include <nlohmann/json.hpp>

#include "Common/Records/EntrySnapshot.h"
#include "Common/SharedContainerDefaults.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Unicode.h"

namespace orvane {
namespace {

// Call it only from a catch block: elsewhere std::current_exception() is null.
std::string describeCurrentException() {
    return foundation::toError(std::current_exception()).localizedDescription();
}

// An é stored as C3 A9 and one stored as 65 CC 81 count as the same name here, although their
// bytes differ.
bool sameName(const std::string& a, const std::string& b) {
    try {
        return foundation::isCanonicallyEquivalent(a, b);
    } catch (const foundation::UnicodeError&) {
        return a == b;  // not UTF-8: only the same bytes are the same name
    }
}

}  // namespace

OrvaneVolumeCache::OrvaneVolumeCache(Owner owner) : logger_("OrvaneVolumeCache"), owner_(std::move(owner)) {}

void OrvaneVolumeCache::restoreOnce() {
    if (restored_) return;
    // Set before the read, so a failed read or decode is not tried again on every later call.
    restored_ = true;
    std::optional<std::vector<std::uint8_t>> data;
    try {
        data = sharedContainerDefaults().volumeCacheData();
    } catch (...) {
        // An unreadable store holds nothing this cache could use.
        logger_.error("read failed: " + describeCurrentException() + ". Starting with empty cache.");
        return;
    }
    if (!data) {
        logger_.info("no snapshot in SharedUserDefaults; starting with empty cache");
        return;
    }
    // Filled apart from items_, so an entry that throws halfway leaves the cache empty rather than
    // partly restored.
    std::map<std::string, ItemPointer> restored;
    try {
        const auto json = nlohmann::json::parse(data->begin(), data->end());
        if (!json.is_object()) throw std::invalid_argument("the snapshot is not a JSON object");
        // A foreign owner returns here and leaves the value stored, while a missing "domain" or
        // "user" makes at() throw and ends in the catch below, which clears it.
        if (json.at("domain").get<std::string>() != owner_.domain || json.at("user").get<std::string>() != owner_.user) {
            logger_.info("snapshot in SharedUserDefaults belongs to another domain or user; starting with empty cache");
            return;
        }
        for (const auto& [key, value] : json.at("items").items()) {
            restored.insert_or_assign(key, std::make_shared<OrvaneItem>(*value.get<EntrySnapshot>().materialize()));
        }
    } catch (...) {
        const std::string description = describeCurrentException();
        try {
            sharedContainerDefaults().setVolumeCacheData(std::nullopt);
        } catch (...) {
            // The value stays; it is not read again in this cache's life.
        }
        logger_.error("decode failed: " + description + ". Starting with empty cache.");
        return;
    }
    items_ = std::move(restored);
    logger_.info("restored " + std::to_string(items_.size()) + " item(s) from SharedUserDefaults");
}

void OrvaneVolumeCache::persist() {
    try {
        // Starts as an explicit object, so an empty table is stored as {} and not as null.
        nlohmann::json items = nlohmann::json::object();
        for (const auto& [key, item] : items_) items[key] = EntrySnapshot(item->entry());
        const nlohmann::json snapshot = {{"domain", owner_.domain}, {"user", owner_.user}, {"items", std::move(items)}};
        // Names and identifiers that are not UTF-8 are written replaced
        // rather than failing the whole table.
        const std::string text = snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Since the whole table goes out each time, a change whose write failed is saved by the
        // next write that succeeds.
        sharedContainerDefaults().setVolumeCacheData(std::vector<std::uint8_t>(text.begin(), text.end()));
    } catch (...) {
        logger_.error("encode failed: " + describeCurrentException());
    }
}

bool OrvaneVolumeCache::isEmpty() {
    std::lock_guard lock(mutex_);
    restoreOnce();
    return items_.empty();
}

OrvaneVolumeCache::Table OrvaneVolumeCache::allItems() {
    std::lock_guard lock(mutex_);
    restoreOnce();
    Table table;
    table.reserve(items_.size());
    // Copies the pointers, so the caller can walk the table without the lock and does not see
    // later changes.
    for (const auto& [key, item] : items_) table.emplace_back(fileprovider::ItemIdentifier(key), item);
    return table;
}

OrvaneVolumeCache::ItemPointer OrvaneVolumeCache::item(const fileprovider::ItemIdentifier& key) {
    std::lock_guard lock(mutex_);
    restoreOnce();
    const auto found = items_.find(key.rawValue());
    return found == items_.end() ? nullptr : found->second;
}

void OrvaneVolumeCache::setItem(ItemPointer item, const fileprovider::ItemIdentifier& key) {
    // Null items are kept out here and in merge, which lets persist and identifier dereference
    // every entry unchecked.
    if (!item) return;
    std::lock_guard lock(mutex_);
    // Restoring must come before the insert: a later restore would replace items_ and lose the new
    // item.
    restoreOnce();
    items_.insert_or_assign(key.rawValue(), std::move(item));
    persist();
}

void OrvaneVolumeCache::merge(const Table& items) {
    std::lock_guard lock(mutex_);
    restoreOnce();
    for (const auto& [key, item] : items) {
        if (item) items_.insert_or_assign(key.rawValue(), item);
    }
    // One write covers the whole batch.
    persist();
}

void OrvaneVolumeCache::remove(const fileprovider::ItemIdentifier& key) {
    std::lock_guard lock(mutex_);
    restoreOnce();
    items_.erase(key.rawValue());
    persist();
}

std::optional<fileprovider::ItemIdentifier> OrvaneVolumeCache::identifier(const std::string& filename) {
    std::lock_guard lock(mutex_);
    restoreOnce();
    // The map is keyed by identifier, so a lookup by name has to scan it.
    for (const auto& [key, item] : items_) {
        if (sameName(item->entry().filename(), filename)) return fileprovider::ItemIdentifier(key);
    }
    return std::nullopt;
}

}  // namespace orvane
