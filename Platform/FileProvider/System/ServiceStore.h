// The file-provider system service's state, in one SQLite database:
//
//   domains  identifier, display name, extension plug-in, connected or
//            disconnected (with the reason and whether it is temporary),
//            and the working set's sync anchor;
//   items    for each domain, every item it was told about: identifier,
//            parent, file name, type, size, dates, capabilities, content and
//            metadata versions, decorations and user info (as JSON), and the
//            system's own columns: downloaded (and of which content
//            version), dirty (local changes not yet handed to the
//            extension), where its kept contents are, and whether its
//            children have been listed;
//            and its local changes: the fields still to hand over
//            (contents, filename, parent), created locally (the extension
//            has not created it yet: its identifier is a local one),
//            deleted locally (a tombstone, hidden from children() and
//            childNamed()), the order of its latest local change, and the
//            parent and name the extension last gave it (what a refused
//            move goes back to);
//   aliases  the local identifiers of created items and the extension's
//            identifiers they became, so that both resolve.
//
// Every write is one transaction; the database runs in WAL mode with full
// synchronisation, so a kill at any moment keeps every committed write and
// none of an uncommitted one.  Updates from the extension change the
// item's own columns and leave the system's columns alone; nothing the
// extension says removes a dirty item, and a name, parent or contents still
// to be handed over keep the local value (the size and date of new
// contents included).
//
// Values reach SQL only as bound parameters.
//
// THREAD-SAFETY: every member may be called from any thread; one mutex
// serialises the connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/FileProvider/Framework/Item.h"
#include "Platform/FileProvider/Framework/ItemFields.h"

struct sqlite3;

namespace fileprovider {

struct DomainRecord {
    std::string identifier;
    std::string displayName;
    std::string extensionPath;
    bool disconnected = false;
    std::string disconnectReason;
    bool temporary = false;
    std::optional<Bytes> anchor;
};

struct ItemRecord {
    std::string identifier;
    std::string parent;
    std::string filename;
    std::string contentType;
    std::optional<std::int64_t> capabilities;
    std::optional<std::int64_t> documentSize;
    std::optional<double> creationDate;             // seconds since 1970
    std::optional<double> contentModificationDate;  // seconds since 1970
    std::optional<Bytes> contentVersion;
    std::optional<Bytes> metadataVersion;
    std::string decorations = "[]";  // JSON array
    std::string userInfo = "{}";     // JSON object
    // The system's own columns.
    bool downloaded = false;
    std::optional<Bytes> downloadedVersion;
    bool dirty = false;
    std::optional<std::string> contentsPath;
    bool childrenListed = false;
    // Local changes still to hand over.
    ItemFields pendingFields;  // of contents, filename, parentItemIdentifier
    bool createdLocally = false;
    bool deletedLocally = false;
    std::int64_t changeOrder = 0;

    bool isFolder() const;
    // The kept contents are the user's, not yet the extension's.
    bool hasLocalContents() const { return createdLocally || pendingFields.contains(ItemField::contents); }
    // The record of what the extension answered (system columns unset).
    static ItemRecord from(const Item& item);
};

// A name that can stand for a file in a folder: not empty, ".", "..", and
// without '/' or NUL.
bool isPlaceableName(const std::string& name);

class ServiceStore {
public:
    // Opens (creating when missing) the database at `file`; throws a
    // foundation::Error of NSPOSIXErrorDomain when it cannot.
    explicit ServiceStore(const std::filesystem::path& file);
    ~ServiceStore();
    ServiceStore(const ServiceStore&) = delete;
    ServiceStore& operator=(const ServiceStore&) = delete;

    std::vector<DomainRecord> domains();
    std::optional<DomainRecord> domain(const std::string& identifier);
    // False when the domain was there already (nothing changes then).
    bool addDomain(const DomainRecord& record);
    void removeDomain(const std::string& identifier);
    void setConnection(const std::string& identifier, bool disconnected, const std::string& reason, bool temporary);

    // One batch of changes and the anchor they lead to, in one transaction.
    // A deleted folder takes the items below it along (dirty ones stay).
    // Answers the kept contents files of the items removed.
    std::vector<std::string> applyChanges(const std::string& domain, const std::vector<ItemRecord>& updates,
                                          const std::vector<std::string>& deletions,
                                          const std::optional<Bytes>& anchor);
    // The complete listing of `parent`: its children are these (others go,
    // with what is below them, dirty ones excepted) and it is marked listed.
    // `anchor`, when given, is stored (none clears it) in the same
    // transaction.  Answers the kept contents files of the items removed.
    // Items named in `keep` (local changes the extension answered while the
    // listing was under way) stay as they are, listed or not.
    std::vector<std::string> replaceChildren(const std::string& domain, const std::string& parent,
                                             const std::vector<ItemRecord>& children,
                                             const std::optional<std::optional<Bytes>>& anchor,
                                             const std::set<std::string>& keep = {});
    void setAnchor(const std::string& domain, const std::optional<Bytes>& anchor);
    // Every folder counts as never listed: each is listed again at its next
    // need (after changes were missed).
    void forgetListings(const std::string& domain);
    // The root container's capabilities, as the extension describes its
    // root (none: nothing is denied at the top of the domain).
    void setRootCapabilities(const std::string& domain, const std::optional<std::int64_t>& capabilities);

    std::optional<ItemRecord> item(const std::string& domain, const std::string& identifier);
    // The item `identifier` names, also when it is a local identifier that
    // an extension's replaced: resolved and read in one step, so that a
    // replacement committed meanwhile cannot make it vanish.
    std::optional<ItemRecord> resolvedItem(const std::string& domain, const std::string& identifier);
    // `parent` may be a local identifier that an extension's replaced.
    std::optional<ItemRecord> childNamed(const std::string& domain, const std::string& parent,
                                         const std::string& filename);
    // `parent` may be a local identifier that an extension's replaced.
    std::vector<ItemRecord> children(const std::string& domain, const std::string& parent);
    // Items ordered by identifier, after `after` (all when empty).
    std::vector<ItemRecord> items(const std::string& domain, const std::string& after, std::size_t limit);
    // The item and everything below it.
    std::vector<ItemRecord> subtree(const std::string& domain, const std::string& identifier);
    // Items whose kept contents are not handed over yet (deleted ones aside).
    std::vector<ItemRecord> dirtyItems(const std::string& domain);

    // --- local changes ---
    // The extension's identifier of a created item's local identifier; any
    // other identifier as it is.
    std::string resolve(const std::string& domain, const std::string& identifier);
    // A new item named `filename` in `parent`, with the local `identifier`
    // (a file with the kept contents at `contentsPath`), checked and
    // recorded in one transaction.  Throws a foundation::Error of
    // NSPOSIXErrorDomain: ENOENT (no such parent), ENOTDIR, EEXIST (the name
    // is taken, also in another Unicode normalisation: the service keeps
    // names in NFC, where both would be one), EACCES (the parent does not allow adding), EINVAL (a name
    // that cannot name a file).
    ItemRecord createLocal(const std::string& domain, const std::string& parent, const std::string& filename,
                           bool folder, const std::string& identifier, const std::optional<std::string>& contentsPath,
                           double now);
    // Renames and/or moves the item; throws like createLocal (EACCES also
    // when the item does not allow renaming or reparenting, EINVAL for a
    // folder moved below itself).  With `replacing` (the item now at that
    // name), that item is deleted as by deleteLocal in the same transaction,
    // and only when the move itself is allowed: a refused move leaves it.
    void moveLocal(const std::string& domain, const std::string& identifier, const std::string& newParent,
                   const std::string& newFilename, const std::optional<std::string>& replacing = std::nullopt);
    // Makes the item a tombstone; throws ENOENT, or EACCES when it does not
    // allow deleting.
    void deleteLocal(const std::string& domain, const std::string& identifier);
    // New local contents at `contentsPath` (of `size` bytes, modified at
    // `modified`); answers the contents path it had.  Throws ENOENT.
    std::optional<std::string> keepContents(const std::string& domain, const std::string& identifier,
                                            const std::string& contentsPath, std::int64_t size, double modified);
    // A new modification date of a file's contents (what touch, cp -p and
    // rsync set), handed over with the contents: contents that are the
    // service's (then they must be kept, else EAGAIN; EACCES when the item
    // does not allow writing) are to be handed over again.  False, with
    // nothing changed, for a folder or the date it has.  A date set while
    // the contents are being handed over keeps them to be handed over again.
    bool setModificationDate(const std::string& domain, const std::string& identifier, double modified);
    // Items with local changes, in the order of their changes, after
    // (`afterOrder`, `afterIdentifier`).
    std::vector<ItemRecord> pendingChanges(const std::string& domain, std::int64_t afterOrder,
                                           const std::string& afterIdentifier, std::size_t limit);

    // The ends of a change handed over as `sent` (the record as it was
    // then).  What changed again meanwhile stays to be handed over, as do
    // the `pending` fields the extension handed back.
    //
    // The extension created `created`: the item takes its identifier (its
    // children follow, the local one resolves to it).  Answers that
    // identifier (none when the item is gone).
    std::optional<std::string> finishCreate(const std::string& domain, const ItemRecord& sent,
                                            const ItemRecord& created, ItemFields pending);
    // The creation was refused: the item goes with the items created below
    // it (answered, so that their contents can be kept); items moved into
    // it go back where they were.
    std::vector<ItemRecord> undoCreate(const std::string& domain, const std::string& identifier);
    // A modification of `sentFields` was taken; `updated` is what the
    // extension answered (none keeps the record).
    void finishModify(const std::string& domain, const ItemRecord& sent, ItemFields sentFields,
                      const std::optional<ItemRecord>& updated, ItemFields pending);
    // A modification was refused: a name or parent sent goes back to what
    // the extension last gave (new contents stay to be handed over).
    void undoModify(const std::string& domain, const ItemRecord& sent, ItemFields sentFields);
    // The item is deleted (or was never created): it goes with everything
    // below it.  Answers the kept contents files of the items removed.
    std::vector<std::string> finishDelete(const std::string& domain, const std::string& identifier);
    // The deletion was refused: the item is back.
    void undoDelete(const std::string& domain, const std::string& identifier);

    // The system's columns of one item.
    void setContents(const std::string& domain, const std::string& identifier, bool downloaded,
                     const std::optional<Bytes>& downloadedVersion, const std::optional<std::string>& contentsPath);
    // Evicts the items (none may be dirty: checked in the transaction);
    // false, with nothing changed, when one of them is dirty.
    bool evict(const std::string& domain, const std::vector<std::string>& identifiers);

    // Told which items a change concerns: what the extension answered, an
    // undone local change, the system's own columns (downloads, evictions).
    // Local changes recorded through createLocal, moveLocal, deleteLocal and
    // keepContents are not told: the front end that made them knows them.
    // Called with the store's lock held: the observer only takes note, and
    // never calls the store.
    using ChangeObserver =
        std::function<void(const std::string& domain, const std::vector<std::string>& identifiers)>;
    void setChangeObserver(ChangeObserver observer);

    // For checking how each query is planned: from recordStatements() on,
    // every statement run is noted; recordedQueryPlans() stops noting and
    // answers each one's EXPLAIN QUERY PLAN lines.
    void recordStatements();
    std::map<std::string, std::vector<std::string>> recordedQueryPlans();

private:
    class Statement;
    class Transaction;
    void exec(const char* sql);
    void migrate();
    // With the mutex held.
    std::string resolveLocked(const std::string& domain, const std::string& identifier);
    void deleteLocalLocked(const std::string& domain, const ItemRecord& item);
    std::optional<ItemRecord> itemLocked(const std::string& domain, const std::string& identifier);
    std::int64_t nextChangeOrder(const std::string& domain);
    void tell(const std::string& domain, const std::vector<std::string>& identifiers);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;  // guarded by mutex_
    std::set<std::string> recorded_;  // guarded by mutex_
    ChangeObserver observer_;         // guarded by mutex_
};

}  // namespace fileprovider
