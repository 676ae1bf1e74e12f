/*
 * Runs the file-provider domains of a user: keeps one Runtime per domain in runtimes_, loads its
 * extension, and answers requests from the item table in store_, asking the extension where the
 * table falls short. start registers a Runtime and then connects it; stop takes the map away and
 * lets the Runtimes go. Calls that write the extension's answers mostly go through onQueue, which
 * gives one thread at a time the domain's turn, while downloads take an ItemGate hold on their
 * item instead. mutex_ guards the map and runtime->mutex the fields of one domain; both are
 * released before extension code or the front end is called to connect, list or download.
 */
#include "Platform/FileProvider/System/FileProviderService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "Platform/FileProvider/Framework/ExtensionFactory.h"
#include "Platform/FileProvider/System/PluginLoader.h"
#include "Platform/FileProvider/System/ServiceRuntime.h"
#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/UUID.h"

namespace fileprovider {

using namespace service;

// The constructor is private, so std::make_shared cannot reach it and the object is made with new.
// Ownership by a shared_ptr is required: connect calls shared_from_this.
std::shared_ptr<FileProviderService> FileProviderService::make(Options options) {
    const auto root = DomainStorage::storageRoot();
    std::error_code error;
    // The mode is set in a step of its own because creation is subject to the umask and leaves a
    // directory that was there already as it was. 0700 on the root keeps other users from entering
    // it, and so from whatever lies below.
    std::filesystem::create_directories(root, error);
    ::chmod(root.c_str(), 0700);
    auto store = std::make_unique<ServiceStore>(root / ".service.sqlite");
    return std::shared_ptr<FileProviderService>(new FileProviderService(std::move(options), std::move(store)));
}

FileProviderService::FileProviderService(Options options, std::unique_ptr<ServiceStore> store)
    : options_(std::move(options)), store_(std::move(store)), gate_(std::make_unique<ItemGate>()) {
    // Without a UI program sheets_ stays null, the same state stop leaves behind, so users of it
    // have to test for null.
    if (!options_.actionUIProgram.empty()) sheets_ = std::make_unique<ActionSheets>(options_.actionUIProgram);
}

FileProviderService::~FileProviderService() { stop(); }

// The observer holds a weak pointer, so the store does not keep the front end alive, and a change
// after the front end is gone is dropped. The lambda must copy frontEnd before the last line moves
// from it; the other way round it would hold an empty pointer. connect and letGo read frontEnd_
// without a lock, hence the call before start().
void FileProviderService::setFrontEnd(std::weak_ptr<FolderFrontEnd> frontEnd) {
    store_->setChangeObserver([frontEnd](const std::string& domain, const std::vector<std::string>& identifiers) {
        if (auto shown = frontEnd.lock()) shown->itemsChanged(domain, identifiers);
    });
    frontEnd_ = std::move(frontEnd);
}

void FileProviderService::start() {
    for (auto record : store_->domains()) {
        // The loop works on a copy of the record, so the cleared disconnection is written to the
        // store and to the copy alike; the Runtime made from it below then starts as connected.
        if (record.disconnected && record.temporary) {
            store_->setConnection(record.identifier, false, "", false);
            record.disconnected = false;
            record.temporary = false;
            record.disconnectReason.clear();
        }
        std::shared_ptr<Runtime> runtime;
        try {
            // One domain whose Runtime cannot be built is logged and passed over, so that the
            // remaining domains still start.
            runtime = std::make_shared<Runtime>(record);
        } catch (const std::exception& e) {
            std::cerr << "orvane-fileproviderd: domain " << record.identifier << " skipped: " << e.what() << '\n';
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            // Registered before connecting, so that requireRuntime finds the domain when the
            // extension calls back while it is being set up. If creating the extension fails, the
            // entry stays without one, and stored items can still be listed.
            runtimes_[record.identifier] = runtime;
        }
        if (!record.disconnected) {
            try {
                connect(runtime);
            } catch (const std::exception& e) {
                std::cerr << "orvane-fileproviderd: domain " << record.identifier << ": " << e.what() << '\n';
            }
        }
    }
}

// May run more than once, as the destructor calls it too: a second run finds an empty map and no
// sheets. Map and sheets are moved out under mutex_ and dealt with after it is released, because
// letGo calls the front end and the extension, and a call back into runtime() would block on a
// mutex this thread already holds.
void FileProviderService::stop() {
    std::map<std::string, std::shared_ptr<Runtime>> runtimes;
    std::unique_ptr<ActionSheets> sheets;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        runtimes.swap(runtimes_);
        sheets = std::move(sheets_);
    }
    sheets.reset();  // the sheets still up end dismissed
    for (auto& [identifier, runtime] : runtimes) letGo(runtime);
}

// The answer shares ownership, so a Runtime stays valid for its holder after stop has emptied the
// map. It may have been let go by then, which its removed flag tells.
std::shared_ptr<FileProviderService::Runtime> FileProviderService::runtime(const std::string& domain) const {
    std::lock_guard lock(mutex_);
    auto found = runtimes_.find(domain);
    return found == runtimes_.end() ? nullptr : found->second;
}

std::shared_ptr<FileProviderService::Runtime> FileProviderService::requireRuntime(const std::string& domain) const {
    auto found = runtime(domain);
    if (!found) throw unknownDomain(domain);
    return found;
}

// Loads the plug-in and creates the extension; then the first pass.
void FileProviderService::connect(const std::shared_ptr<Runtime>& runtime) {
    std::filesystem::path plugin;
    {
        std::lock_guard lock(runtime->mutex);
        plugin = runtime->record.extensionPath.empty() ? options_.defaultExtension
                                                       : std::filesystem::path(runtime->record.extensionPath);
    }
    // Plug-in code runs in the next call and is given this service, so no lock is held while the
    // extension is created.
    ExtensionContext context{kExtensionContractVersion, runtime->domain, shared_from_this()};
    auto extension = PluginLoader::createExtension(plugin, context);
    {
        std::lock_guard lock(runtime->mutex);
        // letGo may have run while the extension was being created. Both sides work under
        // runtime->mutex, so either this check sees removed and invalidates the new extension, or
        // letGo finds it stored and invalidates it there.
        if (runtime->removed) {
            extension->invalidate();
            return;
        }
        runtime->extension = extension;
    }
    // Comes after the extension is stored, since onQueue passes on what currentExtension()
    // answers, and before domainConnected, so that the root's capabilities are in the table, if
    // the extension gives them, when the folder is first shown.
    describeRoot(*runtime);
    // Notes of creations whose answers were stored, left by a killed run.
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(runtime->storage.directory() / "Creating", ignored)) {
        // A note's file name is the identifier of its item. It is kept while that item is in the
        // table and still marked as created locally; an item that is gone or has been taken by the
        // extension makes the note useless.
        const auto item = store_->item(runtime->domain.identifier(), entry.path().filename().string());
        if (!item || !item->createdLocally) std::filesystem::remove(entry.path(), ignored);
    }
    if (auto frontEnd = frontEnd_.lock()) frontEnd->domainConnected(runtime->domain.identifier(), runtime->storage.userVisibleRoot());
    // No one waits for this first pass, hence the null done.
    schedulePass(runtime, nullptr);
    scheduleUploads(runtime);
}

// What may be done at the top of the domain is the extension's to say: the
// root row takes the capabilities of the extension's root item.  An
// extension that does not describe its root leaves the root unrestricted.
void FileProviderService::describeRoot(Runtime& runtime) {
    const std::string& domain = runtime.domain.identifier();
    // Nothing thrown here leaves the method, so a root that cannot be described does not keep the
    // domain from connecting. No such item is an ordinary answer and is not logged; other failures
    // get one line.
    try {
        onQueue(runtime, [&](std::shared_ptr<ReplicatedExtension> extension) {
            if (!extension) return;
            const auto root = calls::item(*extension, ItemIdentifier::rootContainer(), options_.callTimeout);
            if (root) store_->setRootCapabilities(domain, ItemRecord::from(*root).capabilities);
        });
    } catch (const foundation::Error& error) {
        if (error.domain() == foundation::NSFileProviderErrorDomain && error.code() == kErrorNoSuchItem) return;
        std::cerr << "orvane-fileproviderd: the root of " << domain << " is not described: " << describe(error) << '\n';
    } catch (const std::exception& e) {
        std::cerr << "orvane-fileproviderd: the root of " << domain << " is not described: " << e.what() << '\n';
    }
}

// The extension is let go, no retry stays scheduled and queued work has ended.
void FileProviderService::letGo(const std::shared_ptr<Runtime>& runtime) {
    // The front end hears of the stop first, while the extension still exists and before any
    // waiting begins.
    if (auto frontEnd = frontEnd_.lock()) frontEnd->domainStopped(runtime->domain.identifier());
    std::shared_ptr<ReplicatedExtension> extension;
    std::unique_ptr<foundation::DispatchTimer> retry;
    std::unique_ptr<foundation::DispatchTimer> uploadRetry;
    {
        std::lock_guard lock(runtime->mutex);
        // Setting removed and taking the extension and timers happen in one locked step, so a
        // connect under way cannot store an extension afterwards. Cancelling, invalidating and
        // waiting follow without the lock, because the work waited for may need it to finish.
        runtime->removed = true;
        runtime->beingWritten.clear();
        extension = std::move(runtime->extension);
        retry = std::move(runtime->retry);
        uploadRetry = std::move(runtime->uploadRetry);
    }
    if (retry) retry->cancel();
    if (uploadRetry) uploadRetry->cancel();
    if (extension) extension->invalidate();
    quiesce(*runtime);
    // An empty block run with sync returns once the work queued ahead of it has ended. On the
    // queue's own thread that would wait for itself, so the current queue is left out; the same
    // holds for the lanes.
    if (!runtime->changes->isCurrent()) runtime->changes->sync([] {});
    for (const auto& lane : runtime->lanes) {
        if (!lane->isCurrent()) lane->sync([] {});
    }
    // Wakes waitForChangesOnItemsBelowItem, whose wait also ends on removed; without this its
    // callers could sleep on, as no further hand-over is going to wake them.
    runtime->quiet.notify_all();
}

// Doubles the first delay once per failure, up to the maximum. With the default options 0 failures
// give 1 s, 3 give 8 s and 8 give 256 s; 9 reach 512 s and are cut to 300 s. The loop stops as
// soon as the maximum is reached, so a large count cannot overflow the delay.
std::chrono::milliseconds FileProviderService::retryDelay(int failures) const {
    auto delay = options_.firstRetryDelay;
    for (int i = 0; i < failures && delay < options_.maxRetryDelay; ++i) delay *= 2;
    return std::min(delay, options_.maxRetryDelay);
}

void FileProviderService::onQueue(Runtime& runtime,
                                  const std::function<void(std::shared_ptr<ReplicatedExtension>)>& work) {
    // This thread already has the domain's turn, as when a callback calls another method that uses
    // onQueue. Taking the turn again would wait for itself, so the work runs directly. In both
    // cases it has ended when onQueue returns, so callers may capture locals by reference, and
    // what it throws reaches them.
    if (currentQueueOwner == &runtime) {
        work(runtime.currentExtension());
        return;
    }
    TurnHold hold(runtime.turn, &runtime, false);
    work(runtime.currentExtension());
}

// Two waits are needed: the empty block outlasts what is queued, and taking the turn once outlasts
// a thread that got it through onQueue without being on the queue. The holder of the turn returns
// at once, as it would wait for itself.
void FileProviderService::quiesce(Runtime& runtime) {
    if (currentQueueOwner == &runtime) return;
    runtime.queue->sync([] {});
    TurnHold hold(runtime.turn, &runtime, false);
}

// Failures are ignored: a file already gone is no error, and callers update the table first, so a
// file left over is one that the updated row no longer names.
void FileProviderService::removeFiles(const std::vector<std::string>& files) {
    for (const auto& file : files) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
}

// --- SystemConnection ---

bool FileProviderService::servesDomain(const Domain& domain) const { return runtime(domain.identifier()) != nullptr; }

std::filesystem::path FileProviderService::temporaryDirectory(const Domain& domain) {
    return requireRuntime(domain.identifier())->storage.temporaryDirectory();
}

void FileProviderService::signalEnumerator(const Domain& domain, const ItemIdentifier& container) {
    signal(domain.identifier(), container, nullptr);
}

// Climbs from the item to the root collecting names, then joins them in reverse: for c in b in a
// the names are c, b, a and the place is a/b/c. The root itself gives an empty path. seen ends the
// climb when parents form a loop. Any break on the way is reported for the identifier asked about,
// not for the ancestor where it occurred.
std::filesystem::path FileProviderService::relativePlace(const std::string& domain, const std::string& identifier) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    std::string current = identifier;
    while (current != kRoot) {
        auto item = store_->item(domain, current);
        if (!item || !seen.insert(current).second || !isPlaceableName(item->filename)) {
            throw errorForNonExistentItem(ItemIdentifier(identifier));
        }
        names.push_back(item->filename);
        current = item->parent;
    }
    std::filesystem::path path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) path /= *name;
    return path;
}

std::filesystem::path FileProviderService::userVisibleURL(const Domain& domain, const ItemIdentifier& identifier) {
    auto runtime = requireRuntime(domain.identifier());
    const auto relative = relativePlace(domain.identifier(), identifier.rawValue());
    // Appending an empty path would add a trailing slash, so the root is returned as it is.
    return relative.empty() ? runtime->storage.userVisibleRoot() : runtime->storage.userVisibleRoot() / relative;
}

std::pair<ItemIdentifier, std::string> FileProviderService::identifierForUserVisibleFile(
    const std::filesystem::path& path) {
    std::vector<std::shared_ptr<Runtime>> runtimes;
    {
        // The Runtimes are copied out so that mutex_ is free while a folder is listed below, which
        // may take as long as the extension needs.
        std::lock_guard lock(mutex_);
        for (const auto& [identifier, runtime] : runtimes_) runtimes.push_back(runtime);
    }
    // The comparison works on the text of the path and follows no symbolic links. With a root of
    // /r, /r/x/../a/b becomes a/b and is looked up, /r itself becomes "." and yields the root
    // item, and /q becomes ../q and is skipped.
    const auto normal = path.lexically_normal();
    for (const auto& runtime : runtimes) {
        const auto relative = normal.lexically_relative(runtime->storage.userVisibleRoot());
        if (relative.empty() || *relative.begin() == "..") continue;
        const std::string& domain = runtime->domain.identifier();
        std::string current = kRoot;
        for (const auto& component : relative) {
            const std::string name = component.string();
            if (name == "." || name.empty()) continue;
            auto child = store_->childNamed(domain, current, name);
            if (!child) {
                // A name missing from a folder that was never listed proves nothing, so the folder
                // is listed and the name looked up once more. In a listed folder, or without an
                // extension, the miss stands.
                auto parent = store_->resolvedItem(domain, current);
                if (parent && parent->isFolder() && !parent->childrenListed && runtime->currentExtension()) {
                    onQueue(*runtime, [&](std::shared_ptr<ReplicatedExtension> extension) {
                        if (extension) listFolder(*runtime, *extension, parent->identifier);
                    });
                    child = store_->childNamed(domain, current, name);
                }
            }
            if (!child) {
                throw foundation::Error(foundation::NSCocoaErrorDomain, 4,
                                        foundation::localizedUserInfo("No item is known at this place."));
            }
            current = child->identifier;
        }
        // Resolved once more at the end, because a local identifier met on the way may have been
        // replaced by the extension's in the meantime.
        return {ItemIdentifier(store_->resolve(domain, current)), domain};
    }
    throw notInAReplicatedFolder();
}

void FileProviderService::waitForChangesOnItemsBelowItem(const Domain& domain, const ItemIdentifier& identifier) {
    // Every dirty item of the domain is handed over once more (or put off
    // until the extension can be reached) before this returns.
    auto runtime = requireRuntime(domain.identifier());
    // The extension asks while the item's own change is being handed over
    // (a move waits for what is below it): the changes that must go before
    // it were handed over already, and waiting for the hand-overs would wait
    // for itself.
    if (currentChangeLane == runtime.get()) return;
    {
        // Resolved first because uploading is looked up by the current identifier, and before
        // locking so that the store is not called with runtime->mutex held. An item being handed
        // over itself is not waited for, since its own change may be what is asking.
        const auto resolved = store_->resolve(domain.identifier(), identifier.rawValue());
        std::lock_guard lock(runtime->mutex);
        if (runtime->uploading.count(resolved)) return;
    }
    // Empty work: it returns once this thread has had the domain's turn, so work that held it
    // before has finished.
    onQueue(*runtime, [](auto) {});
    std::uint64_t since = 0;
    {
        // The count is read before the hand-overs are scheduled. If it is 7 here, the wait ends at
        // 8; read afterwards, a quick run could already have made it 8, and the wait would be for
        // a ninth that may not come.
        std::lock_guard lock(runtime->mutex);
        since = runtime->quietRuns;
    }
    scheduleUploads(runtime);
    // Until a look at the changes found nothing more to hand over now.
    std::unique_lock lock(runtime->mutex);
    runtime->quiet.wait(lock, [&] { return runtime->quietRuns > since || runtime->removed; });
}

void FileProviderService::evictItem(const Domain& domain, const ItemIdentifier& identifier) {
    requireRuntime(domain.identifier());
    const auto item = store_->item(domain.identifier(), identifier.rawValue());
    if (!item) throw errorForNonExistentItem(identifier);
    // The hold keeps a download of this item from storing new contents while the eviction is
    // decided and carried out.
    const auto hold = gate_->hold(domain.identifier(), identifier.rawValue());
    const auto below = store_->subtree(domain.identifier(), identifier.rawValue());
    std::vector<std::string> targets;
    std::vector<std::string> files;
    // Shared by the two places that refuse: a dirty row found in the loop, and a store that
    // declines the eviction.
    auto refused = [&] {
        return foundation::Error(
            foundation::NSFileProviderErrorDomain, kErrorUnsyncedEdits,
            {{std::string(foundation::NSLocalizedDescriptionKey),
              std::string("The item has changes that are not uploaded yet, so its contents are kept.")},
             {std::string(kItemIdentifierKey), identifier.rawValue()}});
    };
    for (const auto& record : below) {
        // One dirty item refuses the whole request. The loop just collects, so in a folder of
        // three downloaded files with one dirty, the other two keep their contents as well.
        if (record.dirty) throw refused();
        if (record.downloaded || record.contentsPath) {
            targets.push_back(record.identifier);
            if (record.contentsPath) files.push_back(*record.contentsPath);
        }
    }
    // The table lets go of the contents before the files are deleted. A stop in between leaves an
    // unused file, not a row that names a missing one.
    if (!store_->evict(domain.identifier(), targets)) throw refused();
    removeFiles(files);
}

void FileProviderService::reimportItems(const Domain& domain, const ItemIdentifier& identifier) {
    auto runtime = requireRuntime(domain.identifier());
    if (!runtime->currentExtension()) throw disconnectedError(domain.identifier());
    // An item the table does not hold yet is imported.
    const bool known = store_->item(domain.identifier(), identifier.rawValue()).has_value();
    onQueue(*runtime, [&](std::shared_ptr<ReplicatedExtension> extension) {
        // Checked again, since the domain may have been disconnected while this thread waited for
        // the turn.
        if (!extension) throw disconnectedError(domain.identifier());
        const std::string& id = domain.identifier();
        if (identifier.rawValue() == kRoot) {
            auto enumerator = extension->enumerator(ItemIdentifier::workingSet(), Request());
            if (!enumerator) throw fileProviderError(kErrorNoSuchItem);
            // Invalidates the enumerator on every way out of the block, also when listWorkingSet
            // throws.
            struct Invalidate {
                Enumerator& enumerator;
                ~Invalidate() { enumerator.invalidate(); }
            } invalidate{*enumerator};
            listWorkingSet(*runtime, *enumerator);
        } else {
            try {
                auto item = calls::item(*extension, identifier, options_.callTimeout);
                std::vector<ItemRecord> records{ItemRecord::from(*item)};
                // The folders above an item imported anew, as far as the
                // table does not know them, so that it has a place.
                std::set<std::string> seen{identifier.rawValue()};
                // Climbs until it meets the root, a folder the table holds, or a parent already
                // seen. For f in b in a, with a known, the records are f and b. seen starts with
                // the item itself, so the limit of 256 allows at most 254 folders above it, which
                // bounds the calls made for one import.
                for (std::string parent = records.back().parent;
                     parent != kRoot && seen.insert(parent).second && seen.size() < 256 && !store_->item(id, parent);
                     parent = records.back().parent) {
                    records.push_back(ItemRecord::from(*calls::item(*extension, ItemIdentifier(parent), options_.callTimeout)));
                }
                removeFiles(store_->applyChanges(id, records, {}, std::nullopt));
            } catch (const foundation::Error& error) {
                // A known item the extension no longer has is removed from the table along with
                // its kept files.
                if (!known || error.domain() != foundation::NSFileProviderErrorDomain ||
                    error.code() != kErrorNoSuchItem) {
                    throw;
                }
                removeFiles(store_->applyChanges(id, {}, {identifier.rawValue()}, std::nullopt));
                // Leaves the callback alone; retryMissing below still runs.
                return;
            }
        }
        // Every folder below that was listed is listed anew.
        for (const auto& record : store_->subtree(id, identifier.rawValue())) {
            // Folders that were never listed are passed over; they are listed on first need.
            if (record.childrenListed && record.isFolder()) listFolder(*runtime, *extension, record.identifier);
        }
    });
    // Changes settled because their item was missing may succeed now that items were brought in
    // again.
    retryMissing(*runtime);
}

UbiquitousResourceValues FileProviderService::resourceValues(const std::filesystem::path& path) {
    const auto [identifier, domain] = identifierForUserVisibleFile(path);
    const auto item = store_->item(domain, identifier.rawValue());
    if (!item) throw errorForNonExistentItem(identifier);
    UbiquitousResourceValues values;
    values.isDirectory = item->isFolder();
    // Contents of local origin count as current. Otherwise the versions decide: version 1
    // downloaded with version 1 in the table is current, version 1 with version 2 is downloaded
    // but stale. An item with neither keeps the default status.
    if (item->hasLocalContents()) {
        values.downloadingStatus = NSURLUbiquitousItemDownloadingStatusCurrent;
    } else if (item->downloaded) {
        values.downloadingStatus = item->downloadedVersion == item->contentVersion
                                       ? NSURLUbiquitousItemDownloadingStatusCurrent
                                       : NSURLUbiquitousItemDownloadingStatusDownloaded;
    }
    values.isUploaded = !item->dirty;
    // The domain may have gone since the path was looked up; then the values are answered without
    // the upload state.
    if (auto runtime = this->runtime(domain)) {
        {
            std::lock_guard lock(runtime->mutex);
            values.isUploading = runtime->uploading.count(identifier.rawValue()) > 0;
        }
        if (auto retried = runtime->longRetried(identifier.rawValue())) values.uploadingError = retried->text();
    }
    return values;
}

// --- protocol helpers ---

nlohmann::ordered_json FileProviderService::itemJSON(const ItemRecord& record) {
    using Json = nlohmann::ordered_json;
    // Versions are opaque bytes, so they travel as base64: the two bytes "v1" become "djE=". A
    // missing version is null, which differs from an empty one, given as an empty string.
    auto version = [](const std::optional<Bytes>& bytes) -> Json {
        if (!bytes) return nullptr;
        return foundation::base64EncodedString(*bytes);
    };
    // An ordered object keeps the keys in the order they are set here, so moving a line changes
    // the printed output.
    Json json = Json::object();
    json["identifier"] = record.identifier;
    json["parentIdentifier"] = record.parent;
    json["filename"] = record.filename;
    json["contentType"] = record.contentType;
    json["capabilities"] = record.capabilities ? Json(*record.capabilities) : Json(nullptr);
    json["documentSize"] = record.documentSize ? Json(*record.documentSize) : Json(nullptr);
    json["contentModificationDate"] =
        record.contentModificationDate ? Json(*record.contentModificationDate) : Json(nullptr);
    json["contentVersion"] = version(record.contentVersion);
    json["metadataVersion"] = version(record.metadataVersion);
    // With exceptions turned off, malformed text parses to a discarded value, which is neither
    // array nor object. Readers therefore get an empty array here, and an empty object for
    // userInfo, instead of a failure.
    auto decorations = Json::parse(record.decorations, nullptr, false);
    json["decorations"] = decorations.is_array() ? decorations : Json::array();
    auto userInfo = Json::parse(record.userInfo, nullptr, false);
    json["userInfo"] = userInfo.is_object() ? userInfo : Json::object();
    json["downloaded"] = record.downloaded;
    json["dirty"] = record.dirty;
    return json;
}

nlohmann::json FileProviderService::itemsPage(const std::string& domain, const std::string& after, std::size_t limit) {
    // Reads one row more than asked to learn whether another page follows. With a limit of 2 and
    // three rows back, the third is dropped, more is true and last names the second, which the
    // caller passes as after for the next page. A limit of 0 is raised to 1.
    limit = std::clamp<std::size_t>(limit, 1, 1000);
    auto records = store_->items(domain, after, limit + 1);
    nlohmann::json items = nlohmann::json::array();
    const bool more = records.size() > limit;
    if (more) records.resize(limit);
    auto runtime = requireRuntime(domain);
    for (const auto& record : records) {
        if (record.identifier == kRoot) continue;
        // The ordered object is written out and parsed again to get the plain json type of the
        // page, to which the retry fields are then added.
        auto json = nlohmann::json::parse(itemJSON(record).dump());
        // A change of the item tried again and again says why.
        if (auto retried = runtime->longRetried(record.identifier)) {
            json["uploadingError"] = retried->text();
            json["uploadAttempts"] = retried->failures;
        }
        items.push_back(std::move(json));
    }
    // The root row is skipped but still counts as read.
    nlohmann::json page = {{"items", std::move(items)}, {"more", more}};
    // An empty page has no last, so a caller has to look for the key before using it.
    if (!records.empty()) page["last"] = records.back().identifier;
    return page;
}

// --- the front end's seam ---

std::optional<ItemRecord> FileProviderService::item(const std::string& domain, const ItemIdentifier& identifier) {
    // Called for its exception: an unknown domain throws, while an unknown item in a known domain
    // answers nullopt.
    requireRuntime(domain);
    return store_->resolvedItem(domain, identifier.rawValue());
}

std::vector<ItemRecord> FileProviderService::children(const std::string& domain, const ItemIdentifier& requested) {
    auto runtime = requireRuntime(domain);
    auto record = store_->resolvedItem(domain, requested.rawValue());
    if (!record) throw errorForNonExistentItem(requested);
    // From here on the record's own identifier counts, as the requested one may be a local
    // identifier since replaced.
    const ItemIdentifier folder(record->identifier);
    if (record->isFolder() && !record->childrenListed && runtime->currentExtension()) {
        onQueue(*runtime, [&](std::shared_ptr<ReplicatedExtension> extension) {
            // Read again once the turn is held: of two threads asking for the same unlisted
            // folder, the second finds it listed and spares the extension a second listing.
            auto again = store_->item(domain, folder.rawValue());
            if (extension && again && !again->childrenListed) listFolder(*runtime, *extension, folder.rawValue());
        });
    }
    // Without an extension an unlisted folder is no error; the answer is what the table holds,
    // possibly nothing.
    return store_->children(domain, folder.rawValue());
}

std::filesystem::path FileProviderService::contents(const std::string& domain, const ItemIdentifier& requested) {
    auto runtime = requireRuntime(domain);
    std::optional<ItemGate::Hold> hold;
    // The item is held under the identifier it resolves to, and the hold lasts until the method
    // returns. A second caller for the same item thus waits and then finds the file the first one
    // stored.
    const ItemIdentifier identifier(gate_->holdResolved(hold, domain, requested.rawValue(), [&](const std::string& raw) {
        return store_->resolve(domain, raw);
    }));
    auto record = store_->item(domain, identifier.rawValue());
    if (!record) throw errorForNonExistentItem(identifier);
    std::error_code error;
    // A kept file is used if it exists and holds local contents or the version the table names.
    // With version 1 downloaded and version 2 in the table it is fetched anew, and so it is when
    // the file has vanished from disk.
    if (record->contentsPath && std::filesystem::exists(*record->contentsPath, error) &&
        (record->hasLocalContents() || record->downloadedVersion == record->contentVersion)) {
        return *record->contentsPath;
    }
    auto extension = runtime->currentExtension();
    if (!extension) throw disconnectedError(domain);
    // Called without onQueue, so a long download does not keep the domain's other work waiting;
    // the item's hold is what orders it.
    auto fetched = calls::fetchContents(*extension, identifier, options_.callTimeout);
    // A fresh random name leaves the earlier file untouched until the table names the new one.
    const auto kept = runtime->contentsDirectory() / foundation::UUID::random().uuidString();
    moveFile(fetched.file, kept);
    const auto version = fetched.item->itemVersion();
    // The item may have changed meanwhile; its record is what was fetched.
    removeFiles(store_->applyChanges(domain, {ItemRecord::from(*fetched.item)}, {}, std::nullopt));
    // Follows applyChanges, which puts the fetched item in the table first, and records the
    // version that came with the file, not the one read before the download.
    store_->setContents(domain, identifier.rawValue(), true,
                        version ? std::optional(version->contentVersion()) : std::nullopt, kept.string());
    // The earlier file goes last, when the row no longer points to it.
    if (record->contentsPath && *record->contentsPath != kept.string()) removeFiles({*record->contentsPath});
    return kept;
}

}  // namespace fileprovider
