// The items of the domain's root -- the volumes (project folders) the user
// can reach and the user's own folder -- kept for the extension and stored
// in the shared defaults (`volumeCacheData`), so that a new extension
// finds them again without asking the service.
//
// Users:
//  - the root listing fills it while it is empty and lists the root from it
//    (isEmpty, merge, item("01"), setItem, allItems);
//  - the folder listing and item creation read the caller's role in a
//    volume from it: `item(volumeFolderIdentifier)` and that item's
//    `volumeRole()`, where none means "ask the service";
//  - the ancestor backfill treats a cached identifier as known (item);
//  - item creation drops a root-level entry whose name may already exist
//    (identifier(forFilename), remove).
//
// KEYS. Each volume is kept under its own item identifier, the user's own
// folder under "01" whatever identifier its item carries.  The table is
// ordered by key (byte order of the identifier strings), in memory and in
// the stored value alike, so every process lists the root the same way.
//
// OWNER. A cache belongs to the extension of one domain and one signed-in
// user (`Owner`); the extension makes it and hands it to its enumerators.
// Nothing is shared between caches of one process, and the stored value
// records its owner, so a value stored for one domain or user is never read
// by the cache of another (it is left alone, and replaced at that cache's
// first change).
//
// STORED FORM. One JSON object:
//   {"domain": "<domain identifier>", "user": "<user identifier>",
//    "items": {"<key>": <EntrySnapshot>, ...}}
// An absent value, or one of another owner, is an empty cache.  A value that
// does not decode is removed from the defaults and the cache starts empty.
//
// LIFECYCLE. The stored value is read once, at the first call of any member;
// a value another process writes later is not seen.  Every change writes the
// whole table before the call returns (the change and its write form one
// turn: no other call sees the table changed but not yet written).  When the
// write fails the change stays in memory and the stored value keeps its
// previous state.  No member throws.
//
// THREAD-SAFETY: every member may be called from any thread; calls are
// serialised by one lock, held across the write to the defaults and never
// across a call out of the cache.  Items are immutable and shared with the
// callers.
//
// EXAMPLE USAGE:
//   if (const auto volume = cache.item(volumeFolder); volume && volume->volumeRole()) use(*volume->volumeRole());
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/AppLog.h"
#include "OrvaneFileProvider/OrvaneItem.h"
#include "Platform/FileProvider/Framework/ItemIdentifier.h"

namespace orvane {

class OrvaneVolumeCache {
public:
    using ItemPointer = std::shared_ptr<const OrvaneItem>;
    // Keys and items; `allItems()` answers them in key order.
    using Table = std::vector<std::pair<fileprovider::ItemIdentifier, ItemPointer>>;

    struct Owner {
        std::string domain;  // the domain identifier
        std::string user;    // the signed-in user's identifier
        bool operator==(const Owner&) const = default;
    };

    explicit OrvaneVolumeCache(Owner owner);
    OrvaneVolumeCache(const OrvaneVolumeCache&) = delete;
    OrvaneVolumeCache& operator=(const OrvaneVolumeCache&) = delete;

    const Owner& owner() const { return owner_; }

    bool isEmpty();
    Table allItems();
    ItemPointer item(const fileprovider::ItemIdentifier& key);
    // Stores `item` under `key`, replacing an item there; then writes.
    void setItem(ItemPointer item, const fileprovider::ItemIdentifier& key);
    // Stores every member, the new item winning over one of the same key;
    // other keys stay.  A key given twice keeps its last item.  Then writes.
    void merge(const Table& items);
    // Removes the item under `key`, if any; then writes.
    void remove(const fileprovider::ItemIdentifier& key);
    // The key of the first item (in key order) whose file name is
    // canonically equivalent to `filename` (composed and decomposed forms
    // match, case matters); none when no item matches.
    std::optional<fileprovider::ItemIdentifier> identifier(const std::string& filename);

private:
    // Both run with mutex_ held.
    void restoreOnce();
    void persist();

    AppLog logger_;
    const Owner owner_;
    std::mutex mutex_;
    bool restored_ = false;  // guarded by mutex_; set at the first call
    std::map<std::string, ItemPointer> items_;  // guarded by mutex_; by key string
};

}  // namespace orvane
