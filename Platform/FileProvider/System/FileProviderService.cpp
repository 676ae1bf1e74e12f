#include "Platform/FileProvider/System/FileProviderService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <set>

#include "Platform/FileProvider/Framework/ContentType.h"
#include "Platform/FileProvider/Framework/DomainStorage.h"
#include "Platform/FileProvider/Framework/ExtensionFactory.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/System/PluginLoader.h"
#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/DispatchTimer.h"
#include "Platform/Foundation/SerialQueue.h"
#include "Platform/Foundation/UUID.h"

namespace fileprovider {
namespace {

const std::string kRoot(kRootContainerRawValue);
const std::string kWorkingSet(kWorkingSetRawValue);

// Set on a domain queue's thread while it runs work, so work there that needs
// the queue runs at once instead of waiting for itself.
thread_local const void* currentQueueOwner = nullptr;

bool isPlaceableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

foundation::Error unknownDomain(const std::string& identifier) {
    return foundation::Error(foundation::NSFileProviderErrorDomain, kErrorProviderNotFound,
                             foundation::localizedUserInfo("No domain " + identifier + " is added."));
}

foundation::Error notInAReplicatedFolder() {
    return foundation::Error(foundation::NSCocoaErrorDomain, 4,
                             foundation::localizedUserInfo("The file is not in a replicated folder."));
}

foundation::Error disconnectedError(const std::string& identifier) {
    return foundation::Error(foundation::NSFileProviderErrorDomain, kErrorDomainDisabled,
                             foundation::localizedUserInfo("The domain " + identifier + " is disconnected."));
}

foundation::Error posixError(int code, const std::string& what) {
    return foundation::Error(foundation::NSPOSIXErrorDomain, code,
                             foundation::localizedUserInfo(what + ": " + std::strerror(code)));
}

std::string nowStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &utc);
    return text;
}

// Moves a file into place, copying when it lies on another file system.
void moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (!error) return;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) throw posixError(error.value(), "Cannot keep the contents at " + to.string());
    std::filesystem::remove(from, error);
}

}  // namespace

// Waits so that one item is worked on by one caller at a time.
class FileProviderService::ItemGate {
public:
    class Hold {
    public:
        Hold(ItemGate& gate, std::string key) : gate_(gate), key_(std::move(key)) {
            std::unique_lock lock(gate_.mutex_);
            gate_.free_.wait(lock, [&] { return !gate_.busy_.count(key_); });
            gate_.busy_.insert(key_);
        }
        ~Hold() {
            std::lock_guard lock(gate_.mutex_);
            gate_.busy_.erase(key_);
            gate_.free_.notify_all();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        ItemGate& gate_;
        std::string key_;
    };

    Hold hold(const std::string& domain, const std::string& identifier) {
        return Hold(*this, domain + '\0' + identifier);
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    std::set<std::string> busy_;
};

struct FileProviderService::Runtime {
    explicit Runtime(DomainRecord r)
        : record(std::move(r)),
          domain(record.identifier, record.displayName),
          storage(domain),
          queue(std::make_shared<foundation::SerialQueue>("fileproviderd." + record.identifier)),
          changes(std::make_shared<foundation::SerialQueue>("fileproviderd.changes." + record.identifier)) {}

    std::mutex mutex;
    DomainRecord record;                               // guarded by mutex (connection state)
    const Domain domain;
    const DomainStorage storage;
    const std::shared_ptr<foundation::SerialQueue> queue;
    std::shared_ptr<ReplicatedExtension> extension;    // guarded by mutex; none while disconnected
    bool removed = false;                              // guarded by mutex
    bool passQueued = false;                           // guarded by mutex
    std::vector<std::function<void()>> waiting;        // guarded by mutex: ends of the queued pass
    int failures = 0;                                  // on the queue only
    std::unique_ptr<foundation::DispatchTimer> retry;  // guarded by mutex
    // Local changes handed to the extension.
    const std::shared_ptr<foundation::SerialQueue> changes;
    bool uploadsQueued = false;                              // guarded by mutex
    std::set<std::string> uploading;                         // guarded by mutex: identifiers
    std::set<std::string> uploadingFiles;                    // guarded by mutex: their contents
    int uploadFailures = 0;                                  // on the changes queue only
    std::unique_ptr<foundation::DispatchTimer> uploadRetry;  // guarded by mutex

    std::shared_ptr<ReplicatedExtension> currentExtension() {
        std::lock_guard lock(mutex);
        return removed || record.disconnected ? nullptr : extension;
    }
    std::filesystem::path contentsDirectory() const {
        auto path = storage.directory() / "Contents";
        ::mkdir(path.c_str(), 0700);
        return path;
    }
};

std::shared_ptr<FileProviderService> FileProviderService::make(Options options) {
    const auto root = DomainStorage::storageRoot();
    std::error_code error;
    std::filesystem::create_directories(root, error);
    ::chmod(root.c_str(), 0700);
    auto store = std::make_unique<ServiceStore>(root / ".service.sqlite");
    return std::shared_ptr<FileProviderService>(new FileProviderService(std::move(options), std::move(store)));
}

FileProviderService::FileProviderService(Options options, std::unique_ptr<ServiceStore> store)
    : options_(std::move(options)), store_(std::move(store)), gate_(std::make_unique<ItemGate>()) {}

FileProviderService::~FileProviderService() { stop(); }

void FileProviderService::start() {
    for (auto record : store_->domains()) {
        if (record.disconnected && record.temporary) {
            store_->setConnection(record.identifier, false, "", false);
            record.disconnected = false;
            record.temporary = false;
            record.disconnectReason.clear();
        }
        std::shared_ptr<Runtime> runtime;
        try {
            runtime = std::make_shared<Runtime>(record);
        } catch (const std::exception& e) {
            std::cerr << "orvane-fileproviderd: domain " << record.identifier << " skipped: " << e.what() << '\n';
            continue;
        }
        {
            std::lock_guard lock(mutex_);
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

void FileProviderService::stop() {
    std::map<std::string, std::shared_ptr<Runtime>> runtimes;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        runtimes.swap(runtimes_);
    }
    for (auto& [identifier, runtime] : runtimes) letGo(runtime);
}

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
    ExtensionContext context{kExtensionContractVersion, runtime->domain, shared_from_this()};
    auto extension = PluginLoader::createExtension(plugin, context);
    {
        std::lock_guard lock(runtime->mutex);
        if (runtime->removed) {
            extension->invalidate();
            return;
        }
        runtime->extension = extension;
    }
    schedulePass(runtime, nullptr);
    scheduleUploads(runtime);
}

// The extension is let go, no retry stays scheduled and queued work has ended.
void FileProviderService::letGo(const std::shared_ptr<Runtime>& runtime) {
    std::shared_ptr<ReplicatedExtension> extension;
    std::unique_ptr<foundation::DispatchTimer> retry;
    std::unique_ptr<foundation::DispatchTimer> uploadRetry;
    {
        std::lock_guard lock(runtime->mutex);
        runtime->removed = true;
        extension = std::move(runtime->extension);
        retry = std::move(runtime->retry);
        uploadRetry = std::move(runtime->uploadRetry);
    }
    if (retry) retry->cancel();
    if (uploadRetry) uploadRetry->cancel();
    if (extension) extension->invalidate();
    if (currentQueueOwner != runtime.get()) runtime->queue->sync([] {});
    runtime->changes->sync([] {});
}

void FileProviderService::schedulePass(const std::shared_ptr<Runtime>& runtime, std::function<void()> done) {
    {
        std::lock_guard lock(runtime->mutex);
        if (done) runtime->waiting.push_back(std::move(done));
        if (runtime->passQueued) return;
        runtime->passQueued = true;
    }
    std::weak_ptr<FileProviderService> weak = weak_from_this();
    runtime->queue->async([weak, runtime] {
        if (auto self = weak.lock()) {
            self->runPass(runtime);
            return;
        }
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(runtime->mutex);
            runtime->passQueued = false;
            waiting.swap(runtime->waiting);
        }
        for (auto& done : waiting) done();
    });
}

void FileProviderService::runPass(const std::shared_ptr<Runtime>& runtime) {
    currentQueueOwner = runtime.get();
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(runtime->mutex);
        runtime->passQueued = false;
        waiting.swap(runtime->waiting);
    }
    if (auto extension = runtime->currentExtension()) {
        try {
            workingSetPass(*runtime, *extension);
            runtime->failures = 0;
        } catch (...) {
            const auto error = foundation::toError(std::current_exception());
            std::cerr << "orvane-fileproviderd: working set of " << runtime->domain.identifier() << ": "
                      << describe(error) << '\n';
            if (error.domain() == foundation::NSFileProviderErrorDomain && error.code() == kErrorServerUnreachable) {
                scheduleRetry(runtime);
            }
        }
    }
    currentQueueOwner = nullptr;
    for (auto& done : waiting) done();
}

std::chrono::milliseconds FileProviderService::retryDelay(int failures) const {
    auto delay = options_.firstRetryDelay;
    for (int i = 0; i < failures && delay < options_.maxRetryDelay; ++i) delay *= 2;
    return std::min(delay, options_.maxRetryDelay);
}

void FileProviderService::scheduleRetry(const std::shared_ptr<Runtime>& runtime) {
    const auto delay = retryDelay(runtime->failures++);
    auto timer = std::make_unique<foundation::DispatchTimer>(runtime->queue);
    std::weak_ptr<FileProviderService> weak = weak_from_this();
    std::weak_ptr<Runtime> weakRuntime = runtime;
    timer->setEventHandler([weak, weakRuntime] {
        auto self = weak.lock();
        auto runtime = weakRuntime.lock();
        if (self && runtime) self->schedulePass(runtime, nullptr);
    });
    timer->schedule(std::chrono::duration_cast<foundation::Clock::Duration>(delay), std::nullopt);
    std::unique_ptr<foundation::DispatchTimer> previous;
    {
        std::lock_guard lock(runtime->mutex);
        if (runtime->removed) return;
        timer->resume();
        previous = std::exchange(runtime->retry, std::move(timer));
    }
    if (previous) previous->cancel();
}

namespace {

// An item of the table, as the extension is handed it.
class StoredItem final : public Item {
public:
    StoredItem(ItemRecord record, std::optional<std::int64_t> size, std::optional<Date> modified)
        : record_(std::move(record)), size_(size), modified_(modified) {}
    ItemIdentifier itemIdentifier() const override { return ItemIdentifier(record_.identifier); }
    ItemIdentifier parentItemIdentifier() const override { return ItemIdentifier(record_.parent); }
    std::string filename() const override { return record_.filename; }
    std::optional<ItemVersion> itemVersion() const override {
        return ItemVersion(record_.contentVersion.value_or(Bytes()), record_.metadataVersion.value_or(Bytes()));
    }
    std::optional<ContentType> contentType() const override { return ContentType(record_.contentType); }
    std::optional<ItemCapabilities> capabilities() const override {
        if (!record_.capabilities) return std::nullopt;
        return ItemCapabilities::fromRawValue(static_cast<ItemCapabilities::RawValue>(*record_.capabilities));
    }
    std::optional<std::int64_t> documentSize() const override { return size_; }
    std::optional<Date> contentModificationDate() const override { return modified_; }

private:
    ItemRecord record_;
    std::optional<std::int64_t> size_;
    std::optional<Date> modified_;
};

}  // namespace

void FileProviderService::scheduleUploads(const std::shared_ptr<Runtime>& runtime) {
    {
        std::lock_guard lock(runtime->mutex);
        if (runtime->uploadsQueued || runtime->removed) return;
        runtime->uploadsQueued = true;
    }
    std::weak_ptr<FileProviderService> weak = weak_from_this();
    runtime->changes->async([weak, runtime] {
        {
            std::lock_guard lock(runtime->mutex);
            runtime->uploadsQueued = false;
        }
        if (auto self = weak.lock()) self->runUploads(runtime);
    });
}

void FileProviderService::runUploads(const std::shared_ptr<Runtime>& runtime) {
    const std::string& domain = runtime->domain.identifier();
    std::set<std::string> tried;
    for (;;) {
        auto extension = runtime->currentExtension();
        if (!extension) return;
        std::optional<ItemRecord> next;
        for (const auto& record : store_->dirtyItems(domain)) {
            if (!tried.count(record.identifier + '\0' + record.contentsPath.value_or(""))) {
                next = record;
                break;
            }
        }
        if (!next) {
            runtime->uploadFailures = 0;
            return;
        }
        tried.insert(next->identifier + '\0' + next->contentsPath.value_or(""));
        if (!upload(runtime, *extension, *next)) return;
    }
}

bool FileProviderService::upload(const std::shared_ptr<Runtime>& runtime, ReplicatedExtension& extension,
                                 const ItemRecord& record) {
    const std::string& domain = runtime->domain.identifier();
    if (!record.contentsPath) return true;
    const std::string file = *record.contentsPath;
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) return true;  // nothing to hand over; it stays dirty
    struct stat info {};
    std::optional<Date> modified;
    if (::stat(file.c_str(), &info) == 0) {
        modified = Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    }
    {
        std::lock_guard lock(runtime->mutex);
        runtime->uploading.insert(record.identifier);
        runtime->uploadingFiles.insert(file);
    }
    struct Done {
        Runtime& runtime;
        const std::string& identifier;
        const std::string& file;
        ~Done() {
            std::lock_guard lock(runtime.mutex);
            runtime.uploading.erase(identifier);
            runtime.uploadingFiles.erase(file);
        }
    };
    std::optional<calls::Modification> answer;
    std::optional<foundation::Error> failure;
    {
        Done done{*runtime, record.identifier, file};
        auto item = std::make_shared<StoredItem>(record, static_cast<std::int64_t>(size), modified);
        const ItemVersion base(record.contentVersion.value_or(Bytes()), record.metadataVersion.value_or(Bytes()));
        try {
            answer = calls::modifyItem(extension, item, base, {ItemField::contents, ItemField::contentModificationDate},
                                       std::filesystem::path(file), options_.callTimeout);
        } catch (...) {
            failure = foundation::toError(std::current_exception());
        }
    }
    if (failure) {
        std::cerr << "orvane-fileproviderd: handing the changes of " << record.identifier << " over: "
                  << describe(*failure) << '\n';
        if (failure->domain() == foundation::NSFileProviderErrorDomain &&
            failure->code() == kErrorServerUnreachable) {
            const auto delay = retryDelay(runtime->uploadFailures++);
            auto timer = std::make_unique<foundation::DispatchTimer>(runtime->changes);
            std::weak_ptr<FileProviderService> weak = weak_from_this();
            std::weak_ptr<Runtime> weakRuntime = runtime;
            timer->setEventHandler([weak, weakRuntime] {
                auto self = weak.lock();
                auto runtime = weakRuntime.lock();
                if (self && runtime) self->scheduleUploads(runtime);
            });
            timer->schedule(std::chrono::duration_cast<foundation::Clock::Duration>(delay), std::nullopt);
            std::unique_ptr<foundation::DispatchTimer> previous;
            {
                std::lock_guard lock(runtime->mutex);
                if (runtime->removed) return false;
                timer->resume();
                previous = std::exchange(runtime->uploadRetry, std::move(timer));
            }
            if (previous) previous->cancel();
            return false;
        }
        return true;  // left dirty; handed over again when the domain next starts
    }
    runtime->uploadFailures = 0;
    const auto hold = gate_->hold(domain, record.identifier);
    std::optional<ItemRecord> updated;
    if (answer->item && answer->item->itemIdentifier().rawValue() == record.identifier) {
        updated = ItemRecord::from(*answer->item);
    }
    if (!store_->finishUpload(domain, record.identifier, file, updated)) {
        // Changed again meanwhile: the newer contents go next; these are
        // kept no longer unless they are still the item's.
        const auto current = store_->item(domain, record.identifier);
        if (!current || current->contentsPath != file) removeFiles({file});
    }
    return true;
}

void FileProviderService::workingSetPass(Runtime& runtime, ReplicatedExtension& extension) {
    const std::string& domain = runtime.domain.identifier();
    auto enumerator = extension.enumerator(ItemIdentifier::workingSet(), Request());
    if (!enumerator) throw fileProviderError(kErrorNoSuchItem);
    struct Invalidate {
        Enumerator& enumerator;
        ~Invalidate() { enumerator.invalidate(); }
    } invalidate{*enumerator};

    auto record = store_->domain(domain);
    if (!record) return;
    if (!record->anchor) {
        listWorkingSet(runtime, *enumerator);
        return;
    }
    Bytes anchor = *record->anchor;
    for (;;) {
        calls::ChangeBatch batch;
        try {
            batch = calls::changes(*enumerator, SyncAnchor(anchor), options_.callTimeout);
        } catch (const foundation::Error& error) {
            if (error.domain() == foundation::NSFileProviderErrorDomain && error.code() == kErrorSyncAnchorExpired) {
                listWorkingSet(runtime, *enumerator);
                return;
            }
            throw;
        }
        if (!runtime.currentExtension()) return;  // disconnected or removed meanwhile: nothing is applied
        std::vector<ItemRecord> updates;
        for (const auto& item : batch.updated) {
            if (item->itemIdentifier().rawValue() != kRoot) updates.push_back(ItemRecord::from(*item));
        }
        std::vector<std::string> deletions;
        for (const auto& identifier : batch.deleted) {
            if (identifier.rawValue() != kRoot) deletions.push_back(identifier.rawValue());
        }
        removeFiles(store_->applyChanges(domain, updates, deletions, batch.anchor.data()));
        if (!batch.moreComing) return;
        if (batch.anchor.data() == anchor) {
            throw foundation::Error(foundation::NSFileProviderErrorDomain, kErrorCannotSynchronize,
                                    foundation::localizedUserInfo("More changes were promised from the same anchor."));
        }
        anchor = batch.anchor.data();
    }
}

void FileProviderService::listWorkingSet(Runtime& runtime, Enumerator& enumerator) {
    // Listed first, then asked for its anchor: an extension may set its
    // anchor while it lists.
    const auto items = calls::listAll(enumerator, options_.callTimeout);
    const auto anchor = calls::currentSyncAnchor(enumerator, options_.callTimeout);
    if (!runtime.currentExtension()) return;
    std::vector<ItemRecord> records;
    for (const auto& item : items) {
        if (item->itemIdentifier().rawValue() != kRoot) records.push_back(ItemRecord::from(*item));
    }
    std::optional<Bytes> stored;
    if (anchor) stored = anchor->data();
    removeFiles(store_->replaceChildren(runtime.domain.identifier(), kRoot, records, std::optional(stored)));
}

void FileProviderService::listFolder(Runtime& runtime, ReplicatedExtension& extension, const std::string& folder) {
    auto enumerator = extension.enumerator(ItemIdentifier(folder), Request());
    if (!enumerator) throw errorForNonExistentItem(ItemIdentifier(folder));
    struct Invalidate {
        Enumerator& enumerator;
        ~Invalidate() { enumerator.invalidate(); }
    } invalidate{*enumerator};
    const auto items = calls::listAll(*enumerator, options_.callTimeout);
    if (!runtime.currentExtension()) return;
    std::vector<ItemRecord> records;
    for (const auto& item : items) {
        if (item->itemIdentifier().rawValue() != kRoot) records.push_back(ItemRecord::from(*item));
    }
    removeFiles(store_->replaceChildren(runtime.domain.identifier(), folder, records, std::nullopt));
}

void FileProviderService::onQueue(Runtime& runtime,
                                  const std::function<void(std::shared_ptr<ReplicatedExtension>)>& work) {
    if (currentQueueOwner == &runtime) {
        work(runtime.currentExtension());
        return;
    }
    std::exception_ptr failure;
    runtime.queue->sync([&] {
        currentQueueOwner = &runtime;
        try {
            work(runtime.currentExtension());
        } catch (...) {
            failure = std::current_exception();
        }
        currentQueueOwner = nullptr;
    });
    if (failure) std::rethrow_exception(failure);
}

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

void FileProviderService::signal(const std::string& domain, const ItemIdentifier& container,
                                 std::function<void()> done) {
    auto runtime = requireRuntime(domain);
    if (!runtime->currentExtension()) {
        if (done) done();
        return;
    }
    if (container.rawValue() == kWorkingSet || container.rawValue() == kRoot) {
        schedulePass(runtime, std::move(done));
        return;
    }
    // A folder: listed again when it has been listed.
    std::weak_ptr<FileProviderService> weak = weak_from_this();
    runtime->queue->async([weak, runtime, folder = container.rawValue(), done = std::move(done)] {
        auto self = weak.lock();
        if (self) {
            currentQueueOwner = runtime.get();
            try {
                auto item = self->store_->item(runtime->domain.identifier(), folder);
                auto extension = runtime->currentExtension();
                if (item && item->childrenListed && extension) self->listFolder(*runtime, *extension, folder);
            } catch (...) {
                std::cerr << "orvane-fileproviderd: listing " << folder << ": "
                          << describe(foundation::toError(std::current_exception())) << '\n';
            }
            currentQueueOwner = nullptr;
        }
        if (done) done();
    });
}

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
    return relative.empty() ? runtime->storage.userVisibleRoot() : runtime->storage.userVisibleRoot() / relative;
}

std::pair<ItemIdentifier, std::string> FileProviderService::identifierForUserVisibleFile(
    const std::filesystem::path& path) {
    std::vector<std::shared_ptr<Runtime>> runtimes;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [identifier, runtime] : runtimes_) runtimes.push_back(runtime);
    }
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
                auto parent = store_->item(domain, current);
                if (parent && parent->isFolder() && !parent->childrenListed && runtime->currentExtension()) {
                    onQueue(*runtime, [&](std::shared_ptr<ReplicatedExtension> extension) {
                        if (extension) listFolder(*runtime, *extension, current);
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
        return {ItemIdentifier(current), domain};
    }
    throw notInAReplicatedFolder();
}

void FileProviderService::waitForChangesOnItemsBelowItem(const Domain& domain, const ItemIdentifier&) {
    // Every dirty item of the domain is handed over once more (or put off
    // until the extension can be reached) before this returns.
    auto runtime = requireRuntime(domain.identifier());
    onQueue(*runtime, [](auto) {});
    scheduleUploads(runtime);
    runtime->changes->sync([] {});
}

void FileProviderService::addDomain(const Domain& domain, const std::string& extensionPath) {
    if (!domain.identifier().empty() && domain.identifier().front() == '.') {
        throw foundation::Error(foundation::NSPOSIXErrorDomain, EINVAL,
                                foundation::localizedUserInfo("A domain identifier cannot begin with a dot."));
    }
    DomainStorage storage(domain);  // refuses identifiers that cannot name a folder
    {
        std::lock_guard lock(mutex_);
        if (stopped_) throw fileProviderError(kErrorProviderNotFound);
        if (runtimes_.count(domain.identifier())) return;
    }
    DomainRecord record;
    record.identifier = domain.identifier();
    record.displayName = domain.displayName();
    record.extensionPath = extensionPath;
    if (!store_->addDomain(record)) return;
    storage.userVisibleRoot();
    storage.temporaryDirectory();
    auto runtime = std::make_shared<Runtime>(record);
    {
        std::lock_guard lock(mutex_);
        runtimes_[record.identifier] = runtime;
    }
    try {
        connect(runtime);
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            runtimes_.erase(record.identifier);
        }
        letGo(runtime);
        store_->removeDomain(record.identifier);
        std::error_code ignored;
        std::filesystem::remove_all(storage.directory(), ignored);
        throw;
    }
}

std::optional<std::filesystem::path> FileProviderService::preserveDirtyItems(Runtime& runtime) {
    const std::string& domain = runtime.domain.identifier();
    const auto dirty = store_->dirtyItems(domain);
    std::optional<std::filesystem::path> folder;
    for (const auto& item : dirty) {
        if (!item.contentsPath) continue;
        std::error_code error;
        if (!std::filesystem::exists(*item.contentsPath, error)) continue;
        if (!folder) {
            folder = DomainStorage::storageRoot() / ".Preserved" / (domain + " " + nowStamp());
            std::filesystem::create_directories(*folder, error);
            if (error) throw posixError(error.value(), "Cannot make " + folder->string());
        }
        std::filesystem::path relative;
        try {
            relative = relativePlace(domain, item.identifier);
        } catch (...) {
            relative = isPlaceableName(item.filename) ? std::filesystem::path(item.filename)
                                                      : std::filesystem::path(item.identifier).filename();
        }
        if (relative.empty()) relative = "item";
        auto target = *folder / relative;
        std::filesystem::create_directories(target.parent_path(), error);
        for (int n = 2; std::filesystem::exists(target, error); ++n) {
            target = target.parent_path() / (relative.stem().string() + " " + std::to_string(n) +
                                             relative.extension().string());
        }
        // A link first, so the contents are in both places until the domain
        // is gone; a copy where links cannot be made.
        if (::link(item.contentsPath->c_str(), target.c_str()) != 0) {
            std::filesystem::copy_file(*item.contentsPath, target, error);
            if (error) throw posixError(error.value(), "Cannot keep " + target.string());
        }
    }
    return folder;
}

std::optional<std::filesystem::path> FileProviderService::removeDomain(const Domain& domain, DomainRemovalMode mode) {
    std::shared_ptr<Runtime> runtime;
    {
        std::lock_guard lock(mutex_);
        auto found = runtimes_.find(domain.identifier());
        if (found == runtimes_.end()) throw unknownDomain(domain.identifier());
        runtime = found->second;
        runtimes_.erase(found);
    }
    letGo(runtime);
    std::optional<std::filesystem::path> preserved;
    try {
        if (mode == DomainRemovalMode::preserveDirtyUserData) preserved = preserveDirtyItems(*runtime);
    } catch (...) {
        // Nothing is removed when the dirty contents cannot be kept: the
        // domain goes on as it was.
        if (auto record = store_->domain(domain.identifier())) {
            auto restored = std::make_shared<Runtime>(*record);
            {
                std::lock_guard lock(mutex_);
                runtimes_[domain.identifier()] = restored;
            }
            if (!record->disconnected) {
                try {
                    connect(restored);
                } catch (...) {
                }
            }
        }
        throw;
    }
    store_->removeDomain(domain.identifier());
    std::error_code ignored;
    std::filesystem::remove_all(runtime->storage.directory(), ignored);
    return preserved;
}

std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> FileProviderService::removeAllDomains() {
    std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> removed;
    for (const auto& record : store_->domains()) {
        removed.emplace_back(record.identifier, removeDomain(Domain(record.identifier, record.displayName),
                                                             DomainRemovalMode::preserveDirtyUserData));
    }
    return removed;
}

std::vector<Domain> FileProviderService::domains() {
    std::vector<Domain> domains;
    for (const auto& record : store_->domains()) {
        Domain domain(record.identifier, record.displayName);
        domain.setDisconnected(record.disconnected);
        domains.push_back(std::move(domain));
    }
    return domains;
}

nlohmann::json FileProviderService::domainRecords() {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& record : store_->domains()) {
        std::string root;
        try {
            root = DomainStorage(Domain(record.identifier, record.displayName)).userVisibleRoot().string();
        } catch (...) {
        }
        records.push_back({{"identifier", record.identifier},
                           {"displayName", record.displayName},
                           {"disconnected", record.disconnected},
                           {"reason", record.disconnectReason},
                           {"temporary", record.temporary},
                           {"userVisibleRoot", root}});
    }
    return records;
}

void FileProviderService::disconnect(const Domain& domain, const std::string& reason,
                                     DomainDisconnectionOptions options) {
    auto runtime = requireRuntime(domain.identifier());
    const bool temporary = options.contains(DomainDisconnectionOption::temporary);
    store_->setConnection(domain.identifier(), true, reason, temporary);
    std::shared_ptr<ReplicatedExtension> extension;
    std::unique_ptr<foundation::DispatchTimer> retry;
    {
        std::lock_guard lock(runtime->mutex);
        runtime->record.disconnected = true;
        runtime->record.disconnectReason = reason;
        runtime->record.temporary = temporary;
        extension = std::move(runtime->extension);
        retry = std::move(runtime->retry);
    }
    if (retry) retry->cancel();
    if (extension) extension->invalidate();
    // Work under way ends before the answer, so nothing is called afterwards.
    onQueue(*runtime, [](auto) {});
}

void FileProviderService::reconnect(const Domain& domain) {
    auto runtime = requireRuntime(domain.identifier());
    {
        std::lock_guard lock(runtime->mutex);
        if (!runtime->record.disconnected && runtime->extension) return;
    }
    store_->setConnection(domain.identifier(), false, "", false);
    {
        std::lock_guard lock(runtime->mutex);
        runtime->record.disconnected = false;
        runtime->record.disconnectReason.clear();
        runtime->record.temporary = false;
    }
    connect(runtime);
}

void FileProviderService::evictItem(const Domain& domain, const ItemIdentifier& identifier) {
    requireRuntime(domain.identifier());
    const auto item = store_->item(domain.identifier(), identifier.rawValue());
    if (!item) throw errorForNonExistentItem(identifier);
    const auto hold = gate_->hold(domain.identifier(), identifier.rawValue());
    const auto below = store_->subtree(domain.identifier(), identifier.rawValue());
    std::vector<std::string> targets;
    std::vector<std::string> files;
    auto refused = [&] {
        return foundation::Error(
            foundation::NSFileProviderErrorDomain, kErrorUnsyncedEdits,
            {{std::string(foundation::NSLocalizedDescriptionKey),
              std::string("The item has changes that are not uploaded yet, so its contents are kept.")},
             {std::string(kItemIdentifierKey), identifier.rawValue()}});
    };
    for (const auto& record : below) {
        if (record.dirty) throw refused();
        if (record.downloaded || record.contentsPath) {
            targets.push_back(record.identifier);
            if (record.contentsPath) files.push_back(*record.contentsPath);
        }
    }
    if (!store_->evict(domain.identifier(), targets)) throw refused();
    removeFiles(files);
}

void FileProviderService::reimportItems(const Domain& domain, const ItemIdentifier& identifier) {
    auto runtime = requireRuntime(domain.identifier());
    if (!runtime->currentExtension()) throw disconnectedError(domain.identifier());
    // An item the table does not hold yet is imported.
    const bool known = store_->item(domain.identifier(), identifier.rawValue()).has_value();
    onQueue(*runtime, [&](std::shared_ptr<ReplicatedExtension> extension) {
        if (!extension) throw disconnectedError(domain.identifier());
        const std::string& id = domain.identifier();
        if (identifier.rawValue() == kRoot) {
            auto enumerator = extension->enumerator(ItemIdentifier::workingSet(), Request());
            if (!enumerator) throw fileProviderError(kErrorNoSuchItem);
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
                for (std::string parent = records.back().parent;
                     parent != kRoot && seen.insert(parent).second && seen.size() < 256 && !store_->item(id, parent);
                     parent = records.back().parent) {
                    records.push_back(ItemRecord::from(*calls::item(*extension, ItemIdentifier(parent), options_.callTimeout)));
                }
                removeFiles(store_->applyChanges(id, records, {}, std::nullopt));
            } catch (const foundation::Error& error) {
                if (!known || error.domain() != foundation::NSFileProviderErrorDomain ||
                    error.code() != kErrorNoSuchItem) {
                    throw;
                }
                removeFiles(store_->applyChanges(id, {}, {identifier.rawValue()}, std::nullopt));
                return;
            }
        }
        // Every folder below that was listed is listed anew.
        for (const auto& record : store_->subtree(id, identifier.rawValue())) {
            if (record.childrenListed && record.isFolder()) listFolder(*runtime, *extension, record.identifier);
        }
    });
}

UbiquitousResourceValues FileProviderService::resourceValues(const std::filesystem::path& path) {
    const auto [identifier, domain] = identifierForUserVisibleFile(path);
    const auto item = store_->item(domain, identifier.rawValue());
    if (!item) throw errorForNonExistentItem(identifier);
    UbiquitousResourceValues values;
    values.isDirectory = item->isFolder();
    if (item->dirty) {
        values.downloadingStatus = NSURLUbiquitousItemDownloadingStatusCurrent;
    } else if (item->downloaded) {
        values.downloadingStatus = item->downloadedVersion == item->contentVersion
                                       ? NSURLUbiquitousItemDownloadingStatusCurrent
                                       : NSURLUbiquitousItemDownloadingStatusDownloaded;
    }
    values.isUploaded = !item->dirty;
    if (auto runtime = this->runtime(domain)) {
        std::lock_guard lock(runtime->mutex);
        values.isUploading = runtime->uploading.count(identifier.rawValue()) > 0;
    }
    return values;
}

// --- protocol helpers ---

nlohmann::ordered_json FileProviderService::itemJSON(const ItemRecord& record) {
    using Json = nlohmann::ordered_json;
    auto version = [](const std::optional<Bytes>& bytes) -> Json {
        if (!bytes) return nullptr;
        return foundation::base64EncodedString(*bytes);
    };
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
    auto decorations = Json::parse(record.decorations, nullptr, false);
    json["decorations"] = decorations.is_array() ? decorations : Json::array();
    auto userInfo = Json::parse(record.userInfo, nullptr, false);
    json["userInfo"] = userInfo.is_object() ? userInfo : Json::object();
    json["downloaded"] = record.downloaded;
    json["dirty"] = record.dirty;
    return json;
}

nlohmann::json FileProviderService::itemsPage(const std::string& domain, const std::string& after, std::size_t limit) {
    requireRuntime(domain);
    limit = std::clamp<std::size_t>(limit, 1, 1000);
    auto records = store_->items(domain, after, limit + 1);
    nlohmann::json items = nlohmann::json::array();
    const bool more = records.size() > limit;
    if (more) records.resize(limit);
    for (const auto& record : records) {
        if (record.identifier == kRoot) continue;
        items.push_back(nlohmann::json::parse(itemJSON(record).dump()));
    }
    // The root row is skipped but still counts as read.
    nlohmann::json page = {{"items", std::move(items)}, {"more", more}};
    if (!records.empty()) page["last"] = records.back().identifier;
    return page;
}

// --- the front end's seam ---

std::optional<ItemRecord> FileProviderService::item(const std::string& domain, const ItemIdentifier& identifier) {
    requireRuntime(domain);
    return store_->item(domain, identifier.rawValue());
}

std::vector<ItemRecord> FileProviderService::children(const std::string& domain, const ItemIdentifier& folder) {
    auto runtime = requireRuntime(domain);
    auto record = store_->item(domain, folder.rawValue());
    if (!record) throw errorForNonExistentItem(folder);
    if (record->isFolder() && !record->childrenListed && runtime->currentExtension()) {
        onQueue(*runtime, [&](std::shared_ptr<ReplicatedExtension> extension) {
            auto again = store_->item(domain, folder.rawValue());
            if (extension && again && !again->childrenListed) listFolder(*runtime, *extension, folder.rawValue());
        });
    }
    return store_->children(domain, folder.rawValue());
}

std::filesystem::path FileProviderService::contents(const std::string& domain, const ItemIdentifier& identifier) {
    auto runtime = requireRuntime(domain);
    const auto hold = gate_->hold(domain, identifier.rawValue());
    auto record = store_->item(domain, identifier.rawValue());
    if (!record) throw errorForNonExistentItem(identifier);
    std::error_code error;
    if (record->contentsPath && std::filesystem::exists(*record->contentsPath, error) &&
        (record->dirty || record->downloadedVersion == record->contentVersion)) {
        return *record->contentsPath;
    }
    auto extension = runtime->currentExtension();
    if (!extension) throw disconnectedError(domain);
    auto fetched = calls::fetchContents(*extension, identifier, options_.callTimeout);
    const auto kept = runtime->contentsDirectory() / foundation::UUID::random().uuidString();
    moveFile(fetched.file, kept);
    const auto version = fetched.item->itemVersion();
    // The item may have changed meanwhile; its record is what was fetched.
    removeFiles(store_->applyChanges(domain, {ItemRecord::from(*fetched.item)}, {}, std::nullopt));
    store_->setContents(domain, identifier.rawValue(), true,
                        version ? std::optional(version->contentVersion()) : std::nullopt, kept.string());
    if (record->contentsPath && *record->contentsPath != kept.string()) removeFiles({*record->contentsPath});
    return kept;
}

void FileProviderService::keepLocalChange(const std::string& domain, const ItemIdentifier& identifier,
                                          const std::filesystem::path& file) {
    auto runtime = requireRuntime(domain);
    const auto hold = gate_->hold(domain, identifier.rawValue());
    auto record = store_->item(domain, identifier.rawValue());
    if (!record) throw errorForNonExistentItem(identifier);
    const auto kept = runtime->contentsDirectory() / foundation::UUID::random().uuidString();
    moveFile(file, kept);
    store_->setDirty(domain, identifier.rawValue(), true, kept.string());
    if (record->contentsPath && *record->contentsPath != kept.string()) {
        bool inUse = false;
        {
            std::lock_guard lock(runtime->mutex);
            inUse = runtime->uploadingFiles.count(*record->contentsPath) > 0;
        }
        // A file the extension is reading goes when its upload ends.
        if (!inUse) removeFiles({*record->contentsPath});
    }
    scheduleUploads(runtime);
}

}  // namespace fileprovider
