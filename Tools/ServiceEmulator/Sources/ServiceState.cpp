/*
 * Holds the emulated service's item tree, events, open uploads and tokens in memory, and the file
 * bodies in a folder on disk. A method that changes the tree takes mutex_, makes its checks first,
 * then alters the maps, appends an event and calls save(), which rewrites state.json for a folder
 * the caller named and does nothing for a temporary one. New bodies are written elsewhere first
 * and become contents by a rename, so their bytes are not copied again. Helpers such as live() and
 * pathLocked() take no lock and expect mutex_ to be held. Replaced bodies are removed by a
 * background thread that has a mutex of its own.
 */
#include "Tools/ServiceEmulator/Sources/ServiceState.h"

#include "Tools/ServiceEmulator/Sources/Digest.h"
#include "Tools/ServiceEmulator/Sources/IsoDate.h"

#include "Platform/Foundation/Digest.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

namespace orvane::emulator {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Fixed identifier of the own folder. newId() prints plain numbers, which have no leading zero, so
// it cannot hand this one out.
constexpr const char* myFolderId = "01";
// One MiB per read, so hashing needs the same memory whatever the size of the file.
constexpr std::size_t copyBufferSize = 1 << 20;

ServiceError notFound(const std::string& what) { return ServiceError(404, "not_found", what + " not found"); }

// A slash is refused because pathLocked() joins names with it: an item called "a/b" would look
// like "b" inside a folder "a". Throws 400 and is called before a name is stored.
void checkName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw ServiceError(400, "invalid_name", "\"" + name + "\" is not a valid name");
}

// An uploader may add items but not rename, move or trash them; that needs roleMayChange(). A role
// not listed, such as the "unknown" of roleLocked(), grants neither.
bool roleMayAdd(const std::string& role) {
    return role == "owner" || role == "manager" || role == "editor" || role == "uploader";
}

bool roleMayChange(const std::string& role) { return role == "owner" || role == "manager" || role == "editor"; }

// Folds ASCII letters only; other bytes, including those of UTF-8 sequences, pass unchanged, so
// search() stays case-sensitive for accented letters.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Hashes the file in one pass and counts its bytes into `size`, which is set to 0 once the file is
// open. Throws 500 when it cannot be opened.
std::string fileMd5(const fs::path& path, std::int64_t& size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ServiceError(500, "storage_error", "cannot read contents");
    foundation::MD5 digest;
    std::vector<char> buffer(copyBufferSize);
    size = 0;
    // The last read is usually short and sets the stream's fail state, yet its bytes still count.
    // A file of 2.5 MiB gives two full chunks, then half a chunk, and then the loop condition ends
    // it. An empty file leaves at the break with size 0.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        digest.update(std::string_view(buffer.data(), n));
        size += static_cast<std::int64_t>(n);
    }
    return toHex(digest.finalize());
}

// These names are what state.json holds, and kindFromName() reads them back, so both functions
// must change together.
const char* kindName(ItemKind kind) {
    switch (kind) {
    case ItemKind::volume: return "volume";
    case ItemKind::myFolder: return "myFolder";
    case ItemKind::folder: return "folder";
    case ItemKind::file: return "file";
    }
    return "file";
}

// A name not known here is taken as a file; checkLoaded() then requires of it what it requires of
// a file.
ItemKind kindFromName(const std::string& name) {
    if (name == "volume") return ItemKind::volume;
    if (name == "myFolder") return ItemKind::myFolder;
    if (name == "folder") return ItemKind::folder;
    return ItemKind::file;
}

// Clients may send ETags quoted or bare, while the stored ones are bare: "\"ab12\"" becomes
// "ab12". The size test keeps a lone quote, which is both front and back, from counting as a pair.
std::string stripQuotes(const std::string& etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
    return etag;
}

// Adds the date, which eventMembers() leaves out, so that eventFromState() can restore the whole
// event.
json eventState(const StoredEvent& e) {
    json j = eventMembers(e);
    j["date"] = e.date;
    return j;
}

// A missing member and a null one both give no value. A value of another type makes get() throw,
// which load() reports as an unreadable state file.
std::optional<std::string> optionalText(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

// Reverses eventState(). "id", "kind" and "date" must be there, as at() throws without them; the
// remaining members are optional.
StoredEvent eventFromState(const json& j) {
    StoredEvent e{j.at("id"), j.at("kind"), j.at("date"), optionalText(j, "inode"), optionalText(j, "path"),
                  std::nullopt};
    if (auto it = j.find("toItem"); it != j.end() && it->is_object())
        e.toItem = StoredEventItem{optionalText(*it, "inode"), optionalText(*it, "path")};
    return e;
}

} // namespace

// Members without a value are left out rather than written as null. A toItem with neither inode
// nor path still appears, as an empty object, so it can be told from an event that has none.
json eventMembers(const StoredEvent& e) {
    json j = {{"id", e.id}, {"kind", e.kind}};
    if (e.inode) j["inode"] = *e.inode;
    if (e.path) j["path"] = *e.path;
    if (e.toItem) {
        json to = json::object();
        if (e.toItem->inode) to["inode"] = *e.toItem->inode;
        if (e.toItem->path) to["path"] = *e.toItem->path;
        j["toItem"] = to;
    }
    return j;
}

// Takes the folder, then loads its state.json or builds the tree from the seed. A constructor that
// throws does not run the destructor, so each failure path here closes the lock and removes what
// it must by itself.
ServiceState::ServiceState(Seed seed, std::optional<fs::path> stateDirectory) : seed_(std::move(seed)) {
    if (stateDirectory) {
        persistent_ = true;
        directory_ = *stateDirectory;
        // True only when the folder did not exist before, which is what later allows a failed
        // start to remove it.
        madeDirectory_ = fs::create_directories(directory_);
        // One emulator per state folder: the lock goes with the process, so
        // a killed emulator leaves none behind.  A folder another emulator
        // holds is never removed here, even one this start made (it may have
        // been taken between the two steps).
        lockFd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lockFd_ < 0)
            throw std::runtime_error("cannot open the state folder " + directory_.string() + ": " +
                                     std::strerror(errno));
        // LOCK_NB makes a second emulator fail at once instead of waiting for the first to end.
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
            // Kept before close(), which may overwrite errno and so lose the reason for the
            // message.
            const int cause = errno;
            ::close(lockFd_);
            lockFd_ = -1;
            throw std::runtime_error("the state folder " + directory_.string() +
                                     (cause == EWOULDBLOCK ? std::string(" is in use by another emulator")
                                                           : ": " + std::string(std::strerror(cause))));
        }
    } else {
        // mkdtemp() replaces the X characters in place, so the string holds the real path
        // afterwards. The name is unique to this run, hence no lock is taken on it.
        std::string pattern = (fs::temp_directory_path() / "orvane-service-emulator.XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
        directory_ = pattern;
        madeDirectory_ = true;
    }
    try {
        // A state file is read (and checked) before anything is added to
        // its folder.
        const bool resume = persistent_ && fs::exists(directory_ / "state.json");
        // With a state file the tree comes from that file and not from the seed. The seed still
        // supplies settings such as the token lifetime and the own folder's name used by search().
        if (resume) load();
        fs::create_directories(directory_ / "contents");
        fs::create_directories(directory_ / "parts");
        fs::create_directories(directory_ / "incoming");
        if (!resume) {
            seedTree();
            save();
        }
    } catch (...) {
        // A start that fails leaves no folder behind that it made.
        if (madeDirectory_) discardDirectory();
        // Closed after the folder was removed, so the lock is held during the removal.
        if (lockFd_ >= 0) ::close(lockFd_);
        throw;
    }
    // Bodies left half-written by an earlier run are of no use.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory_ / "incoming", ec)) fs::remove_all(entry.path(), ec);
}

void ServiceState::discardDirectory() {
    std::error_code ec;
    fs::remove_all(directory_, ec);
}

// Leaves a folder alone that existed before this start, since its files belong to whoever made it.
void ServiceState::discardIfMade() {
    if (madeDirectory_) discardDirectory();
}

// Hands a replaced body to the remover thread, because deleting a large one could take long while
// the caller holds mutex_. The thread is started by the first call. It never takes mutex_, so
// calling this with mutex_ held cannot deadlock.
void ServiceState::discard(fs::path contents) {
    std::lock_guard lock(discardMutex_);
    discarded_.push_back(std::move(contents));
    if (!remover_.joinable()) {
        remover_ = std::thread([this] {
            std::unique_lock lock(discardMutex_);
            for (;;) {
                // The predicate is tested before sleeping, so a path queued or a stop requested
                // before the thread gets here is not missed.
                discardChanged_.wait(lock, [&] { return discardStopping_ || !discarded_.empty(); });
                std::vector<fs::path> paths;
                // The whole queue is taken at once and the mutex released for the deletions, so
                // discard() can add further paths meanwhile.
                paths.swap(discarded_);
                lock.unlock();
                std::error_code ec;
                for (const auto& path : paths) fs::remove_all(path, ec);
                lock.lock();
                // Ends only with an empty queue: a path added while the last batch was being
                // removed gets one more round, even when the stop came in between.
                if (discardStopping_ && discarded_.empty()) return;
            }
        });
    }
    discardChanged_.notify_one();
}

// The remover is joined first, since it still works inside the folder and uses the members. A
// temporary folder is then removed, and the lock is released last, when nothing here touches the
// folder any more.
ServiceState::~ServiceState() {
    {
        std::lock_guard lock(discardMutex_);
        discardStopping_ = true;
    }
    discardChanged_.notify_one();
    if (remover_.joinable()) remover_.join();
    if (!persistent_) {
        std::error_code ec;
        fs::remove_all(directory_, ec);
    }
    if (lockFd_ >= 0) ::close(lockFd_);
}

// Removal errors are ignored, but create_directories() throws when a folder cannot be made.
// state.json stays and is replaced by the save() that follows in reset().
void ServiceState::clearDirectory() {
    std::error_code ec;
    for (const char* sub : {"contents", "parts", "incoming"}) {
        fs::remove_all(directory_ / sub, ec);
        fs::create_directories(directory_ / sub);
    }
}

// Returns to a fresh seed: issued tokens stop working, open uploads vanish and the counters start
// again. The maps are emptied before seedTree(), as its newId() passes over identifiers found in
// items_.
void ServiceState::reset() {
    std::lock_guard lock(mutex_);
    items_.clear();
    events_.clear();
    uploads_.clear();
    tokens_.clear();
    nextId_ = 1000;
    nextEvent_ = 1;
    lastEventDate_ = 0;
    clearDirectory();
    seedTree();
    save();
}

// Passes over identifiers in use. When the counter stands at 1000 and the seed named an item
// "1000", the result is "1001". save() stores the counter, so a restart goes on from there.
std::string ServiceState::newId() {
    for (;;) {
        std::string id = std::to_string(nextId_++);
        if (!items_.count(id)) return id;
    }
}

// Writes a seed item's text under a random name in "contents" and returns that name; the digest
// and size go out through the parameters. An item without content becomes an empty file.
std::string ServiceState::writeContents(const SeedItem& item, std::string& md5Hex, std::int64_t& size) const {
    std::string name = randomHex(16);
    std::ofstream out(directory_ / "contents" / name, std::ios::binary | std::ios::trunc);
    const std::string& bytes = item.content.value_or(std::string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    size = static_cast<std::int64_t>(bytes.size());
    if (!out) throw std::runtime_error("cannot write the contents of " + item.name);
    foundation::MD5 digest;
    digest.update(bytes);
    md5Hex = toHex(digest.finalize());
    return name;
}

// Adds each item before its children, because the children need its final identifier as their
// parent. All items that name no mtime share the one `now` of the seeding.
void ServiceState::addSeedItems(const std::vector<SeedItem>& items, const std::string& parentId, std::int64_t now) {
    for (const auto& seedItem : items) {
        StoredItem item;
        item.id = seedItem.id.empty() ? std::string() : seedItem.id;
        item.parentId = parentId;
        item.name = seedItem.name;
        item.mtime = seedItem.mtime.value_or(now);
        if (seedItem.isFolder) {
            item.kind = ItemKind::folder;
        } else if (seedItem.size) {
            // Made as they are read: a seed of any size starts at once.
            item.kind = ItemKind::file;
            item.generated = true;
            item.size = static_cast<std::int64_t>(*seedItem.size);
        } else {
            item.kind = ItemKind::file;
            item.contentName = writeContents(seedItem, item.md5, item.size);
        }
        if (item.id.empty()) item.id = newId();
        std::string id = item.id;
        // Moved from here on, which is why the identifier was copied first for use as the key and
        // for the recursion.
        items_[id] = std::move(item);
        if (seedItem.isFolder) addSeedItems(seedItem.items, id, now);
    }
}

void ServiceState::seedTree() {
    std::int64_t now = nowMilliseconds();
    // Identifiers the seed names are claimed first, so assigned ones avoid them.
    std::function<void(const std::vector<SeedItem>&)> claim = [&](const std::vector<SeedItem>& items) {
        for (const auto& i : items) {
            // An empty placeholder that only occupies the identifier; the passes below overwrite
            // it with the real item. Without it newId() could assign an identifier that a later
            // seed item names itself.
            if (!i.id.empty()) items_[i.id] = StoredItem{};
            claim(i.items);
        }
    };
    for (const auto& v : seed_.volumes) {
        if (!v.id.empty()) items_[v.id] = StoredItem{};
        claim(v.items);
    }
    claim(seed_.myFolderItems);

    StoredItem myFolder;
    myFolder.id = myFolderId;
    myFolder.name = seed_.myFolderName;
    myFolder.kind = ItemKind::myFolder;
    myFolder.role = "owner";
    myFolder.mtime = now;
    items_[myFolder.id] = myFolder;
    addSeedItems(seed_.myFolderItems, myFolderId, now);

    for (const auto& v : seed_.volumes) {
        StoredItem volume;
        volume.id = v.id.empty() ? newId() : v.id;
        volume.name = v.name;
        volume.kind = ItemKind::volume;
        volume.role = v.role;
        volume.mtime = v.mtime.value_or(now);
        std::string id = volume.id;
        // Stored before its items are added, so parents exist before their children do.
        items_[id] = volume;
        addSeedItems(v.items, id, now);
    }
}

// --- reading -----------------------------------------------------------

const StoredItem& ServiceState::live(const std::string& id) const {
    auto it = items_.find(id);
    if (it == items_.end()) throw notFound("item " + id);
    for (const StoredItem* at = &it->second;;) {
        if (at->trashed) throw notFound("item " + id);
        if (at->parentId.empty()) break;
        auto parent = items_.find(at->parentId);
        // A missing parent counts as not found as well, so a caller may rely on the chain up to a
        // root.
        if (parent == items_.end()) throw notFound("item " + id);
        at = &parent->second;
    }
    return it->second;
}

const StoredItem& ServiceState::liveFolder(const std::string& id) const {
    const StoredItem& folder = live(id);
    if (!folder.isFolder()) throw ServiceError(400, "not_a_folder", "item " + id + " is not a folder");
    return folder;
}

// Returns a copy, which stays valid after the lock is released.
StoredItem ServiceState::item(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return live(id);
}

// Collects names from the item up to its root and joins them in reverse, so the volume's name
// comes first, as in "Team/docs/a.txt". Trashed items are not refused here; an unknown identifier
// gives an empty path.
std::string ServiceState::pathLocked(const std::string& id) const {
    std::vector<std::string> names;
    for (auto it = items_.find(id); it != items_.end(); it = items_.find(it->second.parentId)) {
        names.push_back(it->second.name);
        if (it->second.parentId.empty()) break;
    }
    std::string path;
    for (auto n = names.rbegin(); n != names.rend(); ++n) path += (path.empty() ? "" : "/") + *n;
    return path;
}

std::string ServiceState::pathOf(const std::string& id) const {
    std::lock_guard lock(mutex_);
    live(id);
    return pathLocked(id);
}

// Roles are kept on volumes and the own folder only, so an item has the role of the root it lies
// under. A broken chain gives "unknown", which allows no change.
std::string ServiceState::roleLocked(const std::string& id) const {
    for (auto it = items_.find(id); it != items_.end(); it = items_.find(it->second.parentId))
        if (it->second.parentId.empty()) return it->second.role;
    return "unknown";
}

std::string ServiceState::roleOf(const std::string& id) const {
    std::lock_guard lock(mutex_);
    live(id);
    return roleLocked(id);
}

std::vector<StoredItem> ServiceState::volumes() const {
    std::lock_guard lock(mutex_);
    std::vector<StoredItem> out;
    for (const auto& [id, item] : items_)
        if (item.kind == ItemKind::volume) out.push_back(item);
    std::sort(out.begin(), out.end(), [](const StoredItem& a, const StoredItem& b) { return a.name < b.name; });
    return out;
}

// Tests the trashed mark of the child alone and not of the folders above, so callers make sure the
// folder itself is live. An empty parentId gives nothing, as it would otherwise match the roots.
// The pointers lead into items_ and must not outlive the lock.
std::vector<const StoredItem*> ServiceState::liveChildren(const std::string& parentId) const {
    std::vector<const StoredItem*> out;
    for (const auto& [id, item] : items_)
        if (item.parentId == parentId && !item.trashed && !parentId.empty()) out.push_back(&item);
    std::sort(out.begin(), out.end(), [](const StoredItem* a, const StoredItem* b) { return a->name < b->name; });
    return out;
}

// Gives one page of the folder in name order; totalCount is the number before paging.
Listing ServiceState::children(const std::string& folderId, std::uint64_t offset, std::uint64_t limit) const {
    std::lock_guard lock(mutex_);
    liveFolder(folderId);
    auto all = liveChildren(folderId);
    Listing listing;
    listing.totalCount = all.size();
    // Comparing i - offset avoids the sum offset + limit, which could overflow for a huge limit.
    // With 4 children, offset 2 and limit 3 the page has the items at 2 and 3; an offset past the
    // end gives an empty page.
    for (std::uint64_t i = offset; i < all.size() && i - offset < limit; ++i) listing.items.push_back(*all[i]);
    return listing;
}

// Lists each folder directly before its contents. liveChildren() leaves trashed folders out, so
// nothing below them is reached. The recursion is bounded by the depth that checkDepth() and
// checkLoaded() enforce.
void ServiceState::collectTree(const std::string& parentId, const std::string& prefix,
                               std::vector<std::pair<StoredItem, std::string>>& out) const {
    for (const StoredItem* child : liveChildren(parentId)) {
        std::string path = prefix + "/" + child->name;
        out.emplace_back(*child, path);
        if (child->isFolder()) collectTree(child->id, path, out);
    }
}

std::vector<std::pair<StoredItem, std::string>> ServiceState::tree() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<StoredItem, std::string>> out;
    std::vector<const StoredItem*> roots;
    for (const auto& [id, item] : items_)
        if (item.parentId.empty() && (item.kind == ItemKind::volume || item.kind == ItemKind::myFolder))
            roots.push_back(&item);
    std::sort(roots.begin(), roots.end(), [](const StoredItem* a, const StoredItem* b) { return a->name < b->name; });
    for (const StoredItem* root : roots) {
        out.emplace_back(*root, root->name);
        collectTree(root->id, root->name, out);
    }
    return out;
}

// Takes no lock of its own because tree() takes mutex_ and returns copies to work on.
Listing ServiceState::search(const std::string& keyword, std::uint64_t offset, std::uint64_t limit,
                             bool inMyFolder) const {
    std::string needle = lower(keyword);
    std::string myFolderPrefix = seed_.myFolderName + "/";
    Listing listing;
    std::uint64_t index = 0;
    for (auto& [item, path] : tree()) {
        // Roots are never results. An empty keyword is found in every name and so matches all
        // other items.
        if (item.parentId.empty() || lower(item.name).find(needle) == std::string::npos) continue;
        // With inMyFolder false the own folder's items are left out; with true they are searched
        // together with the volumes.
        if (!inMyFolder && path.rfind(myFolderPrefix, 0) == 0) continue;
        if (index >= offset && listing.items.size() < limit) listing.items.push_back(item);
        // Counts matches outside the page too, so totalCount is right for each page.
        ++index;
    }
    listing.totalCount = index;
    return listing;
}

// Returns events dated `from` or later, at most maxEventsPerAnswer of them, in the order they were
// added.
std::vector<StoredEvent> ServiceState::events(std::int64_t from) const {
    std::lock_guard lock(mutex_);
    std::vector<StoredEvent> out;
    for (const auto& event : events_) {
        // Skips rather than stops, because addEvents() accepts any date and the list need not be
        // sorted by it.
        if (event.date < from) continue;
        if (out.size() == maxEventsPerAnswer) break;
        out.push_back(event);
    }
    return out;
}

std::vector<StoredEvent> ServiceState::allEvents() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// A body takes one of three forms: generated, where only the size is returned; one file, returned
// as its path; or a folder of pieces, returned in order with their sizes.
ServiceState::Contents ServiceState::contents(const std::string& fileId) const {
    std::lock_guard lock(mutex_);
    const StoredItem& file = live(fileId);
    if (file.isFolder()) throw ServiceError(400, "not_a_file", "item " + fileId + " is a folder");
    if (file.generated) return Contents{std::nullopt, static_cast<std::uint64_t>(file.size), {}};
    const fs::path stored = directory_ / "contents" / file.contentName;
    if (file.pieces.empty()) return Contents{stored, 0, {}};
    Contents found{std::nullopt, 0, {}};
    // Piece files are named from 1, as storePart() named them by part number: pieces of 5 and 3
    // bytes are the files "1" and "2".
    for (std::size_t i = 0; i < file.pieces.size(); ++i)
        found.pieces.push_back(Piece{stored / std::to_string(i + 1), file.pieces[i]});
    return found;
}

// For callers that need one file on disk; a generated file or one made of pieces throws 500.
fs::path ServiceState::contentPath(const std::string& fileId) const {
    auto found = contents(fileId);
    if (!found.path) throw ServiceError(500, "storage_error", "item " + fileId + " has no single contents file");
    return *found.path;
}

// Computes the digest that commitFile() leaves empty for a body of pieces, and keeps it so that
// the next call returns at once.
std::string ServiceState::digestOf(const std::string& fileId) {
    std::string contentName;
    Contents found;
    {
        std::lock_guard lock(mutex_);
        const StoredItem& file = live(fileId);
        // Folders and generated files are not hashed: their stored value is returned, as is a
        // digest already known.
        if (file.isFolder() || file.generated || !file.md5.empty()) return file.md5;
        contentName = file.contentName;
        const fs::path stored = directory_ / "contents" / file.contentName;
        if (file.pieces.empty()) found.pieces.push_back(Piece{stored, static_cast<std::uint64_t>(file.size)});
        for (std::size_t i = 0; i < file.pieces.size(); ++i)
            found.pieces.push_back(Piece{stored / std::to_string(i + 1), file.pieces[i]});
    }
    // Hashing runs without the lock, so a large file does not hold up other requests. The pieces
    // go through one digest in order, which gives the MD5 of the whole file and not of its parts.
    foundation::MD5 digest;
    std::vector<char> buffer(copyBufferSize);
    for (const auto& piece : found.pieces) {
        std::ifstream in(piece.path, std::ios::binary);
        if (!in) throw ServiceError(500, "storage_error", "cannot read contents");
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    std::string md5Hex = toHex(digest.finalize());
    std::lock_guard lock(mutex_);
    auto it = items_.find(fileId);
    // Kept only for the contents it was computed from.
    if (it != items_.end() && it->second.contentName == contentName) {
        it->second.md5 = md5Hex;
        save();
    }
    return md5Hex;
}

// Only names a path and creates nothing. "incoming" lies in the same folder as "contents" and
// "parts", so a finished body can be moved there by a rename.
fs::path ServiceState::incomingPath() const { return directory_ / "incoming" / randomHex(16); }

// --- changes -----------------------------------------------------------

void ServiceState::appendEvent(const std::string& kind, const std::string& inode, const std::string& path) {
    // Dates strictly increase here: two events in the millisecond 5000 get 5000 and 5001. A client
    // can thus ask for events after the last date it saw without losing one.
    std::int64_t date = std::max(nowMilliseconds(), lastEventDate_ + 1);
    lastEventDate_ = date;
    events_.push_back(StoredEvent{std::to_string(nextEvent_++), kind, date, inode, path, std::nullopt});
}

std::vector<StoredEvent> ServiceState::addEvents(const std::vector<NewEvent>& events) {
    std::lock_guard lock(mutex_);
    std::vector<StoredEvent> added;
    for (const auto& e : events) {
        // A given date is kept even when it is older than earlier events. With the last date at
        // 900, an event dated 500 stays at 500, and the next one without a date gets at least 901.
        std::int64_t date = e.date ? *e.date : std::max(nowMilliseconds(), lastEventDate_ + 1);
        lastEventDate_ = std::max(lastEventDate_, date);
        added.push_back(StoredEvent{std::to_string(nextEvent_++), e.kind, date, e.inode, e.path, e.toItem});
        events_.push_back(added.back());
    }
    save();
    return added;
}

// `adding` asks for the right to put something into the folder, otherwise for the right to change
// the item itself. Works for files too, as the role comes from the root.
void ServiceState::checkWritable(const std::string& folderId, bool adding) const {
    std::string role = roleLocked(folderId);
    if (adding ? !roleMayAdd(role) : !roleMayChange(role))
        throw ServiceError(403, "forbidden", "the role " + role + " does not allow this change");
}

const StoredItem* ServiceState::childNamed(const std::string& parentId, const std::string& name) const {
    for (const StoredItem* child : liveChildren(parentId))
        if (child->name == name) return child;
    return nullptr;
}

// `except` is the item being renamed or moved, so it does not conflict with its own name. Names
// are compared exactly, and a trashed item does not occupy its name.
void ServiceState::checkNameFree(const std::string& parentId, const std::string& name,
                                 const std::string& except) const {
    const StoredItem* other = childNamed(parentId, name);
    if (other && other->id != except)
        throw ServiceError(409, "name_conflict", "\"" + name + "\" already exists in this folder", other->name,
                           other->id);
}

// Items nest at most as deep as a seed's (maxSeedFolderDepth levels below
// their volume), so that every walk of the tree and every path is bounded.
std::size_t ServiceState::depthLocked(const std::string& id) const {
    std::size_t depth = 0;
    for (auto it = items_.find(id); it != items_.end() && !it->second.parentId.empty();
         it = items_.find(it->second.parentId))
        ++depth;
    return depth;
}

// Levels below the item, 0 when nothing lies in it. Every item walks up its parents until it meets
// `id`: for "a/b/c.txt" the file reaches "a" after 2 steps, so the height of "a" is at least 2.
// Trashed items count as well.
std::size_t ServiceState::heightLocked(const std::string& id) const {
    std::size_t height = 0;
    for (const auto& [otherId, other] : items_) {
        std::size_t steps = 0;
        for (auto it = items_.find(other.parentId); it != items_.end(); it = items_.find(it->second.parentId)) {
            ++steps;
            if (it->first == id) {
                height = std::max(height, steps);
                break;
            }
            if (it->second.parentId.empty()) break;
        }
    }
    return height;
}

// `height` is what a moved folder brings along, 0 for a single item. Moving a folder with two
// levels below it directly into a volume gives 0 + 1 + 2 = 3, the depth of its deepest item.
void ServiceState::checkDepth(const std::string& parentId, std::size_t height) const {
    if (depthLocked(parentId) + 1 + height > maxSeedFolderDepth)
        throw ServiceError(400, "too_deep",
                           "folders nest at most " + std::to_string(maxSeedFolderDepth) + " levels below a volume");
}

// Makes all checks before newId(), so a refused request changes nothing, not even the counter.
StoredItem ServiceState::createFolder(const std::string& parentId, const std::string& name, bool checkRights) {
    std::lock_guard lock(mutex_);
    checkName(name);
    liveFolder(parentId);
    if (checkRights) checkWritable(parentId, true);
    checkNameFree(parentId, name, "");
    checkDepth(parentId, 0);
    StoredItem folder;
    folder.id = newId();
    folder.parentId = parentId;
    folder.name = name;
    folder.kind = ItemKind::folder;
    folder.mtime = nowMilliseconds();
    items_[folder.id] = folder;
    appendEvent("create", folder.id, pathLocked(folder.id));
    save();
    return folder;
}

// Makes `incoming` the body of a new file, or of `existingId` when that is not empty. Callers hold
// mutex_ and have done the checks on name, rights and depth.
StoredItem ServiceState::commitFile(const std::string& parentId, const std::string& name,
                                    const std::string& existingId, const fs::path& incoming,
                                    std::optional<std::int64_t> mtime, std::optional<FileDigest> digest,
                                    std::vector<std::uint64_t> pieces) {
    std::int64_t size = 0;
    std::string md5Hex;
    // For pieces only the sizes are summed and the digest stays empty until digestOf() is asked,
    // so completing a large upload does not read it again.
    if (!pieces.empty()) {
        for (std::uint64_t piece : pieces) size += static_cast<std::int64_t>(piece);
    } else if (digest) {
        md5Hex = digest->md5Hex;
        size = digest->size;
    } else {
        md5Hex = fileMd5(incoming, size);
    }
    std::string contentName = randomHex(16);
    // Moves a file or a whole folder of parts alike. It comes before any change to the items, so a
    // rename that throws leaves the tree as it was.
    fs::rename(incoming, directory_ / "contents" / contentName);
    StoredItem* target = nullptr;
    bool created = existingId.empty();
    if (created) {
        StoredItem file;
        file.id = newId();
        file.parentId = parentId;
        file.name = name;
        file.kind = ItemKind::file;
        target = &(items_[file.id] = file);
    } else {
        target = &items_.at(existingId);
        // A generated file has no contentName and so nothing to remove. Without this test the path
        // would be the "contents" folder itself.
        if (!target->contentName.empty()) discard(directory_ / "contents" / target->contentName);
    }
    // A generated file that gets a real body is an ordinary stored file from then on.
    target->generated = false;
    target->contentName = contentName;
    target->pieces = std::move(pieces);
    target->md5 = md5Hex;
    target->size = size;
    target->mtime = mtime.value_or(nowMilliseconds());
    appendEvent(created ? "create" : "modify", target->id, pathLocked(target->id));
    save();
    return *target;
}

// A file that already has this name keeps its identifier and gets the new contents, with a
// "modify" event; a folder of this name is a conflict. The depth is checked only for a new file,
// as an existing one stays in its place.
StoredItem ServiceState::createFile(const std::string& parentId, const std::string& name, const fs::path& incoming,
                                    std::optional<std::int64_t> mtime, bool checkRights) {
    std::lock_guard lock(mutex_);
    checkName(name);
    liveFolder(parentId);
    if (checkRights) checkWritable(parentId, true);
    const StoredItem* existing = childNamed(parentId, name);
    if (existing && existing->isFolder())
        throw ServiceError(409, "name_conflict", "\"" + name + "\" is a folder in this folder");
    if (!existing) checkDepth(parentId, 0);
    return commitFile(parentId, name, existing ? existing->id : "", incoming, mtime);
}

StoredItem ServiceState::replaceContents(const std::string& fileId, const fs::path& incoming,
                                         std::optional<std::int64_t> mtime, bool checkRights) {
    std::lock_guard lock(mutex_);
    const StoredItem& file = live(fileId);
    if (file.isFolder()) throw ServiceError(400, "not_a_file", "item " + fileId + " is a folder");
    if (checkRights) checkWritable(fileId, false);
    return commitFile(file.parentId, file.name, fileId, incoming, mtime);
}

// Changes the name only, so mtime and contents stay as they are. Renaming an item to its present
// name passes, since checkNameFree() excepts the item itself.
StoredItem ServiceState::rename(const std::string& id, const std::string& newName, bool checkRights) {
    std::lock_guard lock(mutex_);
    const StoredItem& current = live(id);
    checkName(newName);
    if (current.parentId.empty())
        throw ServiceError(403, "forbidden", "volumes and the own folder cannot be renamed");
    if (checkRights) checkWritable(id, false);
    checkNameFree(current.parentId, newName, id);
    StoredItem& item = items_.at(id);
    item.name = newName;
    appendEvent("rename", id, pathLocked(id));
    save();
    return item;
}

// Moves an item and, if newName is given, renames it in the same step and with a single event. The
// children follow by themselves, because they refer to the item's identifier and not to its path.
StoredItem ServiceState::move(const std::string& id, const std::string& newParentId,
                              std::optional<std::string> newName, bool checkRights) {
    std::lock_guard lock(mutex_);
    const StoredItem& current = live(id);
    if (current.parentId.empty())
        throw ServiceError(403, "forbidden", "volumes and the own folder cannot be moved");
    liveFolder(newParentId);
    // The walk starts at the target itself, so moving "a" into "a" is refused just like moving it
    // into "a/b". Without it the two would become each other's parents, and walks up the tree
    // would never end.
    for (auto it = items_.find(newParentId); it != items_.end(); it = items_.find(it->second.parentId)) {
        if (it->first == id) throw ServiceError(400, "invalid_move", "a folder cannot move below itself");
        if (it->second.parentId.empty()) break;
    }
    std::string name = newName.value_or(current.name);
    checkName(name);
    if (checkRights) {
        // The item needs the right to change where it is and the target the right to add, because
        // the two may lie in volumes with different roles.
        checkWritable(id, false);
        checkWritable(newParentId, true);
    }
    checkNameFree(newParentId, name, id);
    checkDepth(newParentId, current.isFolder() ? heightLocked(id) : 0);
    StoredItem& item = items_.at(id);
    item.parentId = newParentId;
    item.name = name;
    appendEvent("move", id, pathLocked(id));
    save();
    return item;
}

// Marks the item and keeps both its entry and its contents on disk. Items below stay unmarked, but
// live() no longer finds them.
void ServiceState::trash(const std::string& id, bool checkRights) {
    std::lock_guard lock(mutex_);
    const StoredItem& current = live(id);
    if (current.parentId.empty())
        throw ServiceError(403, "forbidden", "volumes and the own folder cannot be trashed");
    if (checkRights) checkWritable(id, false);
    std::string path = pathLocked(id);
    items_.at(id).trashed = true;
    appendEvent("trash", id, path);
    save();
}

// Tells in advance whether an upload of this name would be refused, by the checks of createFile().
// It reserves nothing, so the later upload is checked again.
void ServiceState::knock(const std::string& parentId, const std::string& name, std::int64_t size) const {
    std::lock_guard lock(mutex_);
    checkName(name);
    if (size < 0) throw ServiceError(400, "invalid_size", "the size must not be negative");
    liveFolder(parentId);
    checkWritable(parentId, true);
    const StoredItem* existing = childNamed(parentId, name);
    if (existing && existing->isFolder())
        throw ServiceError(409, "name_conflict", "\"" + name + "\" is a folder in this folder");
    if (!existing) checkDepth(parentId, 0);
}

// --- multipart uploads -------------------------------------------------

StoredUpload ServiceState::createUpload(bool forModification, const std::string& itemId, std::int64_t size) {
    std::lock_guard lock(mutex_);
    if (size < 0) throw ServiceError(400, "invalid_size", "the size must not be negative");
    const StoredItem& target = live(itemId);
    if (forModification) {
        if (target.isFolder()) throw ServiceError(400, "not_a_file", "item " + itemId + " is a folder");
        checkWritable(itemId, false);
    } else {
        if (!target.isFolder()) throw ServiceError(400, "not_a_folder", "item " + itemId + " is not a folder");
        checkWritable(itemId, true);
    }
    StoredUpload upload;
    upload.key = randomHex(16);
    upload.forModification = forModification;
    upload.itemId = itemId;
    upload.size = size;
    upload.created = nowMilliseconds();
    uploads_[upload.key] = upload;
    fs::create_directories(directory_ / "parts" / upload.key);
    save();
    return upload;
}

// A key used with another item or the other purpose gets the same 404 as an unknown one. The
// reference is into uploads_ and ends with the entry's removal.
StoredUpload& ServiceState::openUpload(const std::string& key, bool forModification, const std::string& itemId) {
    auto it = uploads_.find(key);
    if (it == uploads_.end() || it->second.forModification != forModification || it->second.itemId != itemId)
        throw ServiceError(404, "no_such_upload", "no open upload " + key + " for item " + itemId);
    return it->second;
}

StoredUpload ServiceState::upload(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(key);
    if (it == uploads_.end()) throw ServiceError(404, "no_such_upload", "no open upload " + key);
    return it->second;
}

// Spares copying the parts map, which grows with the upload, for callers that need only the other
// fields.
StoredUpload ServiceState::uploadWithoutParts(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(key);
    if (it == uploads_.end()) throw ServiceError(404, "no_such_upload", "no open upload " + key);
    const StoredUpload& upload = it->second;
    return StoredUpload{upload.key, upload.forModification, upload.itemId, upload.size, upload.created, {}};
}

std::vector<StoredUpload> ServiceState::uploads() const {
    std::lock_guard lock(mutex_);
    std::vector<StoredUpload> out;
    for (const auto& [key, upload] : uploads_) out.push_back(upload);
    return out;
}

// `size` and `md5Hex` are the caller's figures for the file at `incoming` and are recorded without
// reading it. Sending a number again replaces both the file and the record. An upload completed or
// aborted meanwhile gives 404, and the incoming file is then left to the caller.
StoredPart ServiceState::storePart(const std::string& key, std::uint64_t number, const fs::path& incoming,
                                   std::uint64_t size, const std::string& md5Hex) {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(key);
    if (it == uploads_.end()) throw ServiceError(404, "no_such_upload", "no open upload " + key);
    fs::rename(incoming, directory_ / "parts" / key / std::to_string(number));
    StoredPart part{number, size, md5Hex};
    it->second.parts[number] = part;
    save();
    return part;
}

void ServiceState::removeUploadFiles(const std::string& key) const {
    std::error_code ec;
    fs::remove_all(directory_ / "parts" / key, ec);
}

// Works in two steps: under the lock it checks the upload and takes it out of uploads_, then it
// locks again to commit. A refusal in the first step leaves the upload open, so the client can try
// again; a failure in the second ends it.
StoredItem ServiceState::completeUpload(const std::string& key, bool forModification, const std::string& itemId,
                                        const std::vector<std::string>& etags, std::optional<std::string> name,
                                        std::optional<std::int64_t> mtime) {
    StoredUpload upload;
    {
        std::lock_guard lock(mutex_);
        // Copied, because the entry is erased below while the parts are still needed.
        upload = openUpload(key, forModification, itemId);
        if (!forModification) {
            if (!name) throw ServiceError(400, "invalid_name", "a new file needs a name");
            checkName(*name);
        }
        if (etags.size() != upload.parts.size())
            throw ServiceError(400, "invalid_part", std::to_string(etags.size()) + " ETags for " +
                                                        std::to_string(upload.parts.size()) + " stored parts");
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < etags.size(); ++i) {
            // With the counts equal, looking up 1 to n proves that the numbers have no gap: parts
            // 1 and 3 with two ETags pass the count and fail at part 2.
            auto part = upload.parts.find(i + 1);
            if (part == upload.parts.end())
                throw ServiceError(400, "invalid_part", "part " + std::to_string(i + 1) + " was never stored");
            if (stripQuotes(etags[i]) != part->second.etag)
                throw ServiceError(400, "invalid_part", "the ETag of part " + std::to_string(i + 1) +
                                                            " does not match the stored part");
            total += part->second.size;
        }
        // createUpload() refused a negative size, so the cast keeps the value. An upload declared
        // with 0 bytes and no parts passes with a total of 0.
        if (total != static_cast<std::uint64_t>(upload.size))
            throw ServiceError(400, "size_mismatch", "the parts hold " + std::to_string(total) +
                                                         " bytes, the upload declared " +
                                                         std::to_string(upload.size));
        // From here the upload is taken: a second completion or an abort
        // finds nothing while the parts are put together.
        uploads_.erase(key);
    }

    // The parts become the contents as they are: one rename of their folder.
    const fs::path partsFolder = directory_ / "parts" / key;
    std::vector<std::uint64_t> pieces;
    // The map is ordered by part number, so the sizes line up with the files "1", "2" and so on
    // that contents() builds from them.
    for (const auto& [number, part] : upload.parts) pieces.push_back(part.size);
    if (pieces.empty()) {
        // A file of no bytes: no part, and an empty file for contents.
        fs::path empty = incomingPath();
        std::ofstream(empty, std::ios::binary | std::ios::trunc).close();
        removeUploadFiles(key);
        std::lock_guard lock(mutex_);
        try {
            return commitCompleted(forModification, itemId, name, empty, mtime, {});
        } catch (...) {
            std::error_code ec;
            fs::remove(empty, ec);
            // The upload is already gone from memory; this makes the state file forget it too, as
            // commitFile() may not have reached its own save().
            save();
            throw;
        }
    }
    std::lock_guard lock(mutex_);
    try {
        return commitCompleted(forModification, itemId, name, partsFolder, mtime, std::move(pieces));
    } catch (...) {
        // The parts belong to no upload any more, so they are removed here. If the commit had
        // already moved the folder, there is nothing left to remove.
        removeUploadFiles(key);
        save();
        throw;
    }
}

// Looks everything up again, because the tree may have changed since the upload was taken: the
// target may be trashed, or its name may now belong to a folder.
StoredItem ServiceState::commitCompleted(bool forModification, const std::string& itemId,
                                         const std::optional<std::string>& name, const fs::path& incoming,
                                         std::optional<std::int64_t> mtime, std::vector<std::uint64_t> pieces) {
    if (forModification) {
        const StoredItem& file = live(itemId);
        return commitFile(file.parentId, file.name, itemId, incoming, mtime, std::nullopt, std::move(pieces));
    }
    liveFolder(itemId);
    const StoredItem* existing = childNamed(itemId, *name);
    if (existing && existing->isFolder())
        throw ServiceError(409, "name_conflict", "\"" + *name + "\" is a folder in this folder");
    if (!existing) checkDepth(itemId, 0);
    return commitFile(itemId, *name, existing ? existing->id : "", incoming, mtime, std::nullopt, std::move(pieces));
}

// Removes the entry before the files, so a part that arrives later finds no upload and is refused.
void ServiceState::abortUpload(const std::string& key, bool forModification, const std::string& itemId) {
    std::lock_guard lock(mutex_);
    openUpload(key, forModification, itemId);
    uploads_.erase(key);
    removeUploadFiles(key);
    save();
}

// --- tokens ------------------------------------------------------------

StoredToken ServiceState::issueToken(const std::string& login) {
    // Each sign-in adds a pair of its own, so one login can hold several at once. Expiry is in
    // milliseconds: a lifetime of 3600 seconds adds 3,600,000.
    std::lock_guard lock(mutex_);
    StoredToken token{randomHex(24), randomHex(24), login, nowMilliseconds() + seed_.tokenLifetimeSeconds * 1000};
    tokens_.push_back(token);
    save();
    return token;
}

// Replaces both tokens in the same entry, so the old pair stops working at once. The expiry is not
// looked at, so a refresh works after the access token has run out.
StoredToken ServiceState::refreshToken(const std::string& refreshToken) {
    std::lock_guard lock(mutex_);
    for (auto& token : tokens_) {
        // The test for an empty token keeps an empty request value from matching an entry whose
        // stored token is empty.
        if (!refreshToken.empty() && constantTimeEqual(token.refreshToken, refreshToken)) {
            token.accessToken = randomHex(24);
            token.refreshToken = randomHex(24);
            token.expires = nowMilliseconds() + seed_.tokenLifetimeSeconds * 1000;
            save();
            return token;
        }
    }
    throw ServiceError(401, "authenticationRejected", "the refresh token is not valid");
}

std::string ServiceState::loginForAccessToken(const std::string& accessToken) const {
    std::lock_guard lock(mutex_);
    for (const auto& token : tokens_) {
        if (!accessToken.empty() && constantTimeEqual(token.accessToken, accessToken)) {
            // The millisecond of expiry itself already counts as expired. An expired token and an
            // unknown one give the same 401 code and differ only in the message.
            if (nowMilliseconds() >= token.expires)
                throw ServiceError(401, "tokenExpired", "the access token has expired");
            return token.login;
        }
    }
    throw ServiceError(401, "tokenExpired", "the access token is not valid");
}

// --- persistence -------------------------------------------------------

void ServiceState::save() const {
    if (!persistent_) return;
    json items = json::array();
    for (const auto& [id, item] : items_)
        items.push_back({{"id", item.id},
                         {"parentId", item.parentId},
                         {"name", item.name},
                         {"kind", kindName(item.kind)},
                         {"role", item.role},
                         {"size", item.size},
                         {"mtime", item.mtime},
                         {"trashed", item.trashed},
                         {"contentName", item.contentName},
                         {"pieces", item.pieces},
                         {"md5", item.md5},
                         {"generated", item.generated}});
    json events = json::array();
    for (const auto& e : events_) events.push_back(eventState(e));
    json uploads = json::array();
    for (const auto& [key, u] : uploads_) {
        json parts = json::array();
        for (const auto& [n, p] : u.parts) parts.push_back({{"number", p.number}, {"size", p.size}, {"etag", p.etag}});
        uploads.push_back({{"key", u.key},
                           {"forModification", u.forModification},
                           {"itemId", u.itemId},
                           {"size", u.size},
                           {"created", u.created},
                           {"parts", parts}});
    }
    json tokens = json::array();
    for (const auto& t : tokens_)
        tokens.push_back(
            {{"accessToken", t.accessToken}, {"refreshToken", t.refreshToken}, {"login", t.login}, {"expires", t.expires}});
    json state = {{"version", 1},   {"nextId", nextId_}, {"nextEvent", nextEvent_}, {"lastEventDate", lastEventDate_},
                  {"items", items}, {"events", events},  {"uploads", uploads},      {"tokens", tokens}};
    // Written beside the real file, so that state.json stays complete while the new text is being
    // written.
    fs::path temporary = directory_ / "state.json.new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << state.dump();
        if (!out) throw ServiceError(500, "storage_error", "cannot write the state file");
    }
    // The block above has closed the stream, which flushes it. The rename then replaces the old
    // file in one step, so a process killed during a save leaves the previous state or the new
    // one, not a part of either.
    fs::rename(temporary, directory_ / "state.json");
}

// Restores what save() wrote; a member added there must be read here. Any failure, from a missing
// member to a rule broken in checkLoaded(), becomes one error that names the file.
void ServiceState::load() {
    std::ifstream in(directory_ / "state.json", std::ios::binary);
    json state;
    try {
        state = json::parse(in);
        nextId_ = state.at("nextId").get<std::uint64_t>();
        nextEvent_ = state.at("nextEvent").get<std::uint64_t>();
        lastEventDate_ = state.at("lastEventDate").get<std::int64_t>();
        const json& items = state.at("items");
        for (std::size_t i = 0; i < items.size(); ++i) {
            const json& j = items.at(i);
            StoredItem item;
            item.id = j.at("id");
            item.parentId = j.at("parentId");
            item.name = j.at("name");
            item.kind = kindFromName(j.at("kind"));
            item.role = j.at("role");
            item.size = j.at("size");
            item.mtime = j.at("mtime");
            item.trashed = j.at("trashed");
            item.contentName = j.at("contentName");
            // "pieces" and "generated" have defaults, so a state file without them still loads;
            // the members read by at() must be present.
            item.pieces = j.value("pieces", std::vector<std::uint64_t>());
            item.md5 = j.at("md5");
            item.generated = j.value("generated", false);
            // emplace() keeps the first entry and reports the second. Without the test a repeated
            // identifier would drop an item silently.
            if (!items_.emplace(item.id, item).second)
                throw std::runtime_error("items[" + std::to_string(i) + "].id: \"" + item.id + "\" is used twice");
        }
        for (const auto& j : state.at("events")) events_.push_back(eventFromState(j));
        for (const auto& j : state.at("uploads")) {
            StoredUpload u;
            u.key = j.at("key");
            u.forModification = j.at("forModification");
            u.itemId = j.at("itemId");
            u.size = j.at("size");
            u.created = j.at("created");
            for (const auto& p : j.at("parts"))
                u.parts[p.at("number")] = StoredPart{p.at("number"), p.at("size"), p.at("etag")};
            uploads_[u.key] = u;
        }
        for (const auto& j : state.at("tokens"))
            tokens_.push_back(StoredToken{j.at("accessToken"), j.at("refreshToken"), j.at("login"), j.at("expires")});
        // Runs inside the try block so that its messages get the file's name in front, and before
        // the constructor adds anything to the folder.
        checkLoaded();
    } catch (const std::exception& e) {
        throw std::runtime_error("the state file " + (directory_ / "state.json").string() +
                                 " cannot be read: " + e.what());
    }
}

// A state file is outside input too: every item's parent must exist and be
// a folder, and every contents file must be a plain name in "contents/",
// so that nothing outside the state folder is ever read, replaced or
// removed.
void ServiceState::checkLoaded() const {
    for (const auto& [id, item] : items_) {
        const std::string field = "item \"" + id + "\"";
        const bool root = item.kind == ItemKind::volume || item.kind == ItemKind::myFolder;
        // The two must agree: a volume or the own folder has no parent, and every other item has
        // one. live() and the path walks take an empty parent as the top.
        if (root != item.parentId.empty())
            throw std::runtime_error(field + ".parentId: " +
                                     (root ? "a volume or the own folder has none" : "is missing"));
        if (!root) {
            auto parent = items_.find(item.parentId);
            if (parent == items_.end() || !parent->second.isFolder())
                throw std::runtime_error(field + ".parentId: \"" + item.parentId + "\" is no folder of the state");
        }
        const std::string& content = item.contentName;
        const bool plain = !content.empty() && content != "." && content != ".." &&
                           content.find('/') == std::string::npos && content.find('\0') == std::string::npos;
        // Folders and generated files must have no contents name, while a stored file needs a
        // plain one, as it is joined to "contents/" for reading and for removal.
        if (item.isFolder() || item.generated ? !content.empty() : !plain)
            throw std::runtime_error(field + ".contentName: \"" + content + "\" is not " +
                                     (item.isFolder() || item.generated ? "empty" : "a plain file name"));
        if (item.size < 0) throw std::runtime_error(field + ".size: must be 0 or more");
        if (!item.pieces.empty()) {
            std::uint64_t total = 0;
            bool fits = true;
            for (std::uint64_t piece : item.pieces) {
                // Compares with what is left instead of adding first, so huge sizes cannot wrap
                // around. For a size of 10 and pieces 6 and 5, the 6 fits and leaves 4, and the 5
                // is refused. Since total never exceeds the size, the subtraction cannot go below
                // zero.
                fits = fits && piece <= static_cast<std::uint64_t>(item.size) - total;
                if (fits) total += piece;
            }
            if (item.isFolder() || item.generated || item.pieces.size() > maxPartNumber || !fits ||
                total != static_cast<std::uint64_t>(item.size))
                throw std::runtime_error(field + ".pieces: must be the sizes of at most 10000 pieces of the file");
        }
        // Up the parents to a volume or the own folder, without a loop and
        // at most as deep as a seed nests.
        const StoredItem* at = &item;
        // Runs once per level, so an item exactly maxSeedFolderDepth deep passes and one deeper is
        // refused. Two folders that are each other's parent hit the same limit instead of looping
        // forever.
        for (std::size_t steps = 0; !at->parentId.empty(); ++steps) {
            if (steps >= maxSeedFolderDepth)
                throw std::runtime_error(field + ".parentId: the parents form a loop or nest deeper than " +
                                         std::to_string(maxSeedFolderDepth) + " levels");
            // An item higher up may not have been checked yet. If its parent is missing, at()
            // throws, and load() reports that as an unreadable file too.
            at = &items_.at(at->parentId);
        }
    }
}

} // namespace orvane::emulator
