// The local changes: what the front end reports is recorded in the item
// table at once and handed to the extension on the domain's changes queue.
#include <fstream>
#include <iostream>
#include <limits>

#include "Platform/FileProvider/System/ServiceRuntime.h"
#include "Platform/Foundation/UUID.h"

namespace fileprovider {

using namespace service;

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


namespace {

std::string changeKey(const std::string& identifier, std::int64_t order) {
    return identifier + '\0' + std::to_string(order);
}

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

void FileProviderService::runUploads(const std::shared_ptr<Runtime>& runtime) {
    // Each change once a run: a refused one waits for the next start (or a
    // newer change of the item), fields handed back pending for the retry.
    std::set<std::string> tried;
    bool again = false;
    for (;;) {
        auto extension = runtime->currentExtension();
        if (!extension) return;
        auto next = nextChange(*runtime, tried);
        if (!next) break;
        tried.insert(changeKey(next->identifier, next->changeOrder));
        Handover outcome = Handover::done;
        if (next->deletedLocally) {
            outcome = handOverDeletion(*runtime, *extension, *next);
        } else if (next->createdLocally) {
            outcome = handOverCreation(*runtime, *extension, *next, tried);
        } else {
            outcome = handOverModification(*runtime, *extension, *next);
        }
        if (outcome == Handover::unreachable) {
            scheduleUploadRetry(runtime);
            return;
        }
        if (outcome == Handover::again) again = true;
    }
    if (again) {
        scheduleUploadRetry(runtime);
    } else {
        runtime->uploadFailures = 0;
    }
}

std::optional<ItemRecord> FileProviderService::nextChange(Runtime& runtime, const std::set<std::string>& tried) {
    const std::string& domain = runtime.domain.identifier();
    auto held = [&](const ItemRecord& record) {
        std::lock_guard lock(runtime.mutex);
        return record.createdLocally && !record.deletedLocally && runtime.beingWritten.count(record.identifier) > 0;
    };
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
    if (record.deletedLocally && record.createdLocally) return true;
    std::set<std::string> seen{record.identifier};
    for (std::string current = record.parent; current != kRoot && seen.insert(current).second && seen.size() < 256;) {
        auto above = store_->item(domain, current);
        if (!above) break;
        if (above->deletedLocally) return false;
        if (current == record.parent && above->createdLocally && !record.deletedLocally) return false;
        current = above->parent;
    }
    return true;
}

// Marks an item's change as under way (read by resourceValues, and so that
// its contents file is not removed under the extension).
class FileProviderService::InFlight {
public:
    InFlight(Runtime& runtime, std::string identifier, std::optional<std::string> file)
        : runtime_(runtime), identifier_(std::move(identifier)), file_(std::move(file)) {
        std::lock_guard lock(runtime_.mutex);
        runtime_.uploading.insert(identifier_);
        if (file_) runtime_.uploadingFiles.insert(*file_);
    }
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

void FileProviderService::dropIfStale(const std::string& domain, const std::string& identifier,
                                      const std::string& file) {
    const auto current = store_->item(domain, identifier);
    if (!current || current->contentsPath != file) removeFiles({file});
}

FileProviderService::Handover FileProviderService::handOverCreation(Runtime& runtime, ReplicatedExtension& extension,
                                                                    const ItemRecord& record,
                                                                    std::set<std::string>& tried) {
    const std::string& domain = runtime.domain.identifier();
    ItemFields fields{ItemField::filename, ItemField::parentItemIdentifier};
    std::optional<std::string> file;
    std::optional<std::pair<std::int64_t, Date>> facts;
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
        return Handover::unreachable;
    }
    const auto hold = gate_->hold(domain, record.identifier);
    if (!failure && answer->item && answer->item->itemIdentifier().rawValue() != record.identifier) {
        std::optional<std::string> identifier;
        {
            std::lock_guard answered(runtime.answersMutex);
            identifier = store_->finishCreate(domain, record, ItemRecord::from(*answer->item), answer->pendingFields);
            runtime.noteAnswered(identifier.value_or(record.identifier));
        }
        if (file) dropIfStale(domain, identifier.value_or(record.identifier), *file);
        if (identifier && !(answer->pendingFields & ItemFields{ItemField::contents, ItemField::filename,
                                                                 ItemField::parentItemIdentifier}).isEmpty()) {
            if (auto now = store_->item(domain, *identifier)) tried.insert(changeKey(now->identifier, now->changeOrder));
            return Handover::again;
        }
        return Handover::done;
    }
    refuseCreation(runtime, record, failure ? describe(*failure) : std::string("the extension created nothing"));
    return Handover::done;
}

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
        return;
    }
    std::vector<std::string> removed;
    for (const auto& item : store_->undoCreate(domain, record.identifier)) {
        if (item.contentsPath) removed.push_back(*item.contentsPath);
    }
    removeFiles(removed);
    std::cerr << "orvane-fileproviderd: the extension refused creating " << place << " in " << domain << " ("
              << reason << "); it is removed"
              << (preserved ? ", its contents kept in " + preserved->string() : std::string()) << '\n';
}

FileProviderService::Handover FileProviderService::handOverModification(Runtime& runtime,
                                                                        ReplicatedExtension& extension,
                                                                        const ItemRecord& record) {
    const std::string& domain = runtime.domain.identifier();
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
        auto item = std::make_shared<StoredItem>(record, facts ? std::optional(facts->first) : record.documentSize,
                                                 facts ? std::optional(facts->second) : std::nullopt);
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
        const auto hold = gate_->hold(domain, record.identifier);
        if (sent.contains(ItemField::filename) || sent.contains(ItemField::parentItemIdentifier)) {
            store_->undoModify(domain, record, sent);
            std::cerr << "orvane-fileproviderd: the extension refused moving " << record.filename << " in " << domain
                      << " (" << describe(*failure) << "); it is put back\n";
        }
        // An item the extension no longer has goes, unless it has new
        // contents (left dirty; handed over again when the domain next starts).
        if (isError(*failure, kErrorNoSuchItem)) {
            const auto now = store_->item(domain, record.identifier);
            if (now && !now->dirty) removeFiles(store_->applyChanges(domain, {}, {record.identifier}, std::nullopt));
        }
        return Handover::done;
    }
    const auto hold = gate_->hold(domain, record.identifier);
    std::optional<ItemRecord> updated;
    if (answer->item && answer->item->itemIdentifier().rawValue() == record.identifier) {
        updated = ItemRecord::from(*answer->item);
    }
    {
        std::lock_guard answered(runtime.answersMutex);
        store_->finishModify(domain, record, sent, updated, answer->pendingFields);
        runtime.noteAnswered(record.identifier);
    }
    if (file) dropIfStale(domain, record.identifier, *file);
    const ItemFields again = answer->pendingFields & ItemFields{ItemField::contents, ItemField::filename,
                                                                ItemField::parentItemIdentifier};
    return again.isEmpty() ? Handover::done : Handover::again;
}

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
    if (!failure || isError(*failure, kErrorNoSuchItem)) {
        removeFiles(store_->finishDelete(domain, record.identifier));
        return Handover::done;
    }
    store_->undoDelete(domain, record.identifier);
    std::cerr << "orvane-fileproviderd: the extension refused deleting " << record.filename << " in " << domain
              << " (" << describe(*failure) << "); it is back\n";
    return Handover::done;
}

void FileProviderService::keepLocalChange(const std::string& domain, const ItemIdentifier& requested,
                                          const std::filesystem::path& file) {
    auto runtime = requireRuntime(domain);
    const std::string identifier = store_->resolve(domain, requested.rawValue());
    const auto hold = gate_->hold(domain, identifier);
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
        runtime->beingWritten.erase(identifier);
        runtime->beingWritten.erase(requested.rawValue());
    }
    scheduleUploads(runtime);
}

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

ItemRecord FileProviderService::createLocalItem(const std::string& domain, const ItemIdentifier& parent,
                                                const std::string& filename, bool folder, bool beingWritten) {
    auto runtime = requireRuntime(domain);
    const std::string identifier = "fileproviderd.local." + foundation::UUID::random().uuidString();
    // Held before the queue can see it.
    auto hold = [&](bool on) {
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
        hold(true);
        auto record = store_->createLocal(domain, parent.rawValue(), filename, folder, identifier,
                                          kept ? std::optional(kept->string()) : std::nullopt,
                                          secondsOf(std::chrono::system_clock::now()));
        scheduleUploads(runtime);
        return record;
    } catch (...) {
        hold(false);
        if (kept) removeFiles({kept->string()});
        throw;
    }
}

void FileProviderService::moveLocalItem(const std::string& domain, const ItemIdentifier& identifier,
                                        const ItemIdentifier& newParent, const std::string& newFilename,
                                        const std::optional<ItemIdentifier>& replacing) {
    auto runtime = requireRuntime(domain);
    store_->moveLocal(domain, identifier.rawValue(), newParent.rawValue(), newFilename,
                      replacing ? std::optional(replacing->rawValue()) : std::nullopt);
    scheduleUploads(runtime);
}

void FileProviderService::deleteLocalItem(const std::string& domain, const ItemIdentifier& identifier) {
    auto runtime = requireRuntime(domain);
    store_->deleteLocal(domain, identifier.rawValue());
    scheduleUploads(runtime);
}
}  // namespace fileprovider
