/*
 * Drives one extension object and keeps a LocalSystem in step with what it answers. The
 * constructor hands that system to the extension, so both sides work on the same one. A request
 * goes out with a completion or observer that fills a shared Answer, and the calling thread waits
 * for it with a time limit. The host records or forgets items only on the calling thread and only
 * after accepting an answer, so a failed request leaves the known items as the host had them.
 * Listings do this page by page and therefore keep the pages that came before a failure.
 */
#include "Platform/FileProvider/System/ExtensionHost.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/System/PluginLoader.h"
#include "Platform/Foundation/Progress.h"

namespace fileprovider {
namespace {

// One answer, handed from the extension's thread to the waiting caller.
template <typename Value>
class Answer {
public:
    void set(Value value) {
        {
            std::lock_guard lock(mutex_);
            // Later answers are ignored, so a completion called twice, or an error sent after a
            // finish, has no effect on the result.
            if (value_) return;
            value_ = std::move(value);
        }
        ready_.notify_all();
    }

    // The value once set, or none after `timeout`.
    std::optional<Value> wait(ExtensionHost::Timeout timeout) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping and after each wake-up. An answer that came
        // before the wait is therefore returned at once, and a spurious wake-up does not end the
        // wait early. The value is copied out and stays set, which keeps set() closed to later
        // answers.
        ready_.wait_for(lock, timeout, [&] { return value_.has_value(); });
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Value> value_;
};

// The observer of one page: collects the items until the page is finished.
class PageObserver final : public EnumerationObserver {
public:
    using Outcome = std::variant<std::optional<Page>, foundation::Error>;

    // The size is only a suggestion the extension can ask for; didEnumerateItems takes however
    // many items are reported.
    explicit PageObserver(std::optional<std::int64_t> pageSize) : pageSize_(pageSize) {}

    void didEnumerateItems(std::vector<std::shared_ptr<const Item>> items) override {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        for (auto& item : items) {
            if (item) items_.push_back(std::move(item));
        }
    }
    // A none inside the outcome means that this was the last page. It differs from the none that
    // wait() returns on a timeout, so the two must not be merged.
    void finishEnumeratingUpToPage(std::optional<Page> nextPage) override { outcome_.set(Outcome(std::move(nextPage))); }
    void finishEnumeratingWithError(foundation::Error error) override { outcome_.set(Outcome(std::move(error))); }
    std::optional<std::int64_t> suggestedPageSize() const override { return pageSize_; }

    // The outcome, or none after `timeout`; the items reported before it.
    std::optional<Outcome> wait(ExtensionHost::Timeout timeout, std::vector<ItemPointer>& items) {
        // Waits without holding mutex_, since didEnumerateItems needs that lock to add the items
        // being waited for. Items are handed over even on a timeout or an error; the caller
        // decides whether to use them.
        auto outcome = outcome_.wait(timeout);
        std::lock_guard lock(mutex_);
        finished_ = true;  // items reported later belong to no page
        items = std::move(items_);
        return outcome;
    }

private:
    const std::optional<std::int64_t> pageSize_;
    Answer<Outcome> outcome_;
    std::mutex mutex_;
    bool finished_ = false;         // guarded by mutex_
    std::vector<ItemPointer> items_;  // guarded by mutex_
};

foundation::Error timedOut(const char* what) {
    return foundation::Error(foundation::NSFileProviderErrorDomain, kErrorServerUnreachable,
                             foundation::localizedUserInfo(std::string("The extension did not answer the ") + what +
                                                           " request in time."));
}

using ChangeAnswer = Answer<std::pair<ExtensionHost::ItemChange, OptionalError>>;

// Waits for a create or modify answer; records the item it hands back.
ExtensionHost::ItemChange awaitChange(ChangeAnswer& answer, const std::shared_ptr<foundation::Progress>& progress,
                                      ExtensionHost::Timeout timeout, const char* what, LocalSystem& system) {
    // Shared by createItem and modifyItem, which differ only in how they start the request. The
    // system is touched after the error check, so a refused change records nothing.
    auto result = answer.wait(timeout);
    if (!result) {
        if (progress) progress->cancel();
        throw timedOut(what);
    }
    if (result->second) throw *result->second;
    // An answer with neither item nor error is passed on with a null item. Callers of createItem
    // and modifyItem have to test for it.
    if (result->first.item) {
        system.record(*result->first.item);
        system.save();
    }
    return result->first;
}
// Collects what one change enumeration reports, until it finishes.
class ChangeCollector final : public ChangeObserver {
public:
    using Outcome = std::pair<std::optional<ExtensionHost::Changes>, OptionalError>;

    void didUpdate(std::vector<std::shared_ptr<const Item>> updatedItems) override {
        std::lock_guard lock(mutex_);
        // Updates and deletions share one list to keep their order: an item deleted and then
        // reported again must end up known, not forgotten. Null items are let in here and skipped
        // when the changes are applied, so they also remain in the list the caller receives.
        for (auto& item : updatedItems) reported_.emplace_back(std::move(item));
    }
    void didDeleteItems(std::vector<ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        for (auto& identifier : identifiers) reported_.emplace_back(std::move(identifier));
    }
    void finishEnumeratingChanges(SyncAnchor anchor, bool moreComing) override {
        std::unique_lock lock(mutex_);
        // The reports are moved out together with the anchor, then the lock is released before the
        // waiter is woken. A second finish would find the list emptied, but its answer is dropped
        // by set().
        ExtensionHost::Changes changes{std::move(reported_), std::move(anchor), moreComing};
        lock.unlock();
        answer.set({std::move(changes), std::nullopt});
    }
    // Whatever was reported before the error is left behind, so no part of a failed round reaches
    // the system.
    void finishEnumeratingWithError(foundation::Error error) override { answer.set({std::nullopt, std::move(error)}); }

    Answer<Outcome> answer;

private:
    std::mutex mutex_;
    std::vector<std::variant<ItemPointer, ItemIdentifier>> reported_;  // guarded by mutex_
};

}  // namespace

ExtensionHost::ExtensionHost(const Domain& domain, const std::filesystem::path& pluginPath)
    : system_(std::make_shared<LocalSystem>(domain, LocalSystem::Memory::keepKnownItems)) {
    // The system has to exist before this point, as the context gives it to the extension being
    // created. If creation throws, the destructor does not run and the members already built are
    // released by themselves.
    ExtensionContext context{kExtensionContractVersion, domain, system_};
    extension_ = PluginLoader::createExtension(pluginPath, context);
}

ExtensionHost::~ExtensionHost() {
    // Invalidated while system_ is still alive. The members are then released in reverse order of
    // declaration, the host's reference to the extension before its reference to the system.
    if (extension_) extension_->invalidate();
}

ItemPointer ExtensionHost::item(const ItemIdentifier& identifier, Timeout timeout) {
    using Result = std::pair<ItemPointer, OptionalError>;
    auto answer = std::make_shared<Answer<Result>>();
    // The progress is kept until the answer is in, as the system keeps it.
    auto progress = extension_->item(identifier, Request(), [answer](ItemPointer item, OptionalError error) {
        answer->set({std::move(item), std::move(error)});
    });
    auto result = answer->wait(timeout);
    if (!result) {
        if (progress) progress->cancel();
        throw timedOut("item");
    }
    if (result->second) throw *result->second;
    if (!result->first) {
        throw foundation::Error(foundation::NSFileProviderErrorDomain, kErrorServerUnreachable,
                                foundation::localizedUserInfo("The extension answered with neither an item nor an error."));
    }
    // Recorded and saved on each successful lookup, which locate() relies on: it calls item() for
    // each folder and does no recording of its own.
    system_->record(*result->first);
    system_->save();
    return result->first;
}

ItemPointer ExtensionHost::locate(const ItemIdentifier& identifier, Timeout timeout) {
    if (identifier == ItemIdentifier::rootContainer()) return item(identifier, timeout);
    // Looked up first and returned at the end, so the answer is the item's state from before the
    // walk up its folders.
    const ItemPointer found = item(identifier, timeout);
    // A bounded walk: a chain longer than this cannot be a real tree.
    constexpr int kMaximumDepth = 256;
    ItemIdentifier parent = found->parentItemIdentifier();
    // For an item in folder A directly under the root, one round looks up A and finds the root as
    // its parent. The timeout is spent anew on each lookup, so a deep item may take many times
    // that long.
    for (int depth = 0; parent != ItemIdentifier::rootContainer(); ++depth) {
        // Depths 0 to 255 allow 256 folder lookups; needing one more fails. This also ends a
        // cycle, such as two folders naming each other as parent. Folders looked up by then stay
        // recorded.
        if (depth == kMaximumDepth) {
            throw foundation::Error(foundation::NSFileProviderErrorDomain, kErrorNoSuchItem,
                                    foundation::localizedUserInfo("The item's folders do not lead to the root."));
        }
        parent = item(parent, timeout)->parentItemIdentifier();
    }
    return found;
}

ExtensionHost::ItemChange ExtensionHost::createItem(ItemPointer itemTemplate, ItemFields fields,
                                                    std::optional<std::filesystem::path> contents,
                                                    CreateItemOptions options, Timeout timeout) {
    auto answer = std::make_shared<ChangeAnswer>();
    auto progress = extension_->createItem(
        std::move(itemTemplate), fields, std::move(contents), options, Request(),
        [answer](ItemPointer item, ItemFields pending, bool fetch, OptionalError error) {
            answer->set({ItemChange{std::move(item), pending, fetch}, std::move(error)});
        });
    // The shared answer stays alive for a late completion through the lambda's copy, so passing it
    // on by reference is enough for the wait.
    return awaitChange(*answer, progress, timeout, "create", *system_);
}

ExtensionHost::ItemChange ExtensionHost::modifyItem(ItemPointer item, const ItemVersion& baseVersion,
                                                    ItemFields changedFields,
                                                    std::optional<std::filesystem::path> contents,
                                                    ModifyItemOptions options, Timeout timeout) {
    auto answer = std::make_shared<ChangeAnswer>();
    auto progress = extension_->modifyItem(
        std::move(item), baseVersion, changedFields, std::move(contents), options, Request(),
        [answer](ItemPointer changed, ItemFields pending, bool fetch, OptionalError error) {
            answer->set({ItemChange{std::move(changed), pending, fetch}, std::move(error)});
        });
    // A changed item replaces nothing locally until this returns it from the extension; on a
    // timeout or an error the system keeps what it knew.
    return awaitChange(*answer, progress, timeout, "modify", *system_);
}

void ExtensionHost::deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                               DeleteItemOptions options, Timeout timeout) {
    auto answer = std::make_shared<Answer<OptionalError>>();
    auto progress = extension_->deleteItem(identifier, baseVersion, options, Request(),
                                           [answer](OptionalError error) { answer->set(std::move(error)); });
    auto result = answer->wait(timeout);
    if (!result) {
        if (progress) progress->cancel();
        throw timedOut("delete");
    }
    if (*result) throw **result;
    // Forgotten only once the extension has confirmed the deletion. After an error or a timeout
    // the item stays known.
    system_->forget(identifier);
    system_->save();
}

// Nothing in this class invalidates the enumerator returned here, unlike the one enumerateItems
// obtains for itself, so ending it is left to the caller.
std::shared_ptr<Enumerator> ExtensionHost::enumerator(const ItemIdentifier& container) {
    auto enumerator = extension_->enumerator(container, Request());
    if (!enumerator) {
        throw foundation::Error(foundation::NSFileProviderErrorDomain, kErrorServerUnreachable,
                                foundation::localizedUserInfo("The extension answered with no enumerator."));
    }
    return enumerator;
}

ExtensionHost::Changes ExtensionHost::enumerateChanges(Enumerator& enumerator, const SyncAnchor& anchor,
                                                       Timeout timeout) {
    auto collector = std::make_shared<ChangeCollector>();
    enumerator.enumerateChanges(collector, anchor);
    auto outcome = collector->answer.wait(timeout);
    if (!outcome) throw timedOut("change enumeration");
    if (outcome->second) throw *outcome->second;
    // Filled whenever the error is empty, because ChangeCollector sets exactly one of the two.
    Changes changes = std::move(*outcome->first);
    // Applied in the order reported: a folder reported before its children
    // gives them their place.
    for (const auto& change : changes.reported) {
        if (const auto* item = std::get_if<ItemPointer>(&change)) {
            // The collector lets null items through, so they have to be skipped before
            // dereferencing.
            if (*item) system_->record(**item);
        } else {
            system_->forget(std::get<ItemIdentifier>(change));
        }
    }
    system_->save();
    // One round only: while moreComing is set, the caller has to continue from the returned
    // anchor.
    return changes;
}

std::optional<SyncAnchor> ExtensionHost::currentSyncAnchor(Enumerator& enumerator, Timeout timeout) {
    auto answer = std::make_shared<Answer<std::optional<SyncAnchor>>>();
    enumerator.currentSyncAnchor([answer](std::optional<SyncAnchor> anchor) { answer->set(std::move(anchor)); });
    auto result = answer->wait(timeout);
    if (!result) throw timedOut("current sync anchor");
    return std::move(*result);
}

std::int64_t ExtensionHost::enumerateItems(const ItemIdentifier& container, std::optional<std::int64_t> pageSize,
                                           const std::function<void(const std::vector<ItemPointer>&)>& onPage,
                                           Timeout timeout) {
    const auto enumerator = extension_->enumerator(container, Request());
    if (!enumerator) {
        throw foundation::Error(foundation::NSFileProviderErrorDomain, kErrorServerUnreachable,
                                foundation::localizedUserInfo("The extension answered with no enumerator."));
    }
    Page page = Page::initialPageSortedByName();
    // Holds the data of each page handed back so far, to notice an enumerator that goes round in
    // circles.
    std::set<Bytes> handedOut;
    std::int64_t pages = 0;
    // What the listing taught is kept when it ends, however it ends; not
    // after each page, since the file holds every item known.
    struct SaveWhenFailed {
        LocalSystem& system;
        bool ended = false;
        ~SaveWhenFailed() {
            // On the normal path the flag is set before the final save. A failure of that save
            // then reaches the caller and is not followed by a second attempt here. On other paths
            // an exception is already under way, and letting another leave this destructor would
            // end the program.
            if (ended) return;
            try {
                system.save();
            } catch (...) {
                // The listing's own failure is the one reported.
            }
        }
    } saveWhenFailed{*system_};
    while (true) {
        // A new observer for each page, so that a late report for an earlier page cannot mix with
        // this one.
        auto observer = std::make_shared<PageObserver>(pageSize);
        enumerator->enumerateItems(observer, page);
        ++pages;
        std::vector<ItemPointer> items;
        auto outcome = observer->wait(timeout, items);
        // Items that came before a timeout or an error are dropped with the page: recording
        // happens further down, after both checks. Pages already recorded are saved by the guard.
        if (!outcome) {
            enumerator->invalidate();
            throw timedOut("listing");
        }
        if (auto* error = std::get_if<foundation::Error>(&*outcome)) {
            enumerator->invalidate();
            throw *error;
        }
        // Recorded before the callback, so onPage already finds the items of its page in the
        // system. The callback runs on the calling thread, also for an empty page.
        for (const auto& item : items) system_->record(*item);
        if (onPage) onPage(items);
        auto& next = std::get<std::optional<Page>>(*outcome);
        if (!next) break;
        // With the initial page leading to A, A to B and B back to A, the third answer fails here.
        // Its items have been recorded and given to onPage by then. The insert copies the page's
        // data, so it must come before the page is moved from below.
        if (next->isInitialPage() || !handedOut.insert(next->data()).second) {
            enumerator->invalidate();
            throw foundation::Error(foundation::NSFileProviderErrorDomain, kErrorServerUnreachable,
                                    foundation::localizedUserInfo("The extension handed back a page it had handed out before."));
        }
        page = std::move(*next);
    }
    enumerator->invalidate();
    saveWhenFailed.ended = true;
    system_->save();
    return pages;
}

ExtensionHost::Contents ExtensionHost::fetchContents(const ItemIdentifier& identifier,
                                                     std::function<void(double)> onProgress, Timeout stallTimeout) {
    using Result = std::tuple<std::optional<std::filesystem::path>, ItemPointer, OptionalError>;
    auto answer = std::make_shared<Answer<Result>>();
    auto progress = extension_->fetchContents(
        identifier, std::nullopt, Request(),
        [answer](std::optional<std::filesystem::path> file, ItemPointer item, OptionalError error) {
            answer->set({std::move(file), std::move(item), std::move(error)});
        });
    foundation::Subscription observation;
    // Without a progress object there is nothing to observe, and onProgress is not called.
    if (progress && onProgress) observation = progress->observeFractionCompleted(std::move(onProgress));

    // Waits in short steps, and gives up only when nothing moved for the
    // whole stall timeout: a large file may take long, but not stand still.
    constexpr Timeout step = std::chrono::milliseconds(500);
    auto lastChange = std::chrono::steady_clock::now();
    // With no progress object the fraction stays at 0, so stallTimeout becomes a limit on the
    // whole request.
    double lastFraction = progress ? progress->fractionCompleted() : 0;
    std::optional<Result> result;
    // The stall is checked only between steps. With a stall timeout of 100 ms the first check
    // still comes after about 500 ms, and with two minutes the wait may run up to about half a
    // second over.
    while (!(result = answer->wait(step))) {
        const double fraction = progress ? progress->fractionCompleted() : 0;
        const auto now = std::chrono::steady_clock::now();
        // Any difference counts as movement, a fraction that falls included, and starts the stall
        // period again.
        if (fraction != lastFraction) {
            lastFraction = fraction;
            lastChange = now;
        } else if (now - lastChange >= stallTimeout) {
            if (progress) progress->cancel();
            throw timedOut("contents");
        }
    }
    observation.cancel();
    auto& [file, item, error] = *result;
    if (error) {
        std::error_code ignored;
        // The path goes no further than this function when it throws, so the file is removed to
        // leave nothing behind. The error_code form keeps a failed removal from hiding the
        // extension's error.
        if (file) std::filesystem::remove(*file, ignored);
        throw *error;
    }
    // Both parts are required. A file that came without its item is removed as well, since the
    // caller would never learn its path.
    if (!file || !item) {
        std::error_code ignored;
        if (file) std::filesystem::remove(*file, ignored);
        throw foundation::Error(foundation::NSFileProviderErrorDomain, kErrorServerUnreachable,
                                foundation::localizedUserInfo("The extension answered with neither contents nor an error."));
    }
    system_->record(*item);
    // The bindings refer into the local result, so moving from them hands over the path and the
    // item without copying. From here on, removing the file is up to the caller.
    return Contents{std::move(*file), std::move(item)};
}

}  // namespace fileprovider
