// The local changes: what the front end reports is recorded in the item
// table at once and handed to the extension on the domain's changes queue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>

#include "Platform/FileProvider/Framework/ItemCapabilities.h"
#include "Platform/FileProvider/System/ServiceRuntime.h"
#include "Platform/Foundation/Unicode.h"
#include "Platform/Foundation/UUID.h"

namespace fileprovider {

using namespace service;

namespace {

// An item of the table, as the extension is handed it.
class StoredItem final : public Item {
public:
    // Size and date are passed in beside the record because a hand-over takes them from the kept
    // contents file through fileFacts: the extension is then told about the bytes it gets, even if
    // the table's row holds other values.
    StoredItem(ItemRecord record, std::optional<std::int64_t> size, std::optional<Date> modified)
        : record_(std::move(record)), size_(size), modified_(modified) {}
    ItemIdentifier itemIdentifier() const override { return ItemIdentifier(record_.identifier); }
    ItemIdentifier parentItemIdentifier() const override { return ItemIdentifier(record_.parent); }
    std::string filename() const override { return record_.filename; }
    std::optional<ItemVersion> itemVersion() const override {
        // A version the table does not hold becomes empty Bytes, so the extension is handed an
        // ItemVersion in each case, also for an item it has not answered for yet.
        return ItemVersion(record_.contentVersion.value_or(Bytes()), record_.metadataVersion.value_or(Bytes()));
    }
    std::optional<ContentType> contentType() const override { return ContentType(record_.contentType); }
    std::optional<ItemCapabilities> capabilities() const override {
        // Unknown capabilities stay unknown: nullopt is passed on as it is, since a raw value of 0
        // would say that nothing is allowed.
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

// Names one change of one item, not the item: once the item has another changeOrder the key
// differs, so an entry in settled does not hold back a later change. The zero byte keeps the two
// parts apart; without it "a" with order 12 and "a1" with order 2 would both give "a12".
std::string changeKey(const std::string& identifier, std::int64_t order) {
    return identifier + '\0' + std::to_string(order);
}

}  // namespace

// Any number of calls before the queued run starts lead to a single run, by way of uploadsQueued.
// Takes runtime->mutex itself, so callers let go of it first. The queued block keeps the runtime
// alive but not the service.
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
            // Cleared before runUploads reads the table: a change recorded while the run is under
            // way can then queue another run. Cleared afterwards, a change that came just behind
            // the reading would wait for some later call.
            runtime->uploadsQueued = false;
        }
        if (auto self = weak.lock()) {
            self->runUploads(runtime);
        } else {
            // With the service gone nothing can be dispatched, yet the run is still noted as a
            // quiet one, as runUploads does when no change is under way.
            runtime->noteQuietRun();
        }
    });
}

// One timer per runtime: a new one takes the place of the one in uploadRetry, so the latest delay
// counts. That is enough because runUploads works out the earliest waiting time afresh on each
// run, and a timer that fires too soon merely causes one more run.
void FileProviderService::scheduleUploadsAfter(const std::shared_ptr<Runtime>& runtime,
                                               std::chrono::milliseconds delay) {
    auto timer = std::make_unique<foundation::DispatchTimer>(runtime->changes);
    std::weak_ptr<FileProviderService> weak = weak_from_this();
    // Weak, because the timer is stored in the runtime: a handler holding the runtime strongly
    // would make a cycle, and neither would be freed.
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
    // Cancelled, and then destroyed at the end of the function, after the mutex has been released,
    // so that no part of the old timer's teardown runs under the runtime's lock.
    if (previous) previous->cancel();
}

// The dispatcher, on the changes queue: starts the changes that may go now on
// free lanes, and sets the timer for the earliest one waiting.
void FileProviderService::runUploads(const std::shared_ptr<Runtime>& runtime) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t free = 0;
    std::optional<std::chrono::steady_clock::time_point> wake;
    {
        std::lock_guard lock(runtime->mutex);
        // While the domain is paused, free stays 0, so nothing is picked and the end of the pause
        // becomes the wake time. A pause that has run out is reset here, which also lets handOver
        // set a new one at the next streak of failures.
        if (runtime->pausedUntil && *runtime->pausedUntil > now) {
            wake = runtime->pausedUntil;
        } else {
            runtime->pausedUntil.reset();
            for (bool busy : runtime->laneBusy) free += busy ? 0 : 1;
        }
    }
    std::vector<ItemRecord> picked;
    // nextChanges also moves wake to the earliest time at which a change in its backoff may go.
    // Without an extension nothing is picked and no lane is used; the changes stay in the table.
    if (free > 0 && runtime->currentExtension()) picked = nextChanges(*runtime, free, now, wake);
    for (auto& record : picked) {
        std::size_t lane = 0;
        {
            std::lock_guard lock(runtime->mutex);
            while (lane < runtime->laneBusy.size() && runtime->laneBusy[lane]) ++lane;
            // A picked record that finds no lane is simply let go: it has not been entered in
            // dispatched and is still pending in the table, so a later run picks it again.
            if (lane == runtime->laneBusy.size()) break;
            runtime->laneBusy[lane] = true;
            // Entered before the block is queued: a run that comes before the lane has started
            // would otherwise pick the same item again, and two changes of one item would be
            // handed over side by side.
            runtime->dispatched.insert(record.identifier);
        }
        std::weak_ptr<FileProviderService> weak = weak_from_this();
        runtime->lanes[lane]->async([weak, runtime, lane, record = std::move(record)] {
            // The order matters. The outcome is recorded by handOver first, then lane and item are
            // released, and then a new run is scheduled, which finds the free lane and the new
            // backoff. The release does not depend on the service, so a lane does not stay busy
            // when the service has gone.
            if (auto self = weak.lock()) self->handOver(runtime, record);
            {
                std::lock_guard lock(runtime->mutex);
                runtime->laneBusy[lane] = false;
                // The identifier as it was picked, the same one that was inserted, even when the
                // creation has given the item the extension's identifier meanwhile.
                runtime->dispatched.erase(record.identifier);
            }
            if (auto self = weak.lock()) self->scheduleUploads(runtime);
        });
    }
    bool idle = false;
    {
        std::lock_guard lock(runtime->mutex);
        idle = runtime->dispatched.empty();
    }
    if (wake) {
        // Rounded up, so that the timer does not fire just before the change is due and find it
        // still waiting: with 2.3 ms left it is set to 3 ms. The lower bound of 1 ms covers a wake
        // time that is not after now.
        scheduleUploadsAfter(runtime, std::max(std::chrono::milliseconds(1),
                                               std::chrono::ceil<std::chrono::milliseconds>(*wake - now)));
    }
    if (idle) runtime->noteQuietRun();
}

// One change handed over, on a lane; what came of it decides when the item
// (and, while the extension cannot be reached, the domain) is tried again.
void FileProviderService::handOver(const std::shared_ptr<Runtime>& runtime, const ItemRecord& picked) {
    // Returns without an outcome when the extension has gone since the pick. The lane still
    // schedules another run, but runUploads picks nothing without an extension, so this does not
    // go round in circles.
    auto extension = runtime->currentExtension();
    if (!extension) return;
    const std::string& domain = runtime->domain.identifier();
    // As the item is now: what was picked may have been read while another
    // lane's answer was being stored (its parent's new identifier, say).
    const auto current = store_->resolvedItem(domain, picked.identifier);
    // No backoff is recorded here: a change that is no longer dirty has nothing to hand over, and
    // one that is not due is judged again by isDue at the next run.
    if (!current || !current->dirty || !isDue(domain, *current)) return;
    const ItemRecord& record = *current;
    // Set for just the time of the hand-over. The catch below takes whatever is thrown, so the
    // line that clears it is reached on each path from here.
    currentChangeLane = runtime.get();
    Handover outcome = Handover::done;
    std::string error;
    try {
        if (record.deletedLocally) {
            outcome = handOverDeletion(*runtime, *extension, record);
        } else if (record.createdLocally) {
            outcome = handOverCreation(*runtime, *extension, record, error);
        } else {
            outcome = handOverModification(*runtime, *extension, record, error);
        }
    } catch (...) {
        // The table could not take the answer (a full disk): tried again later.
        error = describe(foundation::toError(std::current_exception()));
        std::cerr << "orvane-fileproviderd: handing " << record.filename << " over in " << domain << ": " << error
                  << '\n';
        outcome = Handover::again;
    }
    currentChangeLane = nullptr;
    // A creation that was answered has the extension's identifier by now. Backoff and settled
    // entries are filed under that one, because nextChanges looks them up by the identifier the
    // table then gives.
    const std::string identifier = store_->resolve(domain, record.identifier);
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(runtime->mutex);
        if (outcome == Handover::unreachable) {
            auto& backoff = runtime->backoff[identifier];
            // At the first failure in a row the count of answered hand-overs is noted beside it,
            // as the point from which this item's failures run. The delay counts from zero: the
            // first failure asks for retryDelay(0), the second for retryDelay(1).
            if (backoff.failures++ == 0) backoff.sinceAnswer = runtime->answeredHandovers;
            backoff.notBefore = now + retryDelay(backoff.failures - 1);
            backoff.error = error;
            // Several changes in a row the extension could not hand over:
            // the service is out of reach, and the domain waits too.
            // (Once a round: what was under way when it began adds nothing.)
            if (++runtime->unreachableStreak >= Runtime::kOutageStreak && !runtime->pausedUntil) {
                // uploadFailures grows with each pause and not with each change, so the domain's
                // delay lengthens from round to round independently of the items' own. While
                // pausedUntil is set, further failures raise the streak but neither extend the
                // pause nor count again.
                runtime->pausedUntil = now + retryDelay(runtime->uploadFailures++);
            }
            return;
        }
        // Any other outcome, a refusal included, counts as an answer. This call stands behind the
        // return above, so an unreachable extension is not taken for one that answered.
        runtime->answeredLocked(now);
        // The extension or the table could be reached but the change is not finished, so this item
        // alone waits and the domain does not pause. resettable is false to set this wait apart
        // from one caused by an unreachable extension.
        if (outcome == Handover::again) {
            auto& backoff = runtime->backoff[identifier];
            backoff.notBefore = now + retryDelay(backoff.failures++);
            backoff.resettable = false;
            backoff.error = error;
        } else {
            runtime->backoff.erase(identifier);
            if (outcome == Handover::settled || outcome == Handover::missing) {
                // Settled means that this change is not offered again as it stands: nextChanges
                // skips it as long as its key is in the set. The key uses the order of the record
                // handed over, so a change made during the call has a different one and still
                // goes.
                runtime->settled.insert(changeKey(identifier, record.changeOrder));
            }
            if (outcome == Handover::missing) runtime->missing[identifier] = changeKey(identifier, record.changeOrder);
        }
    }
}

// Lets the changes whose item the extension did not have go once more. Only their keys leave
// settled, by way of the missing map; changes settled for other reasons stay put.
void FileProviderService::retryMissing(Runtime& runtime) {
    {
        std::lock_guard lock(runtime.mutex);
        if (runtime.missing.empty()) return;
        for (const auto& [identifier, key] : runtime.missing) runtime.settled.erase(key);
        runtime.missing.clear();
    }
    // scheduleUploads needs the shared pointer, which is looked up by domain; if the domain has no
    // runtime any more, nothing is scheduled. The lock is released before, as scheduleUploads
    // takes the same mutex.
    if (auto shared = this->runtime(runtime.domain.identifier())) scheduleUploads(shared);
}

// Walks the pending changes from the oldest and returns at most wanted of them; wake is only ever
// moved earlier. For example, take new contents for A, then a rename of B, with two lanes free: A
// is picked and counts as under way, so B waits for a later run. In the reverse order B is picked
// and A waits behind the barrier.
std::vector<ItemRecord> FileProviderService::nextChanges(Runtime& runtime, std::size_t wanted,
                                                         std::chrono::steady_clock::time_point now,
                                                         std::optional<std::chrono::steady_clock::time_point>& wake) {
    const std::string& domain = runtime.domain.identifier();
    std::vector<ItemRecord> picked;
    // Order is kept where it matters: renames, moves and deletions go in the
    // order they were made, each after every change made before it has
    // been handed over; nothing goes ahead of a move or deletion made
    // before it (unless that one has been retried for long); a child's
    // creation waits for its parent's, and nothing below an item being
    // deleted goes.  Other changes go on at once, a few at a time.
    bool earlierUnderWay = false;
    bool earlierStructural = false;
    bool earlierBarrier = false;
    // The place reached in the table is a pair, changeOrder and identifier, starting below any
    // order. Each page of up to 256 goes on from the last row of the one before, and an empty page
    // ends the walk.
    std::int64_t order = std::numeric_limits<std::int64_t>::min();
    std::string after;
    for (;;) {
        auto page = store_->pendingChanges(domain, order, after, 256);
        if (page.empty()) break;
        for (auto& record : page) {
            // Structural changes are those that alter the tree the extension knows: a deletion,
            // rename or move of an item that it has already. A creation is not one, whatever its
            // name or parent, and neither is the deletion of an item that was not created there
            // yet.
            const bool structural =
                (record.deletedLocally && !record.createdLocally) ||
                (!record.createdLocally && !record.deletedLocally &&
                 (record.pendingFields.contains(ItemField::filename) ||
                  record.pendingFields.contains(ItemField::parentItemIdentifier)));
            bool underWay = false;
            bool waiting = false;
            bool longRetried = false;
            bool mayGo = false;
            {
                std::lock_guard lock(runtime.mutex);
                underWay = runtime.dispatched.count(record.identifier) > 0;
                // A new file still being written is held until keepLocalChange or endLocalWriting
                // lifts the mark, so that the extension is not sent a half-written file. Deleting
                // it ends the hold, as no contents are needed then.
                const bool held = record.createdLocally && !record.deletedLocally &&
                                  runtime.beingWritten.count(record.identifier) > 0;
                const bool settled = runtime.settled.count(changeKey(record.identifier, record.changeOrder)) > 0;
                if (auto found = runtime.backoff.find(record.identifier); found != runtime.backoff.end()) {
                    // A change that has failed this often no longer raises the barrier, so one
                    // stubborn move does not stop new contents and creations in the whole domain.
                    // Structural changes behind it still wait, as earlierStructural is set all the
                    // same.
                    longRetried = found->second.failures >= Runtime::kLongRetry;
                    if (found->second.notBefore > now) {
                        waiting = true;
                        if (!wake || found->second.notBefore < *wake) wake = found->second.notBefore;
                    }
                }
                mayGo = !underWay && !held && !settled && !waiting;
            }
            if (mayGo) {
                mayGo = structural ? !earlierUnderWay && !earlierStructural : !earlierBarrier;
            }
            // isDue comes last because it reads the table for each folder above the item; the
            // checks before it are cheap and rule out many changes.
            if (mayGo && isDue(domain, record)) {
                picked.push_back(record);
                // Returning here leaves the backoff times of later changes out of wake. Nothing is
                // lost: as many changes as there were free lanes now go out, and each lane that
                // finishes schedules a run that looks at the rest.
                if (picked.size() >= wanted) return picked;
                underWay = true;
            }
            if (underWay) earlierUnderWay = true;
            if (structural) {
                earlierStructural = true;
                if (!longRetried) earlierBarrier = true;
            }
        }
        order = page.back().changeOrder;
        after = page.back().identifier;
    }
    return picked;
}

// A change waits while an item above is being deleted, and (unless it is a
// deletion) while its parent is not created yet.
bool FileProviderService::isDue(const std::string& domain, const ItemRecord& record) {
    // The extension does not know such an item, so its deletion is settled in the table alone and
    // need not wait for anything above it.
    if (record.deletedLocally && record.createdLocally) return true;
    // Read while its parent took the extension's identifier: read again.
    if (store_->resolve(domain, record.parent) != record.parent) return false;
    // seen ends the walk if the parents form a loop, and the size limit ends it in a very deep
    // tree. It also tells how far up the walk is: with the item itself in it from the start, size
    // 2 means the direct parent, 3 the folder above that.
    std::set<std::string> seen{record.identifier};
    for (std::string current = record.parent;
         current != kRoot && seen.insert(current).second && seen.size() < 256;) {
        auto above = store_->item(domain, current);
        // An ancestor that the table does not hold ends the walk and does not block the change.
        if (!above) break;
        // Holds for deletions too: what lies in a folder being deleted waits, since
        // handOverDeletion asks for the folder to be deleted recursively.
        if (above->deletedLocally) return false;
        if (seen.size() == 2 && above->createdLocally && !record.deletedLocally) return false;
        current = above->parent;
    }
    return true;
}

// Marks an item's change as under way (read by resourceValues, and so that
// its contents file is not removed under the extension).
class FileProviderService::InFlight {
public:
    // The file is entered so that keepLocalChange leaves it in place when it replaces the contents
    // during the call. Whoever then ends the InFlight has to call dropIfStale for the file, or the
    // replaced one would stay behind. Holds a plain reference, so the runtime must outlive it.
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
    // To be called once the InFlight has ended. If it were called before, contents replaced just
    // after this check would still find the file marked as in use, and neither side would remove
    // it. After a creation the new identifier must be passed, as the row is looked up without
    // resolving.
    const auto current = store_->item(domain, identifier);
    if (!current || current->contentsPath != file) removeFiles({file});
}

namespace {

// A creation under way leaves a note, named by the item's local identifier,
// from before it is sent until its answer is stored: a note found at the
// next start is a creation whose answer a killed run never stored.
std::filesystem::path creationNote(const std::filesystem::path& domainDirectory, const std::string& identifier) {
    // The identifiers made by createLocalItem are a fixed prefix and a UUID, so each one gives a
    // single plain file name.
    return domainDirectory / "Creating" / identifier;
}

// The note is empty; that it exists is all it says. Both the file and its folder are synced,
// because a new directory entry may otherwise be lost in a crash even when the file itself was
// synced. Throws when the note cannot be opened, which is before the creation is sent.
void writeNote(const std::filesystem::path& note) {
    std::error_code ignored;
    // An error here may be ignored: if the folder is really missing, the open below fails and
    // reports it.
    std::filesystem::create_directories(note.parent_path(), ignored);
    const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw posixError(errno, "Cannot note the creation at " + note.string());
    ::fsync(fd);
    ::close(fd);
    const int folder = ::open(note.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

// An extension may hand a name back in another Unicode form: "é" as one code point and as "e" with
// a combining accent are the same name here. Names that cannot be normalized match only byte for
// byte.
bool sameName(const std::string& a, const std::string& b) {
    if (a == b) return true;
    try {
        return foundation::normalizedNFC(a) == foundation::normalizedNFC(b);
    } catch (const foundation::UnicodeError&) {
        return false;
    }
}

}  // namespace

// The item a creation sent by a killed run made, when the parent holds one
// of its name (and, for a file, its size) that the table does not know.
ItemPointer FileProviderService::createdBefore(Runtime& runtime, ReplicatedExtension& extension,
                                               const ItemRecord& record, const std::optional<std::int64_t>& size) {
    const std::string& domain = runtime.domain.identifier();
    auto enumerator = extension.enumerator(ItemIdentifier(record.parent), Request());
    if (!enumerator) return nullptr;
    struct Invalidate {
        Enumerator& enumerator;
        // Runs on each way out, also when listAll throws, and before the enumerator pointer itself
        // is released, since it is declared after it.
        ~Invalidate() { enumerator.invalidate(); }
    } invalidate{*enumerator};
    for (const auto& child : calls::listAll(*enumerator, options_.callTimeout)) {
        auto found = ItemRecord::from(*child);
        if (found.parent != record.parent || !sameName(found.filename, record.filename)) continue;
        if (found.isFolder() != record.isFolder()) continue;
        // The size is the one trace of the contents that is compared. The caller passes 0 when the
        // item had no readable file, so an existing file with bytes in it is not mistaken for the
        // empty one.
        if (!record.isFolder() && found.documentSize != size) continue;
        const auto known = store_->item(domain, found.identifier);
        // An item that the table knows with a local change pending is passed over, so that change
        // is not mixed up with this creation. One known without changes may still be the answer.
        if (known && known->dirty) continue;
        return child;
    }
    return nullptr;
}

// Sends the creation, then stores the answer in finishCreate, which gives the item the extension's
// identifier. An unreachable extension leaves the item as it was, to be sent again; any other
// failure, or an answer without a new item, goes to refuseCreation.
FileProviderService::Handover FileProviderService::handOverCreation(Runtime& runtime, ReplicatedExtension& extension,
                                                                    const ItemRecord& record, std::string& error) {
    const std::string& domain = runtime.domain.identifier();
    // The contents file is marked as read before it is looked at, so that
    // contents kept from now on leave it in place; contents kept since the
    // record was read mean a later change: that one goes, with them.
    std::optional<InFlight> flight;
    flight.emplace(runtime, record.identifier, record.isFolder() ? std::nullopt : record.contentsPath);
    if (!record.isFolder() && record.contentsPath) {
        const auto current = store_->item(domain, record.identifier);
        if (current && current->contentsPath != record.contentsPath) {
            flight.reset();
            // The contents were replaced between the reading of the record and the mark above. The
            // old file may have been left in place because of that mark, so it is checked once
            // more after the mark is gone.
            dropIfStale(domain, record.identifier, *record.contentsPath);
            return Handover::settled;
        }
    }
    ItemFields fields{ItemField::filename, ItemField::parentItemIdentifier};
    std::optional<std::string> file;
    std::optional<std::pair<std::int64_t, Date>> facts;
    // contents and the date are named in fields only when the file's facts could be read, so the
    // fields announced match the file that is passed along.
    if (!record.isFolder() && record.contentsPath && (facts = fileFacts(*record.contentsPath))) {
        file = record.contentsPath;
        fields.insert(ItemField::contents);
        fields.insert(ItemField::contentModificationDate);
    }
    const auto note = creationNote(runtime.storage.directory(), record.identifier);
    struct DropNote {
        std::filesystem::path note;
        // Removing an empty path does nothing, and the error is ignored: that is how the note is
        // kept when the extension could not be reached.
        ~DropNote() {
            std::error_code ignored;
            std::filesystem::remove(note, ignored);
        }
    };
    std::optional<calls::Modification> answer;
    std::optional<foundation::Error> failure;
    {
        auto item = std::make_shared<StoredItem>(record, facts ? std::optional(facts->first) : std::nullopt,
                                                 facts ? std::optional(facts->second) : std::nullopt);
        try {
            // Sent before by a run that ended before it stored the answer:
            // what it made is taken rather than made twice.
            std::error_code ignored;
            ItemPointer made;
            // A note is found not only after a restart but also after an attempt that ended as
            // unreachable: the request may have arrived although its answer did not, so the parent
            // is searched before anything is sent again.
            if (std::filesystem::exists(note, ignored)) {
                made = createdBefore(runtime, extension, record,
                                     facts ? std::optional(facts->first) : std::optional<std::int64_t>(0));
            }
            if (made) {
                // What was found is put in the place of an answer, so the code below stores it in
                // the same way as an item returned by createItem.
                answer = calls::Modification{};
                answer->item = made;
                std::cerr << "orvane-fileproviderd: " << record.filename << " in " << domain
                          << " was created before the service ended; it is not created again\n";
            } else {
                writeNote(note);
                answer = calls::createItem(extension, item, fields,
                                           file ? std::optional(std::filesystem::path(*file)) : std::nullopt,
                                           options_.callTimeout);
            }
        } catch (...) {
            failure = foundation::toError(std::current_exception());
        }
        // Ended before the answer is stored, because dropIfStale further down relies on the file
        // no longer being marked as in use.
        flight.reset();
    }
    // Answered (or not sent): the note goes once what follows is stored.
    const DropNote dropNote{failure && isError(*failure, kErrorServerUnreachable) ? std::filesystem::path() : note};
    // The item stays createdLocally and its note stays on disk, so the next attempt starts with
    // the search in createdBefore.
    if (failure && isError(*failure, kErrorServerUnreachable)) {
        error = describe(*failure);
        std::cerr << "orvane-fileproviderd: creating " << record.filename << " in " << domain << ": " << error
                  << "; tried again later\n";
        return Handover::unreachable;
    }
    // The item is held for the storing of the answer and not during the call to the extension, so
    // a slow upload does not block others who need the item.
    const auto hold = gate_->hold(domain, record.identifier);
    if (!failure && answer->item && answer->item->itemIdentifier().rawValue() != record.identifier) {
        std::optional<std::string> identifier;
        {
            // The table's change and the noted answer are made under one lock, so that code taking
            // answersMutex sees both or neither.
            std::lock_guard answered(runtime.answersMutex);
            identifier = store_->finishCreate(domain, record, ItemRecord::from(*answer->item), answer->pendingFields);
            runtime.noteAnswered(identifier.value_or(record.identifier));
        }
        if (file) dropIfStale(domain, identifier.value_or(record.identifier), *file);
        // The item exists by now, but the extension handed back some of its fields; again makes it
        // wait and go once more. Other fields handed back are ignored, as these three are the ones
        // sent as local changes.
        if (identifier && !(answer->pendingFields & ItemFields{ItemField::contents, ItemField::filename,
                                                                 ItemField::parentItemIdentifier}).isEmpty()) {
            error = "fields handed back pending";
            return Handover::again;
        }
        return Handover::done;
    }
    // When the contents could not be kept the item stays in the table. Settled then keeps this
    // creation from being sent, and refused, over and over; a new change of the item goes out
    // again.
    const bool removed =
        refuseCreation(runtime, record, failure ? describe(*failure) : std::string("the extension created nothing"));
    return removed ? Handover::done : Handover::settled;
}

// Takes a refused creation back in a fixed order: contents are kept elsewhere, then the rows go,
// then the files. A failure in the first step returns false with table and files untouched, so no
// local data is lost.
bool FileProviderService::refuseCreation(Runtime& runtime, const ItemRecord& record, const std::string& reason) {
    const std::string& domain = runtime.domain.identifier();
    std::string place;
    try {
        place = relativePlace(domain, record.identifier).string();
    } catch (...) {
        // The place is used in the messages alone, so the bare name will do when the path cannot
        // be worked out.
        place = record.filename;
    }
    // What goes: the item and the items created below it.  Their contents
    // are kept first; when they cannot be, nothing goes.
    const auto below = store_->subtree(domain, record.identifier);
    std::set<std::string> going{record.identifier};
    // Repeated until a pass adds nothing, as the subtree need not list parents before children.
    // With c (inside b) listed before b (inside the refused item), the first pass adds b, the
    // second c, and the third ends the loop. Items that the extension knows are left out, even
    // inside a refused folder.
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
        return false;
    }
    std::vector<std::string> removed;
    for (const auto& item : store_->undoCreate(domain, record.identifier)) {
        if (item.contentsPath) removed.push_back(*item.contentsPath);
    }
    // The files go after the rows that pointed to them, so no row is left naming a file that has
    // been removed.
    removeFiles(removed);
    std::cerr << "orvane-fileproviderd: the extension refused creating " << place << " in " << domain << " ("
              << reason << "); it is removed"
              << (preserved ? ", its contents kept in " + preserved->string() : std::string()) << '\n';
    return true;
}

// Sends the pending contents, name and parent in one call. The outcome depends on the failure:
// unreachable leaves the table alone, a refused rename or move is undone, and an item the
// extension no longer has is dropped or, with unsent contents, marked missing.
FileProviderService::Handover FileProviderService::handOverModification(Runtime& runtime,
                                                                        ReplicatedExtension& extension,
                                                                        const ItemRecord& record, std::string& error) {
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
    if (sent.isEmpty()) return Handover::settled;
    ItemFields fields = sent;
    if (file) fields.insert(ItemField::contentModificationDate);
    std::optional<calls::Modification> answer;
    std::optional<foundation::Error> failure;
    {
        InFlight flight(runtime, record.identifier, file);
        // Without a file the size is the recorded one and no date is given; the date is also left
        // out of fields then, so the extension is not asked to change it.
        auto item = std::make_shared<StoredItem>(record, facts ? std::optional(facts->first) : record.documentSize,
                                                 facts ? std::optional(facts->second) : std::nullopt);
        // The versions the table holds tell the extension which state the local change was made
        // on, so that it can notice a change on its own side.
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
        error = describe(*failure);
        std::cerr << "orvane-fileproviderd: handing the changes of " << record.identifier << " over: " << error
                  << '\n';
        // Before the item is held and before anything is undone: the change stays pending just as
        // it is and goes again after its backoff.
        if (isError(*failure, kErrorServerUnreachable)) return Handover::unreachable;
        const auto hold = gate_->hold(domain, record.identifier);
        if (sent.contains(ItemField::filename) || sent.contains(ItemField::parentItemIdentifier)) {
            // A refused rename that stayed pending would, even when settled, still count as
            // structural in nextChanges and hold up the moves and deletions made after it.
            store_->undoModify(domain, record, sent);
            std::cerr << "orvane-fileproviderd: the extension refused moving " << record.filename << " in " << domain
                      << " (" << describe(*failure) << "); it is put back\n";
        }
        // An item the extension no longer has goes, unless it has new
        // contents (left dirty; handed over again when the domain next starts).
        if (isError(*failure, kErrorNoSuchItem)) {
            // Read again after the undo, which decides the case: an item whose only change was the
            // refused rename is clean now and is removed, while one with unsent contents is still
            // dirty and is kept.
            const auto now = store_->item(domain, record.identifier);
            if (now && !now->dirty) removeFiles(store_->applyChanges(domain, {}, {record.identifier}, std::nullopt));
            // Still dirty: handed over again when the item (or a folder
            // above it) reappears.
            if (now && now->dirty) return Handover::missing;
        }
        return Handover::settled;
    }
    const auto hold = gate_->hold(domain, record.identifier);
    std::optional<ItemRecord> updated;
    // An item with another identifier is not taken over as the new state of this one; finishModify
    // then gets no updated record.
    if (answer->item && answer->item->itemIdentifier().rawValue() == record.identifier) {
        updated = ItemRecord::from(*answer->item);
    }
    {
        std::lock_guard answered(runtime.answersMutex);
        store_->finishModify(domain, record, sent, updated, answer->pendingFields);
        runtime.noteAnswered(record.identifier);
    }
    // The InFlight ended with its block above, so the file can go now if newer contents took its
    // place during the call.
    if (file) dropIfStale(domain, record.identifier, *file);
    const ItemFields again = answer->pendingFields & ItemFields{ItemField::contents, ItemField::filename,
                                                                ItemField::parentItemIdentifier};
    if (!again.isEmpty()) error = "fields handed back pending";
    return again.isEmpty() ? Handover::done : Handover::again;
}

// The row stays, marked as deleted, until the extension has answered, so an unreachable extension
// loses nothing and the deletion is tried again. On any refusal but a missing item the item comes
// back.
FileProviderService::Handover FileProviderService::handOverDeletion(Runtime& runtime, ReplicatedExtension& extension,
                                                                    const ItemRecord& record) {
    const std::string& domain = runtime.domain.identifier();
    if (record.createdLocally) {
        // Never created: nothing to ask.  (One being created waits for its
        // answer first: never two changes of one item at once.)
        removeFiles(store_->finishDelete(domain, record.identifier));
        return Handover::done;
    }
    std::optional<foundation::Error> failure;
    {
        InFlight flight(runtime, record.identifier, std::nullopt);
        const ItemVersion base(record.contentVersion.value_or(Bytes()), record.metadataVersion.value_or(Bytes()));
        try {
            // Folders are deleted recursively because changes below them are held back by isDue
            // and not handed over one by one.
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
    // An item that the extension no longer has is as good as deleted, so the row and its files go
    // in that case too.
    if (!failure || isError(*failure, kErrorNoSuchItem)) {
        removeFiles(store_->finishDelete(domain, record.identifier));
        return Handover::done;
    }
    store_->undoDelete(domain, record.identifier);
    std::cerr << "orvane-fileproviderd: the extension refused deleting " << record.filename << " in " << domain
              << " (" << describe(*failure) << "); it is back\n";
    return Handover::settled;
}

// Takes over the caller's file: it is moved into the contents directory and becomes the item's
// contents. The gate is held to the end of the function, so no answer from a lane is stored for
// this item in between.
void FileProviderService::keepLocalChange(const std::string& domain, const ItemIdentifier& requested,
                                          const std::filesystem::path& file) {
    auto runtime = requireRuntime(domain);
    std::optional<ItemGate::Hold> hold;
    const std::string identifier = gate_->holdResolved(hold, domain, requested.rawValue(), [&](const std::string& raw) {
        return store_->resolve(domain, raw);
    });
    if (!store_->item(domain, identifier)) throw errorForNonExistentItem(requested);
    // A fresh name for each version of the contents: an upload that is reading the previous file
    // goes on undisturbed, as that file is not written over.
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
            // Looked up under the mutex that InFlight uses. If the file is in use it is left here,
            // and the hand-over removes it through dropIfStale once its call has ended.
            inUse = runtime->uploadingFiles.count(*previous) > 0;
        }
        // A file the extension is reading goes when its upload ends.
        if (!inUse) removeFiles({*previous});
    }
    {
        std::lock_guard lock(runtime->mutex);
        // The mark was set under the local identifier, and the caller may pass that one or a newer
        // one, so both are cleared. This comes before scheduleUploads, as a run that still found
        // the mark would skip the item.
        runtime->beingWritten.erase(identifier);
        runtime->beingWritten.erase(requested.rawValue());
    }
    scheduleUploads(runtime);
}

// For writing that ends without new contents to keep: the file then goes to the extension as the
// table has it, such as the empty one that createLocalItem made.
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

void FileProviderService::setLocalModificationDate(const std::string& domain, const ItemIdentifier& requested,
                                                   double modified) {
    auto runtime = requireRuntime(domain);
    const auto record = store_->resolvedItem(domain, requested.rawValue());
    if (!record || record->deletedLocally) throw errorForNonExistentItem(requested);
    const std::string identifier = record->identifier;
    // Folders carry no local date change, and setting the date an item already has would start an
    // upload for nothing.
    if (record->isFolder() || record->contentModificationDate == modified) return;
    // Without recorded capabilities the change is allowed; it is refused only when they are known
    // and writing is not among them.
    if (record->capabilities && !ItemCapabilities::fromRawValue(static_cast<std::uint64_t>(*record->capabilities))
                                     .contains(ItemCapability::allowsWriting)) {
        throw posixError(EACCES, "Cannot change " + record->filename);
    }
    // The contents go with the date: kept first.
    if (!record->hasLocalContents()) contents(domain, ItemIdentifier(identifier));
    // A hand-over reads the date of the kept file: it takes the date before
    // the table does, so that one already under way is made again.
    if (const auto kept = store_->resolvedItem(domain, identifier); kept && kept->contentsPath) {
        // Splits the seconds so that the nanoseconds are not negative, as utimensat requires:
        // 12.25 gives 12 and 250000000, and -0.5 gives -1 and 500000000. The clamp keeps rounding
        // from reaching a full second, and UTIME_OMIT leaves the access time alone.
        const double whole = std::floor(modified);
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<std::time_t>(whole),
                                    std::clamp(static_cast<long>((modified - whole) * 1e9), 0L, 999999999L)}};
        ::utimensat(AT_FDCWD, kept->contentsPath->c_str(), times, 0);
    }
    if (store_->setModificationDate(domain, identifier, modified)) scheduleUploads(runtime);
}

// Gives the item a local identifier until the extension answers; later calls that still use it are
// led to the new one by store_->resolve. Returns as soon as the table has the item, without
// waiting for the extension.
ItemRecord FileProviderService::createLocalItem(const std::string& domain, const ItemIdentifier& parent,
                                                const std::string& filename, bool folder, bool beingWritten) {
    auto runtime = requireRuntime(domain);
    const std::string identifier = "fileproviderd.local." + foundation::UUID::random().uuidString();
    // Held before the queue can see it.
    auto hold = [&](bool on) {
        // Folders have no contents to wait for, so they are not held and can go at once, which
        // matters because the creations inside them wait for theirs.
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
        // Undoes both steps made ahead of the row: the mark, which nobody would lift for an item
        // that was not recorded, and the empty file, which no row names.
        hold(false);
        if (kept) removeFiles({kept->string()});
        throw;
    }
}

// The move shows in the table at once and reaches the extension later, from a lane. If it is
// refused there, handOverModification puts the item back, so success here does not mean that the
// extension agreed.
void FileProviderService::moveLocalItem(const std::string& domain, const ItemIdentifier& identifier,
                                        const ItemIdentifier& newParent, const std::string& newFilename,
                                        const std::optional<ItemIdentifier>& replacing) {
    auto runtime = requireRuntime(domain);
    store_->moveLocal(domain, identifier.rawValue(), newParent.rawValue(), newFilename,
                      replacing ? std::optional(replacing->rawValue()) : std::nullopt);
    scheduleUploads(runtime);
}

// Marks and returns, like a move. An item the extension was never asked to create is then finished
// in the table alone; for others the row goes when the extension has answered, or comes back if it
// refuses.
void FileProviderService::deleteLocalItem(const std::string& domain, const ItemIdentifier& identifier) {
    auto runtime = requireRuntime(domain);
    store_->deleteLocal(domain, identifier.rawValue());
    scheduleUploads(runtime);
}
}  // namespace fileprovider
