// The working-set pass (changes since the stored anchor, or the working set
// listed again), folder listings, and the retries of a pass the extension
// could not answer.
#include <iostream>

#include "Platform/FileProvider/System/ServiceRuntime.h"

namespace fileprovider {

using namespace service;

// Passes are merged: while one is queued and not yet started, further calls only add their
// completion to waiting. Three calls before the queue gets to it make one pass that answers three
// completions. The completion goes in before the flag is looked at, so a caller that returns early
// is still answered.
void FileProviderService::schedulePass(const std::shared_ptr<Runtime>& runtime, PassDone done) {
    {
        std::lock_guard lock(runtime->mutex);
        if (done) runtime->waiting.push_back(std::move(done));
        if (runtime->passQueued) return;
        runtime->passQueued = true;
    }
    // The queued block holds the service weakly, so waiting work does not keep it alive. If the
    // service is gone by then, the block does the bookkeeping of runPass itself and answers the
    // waiting completions without an error.
    std::weak_ptr<FileProviderService> weak = weak_from_this();
    runtime->queue->async([weak, runtime] {
        if (auto self = weak.lock()) {
            self->runPass(runtime);
            return;
        }
        std::vector<PassDone> waiting;
        {
            std::lock_guard lock(runtime->mutex);
            runtime->passQueued = false;
            waiting.swap(runtime->waiting);
        }
        for (auto& done : waiting) done(nullptr);
    });
}

// Queued by schedulePass. Completions are called once the mutex and the turn are both released, so
// one of them may schedule another pass.
void FileProviderService::runPass(const std::shared_ptr<Runtime>& runtime) {
    std::vector<PassDone> waiting;
    std::exception_ptr failure;
    {
        std::lock_guard lock(runtime->mutex);
        // Cleared before the work begins, not after it: a signal that arrives during this pass
        // queues a new one, since this pass may already have read past the change.
        runtime->passQueued = false;
        waiting.swap(runtime->waiting);
    }
    // Without an extension there is nothing to ask, and failure stays null: the waiting callers
    // are told of no error.
    if (auto extension = runtime->currentExtension()) {
        try {
            // Held for the pass, the upload scheduling and the retries of missing items. On an
            // exception it is released before the handler below runs.
            TurnHold hold(runtime->turn, runtime.get(), true);
            workingSetPass(*runtime, *extension);
            runtime->failures = 0;
            // The service answers: local changes waiting for it go now.
            if (runtime->extensionAnswered()) scheduleUploads(runtime);
            retryMissing(*runtime);
        } catch (...) {
            failure = std::current_exception();
            const auto error = foundation::toError(failure);
            std::cerr << "orvane-fileproviderd: working set of " << runtime->domain.identifier() << ": "
                      << describe(error) << '\n';
            // Only an unreachable server starts the retry timer. After another error the working
            // set waits for the next schedulePass.
            if (error.domain() == foundation::NSFileProviderErrorDomain && error.code() == kErrorServerUnreachable) {
                scheduleRetry(runtime);
            }
            if (isError(error, kErrorNotAuthenticated)) presentAuthentication(runtime, error);
        }
    }
    for (auto& done : waiting) done(failure);
}

void FileProviderService::scheduleRetry(const std::shared_ptr<Runtime>& runtime) {
    // The count is read before it goes up: the first failure in a row uses retryDelay(0), the
    // second retryDelay(1). A working set pass that succeeds sets it back to 0.
    const auto delay = retryDelay(runtime->failures++);
    auto timer = std::make_unique<foundation::DispatchTimer>(runtime->queue);
    // The runtime owns the timer and the timer owns its handler, so a strong reference to the
    // runtime here would be a cycle that keeps both alive.
    std::weak_ptr<FileProviderService> weak = weak_from_this();
    std::weak_ptr<Runtime> weakRuntime = runtime;
    timer->setEventHandler([weak, weakRuntime] {
        auto self = weak.lock();
        auto runtime = weakRuntime.lock();
        if (self && runtime) self->schedulePass(runtime, nullptr);
    });
    timer->schedule(std::chrono::duration_cast<foundation::Clock::Duration>(delay), std::nullopt);
    // Declared outside the locked block so that the replaced timer is cancelled and destroyed
    // after the mutex is released.
    std::unique_ptr<foundation::DispatchTimer> previous;
    {
        std::lock_guard lock(runtime->mutex);
        // Checked under the same lock that stores the timer, so no retry is installed on a runtime
        // already marked removed.
        if (runtime->removed) return;
        timer->resume();
        previous = std::exchange(runtime->retry, std::move(timer));
    }
    if (previous) previous->cancel();
}

// Errors are thrown to runPass, which decides about a retry. Each batch is applied with its own
// anchor before the next is asked for, so a failure in the third batch leaves the first two
// applied.
void FileProviderService::workingSetPass(Runtime& runtime, ReplicatedExtension& extension) {
    const std::string& domain = runtime.domain.identifier();
    auto enumerator = extension.enumerator(ItemIdentifier::workingSet(), Request());
    if (!enumerator) throw fileProviderError(kErrorNoSuchItem);
    // Invalidates the enumerator on every way out, the early returns and exceptions included.
    struct Invalidate {
        Enumerator& enumerator;
        ~Invalidate() { enumerator.invalidate(); }
    } invalidate{*enumerator};

    auto record = store_->domain(domain);
    if (!record) return;
    // No anchor yet means there is nothing to ask changes from: the whole set is listed, and
    // changes are asked for from the next pass on.
    if (!record->anchor) {
        listWorkingSet(runtime, *enumerator);
        return;
    }
    Bytes anchor = *record->anchor;
    for (;;) {
        calls::ChangeBatch batch;
        try {
            batch = awaitingExtension([&] { return calls::changes(*enumerator, SyncAnchor(anchor), options_.callTimeout); });
        } catch (const foundation::Error& error) {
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
            // With the same anchor the extension could answer "expired" again and the loop would
            // not end.
            if (!record || !record->anchor || *record->anchor == anchor) return;
            anchor = *record->anchor;
            continue;
        }
        if (!runtime.currentExtension()) return;  // disconnected or removed meanwhile: nothing is applied
        std::vector<ItemRecord> updates;
        for (const auto& item : batch.updated) {
            // The root is left out of updates, deletions and listings alike, so the extension
            // cannot rename, move or delete it here.
            if (item->itemIdentifier().rawValue() != kRoot) updates.push_back(ItemRecord::from(*item));
        }
        std::vector<std::string> deletions;
        for (const auto& identifier : batch.deleted) {
            if (identifier.rawValue() != kRoot) deletions.push_back(identifier.rawValue());
        }
        removeFiles(store_->applyChanges(domain, updates, deletions, batch.anchor.data()));
        if (!batch.moreComing) return;
        // An unchanged anchor is normal when nothing more is coming. With more promised, the next
        // request would be the same one again, without end.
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
    const auto items = awaitingExtension([&] { return calls::listAll(enumerator, options_.callTimeout); });
    const auto anchor = awaitingExtension([&] { return calls::currentSyncAnchor(enumerator, options_.callTimeout); });
    // Both calls above may wait long. If the extension was disconnected meanwhile, the listing is
    // dropped and the stored one stays.
    if (!runtime.currentExtension()) return;
    std::vector<ItemRecord> records;
    for (const auto& item : items) {
        if (item->itemIdentifier().rawValue() != kRoot) records.push_back(ItemRecord::from(*item));
    }
    // Stays empty when the extension has no anchor.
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
    // Counted before the listing starts: whatever is answered from here on may be newer than what
    // the listing shows. With a count of 7 here and two answers during the listing,
    // answeredSince(7) covers those two.
    const auto since = runtime.answerCount();
    const auto items = awaitingExtension([&] { return calls::listAll(*enumerator, options_.callTimeout); });
    if (!runtime.currentExtension()) return;
    std::vector<ItemRecord> records;
    for (const auto& item : items) {
        if (item->itemIdentifier().rawValue() != kRoot) records.push_back(ItemRecord::from(*item));
    }
    // Held from reading the answers until the listing is stored, so that both steps see the same
    // set of answers.
    std::lock_guard answered(runtime.answersMutex);
    const auto keep = runtime.answeredSince(since);
    // Too many answers meanwhile to tell which: the folder is listed again
    // at its next need.
    if (!keep) return;
    // A folder listing brings no anchor, unlike that of the working set; the answers given
    // meanwhile go along in keep.
    removeFiles(store_->replaceChildren(runtime.domain.identifier(), folder, records, std::nullopt, *keep));
    retryMissing(runtime);
}

void FileProviderService::signal(const std::string& domain, const ItemIdentifier& container,
                                 PassDone done) {
    auto runtime = requireRuntime(domain);
    if (!runtime->currentExtension()) {
        if (done) done(nullptr);
        return;
    }
    // The root goes the same way as the working set, because listWorkingSet stores its listing as
    // the root's children.
    if (container.rawValue() == kWorkingSet || container.rawValue() == kRoot) {
        schedulePass(runtime, std::move(done));
        return;
    }
    // A folder: listed again when it has been listed.
    std::weak_ptr<FileProviderService> weak = weak_from_this();
    // The identifier is copied, since container is a reference that may be gone when the block
    // runs. A failure here is logged and handed to done, but starts no retry timer.
    runtime->queue->async([weak, runtime, folder = container.rawValue(), done = std::move(done)] {
        auto self = weak.lock();
        std::exception_ptr failure;
        if (self) {
            try {
                TurnHold hold(runtime->turn, runtime.get(), true);
                auto item = self->store_->item(runtime->domain.identifier(), folder);
                auto extension = runtime->currentExtension();
                // Looked up when the block runs, not at the signal, so work done in between
                // counts. A folder that is unknown or was not listed yet is skipped, and done gets
                // no error.
                if (item && item->childrenListed && extension) self->listFolder(*runtime, *extension, folder);
            } catch (...) {
                failure = std::current_exception();
                std::cerr << "orvane-fileproviderd: listing " << folder << ": "
                          << describe(foundation::toError(failure)) << '\n';
            }
        }
        if (done) done(failure);
    });
}
}  // namespace fileprovider
