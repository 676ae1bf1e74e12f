/*
 * Turns the extension's callback-style entry points into blocking calls. Each function sets up a
 * shared Answer, or an observer built on one, starts the request with a completion that fills it,
 * and waits on the calling thread. It then sorts the result into timeout, the extension's error,
 * or a value, which it returns. The Answer and the observers are held by shared_ptr because the
 * extension may still call into them after the waiting function has thrown. Nothing is kept here
 * between calls, so concurrent callers share only the extension or enumerator they pass in.
 */
#include "Platform/FileProvider/System/ExtensionCalls.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/System/Interruption.h"
#include "Platform/Foundation/Progress.h"

namespace fileprovider::calls {
namespace {

// One answer, handed from the extension's thread to the waiting caller.
template <typename Value>
class Answer {
public:
    void set(Value value) {
        {
            std::lock_guard lock(mutex_);
            // The first answer wins. An extension that finishes twice, or reports an error after
            // finishing, cannot change the result the caller acts on.
            if (value_) return;
            value_ = std::move(value);
        }
        ready_.notify_all();
    }

    // None after `timeout`.  A caller whose request is interrupted meanwhile
    // gives up: `progress` is cancelled and interruptedError() thrown.
    std::optional<Value> wait(Timeout timeout, const std::shared_ptr<foundation::Progress>& progress = nullptr) {
        std::unique_lock lock(mutex_);
        try {
            // The deadline is worked out once, so waking without a value does not lengthen the
            // wait. It is value_ that decides, not the notification, so an answer set before the
            // wait began still counts.
            waitUnlessInterrupted(ready_, lock, std::chrono::steady_clock::now() + timeout,
                                  [&] { return value_.has_value(); });
        } catch (...) {
            // Cancelling may lead the extension to complete the request on this very thread, which
            // calls set(). The mutex is not recursive, so it has to be released first or that call
            // would deadlock. Unlocking here also relies on waitUnlessInterrupted throwing with
            // the lock held.
            lock.unlock();
            if (progress) progress->cancel();
            throw;
        }
        // Where Value is itself an optional, the outer one tells whether an answer came and the
        // inner one what it was; an empty inner value is still an answer.
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Value> value_;
};

foundation::Error timedOut(const char* what) {
    return foundation::Error(foundation::NSFileProviderErrorDomain, kErrorServerUnreachable,
                             foundation::localizedUserInfo(std::string("The extension did not answer the ") + what +
                                                           " request in time."));
}

foundation::Error unanswered(const char* what) {
    return foundation::Error(foundation::NSFileProviderErrorDomain, kErrorServerUnreachable,
                             foundation::localizedUserInfo(std::string("The extension answered the ") + what +
                                                           " request with nothing."));
}

using Outcome = std::optional<foundation::Error>;

// Collects one page; the caller waits for its end.
class PageObserver final : public EnumerationObserver {
public:
    void didEnumerateItems(std::vector<std::shared_ptr<const Item>> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) {
            // Null entries are skipped, and the cap bounds the memory one endless page can take. A
            // page of 1,000,001 items leaves 1,000,000 here, which is enough for listAll to fail
            // the listing.
            if (item && items_.size() < kMaxListedItems) items_.push_back(std::move(item));
        }
    }
    void finishEnumeratingUpToPage(std::optional<Page> nextPage) override {
        {
            std::lock_guard lock(mutex_);
            // Stored before done_ is set, because the waiter reads it as soon as it wakes. In the
            // other order it could find none and take this page for the last one.
            next_ = std::move(nextPage);
        }
        done_.set(Outcome());
    }
    void finishEnumeratingWithError(foundation::Error error) override { done_.set(Outcome(std::move(error))); }

    // Three results are possible: none is a timeout, an empty Outcome a finished page, a filled
    // one the extension's error. Callers must test them in that order.
    std::optional<Outcome> wait(Timeout timeout) { return done_.wait(timeout); }
    // Moves the items out, so it is good for one call, made after wait() has reported the end of
    // the page.
    std::vector<ItemPointer> takeItems() {
        std::lock_guard lock(mutex_);
        return std::move(items_);
    }
    std::optional<Page> next() {
        std::lock_guard lock(mutex_);
        return next_;
    }

private:
    std::mutex mutex_;
    std::vector<ItemPointer> items_;
    std::optional<Page> next_;
    Answer<Outcome> done_;
};

// Gathers one round of changes. Updates and deletions go to separate lists, so how the two were
// interleaved is not kept. mutex_ guards batch_, while done_ has a lock of its own and is set only
// once the anchor is in place.
class BatchObserver final : public ChangeObserver {
public:
    void didUpdate(std::vector<std::shared_ptr<const Item>> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) {
            if (item && batch_.updated.size() < kMaxListedItems) batch_.updated.push_back(std::move(item));
        }
    }
    void didDeleteItems(std::vector<ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        for (auto& identifier : identifiers) {
            if (batch_.deleted.size() < kMaxListedItems) batch_.deleted.push_back(std::move(identifier));
        }
    }
    void finishEnumeratingChanges(SyncAnchor anchor, bool moreComing) override {
        {
            std::lock_guard lock(mutex_);
            batch_.anchor = std::move(anchor);
            batch_.moreComing = moreComing;
        }
        done_.set(Outcome());
    }
    void finishEnumeratingWithError(foundation::Error error) override { done_.set(Outcome(std::move(error))); }

    std::optional<Outcome> wait(Timeout timeout) { return done_.wait(timeout); }
    // To be called once, after wait() has reported a finish; before that the batch still carries
    // its default anchor.
    ChangeBatch take() {
        std::lock_guard lock(mutex_);
        return std::move(batch_);
    }

private:
    std::mutex mutex_;
    ChangeBatch batch_;
    Answer<Outcome> done_;
};

}  // namespace

ItemPointer item(ReplicatedExtension& extension, const ItemIdentifier& identifier, Timeout timeout) {
    using Result = std::pair<ItemPointer, OptionalError>;
    auto answer = std::make_shared<Answer<Result>>();
    // The progress is kept until the answer is in, as the system keeps it.
    auto progress = extension.item(identifier, Request(), [answer](ItemPointer item, OptionalError error) {
        answer->set({std::move(item), std::move(error)});
    });
    auto result = answer->wait(timeout, progress);
    if (!result) {
        // Tells the extension that nobody waits any longer. The completion holds its own reference
        // to the answer, so completing after this function has thrown still writes to a live
        // object.
        if (progress) progress->cancel();
        throw timedOut("item");
    }
    if (result->second) throw *result->second;
    if (!result->first) throw unanswered("item");
    return result->first;
}

// The timeout applies to each page: with 30 seconds and ten pages the listing may take close to
// five minutes. It is all or nothing, since the items of earlier pages are lost when a later page
// fails.
std::vector<ItemPointer> listAll(Enumerator& enumerator, Timeout timeout) {
    std::vector<ItemPointer> items;
    std::set<Bytes> seen;
    Page page = Page::initialPageSortedByName();
    for (;;) {
        // A new observer for each page keeps a late report for one page out of the items of the
        // next.
        auto observer = std::make_shared<PageObserver>();
        enumerator.enumerateItems(observer, page);
        auto outcome = observer->wait(timeout);
        if (!outcome) throw timedOut("listing");
        if (*outcome) throw **outcome;
        for (auto& item : observer->takeItems()) items.push_back(std::move(item));
        // Exactly 1,000,000 items already fail. As PageObserver stops collecting at that number, a
        // page that was cut short cannot pass for a complete one.
        if (items.size() >= kMaxListedItems) {
            throw foundation::Error(foundation::NSFileProviderErrorDomain, kErrorCannotSynchronize,
                                    foundation::localizedUserInfo("The listing is too long."));
        }
        auto next = observer->next();
        if (!next) return items;
        // If the initial page leads to A, A to B and B to A again, the second insert of A fails
        // and ends the loop. The initial page is never put into the set, so it needs its own test.
        if (next->isInitialPage() || !seen.insert(next->data()).second) {
            throw foundation::Error(foundation::NSFileProviderErrorDomain, kErrorCannotSynchronize,
                                    foundation::localizedUserInfo("The listing handed back a page it had given."));
        }
        page = *next;
    }
}

// Runs one round only. When the batch says moreComing, it is for the caller to ask again from the
// batch's anchor.
ChangeBatch changes(Enumerator& enumerator, const SyncAnchor& anchor, Timeout timeout) {
    auto observer = std::make_shared<BatchObserver>();
    enumerator.enumerateChanges(observer, anchor);
    auto outcome = observer->wait(timeout);
    if (!outcome) throw timedOut("changes");
    if (*outcome) throw **outcome;
    return observer->take();
}

std::optional<SyncAnchor> currentSyncAnchor(Enumerator& enumerator, Timeout timeout) {
    auto answer = std::make_shared<Answer<std::optional<SyncAnchor>>>();
    enumerator.currentSyncAnchor([answer](std::optional<SyncAnchor> anchor) { answer->set(std::move(anchor)); });
    auto result = answer->wait(timeout);
    if (!result) throw timedOut("sync anchor");
    // An enumerator that answers with no anchor is not an error: that inner none is returned,
    // while the outer none was the timeout above.
    return *result;
}

Contents fetchContents(ReplicatedExtension& extension, const ItemIdentifier& identifier, Timeout timeout) {
    using Result = std::tuple<std::optional<std::filesystem::path>, ItemPointer, OptionalError>;
    auto answer = std::make_shared<Answer<Result>>();
    auto progress = extension.fetchContents(
        identifier, std::nullopt, Request(),
        [answer](std::optional<std::filesystem::path> file, ItemPointer item, OptionalError error) {
            answer->set({std::move(file), std::move(item), std::move(error)});
        });
    auto result = answer->wait(timeout, progress);
    if (!result) {
        if (progress) progress->cancel();
        throw timedOut("contents");
    }
    auto& [file, item, error] = *result;
    // The error is looked at first, so it decides even when a file or an item came with it.
    if (error) throw *error;
    if (!file || !item) throw unanswered("contents");
    return {*file, item};
}

namespace {

// Starts an item change with `start` (which hands it the completion) and
// waits for its answer.
template <typename Start>
Modification itemChange(const char* what, Timeout timeout, Start start) {
    using Result = std::pair<Modification, OptionalError>;
    // `start` is called once and returns before the wait begins. That is why the callers' lambdas
    // may capture by reference and move their arguments into the extension.
    auto answer = std::make_shared<Answer<Result>>();
    auto progress = start([answer](ItemPointer changed, ItemFields pending, bool shouldFetch, OptionalError error) {
        answer->set({Modification{std::move(changed), pending, shouldFetch}, std::move(error)});
    });
    auto result = answer->wait(timeout, progress);
    if (!result) {
        if (progress) progress->cancel();
        throw timedOut(what);
    }
    if (result->second) throw *result->second;
    return result->first;
}

}  // namespace

Modification modifyItem(ReplicatedExtension& extension, ItemPointer item, const ItemVersion& baseVersion,
                        ItemFields changedFields, std::optional<std::filesystem::path> newContents, Timeout timeout) {
    return itemChange("modification", timeout, [&](ItemChangeCompletion completion) {
        return extension.modifyItem(std::move(item), baseVersion, changedFields, std::move(newContents),
                                    ModifyItemOptions(), Request(), std::move(completion));
    });
}

Modification createItem(ReplicatedExtension& extension, ItemPointer itemTemplate, ItemFields fields,
                        std::optional<std::filesystem::path> contents, Timeout timeout) {
    return itemChange("creation", timeout, [&](ItemChangeCompletion completion) {
        return extension.createItem(std::move(itemTemplate), fields, std::move(contents), CreateItemOptions(),
                                    Request(), std::move(completion));
    });
}

void deleteItem(ReplicatedExtension& extension, const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                DeleteItemOptions options, Timeout timeout) {
    auto answer = std::make_shared<Answer<OptionalError>>();
    auto progress = extension.deleteItem(identifier, baseVersion, options, Request(),
                                         [answer](OptionalError error) { answer->set(std::move(error)); });
    auto result = answer->wait(timeout, progress);
    if (!result) {
        if (progress) progress->cancel();
        throw timedOut("deletion");
    }
    // An answer holding no error is the success of a deletion; there is no other value to check.
    if (*result) throw **result;
}

}  // namespace fileprovider::calls
