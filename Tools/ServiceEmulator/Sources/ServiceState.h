#pragma once
// The emulated service's data: the item tree of the team's volumes and the
// user's own folder, file contents, the event feed, open multipart uploads
// and issued tokens.
//
// Contents and upload parts live as files in a directory (the state
// directory, or a temporary one removed on destruction); bodies are streamed
// into files from `incomingPath()` and then handed over by path, so no
// whole file is ever held in memory. With a state directory every change is
// written to "state.json" there (atomically, by rename) and a later instance
// over the same directory continues from it instead of from the seed.
//
// Every change appends the events the service would (kinds create, modify,
// rename, move, trash); event dates strictly increase, so that a client that
// keeps events later than the last one it saw never misses one.
//
// Failures are thrown as ServiceError with an HTTP status and a code.
// THREAD-SAFETY: every member may be called from any thread; one mutex
// guards the data, and no lock is held while bytes are copied.

#include "Tools/ServiceEmulator/Sources/Seed.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::emulator {

class ServiceError : public std::runtime_error {
public:
    ServiceError(int status, std::string code, const std::string& message)
        : std::runtime_error(message), status_(status), code_(std::move(code)) {}
    // The item the refusal is about (for a name conflict: the existing one).
    ServiceError(int status, std::string code, const std::string& message, std::string infoName, std::string infoId)
        : std::runtime_error(message), status_(status), code_(std::move(code)),
          info_(std::pair{std::move(infoName), std::move(infoId)}) {}
    int status() const { return status_; }
    const std::string& code() const { return code_; }
    const std::optional<std::pair<std::string, std::string>>& info() const { return info_; }

private:
    int status_;
    std::string code_;
    std::optional<std::pair<std::string, std::string>> info_;
};

enum class ItemKind { volume, myFolder, folder, file };

struct StoredItem {
    std::string id;
    std::string parentId;      // empty for volumes and the user's own folder
    std::string name;
    ItemKind kind = ItemKind::file;
    std::string role;          // volumes and the user's own folder: the user's role
    std::int64_t size = 0;     // files: bytes
    std::int64_t mtime = 0;    // milliseconds since 1970 UTC
    bool trashed = false;
    std::string contentName;   // files: name of the contents file
    std::string md5;           // files: hex MD5 of the contents

    bool isFolder() const { return kind != ItemKind::file; }
};

struct StoredEventItem {
    std::optional<std::string> inode;
    std::optional<std::string> path;
};

struct StoredEvent {
    std::string id;
    std::string kind;          // create, modify, rename, move, trash; added events any text
    std::int64_t date = 0;     // milliseconds since 1970 UTC
    std::optional<std::string> inode;  // the changed item
    std::optional<std::string> path;   // below the root, e.g. "Sales/Docs/a.txt"
    std::optional<StoredEventItem> toItem;  // the destination of a copy
};

// An event's members but its date, as the state file and the admin API
// write them: "id", "kind", and "inode", "path" and "toItem" when present.
nlohmann::json eventMembers(const StoredEvent& event);

// An event a test adds to the feed as it stands; dated now (after every
// earlier event) unless it names its date.
struct NewEvent {
    std::string kind;
    std::optional<std::int64_t> date;
    std::optional<std::string> inode;
    std::optional<std::string> path;
    std::optional<StoredEventItem> toItem;
};

struct StoredPart {
    std::uint64_t number = 0;
    std::uint64_t size = 0;
    std::string etag;          // hex MD5 of the part, without quotes
};

struct StoredUpload {
    std::string key;
    bool forModification = false;
    std::string itemId;        // the parent folder, or the file being replaced
    std::int64_t size = 0;     // the declared size of the whole file
    std::int64_t created = 0;
    std::map<std::uint64_t, StoredPart> parts;
};

struct StoredToken {
    std::string accessToken;
    std::string refreshToken;
    std::string login;
    std::int64_t expires = 0;  // milliseconds since 1970 UTC
};

struct Listing {
    std::uint64_t totalCount = 0;
    std::vector<StoredItem> items;
};

class ServiceState {
public:
    // Highest part number of a multipart upload.
    static constexpr std::uint64_t maxPartNumber = 10000;
    // The feed answers at most this many events per request.
    static constexpr std::size_t maxEventsPerAnswer = 1000;

    ServiceState(Seed seed, std::optional<std::filesystem::path> stateDirectory);
    ~ServiceState();
    ServiceState(const ServiceState&) = delete;
    ServiceState& operator=(const ServiceState&) = delete;

    const Seed& seed() const { return seed_; }
    bool persistent() const { return persistent_; }

    // Back to the seed: the tree, contents, events, uploads and tokens of an
    // earlier run are gone.
    void reset();

    // Reading. Trashed items (and everything below them) are not found.
    StoredItem item(const std::string& id) const;
    std::string pathOf(const std::string& id) const;
    std::vector<StoredItem> volumes() const;
    Listing children(const std::string& folderId, std::uint64_t offset, std::uint64_t limit) const;
    // Items whose name contains the keyword, ignoring ASCII case, in tree order.
    // Without `inMyFolder`, hits inside the own folder are left out of the
    // page and of the count.
    Listing search(const std::string& keyword, std::uint64_t offset, std::uint64_t limit,
                   bool inMyFolder = true) const;
    // Events dated at or after `from`, in the order they were added (oldest
    // first unless added with dates of their own), at most
    // maxEventsPerAnswer.
    std::vector<StoredEvent> events(std::int64_t from) const;
    std::vector<StoredEvent> allEvents() const;
    // Every live item with its path, in tree order.
    std::vector<std::pair<StoredItem, std::string>> tree() const;
    std::filesystem::path contentPath(const std::string& fileId) const;
    // The role of the volume (or own folder) that holds the item.
    std::string roleOf(const std::string& id) const;

    // Changes. `checkRights` applies the holding volume's role the way the
    // web API does; the admin API changes the tree as any client could.
    StoredItem createFolder(const std::string& parentId, const std::string& name, bool checkRights);
    // Creates a file from `incoming` (moved into the store), or replaces the
    // contents of a same-named file.
    StoredItem createFile(const std::string& parentId, const std::string& name,
                          const std::filesystem::path& incoming, std::optional<std::int64_t> mtime, bool checkRights);
    StoredItem replaceContents(const std::string& fileId, const std::filesystem::path& incoming,
                               std::optional<std::int64_t> mtime, bool checkRights);
    StoredItem rename(const std::string& id, const std::string& newName, bool checkRights);
    StoredItem move(const std::string& id, const std::string& newParentId, std::optional<std::string> newName,
                    bool checkRights);
    void trash(const std::string& id, bool checkRights);
    // Appends events as another part of the service would, without changing
    // the tree; answers them with their identifiers and dates.
    std::vector<StoredEvent> addEvents(const std::vector<NewEvent>& events);
    // The pre-flight check of an upload of `name` into `parentId`.
    void knock(const std::string& parentId, const std::string& name, std::int64_t size) const;

    // A new, unique path below the store for streaming a body into.
    std::filesystem::path incomingPath() const;

    // Multipart uploads.
    StoredUpload createUpload(bool forModification, const std::string& itemId, std::int64_t size);
    StoredUpload upload(const std::string& key) const;
    std::vector<StoredUpload> uploads() const;
    // Stores a part from `incoming` (moved into the store), replacing an
    // earlier part of the same number.
    StoredPart storePart(const std::string& key, std::uint64_t number, const std::filesystem::path& incoming,
                         std::uint64_t size, const std::string& md5Hex);
    // Assembles the parts in order after checking that `etags` names every
    // stored part (quotes around an ETag are ignored) and that they add up
    // to the declared size; creates or replaces the file.
    StoredItem completeUpload(const std::string& key, bool forModification, const std::string& itemId,
                              const std::vector<std::string>& etags, std::optional<std::string> name,
                              std::optional<std::int64_t> mtime);
    void abortUpload(const std::string& key, bool forModification, const std::string& itemId);

    // Tokens.
    StoredToken issueToken(const std::string& login);
    // A new access token for a refresh token; throws 401 for an unknown one.
    StoredToken refreshToken(const std::string& refreshToken);
    // The signed-in login of a valid access token; throws 401 otherwise.
    std::string loginForAccessToken(const std::string& accessToken) const;

private:
    void seedTree();
    void addSeedItems(const std::vector<SeedItem>& items, const std::string& parentId, std::int64_t now);
    std::string writeContents(const SeedItem& item, std::string& md5Hex, std::int64_t& size) const;
    std::string newId();
    const StoredItem& live(const std::string& id) const;         // throws 404
    const StoredItem& liveFolder(const std::string& id) const;   // throws 404 / 400
    std::string pathLocked(const std::string& id) const;
    std::string roleLocked(const std::string& id) const;
    void checkWritable(const std::string& folderId, bool adding) const;
    void checkNameFree(const std::string& parentId, const std::string& name, const std::string& except) const;
    const StoredItem* childNamed(const std::string& parentId, const std::string& name) const;
    std::vector<const StoredItem*> liveChildren(const std::string& parentId) const;
    void collectTree(const std::string& parentId, const std::string& prefix,
                     std::vector<std::pair<StoredItem, std::string>>& out) const;
    void appendEvent(const std::string& kind, const std::string& inode, const std::string& path);
    StoredUpload& openUpload(const std::string& key, bool forModification, const std::string& itemId);
    StoredItem commitFile(const std::string& parentId, const std::string& name, const std::string& existingId,
                          const std::filesystem::path& incoming, std::optional<std::int64_t> mtime);
    void removeUploadFiles(const std::string& key) const;
    void save() const;
    void load();
    void clearDirectory();

    Seed seed_;
    bool persistent_ = false;
    std::filesystem::path directory_;
    mutable std::mutex mutex_;
    std::map<std::string, StoredItem> items_;
    std::vector<StoredEvent> events_;
    std::map<std::string, StoredUpload> uploads_;
    std::vector<StoredToken> tokens_;
    std::uint64_t nextId_ = 1000;
    std::uint64_t nextEvent_ = 1;
    std::int64_t lastEventDate_ = 0;
};

} // namespace orvane::emulator
