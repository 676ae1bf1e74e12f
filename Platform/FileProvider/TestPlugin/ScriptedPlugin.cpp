// An extension plug-in whose answers a test writes down: the service's tests
// drive the system with it.
//
// It reads $ORVANE_SCRIPTED_EXTENSION_DIR/<domain>.json at every call:
//
//   {"items": [{"id", "parent", "name", "folder": bool, "version": text}],
//    "current": anchor text or null,            currentSyncAnchor's answer
//    "changes": {"<anchor>": {"updated": [ids], "deleted": [ids],
//                             "next": "<anchor>", "more": bool}},
//                                               an anchor not listed: expired
//    "unreachable": n,                           the first n listings and
//                                                change requests fail with
//                                                serverUnreachable
//    "delay_ms": n,                              each change request waits
//    "changes_lookup": "PATH",                   each change request is
//                                                answered from another thread,
//                                                after it has asked the system
//                                                for the item at PATH below the
//                                                domain's folder (as the real
//                                                extension does for a trash
//                                                event): "lookup PATH ID" or
//                                                "lookup PATH failed"
//    "list_delay_ms": n,                         each listing of a page waits
//    "modify_unreachable": n,                    the first n modifications fail
//                                                with serverUnreachable
//    "modify_delay_ms": n,                       each modification takes this long
//    "modify_refused": bool,                     modifications answer "feature
//                                                unsupported"
//    "modify_pending": [field names],            the first "modify_pending_times"
//    "modify_pending_times": n,                  modifications with those
//                                                fields apply them not and hand
//                                                them back pending
//    "create_refused": bool,                     creations answer "feature
//                                                unsupported"
//    "create_quiet": bool,                       creations end without item and
//                                                without error
//    "create_unreachable": n,                    the first n creations and
//    "delete_unreachable": n,                    deletions fail with
//                                                serverUnreachable
//    "delete_refused": bool,                     deletions are rejected
//    "create_unreachable_names": [names],        creations of these names
//                                                always fail with
//                                                serverUnreachable
//    "modify_missing": bool,                     a modification of an item whose
//                                                parent the script does not
//                                                hold fails with noSuchItem
//    "outage": bool}                             creations, modifications and
//                                                deletions fail with
//                                                serverUnreachable
//
// and appends one line per call to <domain>.calls in the same folder:
// "enumerator ID", "list ID PAGE", "changes ANCHOR", "current", "item ID",
// "fetch ID", "fields ID FIELDS PARENT NAME" (the changed fields, comma-
// separated) before "modify ID CONTENTS", "modified ID" (its end),
// "create PARENT NAME CONTENTS" (CONTENTS "-" without contents), "delete ID",
// with the milliseconds of the steady clock first.  A modification answers
// the item with the version "m" + the number of modifications so far; a
// creation answers the identifier "new-" + NAME.  Listings give two items a
// page; the working set lists the root, as the real extension's.  An item's
// "capabilities" (a number) is handed over when the script gives one.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/FileProvider/Framework/ContentType.h"
#include "Platform/FileProvider/Framework/ExtensionFactory.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/Foundation/Progress.h"

namespace {

using namespace fileprovider;
using Json = nlohmann::json;

// The parent of script items that name none, and the container the working set's listing is taken
// from.
const std::string kRoot(kRootContainerRawValue);

// Guards the script, the call log and the failure counters for all domains in this process. read,
// log and failNow each take it themselves, and it is not recursive, so none of them may call
// another while holding it.
std::mutex fileMutex;

// A snapshot of one entry of "items". It copies what it needs, so it outlives the parsed script
// and does not follow later edits of the file.
class ScriptedItem final : public Item {
public:
    // A missing key takes its default: no "parent" means the root, no "version" means "1". A key
    // that is there with the wrong type, such as a number for "name", makes json.value throw.
    explicit ScriptedItem(const Json& json)
        : id_(json.value("id", "")),
          parent_(json.value("parent", kRoot)),
          name_(json.value("name", "")),
          folder_(json.value("folder", false)),
          version_(json.value("version", "1")) {
        // A fraction or a text is ignored, and the item then falls back to the size made up in
        // documentSize.
        if (json.contains("size") && json["size"].is_number_integer()) size_ = json["size"].get<std::int64_t>();
        // A negative number does not count as unsigned and is ignored like a missing one.
        if (json.contains("capabilities") && json["capabilities"].is_number_unsigned()) {
            capabilities_ = ItemCapabilities::fromRawValue(json["capabilities"].get<std::uint64_t>());
        }
    }
    ItemIdentifier itemIdentifier() const override { return id_; }
    ItemIdentifier parentItemIdentifier() const override { return parent_; }
    std::string filename() const override { return name_; }
    std::optional<ContentType> contentType() const override {
        return folder_ ? ContentType::folder() : ContentType::data();
    }
    std::optional<ItemVersion> itemVersion() const override {
        // Both parts of the version get the same bytes, so a new "version" in the script changes
        // the two together.
        return ItemVersion(Bytes(version_.begin(), version_.end()), Bytes(version_.begin(), version_.end()));
    }
    std::optional<std::int64_t> documentSize() const override {
        if (folder_) return std::nullopt;
        // Without "size" the length of the identifier stands in: the item "abc" reports 3 bytes. A
        // folder reports no size, even if the script gives one.
        return size_ ? size_ : std::optional<std::int64_t>(static_cast<std::int64_t>(id_.rawValue().size()));
    }
    std::optional<ItemCapabilities> capabilities() const override { return capabilities_; }

private:
    ItemIdentifier id_, parent_;
    std::string name_;
    bool folder_;
    std::string version_;
    std::optional<ItemCapabilities> capabilities_;
    std::optional<std::int64_t> size_;
};

// Gives the text for the "create" line of the log. No file at all is "-", while an empty file, or
// one that cannot be opened, is an empty text.
std::string readFile(const std::optional<std::filesystem::path>& file) {
    if (!file) return "-";
    std::ifstream in(*file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names come in the order of kAllItemFields, whatever order the caller set them in, so a test can
// compare the log line as text. No fields give an empty text.
std::string fieldNames(ItemFields fields) {
    std::string names;
    for (auto field : kAllItemFields) {
        if (!fields.contains(field)) continue;
        if (!names.empty()) names += ',';
        names += fieldName(field);
    }
    return names;
}

// The files of one domain: <domain>.json is read, <domain>.calls is appended to, and
// <domain>.<key> counts the failures already given. It keeps no script in memory, so a test can
// rewrite the JSON between two calls.
class Script {
public:
    explicit Script(std::string domain) : domain_(std::move(domain)) {
        const char* dir = std::getenv("ORVANE_SCRIPTED_EXTENSION_DIR");
        // Without the variable the files are looked for in the working directory of the process.
        folder_ = dir ? dir : ".";
    }

    Json read() const {
        std::lock_guard lock(fileMutex);
        std::ifstream in(folder_ / (domain_ + ".json"));
        // Parses without exceptions. A missing, half-written or invalid file gives a value that is
        // no object and is replaced by an empty one: no items, no delays, no failures, and every
        // anchor expired.
        auto json = Json::parse(in, nullptr, false);
        return json.is_object() ? json : Json::object();
    }

    // Opens, writes and closes the file for each line, so a test reading it from another process
    // sees a call as soon as it is logged. The steady clock gives no time of day: only the
    // difference between two lines means something.
    void log(const std::string& line) const {
        std::lock_guard lock(fileMutex);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        std::ofstream(folder_ / (domain_ + ".calls"), std::ios::app) << ms << ' ' << line << '\n' << std::flush;
    }

    // True while the script still wants calls to fail.
    bool failNow(const Json& script, const std::string& key = "unreachable") const {
        const int wanted = script.value(key, 0);
        if (wanted <= 0) return false;
        std::lock_guard lock(fileMutex);
        // The count is kept in a file and so survives a restart of the process. With
        // "unreachable": 2 the first call finds no file and writes 1, the second writes 2, and the
        // third finds 2 and lets the request through. To start over, a test has to remove the
        // file.
        const auto counter = folder_ / (domain_ + "." + key);
        int failed = 0;
        // If the file is missing, failed keeps its 0.
        std::ifstream(counter) >> failed;
        if (failed >= wanted) return false;
        std::ofstream(counter) << failed + 1;
        return true;
    }

    // Takes the script the caller has already read, so that one call works on one state of the
    // file. The first entry with the identifier wins; null means the script does not hold it.
    std::shared_ptr<const Item> item(const Json& script, const std::string& id) const {
        for (const auto& item : script.value("items", Json::array())) {
            if (item.value("id", "") == id) return std::make_shared<ScriptedItem>(item);
        }
        return nullptr;
    }

    const std::filesystem::path& folder() const { return folder_; }
    const std::string& domain() const { return domain_; }

private:
    std::string domain_;
    std::filesystem::path folder_;
};

foundation::Error unreachable() { return fileProviderError(kErrorServerUnreachable); }

// Serves the working set and folders alike; container_ only matters for listings. Changes are
// looked up by anchor alone, whatever the container. It must be owned by a shared_ptr, because
// enumerateChanges calls shared_from_this.
class ScriptedEnumerator final : public Enumerator, public std::enable_shared_from_this<ScriptedEnumerator> {
public:
    ScriptedEnumerator(std::shared_ptr<Script> script, std::string container)
        : script_(std::move(script)), container_(std::move(container)) {}

    void invalidate() override {}

    // Reads the script anew for each page, so an edit between two pages shows up in the second
    // one.
    void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) override {
        const std::string token(page.data().begin(), page.data().end());
        script_->log("list " + container_ + " " + (page.isInitialPage() ? std::string("initial") : token));
        const auto json = script_->read();
        if (json.value("list_delay_ms", 0) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(json.value("list_delay_ms", 0)));
        }
        // Each page asked for counts, and the budget is shared with the change requests:
        // "unreachable": 3 may be spent on one listing and two change requests.
        if (script_->failNow(json)) {
            observer->finishEnumeratingWithError(unreachable());
            return;
        }
        // The working set is answered with the direct children of the root; items in deeper
        // folders are not part of it.
        const std::string parent = container_ == std::string(kWorkingSetRawValue) ? kRoot : container_;
        std::vector<std::shared_ptr<const Item>> children;
        for (const auto& item : json.value("items", Json::array())) {
            if (item.value("parent", kRoot) == parent) children.push_back(std::make_shared<ScriptedItem>(item));
        }
        // Skips the five characters of "page:", so it relies on tokens made below: "page:2" gives
        // 2.
        std::size_t start = page.isInitialPage() ? 0 : std::strtoul(token.c_str() + 5, nullptr, 10);
        std::vector<std::shared_ptr<const Item>> slice;
        for (std::size_t i = start; i < children.size() && i < start + 2; ++i) slice.push_back(children[i]);
        // Called even when the slice is empty, as in a folder without children.
        observer->didEnumerateItems(std::move(slice));
        // Five children give the pages 0-1, 2-3 and 4, with the tokens "page:2" and "page:4"
        // between them. Four give two pages: 2 + 2 is not less than 4, so no empty page follows.
        if (start + 2 < children.size()) {
            const std::string next = "page:" + std::to_string(start + 2);
            observer->finishEnumeratingUpToPage(Page(Bytes(next.begin(), next.end())));
        } else {
            observer->finishEnumeratingUpToPage(std::nullopt);
        }
    }

    void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) override {
        const std::string from(anchor.data().begin(), anchor.data().end());
        script_->log("changes " + from);
        const auto json = script_->read();
        if (json.contains("changes_lookup") && json["changes_lookup"].is_string()) {
            const std::string place = json["changes_lookup"].get<std::string>();
            // The thread is detached and may run after this call has returned, so it takes copies
            // of the observer, the anchor and the script. self keeps the enumerator alive, which
            // the bare this would not.
            std::thread([this, self = shared_from_this(), observer, anchor, json, place] {
                std::string found = "failed";
                // Whatever the lookup throws, found stays "failed" and the changes are still
                // answered, so the caller is not left waiting for its observer.
                try {
                    const auto root = Manager::forDomain(Domain(script_->domain(), ""))
                                          ->getUserVisibleURL(ItemIdentifier::rootContainer());
                    found = Manager::getIdentifierForUserVisibleFile(root / place).first.rawValue();
                } catch (...) {
                }
                script_->log("lookup " + place + " " + found);
                answerChanges(observer, anchor, json);
            }).detach();
            return;
        }
        answerChanges(observer, anchor, json);
    }

    // Runs on the caller's thread, or on the detached one after a lookup. It answers from the
    // script as it was when the request came: an edit made during the delay does not change this
    // answer.
    void answerChanges(const std::shared_ptr<ChangeObserver>& observer, const SyncAnchor& anchor, const Json& json) {
        const std::string from(anchor.data().begin(), anchor.data().end());
        if (json.value("delay_ms", 0) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(json.value("delay_ms", 0)));
        if (script_->failNow(json)) {
            observer->finishEnumeratingWithError(unreachable());
            return;
        }
        const auto changes = json.value("changes", Json::object());
        // Even the last anchor needs an entry. With "a1" leading to "a2", a script without "a2"
        // answers the next request as expired and makes the service list everything again; an
        // empty entry "a2": {} says that nothing has changed.
        if (!changes.contains(from)) {
            observer->finishEnumeratingWithError(fileProviderError(kErrorSyncAnchorExpired));
            return;
        }
        const auto& batch = changes[from];
        std::vector<std::shared_ptr<const Item>> updated;
        for (const auto& id : batch.value("updated", Json::array())) {
            // An identifier in "updated" that is missing from "items" is left out silently. Those
            // in "deleted" are passed on unchecked, as a deleted item is normally no longer
            // listed.
            if (auto item = script_->item(json, id.get<std::string>())) updated.push_back(item);
        }
        std::vector<ItemIdentifier> deleted;
        for (const auto& id : batch.value("deleted", Json::array())) deleted.emplace_back(id.get<std::string>());
        if (!updated.empty()) observer->didUpdate(std::move(updated));
        if (!deleted.empty()) observer->didDeleteItems(std::move(deleted));
        // Without "next" the anchor stays where it was. Together with "more": true this is the
        // case that the working-set pass refuses with an error instead of asking forever.
        const std::string next = batch.value("next", from);
        observer->finishEnumeratingChanges(SyncAnchor(Bytes(next.begin(), next.end())), batch.value("more", false));
    }

    void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) override {
        script_->log("current");
        const auto json = script_->read();
        // A key that is null is present but no string, so both checks are needed. The answer is
        // then "no anchor", which is not an error.
        if (!json.contains("current") || !json["current"].is_string()) {
            completion(std::nullopt);
            return;
        }
        const std::string current = json["current"].get<std::string>();
        completion(SyncAnchor(Bytes(current.begin(), current.end())));
    }

private:
    std::shared_ptr<Script> script_;
    std::string container_;
};

// The answer to a refused creation or modification. It belongs to the Cocoa error domain, not to
// that of the file provider, so it is told apart from an unreachable server.
foundation::Error unsupported() {
    return foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError);
}

// Answers within the call: each completion runs on the caller's thread before the method returns
// its Progress, which therefore has nothing left to report or cancel. Changes are not written back
// to the script: a test that wants a created, modified or deleted item to show in later listings
// edits the JSON itself.
class ScriptedExtension final : public ReplicatedExtension {
public:
    explicit ScriptedExtension(const Domain& domain)
        : script_(std::make_shared<Script>(domain.identifier())), domainName_(domain.identifier()) {}

    void invalidate() override { script_->log("invalidate"); }

    std::shared_ptr<foundation::Progress> item(const ItemIdentifier& identifier, const Request&,
                                               ItemCompletion completion) override {
        script_->log("item " + identifier.rawValue());
        auto item = script_->item(script_->read(), identifier.rawValue());
        // Exactly one of item and error is set.
        completion(item, item ? std::nullopt : OptionalError(errorForNonExistentItem(identifier)));
        return foundation::Progress::create();
    }

    std::shared_ptr<foundation::Progress> fetchContents(const ItemIdentifier& identifier,
                                                        const std::optional<ItemVersion>&, const Request&,
                                                        FetchContentsCompletion completion) override {
        script_->log("fetch " + identifier.rawValue());
        auto item = script_->item(script_->read(), identifier.rawValue());
        if (!item) {
            completion(std::nullopt, nullptr, errorForNonExistentItem(identifier));
            return foundation::Progress::create();
        }
        // The file goes to the domain's temporary directory, or next to the script when there is
        // no manager.
        auto manager = Manager::forDomain(Domain(domain(), domain()));
        const auto file = (manager ? manager->temporaryDirectoryURL() : script_->folder()) /
                          ("download-" + std::to_string(++downloads_));
        std::ofstream(file) << "contents of " << identifier.rawValue();
        // Passes the file, and the item as the script describes it, to the caller. The stream
        // above was a temporary, so the file is written and closed by now.
        completion(file, item, std::nullopt);
        return foundation::Progress::create();
    }

    std::shared_ptr<foundation::Progress> createItem(ItemPointer itemTemplate, ItemFields,
                                                     std::optional<std::filesystem::path> contents, CreateItemOptions,
                                                     const Request&, ItemChangeCompletion completion) override {
        const std::string parent = itemTemplate->parentItemIdentifier().rawValue();
        const std::string name = itemTemplate->filename();
        script_->log("create " + parent + " " + name + " " + readFile(contents));
        const auto json = script_->read();
        bool named = false;
        // Compared as JSON values, so an entry that is no text simply does not match.
        for (const auto& bad : json.value("create_unreachable_names", Json::array())) named |= bad == name;
        // The order of the cases matters: a bad name or an outage comes first, then the refusal,
        // then the quiet end, and only a creation that passes all of these spends from
        // "create_unreachable".
        if (named || json.value("outage", false)) {
            completion(nullptr, {}, false, unreachable());
        } else if (json.value("create_refused", false)) {
            completion(nullptr, {}, false, unsupported());
        } else if (json.value("create_quiet", false)) {
            completion(nullptr, {}, false, std::nullopt);
        } else if (script_->failNow(json, "create_unreachable")) {
            completion(nullptr, {}, false, unreachable());
        } else {
            const bool folder = itemTemplate->contentType() == ContentType::folder();
            // The identifier comes from the name alone: "a.txt" becomes "new-a.txt", and the same
            // name in another folder gets the same identifier. Tests that create several items
            // need distinct names.
            Json created = {{"id", "new-" + name}, {"parent", parent}, {"name", name}, {"folder", folder},
                            {"version", "c1"}};
            completion(std::make_shared<ScriptedItem>(created), {}, false, std::nullopt);
        }
        return foundation::Progress::create();
    }
    std::shared_ptr<foundation::Progress> modifyItem(ItemPointer item, const ItemVersion&, ItemFields fields,
                                                     std::optional<std::filesystem::path> contents, ModifyItemOptions,
                                                     const Request&, ItemChangeCompletion completion) override {
        // An empty text stands for no contents as well as for an empty file: unlike a creation, a
        // modification does not log "-".
        std::string text;
        if (contents) {
            std::ifstream in(*contents);
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        const std::string id = item->itemIdentifier().rawValue();
        // Logged before any decision, so refused and failed modifications show up as well. Each
        // path below also logs "modified" before it calls the completion, so the line is there
        // when the service acts on the answer.
        script_->log("fields " + id + " " + fieldNames(fields) + " " + item->parentItemIdentifier().rawValue() + " " +
                     item->filename());
        script_->log("modify " + id + " " + text);
        const auto json = script_->read();
        // Only fields both named in the script and changed by this call count. With ["filename"]
        // in the script, for instance, a call that changes other fields leaves pending empty.
        ItemFields pending;
        for (const auto& name : json.value("modify_pending", Json::array())) {
            for (auto field : kAllItemFields) {
                if (fieldName(field) == name.get<std::string>() && fields.contains(field)) pending.insert(field);
            }
        }
        // The empty check stands first so that a modification without those fields does not use up
        // one of "modify_pending_times".
        if (!pending.isEmpty() && script_->failNow(json, "modify_pending_times")) {
            // The proposed item itself, the fields left to apply.
            script_->log("modified " + id);
            completion(item, pending, false, std::nullopt);
            return foundation::Progress::create();
        }
        const std::string parent = item->parentItemIdentifier().rawValue();
        // The root is exempt because scripts need not list it among their items.
        if (json.value("modify_missing", false) && parent != kRoot && !script_->item(json, parent)) {
            script_->log("modified " + id);
            completion(nullptr, {}, false, errorForNonExistentItem(ItemIdentifier(parent)));
            return foundation::Progress::create();
        }
        const int delay = json.value("modify_delay_ms", 0);
        // Blocks the calling thread between the "modify" and "modified" lines: with 300 they lie
        // at least 300 ms apart. Pending answers and those for a missing parent have returned
        // above and do not wait; refusals and failures do.
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (json.value("modify_refused", false)) {
            script_->log("modified " + id);
            completion(nullptr, {}, false, unsupported());
            return foundation::Progress::create();
        }
        // During an outage failNow is not reached, so "modify_unreachable" is still whole when the
        // outage ends.
        if (json.value("outage", false) || script_->failNow(json, "modify_unreachable")) {
            script_->log("modified " + id);
            completion(nullptr, {}, false, unreachable());
            return foundation::Progress::create();
        }
        Json changed = {{"id", id},
                        {"parent", item->parentItemIdentifier().rawValue()},
                        {"name", item->filename()},
                        {"version", "m" + std::to_string(++modifications_)}};
        script_->log("modified " + id);
        completion(std::make_shared<ScriptedItem>(changed), {}, false, std::nullopt);
        return foundation::Progress::create();
    }
    std::shared_ptr<foundation::Progress> deleteItem(const ItemIdentifier& identifier, const ItemVersion&,
                                                     DeleteItemOptions, const Request&,
                                                     DeleteItemCompletion completion) override {
        script_->log("delete " + identifier.rawValue());
        const auto json = script_->read();
        // As with modifications, an outage leaves "delete_unreachable" untouched, and both come
        // before the refusal.
        if (json.value("outage", false) || script_->failNow(json, "delete_unreachable")) {
            completion(unreachable());
        } else if (json.value("delete_refused", false)) {
            // A rejection carries the item that stays, so the script must still hold it; otherwise
            // the answer is that there is no such item.
            auto item = script_->item(json, identifier.rawValue());
            completion(item ? errorForRejectedDeletion(*item) : errorForNonExistentItem(identifier));
        } else {
            // A deletion succeeds even for an identifier the script does not know.
            completion(std::nullopt);
        }
        return foundation::Progress::create();
    }

    // Never null: an unknown container also gets an enumerator, whose listing is simply empty.
    std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container, const Request&) override {
        script_->log("enumerator " + container.rawValue());
        return std::make_shared<ScriptedEnumerator>(script_, container.rawValue());
    }

    void importDidFinish(std::function<void()> completion) override { completion(); }

private:
    std::string domain() const { return domainName_; }

    std::shared_ptr<Script> script_;
    std::string domainName_;
    // Atomic because calls may come from several threads at once, and two of them must not get the
    // same file name or version.
    std::atomic<int> downloads_{0};
    std::atomic<int> modifications_{0};
};

}  // namespace

FILEPROVIDER_EXTENSION_FACTORY(ScriptedExtension)
