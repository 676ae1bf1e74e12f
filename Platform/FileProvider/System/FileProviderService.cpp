/*
 * Runs the daemon side of replicated domains: it keeps each domain's items in a shared
 * `ServiceStore`, loads the extension that serves the domain, and carries changes both ways
 * between the two. What the extension reports is read by passes and folder listings on a domain's
 * `queue`; local creations, moves, edits and deletions go into the store first and are handed over
 * one at a time on its `changes` queue. Per-domain state lives in a `Runtime`, mostly under its
 * `mutex`, while `ItemGate` keeps store updates and contents files of one item from interleaving.
 * An extension call that finds the server unreachable leaves the stored state as it was, and a
 * timer with a growing delay tries again. Stopping, removing or disconnecting a domain takes the
 * extension out of the `Runtime` first, so later work finds none, and then waits for work already
 * queued.
 */
#include "Platform/FileProvider/System/FileProviderService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <limits>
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

// The two reserved container identifiers as strings, because table rows and raw identifier values
// are compared as `std::string` throughout. The walks up the parents below end when they reach
// `kRoot`.
const std::string kRoot(kRootContainerRawValue);
const std::string kWorkingSet(kWorkingSetRawValue);

// Set on a domain queue's thread while it runs work, so work there that needs
// the queue runs at once instead of waiting for itself.
thread_local const void* currentQueueOwner = nullptr;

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

// `code` has to be an errno value, since `strerror` turns it into the text that follows `what`.
// The filesystem error codes passed in here carry errno values on POSIX systems.
foundation::Error posixError(int code, const std::string& what) {
    return foundation::Error(foundation::NSPOSIXErrorDomain, code,
                             foundation::localizedUserInfo(what + ": " + std::strerror(code)));
}

// The stamp is in UTC and uses dots between hours, minutes and seconds, so it can be part of a
// folder name. It has a resolution of one second, so two calls can give the same text;
// `preserveContents` adds a number when that happens. The 19 characters and the terminator fit
// into `text`.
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
    // A rename is tried first because it is cheap and puts the file in place in one step. Whatever
    // the reason it fails for, the copy is tried next, and only the copy's error is reported.
    std::filesystem::rename(from, to, error);
    if (!error) return;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) throw posixError(error.value(), "Cannot keep the contents at " + to.string());
    // The contents are in place by now, so failing to remove the source does not fail the move;
    // the source then simply stays behind.
    std::filesystem::remove(from, error);
}

}  // namespace

// Waits so that one item is worked on by one caller at a time.
class FileProviderService::ItemGate {
public:
    // Owns one key of the gate for as long as it lives. The gate is not recursive: a thread that
    // already holds an item and asks for the same one again waits for itself, so a method called
    // with a hold must not take it anew.
    class Hold {
    public:
        Hold(ItemGate& gate, std::string key) : gate_(gate), key_(std::move(key)) {
            std::unique_lock lock(gate_.mutex_);
            // The predicate is checked again after each wake-up, because a wake-up says that some
            // key was released, not that it was this one.
            gate_.free_.wait(lock, [&] { return !gate_.busy_.count(key_); });
            gate_.busy_.insert(key_);
        }
        ~Hold() {
            std::lock_guard lock(gate_.mutex_);
            gate_.busy_.erase(key_);
            // Waiters for different keys share this one condition variable. Waking a single one
            // could pick a waiter whose key is still busy, and the one that could go on would
            // sleep on.
            gate_.free_.notify_all();
        }
        // A copy would release the key a second time, possibly while another caller holds it.
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        ItemGate& gate_;
        std::string key_;
    };

    // The zero character keeps the two parts apart: without it domain "a" with item "bc" and
    // domain "ab" with item "c" would share the key "abc". The `Hold` is built directly in the
    // caller's variable, which is why it can be returned although it cannot be copied.
    Hold hold(const std::string& domain, const std::string& identifier) {
        return Hold(*this, domain + '\0' + identifier);
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    std::set<std::string> busy_;
};

// The state of one domain while the service serves it. It is held by `shared_ptr`, so a caller or
// a queued block that has one can finish with it after the domain has left `runtimes_`. Once
// `removed` is set it stays set; a domain that comes back gets a new `Runtime`.
struct FileProviderService::Runtime {
    explicit Runtime(DomainRecord r)
        : record(std::move(r)),
          domain(record.identifier, record.displayName),
          storage(domain),
          queue(std::make_shared<foundation::SerialQueue>("fileproviderd." + record.identifier)),
          changes(std::make_shared<foundation::SerialQueue>("fileproviderd.changes." + record.identifier)) {}

    std::mutex mutex;
    // Declared before `domain`, `storage` and the queues because those are built from it, and
    // members are initialised in the order of their declaration. Moving it below them would have
    // them read a record that does not exist yet.
    DomainRecord record;                               // guarded by mutex (connection state)
    const Domain domain;
    const DomainStorage storage;
    // Serial queue for passes, folder listings and other work that reads from the extension. Local
    // changes have the separate queue `changes`, so a long upload does not hold up a listing.
    const std::shared_ptr<foundation::SerialQueue> queue;
    std::shared_ptr<ReplicatedExtension> extension;    // guarded by mutex; none while disconnected
    bool removed = false;                              // guarded by mutex
    // True from the moment a pass is queued until it begins, not until it ends. A signal that
    // arrives during a pass therefore queues another one.
    bool passQueued = false;                           // guarded by mutex
    std::vector<std::function<void()>> waiting;        // guarded by mutex: ends of the queued pass
    // Failed passes in a row that ended in a scheduled retry; it sets the next delay through
    // `retryDelay` and goes back to zero after a good pass.
    int failures = 0;                                  // on the queue only
    std::unique_ptr<foundation::DispatchTimer> retry;  // guarded by mutex
    // Local changes handed to the extension.
    const std::shared_ptr<foundation::SerialQueue> changes;
    bool uploadsQueued = false;                              // guarded by mutex
    // Filled and emptied by `InFlight`. `resourceValues` reads it to tell whether an item is
    // uploading, and `waitForChangesOnItemsBelowItem` reads it to avoid waiting for the very
    // change that is asking.
    std::set<std::string> uploading;                         // guarded by mutex: identifiers
    std::set<std::string> uploadingFiles;                    // guarded by mutex: their contents
    // `nextChange` passes over a creation listed here. `keepLocalChange` and `endLocalWriting`
    // take the identifier out again and then schedule a run, without which the creation would wait
    // for some later run.
    std::set<std::string> beingWritten;  // guarded by mutex: new files whose creation waits for their contents
    int uploadFailures = 0;                                  // on the changes queue only
    std::unique_ptr<foundation::DispatchTimer> uploadRetry;  // guarded by mutex
    // The local creations and moves the extension has answered, numbered, so
    // that a folder listing taken before an answer arrived does not undo what
    // the answer stored (an item created or moved into the folder meanwhile
    // would vanish from it until the next pass).  An answer is stored and a
    // listing is stored each under answersMutex, one after the other.
    std::mutex answersMutex;
    // The number of the latest answer. Zero means none yet, and the first answer gets number 1.
    std::uint64_t answers = 0;                                        // guarded by answersMutex
    std::deque<std::pair<std::uint64_t, std::string>> recentAnswers;  // guarded by answersMutex: the last ones
    static constexpr std::size_t kRecentAnswers = 4096;

    // Records an answer for `identifier`; called with answersMutex held.
    void noteAnswered(const std::string& identifier) {
        recentAnswers.emplace_back(++answers, identifier);
        // Dropping the oldest entry keeps the record bounded; `answeredSince` notices when a
        // caller asks for something that has been dropped.
        if (recentAnswers.size() > kRecentAnswers) recentAnswers.pop_front();
    }
    // Takes `answersMutex` itself, so it must not be called with that mutex held, unlike
    // `noteAnswered` and `answeredSince`.
    std::uint64_t answerCount() {
        std::lock_guard lock(answersMutex);
        return answers;
    }
    // The items answered after answer number `since` (called with
    // answersMutex held); none when the record no longer reaches back that
    // far.
    std::optional<std::set<std::string>> answeredSince(std::uint64_t since) const {
        // Answer `since + 1` is the first one the caller needs, so it must still be in the record.
        // With 5000 answers and 4096 kept, the record begins at number 905: `since` 904 needs 905
        // and is served, while `since` 903 needs 904 and gets none. When nothing was answered
        // after `since`, the answer is an empty set, whatever the record holds.
        if (answers > since && (recentAnswers.empty() || recentAnswers.front().first > since + 1)) return std::nullopt;
        std::set<std::string> identifiers;
        for (const auto& [number, identifier] : recentAnswers) {
            if (number > since) identifiers.insert(identifier);
        }
        return identifiers;
    }

    // Hands out a shared pointer, so the object outlives the call that uses it even when `letGo`
    // or `disconnect` takes it out of the runtime meanwhile. Null means the domain must not be
    // worked on now; callers check this again after long extension calls before they store what
    // came back.
    std::shared_ptr<ReplicatedExtension> currentExtension() {
        std::lock_guard lock(mutex);
        return removed || record.disconnected ? nullptr : extension;
    }
    // Creates the folder on first use, readable by its owner alone. The result of `mkdir` is
    // ignored because the folder usually exists already; if it cannot be made, writing the file
    // into it fails and is reported there.
    std::filesystem::path contentsDirectory() const {
        auto path = storage.directory() / "Contents";
        ::mkdir(path.c_str(), 0700);
        return path;
    }
};

// The service has to be owned by a `shared_ptr` from the start: `connect` hands
// `shared_from_this()` to the extension, and queued work keeps a weak pointer to the service. That
// is why it is made here.
std::shared_ptr<FileProviderService> FileProviderService::make(Options options) {
    const auto root = DomainStorage::storageRoot();
    std::error_code error;
    // An error is not checked at this point, since the folder may well exist; when it is really
    // missing, the store has no place for its database. The `chmod` that follows narrows a folder
    // that existed before or was made under a wider umask.
    std::filesystem::create_directories(root, error);
    ::chmod(root.c_str(), 0700);
    auto store = std::make_unique<ServiceStore>(root / ".service.sqlite");
    return std::shared_ptr<FileProviderService>(new FileProviderService(std::move(options), std::move(store)));
}

FileProviderService::FileProviderService(Options options, std::unique_ptr<ServiceStore> store)
    : options_(std::move(options)), store_(std::move(store)), gate_(std::make_unique<ItemGate>()) {}

// While this runs, `weak_from_this()` no longer yields a service, so queued blocks take their
// branch for a service that is gone. `stop` still waits for them through `letGo`. A `stop` called
// earlier has emptied the map, and the second one finds nothing to do.
FileProviderService::~FileProviderService() { stop(); }

// Held weakly, so the service does not keep the front end alive. It should be set before `start`,
// because `connect` announces each domain once, and a front end set afterwards is not told of the
// domains already connected.
void FileProviderService::setFrontEnd(std::weak_ptr<FolderFrontEnd> frontEnd) { frontEnd_ = std::move(frontEnd); }

void FileProviderService::start() {
    for (auto record : store_->domains()) {
        // A temporary disconnection lasts until the service next starts. Both the stored row and
        // the copy in hand are put right, since the copy goes into the `Runtime` and decides below
        // whether to connect.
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
            // A domain whose runtime cannot be built is left out of the map, and the others still
            // start.
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            // Registered before `connect`, because the extension is handed the service and may
            // call back during its creation; `temporaryDirectory`, for one, looks the domain up in
            // this map.
            runtimes_[record.identifier] = runtime;
        }
        if (!record.disconnected) {
            try {
                // When this fails, the domain stays registered without an extension. It can still
                // be looked up, its stored items can be read, and `reconnect` tries again because
                // it checks for a missing extension as well as for the disconnected flag.
                connect(runtime);
            } catch (const std::exception& e) {
                std::cerr << "orvane-fileproviderd: domain " << record.identifier << ": " << e.what() << '\n';
            }
        }
    }
}

// Empties the map under the lock but lets the runtimes go outside it. `letGo` waits for queued
// work, and that work may need `mutex_` to look up a domain; waiting with the lock held would
// block both. `stopped_` makes `addDomain` refuse from here on.
void FileProviderService::stop() {
    std::map<std::string, std::shared_ptr<Runtime>> runtimes;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        runtimes.swap(runtimes_);
    }
    for (auto& [identifier, runtime] : runtimes) letGo(runtime);
}

// Null when the domain is not served. The shared pointer stays valid after the lock is released,
// though the domain may be removed at any moment after that; `currentExtension` shows whether this
// has happened.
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
        // The path is copied under the lock and the plug-in loaded without it, since loading runs
        // foreign code that may take long or call back into the service. An empty path in the
        // record means the service's default extension.
        std::lock_guard lock(runtime->mutex);
        plugin = runtime->record.extensionPath.empty() ? options_.defaultExtension
                                                       : std::filesystem::path(runtime->record.extensionPath);
    }
    ExtensionContext context{kExtensionContractVersion, runtime->domain, shared_from_this()};
    auto extension = PluginLoader::createExtension(plugin, context);
    {
        std::lock_guard lock(runtime->mutex);
        // `letGo` may have run while the plug-in was loading, and it found no extension to
        // invalidate. Storing this one now would leave it alive in a removed domain, so it is
        // invalidated here instead.
        if (runtime->removed) {
            extension->invalidate();
            return;
        }
        runtime->extension = extension;
    }
    // Runs before the front end hears of the domain, so the root's capabilities are in the store,
    // as far as the extension gives them, when the folder first shows.
    describeRoot(*runtime);
    if (auto frontEnd = frontEnd_.lock()) frontEnd->domainConnected(runtime->domain.identifier(), runtime->storage.userVisibleRoot());
    schedulePass(runtime, nullptr);
    // Local changes stay in the store while a domain is disconnected or the service is not
    // running. This run hands them over without waiting for a new change.
    scheduleUploads(runtime);
}

// What may be done at the top of the domain is the extension's to say: the
// root row takes the capabilities of the extension's root item.  An
// extension that does not describe its root leaves the root unrestricted.
void FileProviderService::describeRoot(Runtime& runtime) {
    const std::string& domain = runtime.domain.identifier();
    try {
        // Goes through the domain's queue so that it does not run beside a pass or a listing.
        // `onQueue` rethrows what the work threw, which is how the handlers below see the
        // extension's error.
        onQueue(runtime, [&](std::shared_ptr<ReplicatedExtension> extension) {
            if (!extension) return;
            const auto root = calls::item(*extension, ItemIdentifier::rootContainer(), options_.callTimeout);
            if (root) store_->setRootCapabilities(domain, ItemRecord::from(*root).capabilities);
        });
    } catch (const foundation::Error& error) {
        // This error is the ordinary answer of an extension without a root item and is not logged.
        // The other errors are logged and swallowed as well, so a root that cannot be described
        // does not keep the domain from connecting.
        if (error.domain() == foundation::NSFileProviderErrorDomain && error.code() == kErrorNoSuchItem) return;
        std::cerr << "orvane-fileproviderd: the root of " << domain << " is not described: " << describe(error) << '\n';
    } catch (const std::exception& e) {
        std::cerr << "orvane-fileproviderd: the root of " << domain << " is not described: " << e.what() << '\n';
    }
}

// The extension is let go, no retry stays scheduled and queued work has ended.
void FileProviderService::letGo(const std::shared_ptr<Runtime>& runtime) {
    if (auto frontEnd = frontEnd_.lock()) frontEnd->domainStopped(runtime->domain.identifier());
    std::shared_ptr<ReplicatedExtension> extension;
    std::unique_ptr<foundation::DispatchTimer> retry;
    std::unique_ptr<foundation::DispatchTimer> uploadRetry;
    {
        // Everything is taken out in one step under the lock, and acted on after it is released.
        // With `removed` set, `currentExtension` gives null and the retry methods drop their new
        // timers, so nothing can be started again behind this call.
        std::lock_guard lock(runtime->mutex);
        runtime->removed = true;
        runtime->beingWritten.clear();
        extension = std::move(runtime->extension);
        retry = std::move(runtime->retry);
        uploadRetry = std::move(runtime->uploadRetry);
    }
    if (retry) retry->cancel();
    if (uploadRetry) uploadRetry->cancel();
    if (extension) extension->invalidate();
    // The queue is serial, so an empty block run with `sync` returns only after all work queued
    // before it has ended. On the queue's own thread that wait would never end, hence the check.
    if (currentQueueOwner != runtime.get()) runtime->queue->sync([] {});
    // Waits in the same way for the hand-over under way. `runUploads` asks for the extension
    // before each change, so it stops after the current one and does not work through the rest.
    runtime->changes->sync([] {});
}

// Queues one pass for any number of requests that come before it begins. If three signals arrive
// while a pass is queued, one pass runs and the three `done` callbacks are called after it.
void FileProviderService::schedulePass(const std::shared_ptr<Runtime>& runtime, std::function<void()> done) {
    {
        std::lock_guard lock(runtime->mutex);
        // Added before the check for a queued pass, in the same locked section. Otherwise the pass
        // could collect its callbacks between the two steps, and this one would be left waiting.
        if (done) runtime->waiting.push_back(std::move(done));
        if (runtime->passQueued) return;
        runtime->passQueued = true;
    }
    std::weak_ptr<FileProviderService> weak = weak_from_this();
    // The block holds the service weakly, so queued work does not keep it alive, but holds the
    // runtime strongly, because the runtime's state is needed even when the service is gone.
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
        // The service is gone and no pass can run, but whoever waits for one still has to be told.
        for (auto& done : waiting) done();
    });
}

void FileProviderService::runPass(const std::shared_ptr<Runtime>& runtime) {
    currentQueueOwner = runtime.get();
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(runtime->mutex);
        // Cleared before the extension is asked, together with collecting the callbacks. A change
        // signalled after this point may be missed by the running pass, so it must be able to
        // queue another.
        runtime->passQueued = false;
        waiting.swap(runtime->waiting);
    }
    if (auto extension = runtime->currentExtension()) {
        try {
            workingSetPass(*runtime, *extension);
            // Back to zero, so the next failure starts again from the shortest delay.
            runtime->failures = 0;
        } catch (...) {
            const auto error = foundation::toError(std::current_exception());
            std::cerr << "orvane-fileproviderd: working set of " << runtime->domain.identifier() << ": "
                      << describe(error) << '\n';
            // Only an unreachable server is tried again by timer, since waiting can cure that.
            // After another error the working set is read again at the next signal or connection.
            if (error.domain() == foundation::NSFileProviderErrorDomain && error.code() == kErrorServerUnreachable) {
                scheduleRetry(runtime);
            }
        }
    }
    currentQueueOwner = nullptr;
    // Called after a failed pass too, and when the domain has no extension: `done` says that the
    // pass has ended, not that it succeeded.
    for (auto& done : waiting) done();
}

// The delay doubles with each failure up to the maximum. With a first delay of 1000 ms and a
// maximum of 60000 ms, 0 failures give 1000, 3 give 8000, and 6 reach 64000 and are cut to 60000.
// The loop stops once the maximum is reached, so a long row of failures cannot overflow the value.
std::chrono::milliseconds FileProviderService::retryDelay(int failures) const {
    auto delay = options_.firstRetryDelay;
    for (int i = 0; i < failures && delay < options_.maxRetryDelay; ++i) delay *= 2;
    return std::min(delay, options_.maxRetryDelay);
}

void FileProviderService::scheduleRetry(const std::shared_ptr<Runtime>& runtime) {
    // The count is read first and then raised, so the first failure waits for the first delay
    // undoubled. `failures` has no lock and belongs to the queue, so this method has to be called
    // there.
    const auto delay = retryDelay(runtime->failures++);
    auto timer = std::make_unique<foundation::DispatchTimer>(runtime->queue);
    std::weak_ptr<FileProviderService> weak = weak_from_this();
    std::weak_ptr<Runtime> weakRuntime = runtime;
    // Both pointers are weak. The runtime owns the timer, so a strong pointer to it in the handler
    // would be a cycle that keeps both alive.
    timer->setEventHandler([weak, weakRuntime] {
        auto self = weak.lock();
        auto runtime = weakRuntime.lock();
        if (self && runtime) self->schedulePass(runtime, nullptr);
    });
    timer->schedule(std::chrono::duration_cast<foundation::Clock::Duration>(delay), std::nullopt);
    std::unique_ptr<foundation::DispatchTimer> previous;
    {
        std::lock_guard lock(runtime->mutex);
        // The check, the start and the storing of the timer share one locked section with
        // `letGo`'s taking of it. Either the domain is already removed and the timer is dropped
        // unstarted, or the timer is stored where `letGo` finds and cancels it.
        if (runtime->removed) return;
        timer->resume();
        // One retry is enough, so an earlier timer is replaced; it is cancelled after the lock is
        // released.
        previous = std::exchange(runtime->retry, std::move(timer));
    }
    if (previous) previous->cancel();
}

namespace {

// An item of the table, as the extension is handed it.
class StoredItem final : public Item {
public:
    // Size and date are passed separately from the record because, for a changed file, they are
    // read from the kept file itself and not from the row.
    StoredItem(ItemRecord record, std::optional<std::int64_t> size, std::optional<Date> modified)
        : record_(std::move(record)), size_(size), modified_(modified) {}
    ItemIdentifier itemIdentifier() const override { return ItemIdentifier(record_.identifier); }
    ItemIdentifier parentItemIdentifier() const override { return ItemIdentifier(record_.parent); }
    std::string filename() const override { return record_.filename; }
    std::optional<ItemVersion> itemVersion() const override {
        // A version the table does not know is handed over as empty bytes, so the extension is
        // given a version object in either case.
        return ItemVersion(record_.contentVersion.value_or(Bytes()), record_.metadataVersion.value_or(Bytes()));
    }
    std::optional<ContentType> contentType() const override { return ContentType(record_.contentType); }
    std::optional<ItemCapabilities> capabilities() const override {
        // Unknown capabilities stay unknown; an empty set would instead say that nothing is
        // allowed.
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

namespace {

// Names one change, not one item: when the item's `changeOrder` moves on, the key differs and the
// newer change can be tried in the same run. The zero character keeps the identifier apart from
// the number.
std::string changeKey(const std::string& identifier, std::int64_t order) {
    return identifier + '\0' + std::to_string(order);
}

bool isError(const foundation::Error& error, std::int64_t code) {
    return error.domain() == foundation::NSFileProviderErrorDomain && error.code() == code;
}

// The size and modification date of a kept contents file; none when it is gone.
std::optional<std::pair<std::int64_t, Date>> fileFacts(const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    // Seconds and nanoseconds are added before the cast, so the fraction of a second is kept as
    // far as the resolution of `Date` allows.
    const Date modified(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    return std::pair(static_cast<std::int64_t>(info.st_size), modified);
}

double secondsOf(const Date& date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

}  // namespace

// Like `schedulePass`, it merges requests: while a run is queued and has not begun, further calls
// do nothing. Methods that store a local change call it after storing, so the run can find the
// change.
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
            // Cleared before the run starts. A change stored while the run is going on then queues
            // another, even if the running one has already looked past its place.
            runtime->uploadsQueued = false;
        }
        if (auto self = weak.lock()) self->runUploads(runtime);
    });
}

// Works like `scheduleRetry`, but with its own counter and timer and on the `changes` queue, which
// `uploadFailures` belongs to. When it fires it schedules an ordinary run that looks through all
// pending changes again.
void FileProviderService::scheduleUploadRetry(const std::shared_ptr<Runtime>& runtime) {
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
        if (runtime->removed) return;
        timer->resume();
        previous = std::exchange(runtime->uploadRetry, std::move(timer));
    }
    if (previous) previous->cancel();
}

// Hands over pending changes one by one until none is left that is due and untried. The choice is
// made anew after each change, because an answer can make others due: once a folder is created,
// the files waiting in it can follow.
void FileProviderService::runUploads(const std::shared_ptr<Runtime>& runtime) {
    // Each change once a run: a refused one waits for the next start (or a
    // newer change of the item), fields handed back pending for the retry.
    std::set<std::string> tried;
    bool again = false;
    for (;;) {
        // Asked for before each change, so a disconnection or removal in the middle of a run ends
        // it after the current change. The rest stays in the store for the next connection.
        auto extension = runtime->currentExtension();
        if (!extension) return;
        auto next = nextChange(*runtime, tried);
        if (!next) break;
        // Noted before the outcome is known. A refused change that stays pending would otherwise
        // be found first again, and the loop would not end.
        tried.insert(changeKey(next->identifier, next->changeOrder));
        Handover outcome = Handover::done;
        // Deletion is checked before creation, because an item made and deleted locally carries
        // both marks and must be dropped, not created.
        if (next->deletedLocally) {
            outcome = handOverDeletion(*runtime, *extension, *next);
        } else if (next->createdLocally) {
            outcome = handOverCreation(*runtime, *extension, *next, tried);
        } else {
            outcome = handOverModification(*runtime, *extension, *next);
        }
        // The other changes would meet the same unreachable server, so the run stops here and the
        // timer starts a new one.
        if (outcome == Handover::unreachable) {
            scheduleUploadRetry(runtime);
            return;
        }
        if (outcome == Handover::again) again = true;
    }
    // Some fields were handed back as pending though the server answered. The run has gone through
    // everything else by now, and a later one offers those fields again; the failure count is
    // kept, so repeated rounds get further apart.
    if (again) {
        scheduleUploadRetry(runtime);
    } else {
        runtime->uploadFailures = 0;
    }
}

std::optional<ItemRecord> FileProviderService::nextChange(Runtime& runtime, const std::set<std::string>& tried) {
    const std::string& domain = runtime.domain.identifier();
    // A new file whose writer is not done is held back, so it is not created with its empty first
    // contents. Once it is deleted, the hold no longer counts, and the deletion can clear it away.
    auto held = [&](const ItemRecord& record) {
        std::lock_guard lock(runtime.mutex);
        return record.createdLocally && !record.deletedLocally && runtime.beingWritten.count(record.identifier) > 0;
    };
    // The pair of change order and identifier is the reading position: each page of up to 256
    // starts after the last row of the one before. It starts at the lowest number, so each call
    // looks at the oldest changes first, and passing over a page of waiting changes does not hide
    // those behind it.
    std::int64_t order = std::numeric_limits<std::int64_t>::min();
    std::string after;
    for (;;) {
        auto page = store_->pendingChanges(domain, order, after, 256);
        if (page.empty()) return std::nullopt;
        for (auto& record : page) {
            if (!tried.count(changeKey(record.identifier, record.changeOrder)) && !held(record) &&
                isDue(domain, record)) {
                return std::move(record);
            }
        }
        order = page.back().changeOrder;
        after = page.back().identifier;
    }
}

// A change waits while an item above is being deleted, and (unless it is a
// deletion) while its parent is not created yet.
bool FileProviderService::isDue(const std::string& domain, const ItemRecord& record) {
    // The extension has never heard of this item. Its deletion only clears the table, so no order
    // towards the items above has to be kept.
    if (record.deletedLocally && record.createdLocally) return true;
    std::set<std::string> seen{record.identifier};
    // `seen` ends the walk if the parents form a circle, and its size limits the depth looked at
    // to 256. For a file in B, with B in A, the walk looks at B and then at A; if A is being
    // deleted, the file waits, since A's deletion may take it along.
    for (std::string current = record.parent; current != kRoot && seen.insert(current).second && seen.size() < 256;) {
        auto above = store_->item(domain, current);
        if (!above) break;
        if (above->deletedLocally) return false;
        // Only the direct parent is checked for being new. If that parent sits in a new folder
        // itself, it waits for it in turn, so a chain of new folders is created from the top down.
        if (current == record.parent && above->createdLocally && !record.deletedLocally) return false;
        current = above->parent;
    }
    return true;
}

// Marks an item's change as under way (read by resourceValues, and so that
// its contents file is not removed under the extension).
class FileProviderService::InFlight {
public:
    // Registers the item for the length of one extension call. It must end before `dropIfStale`
    // looks at the file, which is why the callers put it in a block around the call.
    InFlight(Runtime& runtime, std::string identifier, std::optional<std::string> file)
        : runtime_(runtime), identifier_(std::move(identifier)), file_(std::move(file)) {
        std::lock_guard lock(runtime_.mutex);
        runtime_.uploading.insert(identifier_);
        if (file_) runtime_.uploadingFiles.insert(*file_);
    }
    // Runs on leaving the block in whatever way, so a throwing call does not leave the item marked
    // as uploading.
    ~InFlight() {
        std::lock_guard lock(runtime_.mutex);
        runtime_.uploading.erase(identifier_);
        if (file_) runtime_.uploadingFiles.erase(*file_);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    Runtime& runtime_;
    std::string identifier_;
    std::optional<std::string> file_;
};

// Removes a contents file that the item no longer refers to. `keepLocalChange` leaves the old file
// in place while it is being uploaded, so the upload has to clear it away. Called with the item's
// gate held, so the row cannot get new contents between the look and the removal.
void FileProviderService::dropIfStale(const std::string& domain, const std::string& identifier,
                                      const std::string& file) {
    const auto current = store_->item(domain, identifier);
    if (!current || current->contentsPath != file) removeFiles({file});
}

// Asks the extension to create one item and replaces the local row by what it answered. The call
// itself runs without the gate, so the user can go on changing the item meanwhile; the gate is
// taken only for storing the answer.
FileProviderService::Handover FileProviderService::handOverCreation(Runtime& runtime, ReplicatedExtension& extension,
                                                                    const ItemRecord& record,
                                                                    std::set<std::string>& tried) {
    const std::string& domain = runtime.domain.identifier();
    ItemFields fields{ItemField::filename, ItemField::parentItemIdentifier};
    std::optional<std::string> file;
    std::optional<std::pair<std::int64_t, Date>> facts;
    // Contents and date are offered only when the file is really there; `facts` is filled as part
    // of the test. For a folder, or a file whose contents are gone, the item is created from its
    // name and parent alone.
    if (!record.isFolder() && record.contentsPath && (facts = fileFacts(*record.contentsPath))) {
        file = record.contentsPath;
        fields.insert(ItemField::contents);
        fields.insert(ItemField::contentModificationDate);
    }
    std::optional<calls::Modification> answer;
    std::optional<foundation::Error> failure;
    {
        InFlight flight(runtime, record.identifier, file);
        auto item = std::make_shared<StoredItem>(record, facts ? std::optional(facts->first) : std::nullopt,
                                                 facts ? std::optional(facts->second) : std::nullopt);
        try {
            answer = calls::createItem(extension, item, fields,
                                       file ? std::optional(std::filesystem::path(*file)) : std::nullopt,
                                       options_.callTimeout);
        } catch (...) {
            failure = foundation::toError(std::current_exception());
        }
    }
    if (failure && isError(*failure, kErrorServerUnreachable)) {
        std::cerr << "orvane-fileproviderd: creating " << record.filename << " in " << domain << ": "
                  << describe(*failure) << "; tried again later\n";
        // Nothing in the store has changed, so the next run finds the same creation again.
        return Handover::unreachable;
    }
    const auto hold = gate_->hold(domain, record.identifier);
    // The extension has to give the new item an identifier of its own. An answer without an item,
    // or with the local identifier unchanged, counts as nothing created and goes the way of a
    // refusal.
    if (!failure && answer->item && answer->item->itemIdentifier().rawValue() != record.identifier) {
        std::optional<std::string> identifier;
        {
            // Storing the answer and numbering it happen under one lock. `listFolder` replaces a
            // folder's children under the same lock, so it sees both or neither and cannot drop
            // the new item between the two.
            std::lock_guard answered(runtime.answersMutex);
            identifier = store_->finishCreate(domain, record, ItemRecord::from(*answer->item), answer->pendingFields);
            // The new identifier is noted, since a listing of the folder would use that one. If
            // the store gives none back, the local one is noted.
            runtime.noteAnswered(identifier.value_or(record.identifier));
        }
        if (file) dropIfStale(domain, identifier.value_or(record.identifier), *file);
        if (identifier && !(answer->pendingFields & ItemFields{ItemField::contents, ItemField::filename,
                                                                 ItemField::parentItemIdentifier}).isEmpty()) {
            // What is still pending is now a modification of the created item with a key of its
            // own. Marking it as tried keeps this same run from offering it again at once; `again`
            // leaves it to the retry timer.
            if (auto now = store_->item(domain, *identifier)) tried.insert(changeKey(now->identifier, now->changeOrder));
            return Handover::again;
        }
        return Handover::done;
    }
    refuseCreation(runtime, record, failure ? describe(*failure) : std::string("the extension created nothing"));
    return Handover::done;
}

// Takes back a creation the extension refused, with what was created below it, after putting the
// files' contents aside. The order matters: the place is worked out and the contents are kept
// while the rows still exist, and only then are rows and files removed.
void FileProviderService::refuseCreation(Runtime& runtime, const ItemRecord& record, const std::string& reason) {
    const std::string& domain = runtime.domain.identifier();
    std::string place;
    try {
        place = relativePlace(domain, record.identifier).string();
    } catch (...) {
        place = record.filename;
    }
    // What goes: the item and the items created below it.  Their contents
    // are kept first; when they cannot be, nothing goes.
    const auto below = store_->subtree(domain, record.identifier);
    std::set<std::string> going{record.identifier};
    // Repeats until a round adds nothing, so the order of `below` does not matter. If a file in B
    // is listed before B, and B lies in the refused folder, round one adds B, round two the file,
    // and round three ends the loop. Items the extension already knows are not added, even when
    // they lie in the refused folder.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& item : below) {
            if (item.createdLocally && !going.count(item.identifier) && going.count(item.parent)) {
                going.insert(item.identifier);
                grew = true;
            }
        }
    }
    std::vector<std::pair<std::filesystem::path, std::string>> files;
    for (const auto& item : below) {
        if (going.count(item.identifier) && !item.isFolder() && item.contentsPath) {
            files.emplace_back(placeForPreserving(domain, item), *item.contentsPath);
        }
    }
    std::optional<std::filesystem::path> preserved;
    try {
        preserved = preserveContents(domain, files);
    } catch (...) {
        std::cerr << "orvane-fileproviderd: the extension refused creating " << place << " in " << domain << " ("
                  << reason << "), and its contents cannot be kept elsewhere ("
                  << describe(foundation::toError(std::current_exception())) << "); it stays\n";
        // The row keeps its creation mark, so a later run offers it again; within this run its key
        // is already in `tried`.
        return;
    }
    std::vector<std::string> removed;
    // The rows are gone after this call, and the files of the rows it returns are no longer
    // needed: what had to be kept has a link or a copy elsewhere by now.
    for (const auto& item : store_->undoCreate(domain, record.identifier)) {
        if (item.contentsPath) removed.push_back(*item.contentsPath);
    }
    removeFiles(removed);
    std::cerr << "orvane-fileproviderd: the extension refused creating " << place << " in " << domain << " ("
              << reason << "); it is removed"
              << (preserved ? ", its contents kept in " + preserved->string() : std::string()) << '\n';
}

// Hands over new contents, a new name or a new parent of an item the extension knows. If the
// change is refused, the name and parent are put back, while refused contents stay dirty so the
// user's edit is not lost.
FileProviderService::Handover FileProviderService::handOverModification(Runtime& runtime,
                                                                        ReplicatedExtension& extension,
                                                                        const ItemRecord& record) {
    const std::string& domain = runtime.domain.identifier();
    // Only these three kinds of change are handed over from here; other bits in the pending set
    // are masked out.
    ItemFields sent = record.pendingFields & ItemFields{ItemField::contents, ItemField::filename,
                                                        ItemField::parentItemIdentifier};
    std::optional<std::string> file;
    std::optional<std::pair<std::int64_t, Date>> facts;
    if (sent.contains(ItemField::contents)) {
        if (!record.isFolder() && record.contentsPath && (facts = fileFacts(*record.contentsPath))) {
            file = record.contentsPath;
        } else {
            sent.remove(ItemField::contents);  // nothing to hand over; it stays dirty
        }
    }
    if (sent.isEmpty()) return Handover::done;
    ItemFields fields = sent;
    if (file) fields.insert(ItemField::contentModificationDate);
    std::optional<calls::Modification> answer;
    std::optional<foundation::Error> failure;
    {
        InFlight flight(runtime, record.identifier, file);
        // The size of the kept file wins over that in the row, which may describe the last known
        // state. The date is given only with contents, matching the fields announced.
        auto item = std::make_shared<StoredItem>(record, facts ? std::optional(facts->first) : record.documentSize,
                                                 facts ? std::optional(facts->second) : std::nullopt);
        // The versions the change is based on, as the row holds them, so the extension can tell
        // whether its own copy has moved on since.
        const ItemVersion base(record.contentVersion.value_or(Bytes()), record.metadataVersion.value_or(Bytes()));
        try {
            answer = calls::modifyItem(extension, item, base, fields,
                                       file ? std::optional(std::filesystem::path(*file)) : std::nullopt,
                                       options_.callTimeout);
        } catch (...) {
            failure = foundation::toError(std::current_exception());
        }
    }
    if (failure) {
        std::cerr << "orvane-fileproviderd: handing the changes of " << record.identifier << " over: "
                  << describe(*failure) << '\n';
        if (isError(*failure, kErrorServerUnreachable)) return Handover::unreachable;
        // From here on the table is changed, which needs the gate. For an unreachable server the
        // method has already returned and left the change pending.
        const auto hold = gate_->hold(domain, record.identifier);
        if (sent.contains(ItemField::filename) || sent.contains(ItemField::parentItemIdentifier)) {
            store_->undoModify(domain, record, sent);
            std::cerr << "orvane-fileproviderd: the extension refused moving " << record.filename << " in " << domain
                      << " (" << describe(*failure) << "); it is put back\n";
        }
        // An item the extension no longer has goes, unless it has new
        // contents (left dirty; handed over again when the domain next starts).
        if (isError(*failure, kErrorNoSuchItem)) {
            // The row is read again, because `undoModify` has just run and a local edit may have
            // come in during the call; `record` is the state from before it.
            const auto now = store_->item(domain, record.identifier);
            if (now && !now->dirty) removeFiles(store_->applyChanges(domain, {}, {record.identifier}, std::nullopt));
        }
        return Handover::done;
    }
    const auto hold = gate_->hold(domain, record.identifier);
    std::optional<ItemRecord> updated;
    // The answer's item is used only when it is about the same identifier; otherwise the change is
    // finished without an updated row.
    if (answer->item && answer->item->itemIdentifier().rawValue() == record.identifier) {
        updated = ItemRecord::from(*answer->item);
    }
    {
        // As for a creation, the answer is stored and numbered under one lock, so a folder listing
        // begun earlier does not undo the move.
        std::lock_guard answered(runtime.answersMutex);
        store_->finishModify(domain, record, sent, updated, answer->pendingFields);
        runtime.noteAnswered(record.identifier);
    }
    if (file) dropIfStale(domain, record.identifier, *file);
    const ItemFields again = answer->pendingFields & ItemFields{ItemField::contents, ItemField::filename,
                                                                ItemField::parentItemIdentifier};
    // Fields the extension could not take yet keep the change alive; the run then ends with a
    // timer in place of a reset count.
    return again.isEmpty() ? Handover::done : Handover::again;
}

// Hands over a deletion. The row stays in the table, marked as deleted, until the extension has
// agreed, so a refusal can bring the item back.
FileProviderService::Handover FileProviderService::handOverDeletion(Runtime& runtime, ReplicatedExtension& extension,
                                                                    const ItemRecord& record) {
    const std::string& domain = runtime.domain.identifier();
    if (record.createdLocally) {
        // Never created: nothing to ask.  (One being created waits for its
        // answer first: the queue hands over one change at a time.)
        removeFiles(store_->finishDelete(domain, record.identifier));
        return Handover::done;
    }
    std::optional<foundation::Error> failure;
    {
        InFlight flight(runtime, record.identifier, std::nullopt);
        const ItemVersion base(record.contentVersion.value_or(Bytes()), record.metadataVersion.value_or(Bytes()));
        try {
            calls::deleteItem(extension, ItemIdentifier(record.identifier), base,
                              record.isFolder() ? DeleteItemOptions(DeleteItemOption::recursive) : DeleteItemOptions(),
                              options_.callTimeout);
        } catch (...) {
            failure = foundation::toError(std::current_exception());
        }
    }
    if (failure && isError(*failure, kErrorServerUnreachable)) {
        std::cerr << "orvane-fileproviderd: deleting " << record.filename << " in " << domain << ": "
                  << describe(*failure) << "; tried again later\n";
        return Handover::unreachable;
    }
    const auto hold = gate_->hold(domain, record.identifier);
    // An item the extension no longer has is as good as deleted, so that error finishes the
    // deletion like a success.
    if (!failure || isError(*failure, kErrorNoSuchItem)) {
        removeFiles(store_->finishDelete(domain, record.identifier));
        return Handover::done;
    }
    store_->undoDelete(domain, record.identifier);
    std::cerr << "orvane-fileproviderd: the extension refused deleting " << record.filename << " in " << domain
              << " (" << describe(*failure) << "); it is back\n";
    return Handover::done;
}

// Brings the table up to the extension's present state: a full listing when no anchor is stored,
// otherwise the changes since that anchor, batch by batch. Runs on the domain's queue; what it
// throws is handled by `runPass`.
void FileProviderService::workingSetPass(Runtime& runtime, ReplicatedExtension& extension) {
    const std::string& domain = runtime.domain.identifier();
    auto enumerator = extension.enumerator(ItemIdentifier::workingSet(), Request());
    if (!enumerator) throw fileProviderError(kErrorNoSuchItem);
    // Invalidates the enumerator on each way out, exceptions included. It is declared after
    // `enumerator` and so destroyed before it, while the object still exists.
    struct Invalidate {
        Enumerator& enumerator;
        ~Invalidate() { enumerator.invalidate(); }
    } invalidate{*enumerator};

    auto record = store_->domain(domain);
    // The domain has been removed from the store meanwhile, and there is nothing left to bring up
    // to date.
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
            // An expired anchor is the one error that is cured here; the others go to the caller.
            if (error.domain() != foundation::NSFileProviderErrorDomain || error.code() != kErrorSyncAnchorExpired) {
                throw;
            }
            // Listed again; then the changes since the anchor it came with,
            // as long as that anchor is a new one.  Changes inside folders
            // may have been missed: each folder is listed again at its next
            // need (forgotten first, so that a kill in between misses none).
            store_->forgetListings(domain);
            listWorkingSet(runtime, *enumerator);
            record = store_->domain(domain);
            // If the listing brought no anchor, or the one that was just refused, asking for
            // changes again would only expire again, without end. The listing itself is already
            // stored, so the pass can stop.
            if (!record || !record->anchor || *record->anchor == anchor) return;
            anchor = *record->anchor;
            continue;
        }
        if (!runtime.currentExtension()) return;  // disconnected or removed meanwhile: nothing is applied
        std::vector<ItemRecord> updates;
        for (const auto& item : batch.updated) {
            // The root row is not replaced from a batch; its capabilities were set by
            // `describeRoot`. The deletions below leave the root out too.
            if (item->itemIdentifier().rawValue() != kRoot) updates.push_back(ItemRecord::from(*item));
        }
        std::vector<std::string> deletions;
        for (const auto& identifier : batch.deleted) {
            if (identifier.rawValue() != kRoot) deletions.push_back(identifier.rawValue());
        }
        // The new anchor goes to the store in the same call as the changes it covers. If the pass
        // breaks off in a later batch, the next one goes on from the last batch stored.
        removeFiles(store_->applyChanges(domain, updates, deletions, batch.anchor.data()));
        if (!batch.moreComing) return;
        // An anchor that does not move while more is promised would bring the same batch for ever.
        // If the batch asked from anchor X ends with X and `moreComing`, the pass fails here
        // instead of looping.
        if (batch.anchor.data() == anchor) {
            throw foundation::Error(foundation::NSFileProviderErrorDomain, kErrorCannotSynchronize,
                                    foundation::localizedUserInfo("More changes were promised from the same anchor."));
        }
        anchor = batch.anchor.data();
    }
}

// Replaces what the table holds directly for the root by a full listing, and stores the anchor
// with it. Domains without an anchor, expired anchors and a reimport of the root come through
// here.
void FileProviderService::listWorkingSet(Runtime& runtime, Enumerator& enumerator) {
    // Listed first, then asked for its anchor: an extension may set its
    // anchor while it lists.
    const auto items = calls::listAll(enumerator, options_.callTimeout);
    const auto anchor = calls::currentSyncAnchor(enumerator, options_.callTimeout);
    // The two calls above may take long. If the domain was disconnected or removed meanwhile, the
    // result is thrown away.
    if (!runtime.currentExtension()) return;
    std::vector<ItemRecord> records;
    for (const auto& item : items) {
        if (item->itemIdentifier().rawValue() != kRoot) records.push_back(ItemRecord::from(*item));
    }
    std::optional<Bytes> stored;
    if (anchor) stored = anchor->data();
    removeFiles(store_->replaceChildren(runtime.domain.identifier(), kRoot, records, std::optional(stored)));
}

// Lists one folder completely and replaces its children in the table. Runs on the domain's queue,
// so two listings of the same folder do not overlap; answers to local changes come from the other
// queue and are reconciled below.
void FileProviderService::listFolder(Runtime& runtime, ReplicatedExtension& extension, const std::string& folder) {
    auto enumerator = extension.enumerator(ItemIdentifier(folder), Request());
    if (!enumerator) throw errorForNonExistentItem(ItemIdentifier(folder));
    struct Invalidate {
        Enumerator& enumerator;
        ~Invalidate() { enumerator.invalidate(); }
    } invalidate{*enumerator};
    // Read before the listing starts, so an answer that arrives at any moment during it has a
    // higher number. Read afterwards, it would miss the very answers the listing may not contain.
    const auto since = runtime.answerCount();
    const auto items = calls::listAll(*enumerator, options_.callTimeout);
    if (!runtime.currentExtension()) return;
    std::vector<ItemRecord> records;
    for (const auto& item : items) {
        if (item->itemIdentifier().rawValue() != kRoot) records.push_back(ItemRecord::from(*item));
    }
    // Held until the children are stored, so no further answer can slip in after `keep` was worked
    // out. If `since` is 7 and a file created in this folder got answer 8 during the listing,
    // `keep` holds that file, and the store is told not to drop it.
    std::lock_guard answered(runtime.answersMutex);
    const auto keep = runtime.answeredSince(since);
    // Too many answers meanwhile to tell which: the folder is listed again
    // at its next need.
    if (!keep) return;
    removeFiles(store_->replaceChildren(runtime.domain.identifier(), folder, records, std::nullopt, *keep));
}

// Runs `work` on the domain's queue and returns when it has ended. `work` is handed the extension
// as it is at that moment, which can be null even if the caller saw one just before, so it has to
// check.
void FileProviderService::onQueue(Runtime& runtime,
                                  const std::function<void(std::shared_ptr<ReplicatedExtension>)>& work) {
    // Already on this queue's thread, for example when an extension calls the service back on the
    // thread it was called on. Queuing and waiting here would block for good.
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
            // The exception is carried over to the calling thread and thrown there, so it does not
            // escape into the queue.
            failure = std::current_exception();
        }
        currentQueueOwner = nullptr;
    });
    if (failure) std::rethrow_exception(failure);
}

// Clears away contents files that no row refers to any more. Errors are ignored on purpose: a
// missing file is the wanted result, and one that cannot be removed costs only space.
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

// Reacts to the extension's word that a container has changed. `done`, when given, is called in
// each case, also when nothing is done or the listing fails; without a connection it is called at
// once on the caller's thread.
void FileProviderService::signal(const std::string& domain, const ItemIdentifier& container,
                                 std::function<void()> done) {
    auto runtime = requireRuntime(domain);
    if (!runtime->currentExtension()) {
        if (done) done();
        return;
    }
    // Root and working set are served by the same pass, since the working set's listing is what is
    // stored as the root's children.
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
                // A folder that nobody has opened is left alone; it is listed when `children` or a
                // path lookup first needs it. The row and the extension are read here on the
                // queue, because both may have changed since the signal.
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

// Gives the path of an item below the domain's folder, put together from the names in the table.
// The root gives an empty path. It throws when a row on the way up is missing, the parents form a
// circle, or a name cannot stand as a file name.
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
    // The names were collected from the item upwards and are joined in reverse: for f in B in A,
    // the list f, B, A becomes A/B/f.
    for (auto name = names.rbegin(); name != names.rend(); ++name) path /= *name;
    return path;
}

std::filesystem::path FileProviderService::userVisibleURL(const Domain& domain, const ItemIdentifier& identifier) {
    auto runtime = requireRuntime(domain.identifier());
    const auto relative = relativePlace(domain.identifier(), identifier.rawValue());
    // Joining an empty path would add a trailing separator to the root, so the root is returned as
    // it is.
    return relative.empty() ? runtime->storage.userVisibleRoot() : runtime->storage.userVisibleRoot() / relative;
}

std::pair<ItemIdentifier, std::string> FileProviderService::identifierForUserVisibleFile(
    const std::filesystem::path& path) {
    std::vector<std::shared_ptr<Runtime>> runtimes;
    {
        std::lock_guard lock(mutex_);
        // The runtimes are copied out, because the search below may list folders through the
        // extension, and `mutex_` must not be held during that.
        for (const auto& [identifier, runtime] : runtimes_) runtimes.push_back(runtime);
    }
    const auto normal = path.lexically_normal();
    for (const auto& runtime : runtimes) {
        const auto relative = normal.lexically_relative(runtime->storage.userVisibleRoot());
        // A relative path that begins with ".." lies outside this domain's folder, so the next
        // domain is tried. The comparison works on the text of the path alone; links on the disk
        // are not followed.
        if (relative.empty() || *relative.begin() == "..") continue;
        const std::string& domain = runtime->domain.identifier();
        std::string current = kRoot;
        for (const auto& component : relative) {
            const std::string name = component.string();
            // The domain's own folder gives the single component ".", which is skipped, so the
            // answer for it is the root identifier.
            if (name == "." || name.empty()) continue;
            auto child = store_->childNamed(domain, current, name);
            if (!child) {
                auto parent = store_->item(domain, current);
                // An unknown name proves nothing in a folder that has not been listed yet. Such a
                // folder is listed once and the name looked up again, so a deep path lists one
                // level after the other, as far as needed.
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

void FileProviderService::waitForChangesOnItemsBelowItem(const Domain& domain, const ItemIdentifier& identifier) {
    // Every dirty item of the domain is handed over once more (or put off
    // until the extension can be reached) before this returns.
    auto runtime = requireRuntime(domain.identifier());
    {
        // The extension asks while the item's own change is being handed
        // over (a move waits for what is below it): the changes made before
        // it were handed over already, in order, and waiting for the queue
        // would wait for itself.
        const auto resolved = store_->resolve(domain.identifier(), identifier.rawValue());
        std::lock_guard lock(runtime->mutex);
        if (runtime->uploading.count(resolved)) return;
    }
    // An empty block on the serial queue: it waits for a pass or listing under way, whose results
    // are then in the table before the changes are run.
    onQueue(*runtime, [](auto) {});
    scheduleUploads(runtime);
    // The run scheduled just above, or one that was queued already, lies before this block in the
    // serial queue and has ended when it returns.
    runtime->changes->sync([] {});
}

// Adds a domain and connects it, or leaves no trace of it when connecting fails. Adding a domain
// that is served already does nothing.
void FileProviderService::addDomain(const Domain& domain, const std::string& extensionPath) {
    // Names that begin with a dot are the service's own in the storage root, such as the database
    // and the folder for preserved contents; a domain of that name could collide with them.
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
    // The store decides when two calls add the same domain at once: the one that gets false
    // returns and leaves the work to the other.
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
            // Undone in this order: first no new caller finds the domain, then work already queued
            // ends, and only then do its row and its folder go. The caller gets the error that
            // `connect` threw.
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

// Puts the contents of dirty items aside before the domain goes. Items without a contents file
// have nothing to keep and are passed over.
std::optional<std::filesystem::path> FileProviderService::preserveDirtyItems(Runtime& runtime) {
    const std::string& domain = runtime.domain.identifier();
    std::vector<std::pair<std::filesystem::path, std::string>> files;
    for (const auto& item : store_->dirtyItems(domain)) {
        if (item.contentsPath) files.emplace_back(placeForPreserving(domain, item), *item.contentsPath);
    }
    return preserveContents(domain, files);
}

std::filesystem::path FileProviderService::placeForPreserving(const std::string& domain, const ItemRecord& record) {
    std::filesystem::path relative;
    try {
        relative = relativePlace(domain, record.identifier);
    } catch (...) {
        // An item without a usable path still gets a name: its own file name if that can stand
        // alone, otherwise the last component of its identifier, which drops any folders the
        // identifier seems to name. An empty result becomes "item".
        relative = isPlaceableName(record.filename) ? std::filesystem::path(record.filename)
                                                    : std::filesystem::path(record.identifier).filename();
    }
    if (relative.empty()) relative = "item";
    return relative;
}

// Collects the given files under one new folder, keeping their relative places, and returns that
// folder. It is made at the first file that exists, so the answer is none when there was nothing
// to keep. An error is thrown at the first file that cannot be kept, and callers must then leave
// the originals alone.
std::optional<std::filesystem::path> FileProviderService::preserveContents(
    const std::string& domain, const std::vector<std::pair<std::filesystem::path, std::string>>& files) {
    std::optional<std::filesystem::path> folder;
    for (const auto& [relative, contents] : files) {
        std::error_code error;
        if (!std::filesystem::exists(contents, error)) continue;
        if (!folder) {
            folder = DomainStorage::storageRoot() / ".Preserved" / (domain + " " + nowStamp());
            // Two removals of the same domain within one second would share the stamp, so the
            // second gets " 2" at the end and the next " 3".
            for (int n = 2; std::filesystem::exists(*folder, error); ++n) {
                folder = DomainStorage::storageRoot() / ".Preserved" / (domain + " " + nowStamp() + " " + std::to_string(n));
            }
            std::filesystem::create_directories(*folder, error);
            if (error) throw posixError(error.value(), "Cannot make " + folder->string());
        }
        auto target = *folder / relative;
        std::filesystem::create_directories(target.parent_path(), error);
        for (int n = 2; std::filesystem::exists(target, error); ++n) {
            // Built from `relative` each time, not from the last try, so the numbers do not pile
            // up: for a taken "f.txt" the tries are "f 2.txt" and "f 3.txt", not "f 2 3.txt".
            target = target.parent_path() / (relative.stem().string() + " " + std::to_string(n) +
                                             relative.extension().string());
        }
        // A link first, so the contents are in both places until the domain
        // is gone; a copy where links cannot be made.
        if (::link(contents.c_str(), target.c_str()) != 0) {
            std::filesystem::copy_file(contents, target, error);
            if (error) throw posixError(error.value(), "Cannot keep " + target.string());
        }
    }
    return folder;
}

// Removes a domain and returns the folder with the preserved contents, if any were kept. The
// domain leaves the map first, so new requests no longer find it, and `letGo` ends the work under
// way, so the dirty items do not change while they are put aside.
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
            // A new runtime is needed, because the old one is marked as removed for good and has
            // lost its extension.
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
    // Takes the contents files along, since they lie inside this folder. The preserved ones lie
    // under the storage root, outside it, and stay.
    std::filesystem::remove_all(runtime->storage.directory(), ignored);
    return preserved;
}

// Removes the domains one after the other and preserves dirty contents. An error in one ends the
// loop; those removed before it stay removed, and the rest stay.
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
            // A domain whose folder cannot be worked out is still listed, with an empty path.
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

// Cuts a domain off from its extension but keeps its items, contents and pending changes. Reads go
// on being answered from the table, and the changes are handed over after `reconnect`.
void FileProviderService::disconnect(const Domain& domain, const std::string& reason,
                                     DomainDisconnectionOptions options) {
    auto runtime = requireRuntime(domain.identifier());
    if (auto frontEnd = frontEnd_.lock()) frontEnd->domainStopped(domain.identifier());
    const bool temporary = options.contains(DomainDisconnectionOption::temporary);
    // Stored, so the disconnection outlasts a restart; one marked as temporary is lifted by
    // `start`.
    store_->setConnection(domain.identifier(), true, reason, temporary);
    std::shared_ptr<ReplicatedExtension> extension;
    std::unique_ptr<foundation::DispatchTimer> retry;
    {
        std::lock_guard lock(runtime->mutex);
        runtime->record.disconnected = true;
        runtime->record.disconnectReason = reason;
        runtime->record.temporary = temporary;
        // Moved out under the lock together with the flag, so no caller can get an extension that
        // is about to be invalidated from the runtime.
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
        // A domain that counts as connected but has no extension, because an earlier `connect`
        // failed, goes on and is connected here.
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

// Gives up the local contents of an item and of those below it; the rows stay and the contents can
// be fetched again. It is all or nothing: one item with changes not yet uploaded refuses the whole
// request, naming the item that was asked for.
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
    // The store has the last word, since an item may have become dirty after the check above. The
    // files are removed only after it agreed, so contents that are still needed stay on the disk.
    if (!store_->evict(domain.identifier(), targets)) throw refused();
    removeFiles(files);
}

// Reads an item again from the extension, whatever the table says, and lists again the folders
// below it that were listed before. The work runs as one block on the domain's queue, so no pass
// comes in between.
void FileProviderService::reimportItems(const Domain& domain, const ItemIdentifier& identifier) {
    auto runtime = requireRuntime(domain.identifier());
    if (!runtime->currentExtension()) throw disconnectedError(domain.identifier());
    // An item the table does not hold yet is imported.
    const bool known = store_->item(domain.identifier(), identifier.rawValue()).has_value();
    onQueue(*runtime, [&](std::shared_ptr<ReplicatedExtension> extension) {
        // Checked again, because the domain may have been disconnected between the check above and
        // the start of this block.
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
                // Goes up from the item until it meets the root or a folder the table knows. For f
                // in B in A with A and B unknown, `records` becomes f, B, A; if A is known, it
                // stops after B. The set and its limit of 256 end the walk when the extension's
                // parents form a circle.
                for (std::string parent = records.back().parent;
                     parent != kRoot && seen.insert(parent).second && seen.size() < 256 && !store_->item(id, parent);
                     parent = records.back().parent) {
                    records.push_back(ItemRecord::from(*calls::item(*extension, ItemIdentifier(parent), options_.callTimeout)));
                }
                removeFiles(store_->applyChanges(id, records, {}, std::nullopt));
            } catch (const foundation::Error& error) {
                // "No such item" for an item the table holds means it has gone, so it is deleted
                // there. For an item that was not known, the same error is the caller's answer.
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

// Finds the item by its path, which can list folders on the way, and describes its state from the
// table and the runtime.
UbiquitousResourceValues FileProviderService::resourceValues(const std::filesystem::path& path) {
    const auto [identifier, domain] = identifierForUserVisibleFile(path);
    const auto item = store_->item(domain, identifier.rawValue());
    if (!item) throw errorForNonExistentItem(identifier);
    UbiquitousResourceValues values;
    values.isDirectory = item->isFolder();
    // Contents changed here count as current, without a comparison of versions. Otherwise the
    // downloaded version is compared with the item's: if they differ, the file is there but out of
    // date. With neither, the status keeps its default.
    if (item->hasLocalContents()) {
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
        // An unknown version becomes null, while a known but empty one becomes an empty string, so
        // a reader can tell them apart.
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
    // Parsed without exceptions: text that is not valid JSON gives a discarded value, which is not
    // an array, and so ends as an empty list. `userInfo` is treated alike and ends as an empty
    // object.
    auto decorations = Json::parse(record.decorations, nullptr, false);
    json["decorations"] = decorations.is_array() ? decorations : Json::array();
    auto userInfo = Json::parse(record.userInfo, nullptr, false);
    json["userInfo"] = userInfo.is_object() ? userInfo : Json::object();
    json["downloaded"] = record.downloaded;
    json["dirty"] = record.dirty;
    return json;
}

// One page of the domain's items after the identifier `after`. The caller passes `last` back as
// the next `after` for as long as `more` is true.
nlohmann::json FileProviderService::itemsPage(const std::string& domain, const std::string& after, std::size_t limit) {
    requireRuntime(domain);
    // A limit of 0 becomes 1 and one of 5000 becomes 1000, so each page moves on and none grows
    // without bound.
    limit = std::clamp<std::size_t>(limit, 1, 1000);
    // One row more than asked for shows whether another page follows. With a limit of 2 and three
    // rows read, `more` is true and the third row is dropped, to be read again with the next page.
    auto records = store_->items(domain, after, limit + 1);
    nlohmann::json items = nlohmann::json::array();
    const bool more = records.size() > limit;
    if (more) records.resize(limit);
    for (const auto& record : records) {
        if (record.identifier == kRoot) continue;
        // The ordered and the plain JSON type are different types; writing out and parsing again
        // turns one into the other.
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
    // Identifiers go through `resolve`, because a creation answered by the extension replaces the
    // local identifier that a caller may still hold.
    return store_->item(domain, store_->resolve(domain, identifier.rawValue()));
}

// The children of a folder from the table, after listing the folder if that has not been done.
// Without a connection, the caller gets what the table knows, which may be incomplete.
std::vector<ItemRecord> FileProviderService::children(const std::string& domain, const ItemIdentifier& requested) {
    auto runtime = requireRuntime(domain);
    const ItemIdentifier folder(store_->resolve(domain, requested.rawValue()));
    auto record = store_->item(domain, folder.rawValue());
    if (!record) throw errorForNonExistentItem(folder);
    if (record->isFolder() && !record->childrenListed && runtime->currentExtension()) {
        onQueue(*runtime, [&](std::shared_ptr<ReplicatedExtension> extension) {
            // Read again on the queue: two callers may both have seen an unlisted folder, and the
            // second finds it listed when its turn comes and does not ask the extension twice.
            auto again = store_->item(domain, folder.rawValue());
            if (extension && again && !again->childrenListed) listFolder(*runtime, *extension, folder.rawValue());
        });
    }
    return store_->children(domain, folder.rawValue());
}

// Gives the path of an item's contents, fetching them when the kept ones are missing or out of
// date. The file stays the service's own and can be replaced by a later fetch or edit.
std::filesystem::path FileProviderService::contents(const std::string& domain, const ItemIdentifier& requested) {
    auto runtime = requireRuntime(domain);
    const ItemIdentifier identifier(store_->resolve(domain, requested.rawValue()));
    // Held through the download. A second caller for the same item waits here and then finds the
    // kept file, so the contents are not fetched twice.
    const auto hold = gate_->hold(domain, identifier.rawValue());
    auto record = store_->item(domain, identifier.rawValue());
    if (!record) throw errorForNonExistentItem(identifier);
    std::error_code error;
    // A kept file is good enough when it holds local changes, which must not be replaced by a
    // download, or when its version is that of the item.
    if (record->contentsPath && std::filesystem::exists(*record->contentsPath, error) &&
        (record->hasLocalContents() || record->downloadedVersion == record->contentVersion)) {
        return *record->contentsPath;
    }
    auto extension = runtime->currentExtension();
    if (!extension) throw disconnectedError(domain);
    auto fetched = calls::fetchContents(*extension, identifier, options_.callTimeout);
    // A random name, so the new file does not overwrite the old one, which stays valid until the
    // table refers to the new one.
    const auto kept = runtime->contentsDirectory() / foundation::UUID::random().uuidString();
    moveFile(fetched.file, kept);
    const auto version = fetched.item->itemVersion();
    // The item may have changed meanwhile; its record is what was fetched.
    removeFiles(store_->applyChanges(domain, {ItemRecord::from(*fetched.item)}, {}, std::nullopt));
    store_->setContents(domain, identifier.rawValue(), true,
                        version ? std::optional(version->contentVersion()) : std::nullopt, kept.string());
    // Last, after the table refers to the new file; removed earlier, an error on the way would
    // leave the row with a path to nothing.
    if (record->contentsPath && *record->contentsPath != kept.string()) removeFiles({*record->contentsPath});
    return kept;
}

// Takes over a file the user has changed as the item's new contents and queues the upload. `file`
// belongs to the service after a success; when storing fails, it is moved back to its place if
// that is possible.
void FileProviderService::keepLocalChange(const std::string& domain, const ItemIdentifier& requested,
                                          const std::filesystem::path& file) {
    auto runtime = requireRuntime(domain);
    const std::string identifier = store_->resolve(domain, requested.rawValue());
    const auto hold = gate_->hold(domain, identifier);
    // Checked before the file is moved, so for an unknown item the caller's file is left
    // untouched.
    if (!store_->item(domain, identifier)) throw errorForNonExistentItem(requested);
    const auto kept = runtime->contentsDirectory() / foundation::UUID::random().uuidString();
    moveFile(file, kept);
    const auto facts = fileFacts(kept.string());
    std::optional<std::string> previous;
    try {
        previous = store_->keepContents(domain, identifier, kept.string(), facts ? facts->first : 0,
                                        facts ? secondsOf(facts->second) : secondsOf(std::chrono::system_clock::now()));
    } catch (...) {
        // The caller's file is given back.
        std::error_code ignored;
        std::filesystem::rename(kept, file, ignored);
        if (ignored) std::filesystem::remove(kept, ignored);
        throw;
    }
    if (previous && *previous != kept.string()) {
        // The extension may be reading the old file at this moment. In that case it is left, and
        // `dropIfStale` removes it after the upload, when the row no longer refers to it.
        bool inUse = false;
        {
            std::lock_guard lock(runtime->mutex);
            inUse = runtime->uploadingFiles.count(*previous) > 0;
        }
        // A file the extension is reading goes when its upload ends.
        if (!inUse) removeFiles({*previous});
    }
    {
        std::lock_guard lock(runtime->mutex);
        // Both names are taken out, because the hold was set under the local identifier, which may
        // have been replaced since. This comes after the contents are stored, so the creation goes
        // out with the new ones.
        runtime->beingWritten.erase(identifier);
        runtime->beingWritten.erase(requested.rawValue());
    }
    scheduleUploads(runtime);
}

// Ends the hold on a new file without bringing contents, for instance when its writer closed it
// unchanged. Its creation can then go out with the contents it has.
void FileProviderService::endLocalWriting(const std::string& domain, const ItemIdentifier& identifier) {
    auto runtime = requireRuntime(domain);
    const std::string resolved = store_->resolve(domain, identifier.rawValue());
    {
        std::lock_guard lock(runtime->mutex);
        runtime->beingWritten.erase(resolved);
        runtime->beingWritten.erase(identifier.rawValue());
    }
    scheduleUploads(runtime);
}

// Adds an item to the table at once under a local identifier and leaves the creation at the
// extension to the `changes` queue. With `beingWritten` set, the caller must follow with
// `keepLocalChange` or `endLocalWriting`, or the creation stays held back.
ItemRecord FileProviderService::createLocalItem(const std::string& domain, const ItemIdentifier& parent,
                                                const std::string& filename, bool folder, bool beingWritten) {
    auto runtime = requireRuntime(domain);
    const std::string identifier = "fileproviderd.local." + foundation::UUID::random().uuidString();
    // Held before the queue can see it.
    auto hold = [&](bool on) {
        // A folder has no contents to wait for, so it is never held.
        if (folder || !beingWritten) return;
        std::lock_guard lock(runtime->mutex);
        if (on) {
            runtime->beingWritten.insert(identifier);
        } else {
            runtime->beingWritten.erase(identifier);
        }
    };
    // A new file has contents from the start, empty ones.
    std::optional<std::filesystem::path> kept;
    if (!folder) {
        kept = runtime->contentsDirectory() / foundation::UUID::random().uuidString();
        std::ofstream out(*kept);
        if (!out) throw posixError(errno ? errno : EIO, "Cannot keep the contents at " + kept->string());
    }
    try {
        // Comes before the row is stored: a run already going on could otherwise pick up the new
        // row and create the file before its contents are written.
        hold(true);
        auto record = store_->createLocal(domain, parent.rawValue(), filename, folder, identifier,
                                          kept ? std::optional(kept->string()) : std::nullopt,
                                          secondsOf(std::chrono::system_clock::now()));
        scheduleUploads(runtime);
        return record;
    } catch (...) {
        // Leaves nothing behind after a failure: the hold is lifted and the empty contents file
        // removed before the error goes on.
        hold(false);
        if (kept) removeFiles({kept->string()});
        throw;
    }
}

// Renames, moves or both, in the table first; the extension hears of it from the run queued
// afterwards. If it refuses, `handOverModification` puts the item back.
void FileProviderService::moveLocalItem(const std::string& domain, const ItemIdentifier& identifier,
                                        const ItemIdentifier& newParent, const std::string& newFilename,
                                        const std::optional<ItemIdentifier>& replacing) {
    auto runtime = requireRuntime(domain);
    store_->moveLocal(domain, identifier.rawValue(), newParent.rawValue(), newFilename,
                      replacing ? std::optional(replacing->rawValue()) : std::nullopt);
    scheduleUploads(runtime);
}

// Marks the item as deleted in the table and queues the hand-over. An item the extension never got
// is simply cleared away there; a refused deletion brings the item back.
void FileProviderService::deleteLocalItem(const std::string& domain, const ItemIdentifier& identifier) {
    auto runtime = requireRuntime(domain);
    store_->deleteLocal(domain, identifier.rawValue());
    scheduleUploads(runtime);
}

}  // namespace fileprovider
