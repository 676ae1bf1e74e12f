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
//            children have been listed.
//
// Every write is one transaction; the database runs in WAL mode with full
// synchronisation, so a kill at any moment keeps every committed write and
// none of an uncommitted one.  Updates from the extension change the
// item's own columns and leave the system's columns alone; nothing the
// extension says removes a dirty item.
//
// Values reach SQL only as bound parameters.
//
// THREAD-SAFETY: every member may be called from any thread; one mutex
// serialises the connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/Framework/Item.h"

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

    bool isFolder() const;
    // The record of what the extension answered (system columns unset).
    static ItemRecord from(const Item& item);
};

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
    std::vector<std::string> replaceChildren(const std::string& domain, const std::string& parent,
                                             const std::vector<ItemRecord>& children,
                                             const std::optional<std::optional<Bytes>>& anchor);
    void setAnchor(const std::string& domain, const std::optional<Bytes>& anchor);

    std::optional<ItemRecord> item(const std::string& domain, const std::string& identifier);
    std::optional<ItemRecord> childNamed(const std::string& domain, const std::string& parent,
                                         const std::string& filename);
    std::vector<ItemRecord> children(const std::string& domain, const std::string& parent);
    // Items ordered by identifier, after `after` (all when empty).
    std::vector<ItemRecord> items(const std::string& domain, const std::string& after, std::size_t limit);
    // The item and everything below it.
    std::vector<ItemRecord> subtree(const std::string& domain, const std::string& identifier);
    std::vector<ItemRecord> dirtyItems(const std::string& domain);

    // The system's columns of one item.
    void setContents(const std::string& domain, const std::string& identifier, bool downloaded,
                     const std::optional<Bytes>& downloadedVersion, const std::optional<std::string>& contentsPath);
    void setDirty(const std::string& domain, const std::string& identifier, bool dirty,
                  const std::optional<std::string>& contentsPath);
    // The upload of the dirty item's contents at `uploadedPath` has ended
    // with `updated` (what the extension answered; none keeps the record):
    // in one transaction, the item is clean, downloaded and current -- unless
    // its contents changed meanwhile (false, nothing changed then).
    bool finishUpload(const std::string& domain, const std::string& identifier, const std::string& uploadedPath,
                      const std::optional<ItemRecord>& updated);
    // Evicts the items (none may be dirty: checked in the transaction);
    // false, with nothing changed, when one of them is dirty.
    bool evict(const std::string& domain, const std::vector<std::string>& identifiers);

private:
    class Statement;
    class Transaction;
    void exec(const char* sql);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;  // guarded by mutex_
};

}  // namespace fileprovider
