// The file-provider system service: what `orvane-fileproviderd` runs for
// the user, one instance per user.
//
// It keeps the domains and, for each, the item table (ServiceStore) and a
// content store, loads each connected domain's extension plug-in and creates
// the extension with this service as its system connection, and drives it
// the way the system does:
//
//  - Working set: at start, on reconnection and whenever the working set is
//    signalled, it asks the working set's enumerator for the changes since
//    the stored anchor, batch after batch while more are coming, and applies
//    each batch with its anchor in one transaction (so a kill in the middle
//    loses nothing committed and applies nothing twice).  Without an anchor,
//    or when the extension answers syncAnchorExpired, it lists the working
//    set again from its initial page, asks for the current anchor and
//    replaces what it held of it; after an expiry it then goes on with the
//    changes since that anchor, when it is a new one.
//  - Folders are listed on first need (children(), a place looked up by
//    path), page by page from the initial page.
//  - A pass that fails with serverUnreachable (a timeout included) is tried
//    again later, after 1 s, 2 s, 4 s ... up to 5 min (Options), never in a
//    tight loop; a signal meanwhile runs a pass at once.
//  - All work that writes what the extension answered runs on the domain's
//    own serial queue; downloads and local changes of one item wait for one
//    another (never two at once for one item).
//  - Local changes (what a local file-system front end reports: new items,
//    new contents, renames and moves, deletions) are recorded in the item
//    table at once, so listings show them and a kill loses none, and are
//    handed to the extension a few at a time per domain, the order kept
//    where it matters (never two for one item at once; a child's creation
//    after its parent's, nothing below an item being deleted; renames,
//    moves and deletions in the order made; see LocalChangeQueue.cpp): createItem for a new item (with its contents when they came
//    before the extension was reached), modifyItem with the fields changed
//    (contents, filename, parent) and deleteItem.  A new item has a local
//    identifier until the extension has created it; then it takes the
//    extension's, and the local one goes on resolving to it.  An item stays
//    dirty, its contents kept, until the extension has taken its changes;
//    fields the extension hands back pending are handed over again later,
//    with the retry delays below.  serverUnreachable is tried again after
//    the item's own delay (several in a row: the domain's), and at once
//    when the extension answers again; changes left by an earlier run are
//    handed over at start.  A
//    refusal (any other error, a rejected deletion, a creation that ends
//    without an item) is undone in the table and logged in one line: a
//    refused new item goes, its contents kept in .Preserved/ as for a
//    removed domain; a refused move goes back; a refused deletion comes
//    back.  What the capabilities of an item deny is refused at once.
//  - A domain whose extension refuses a pass with notAuthenticated gets its
//    authentication sheet: the UI process shows the domain's action
//    extension (ActionUserInterface.h), one at a time per domain, and the
//    outcome is logged in one line ("the authentication sheet of DOMAIN
//    ended: cancelled (NSCocoaErrorDomain 3072)").  Without a display, or
//    without the UI program, that is said in one line per domain and the
//    service goes on.
//  - A disconnected domain calls its extension for nothing: its extension
//    is let go, signals are answered without a call, and reconnecting runs
//    a pass.  A temporary disconnection ends when the service starts again.
//
// Files: $XDG_DATA_HOME/Orvane/FileProvider/<domain>/ holds Files/ (the
// user-visible root), Temporary/ (the extension's) and Contents/ (kept
// contents, named by the item table); .Preserved/ keeps the dirty contents of
// removed domains.
//
// THREAD-SAFETY: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/FileProvider/Framework/SystemConnection.h"
#include "Platform/FileProvider/System/ActionUserInterface.h"
#include "Platform/FileProvider/System/ExtensionCalls.h"
#include "Platform/FileProvider/System/ServiceStore.h"

namespace fileprovider {

// What a local file-system front end of the domains' folders is told.  Called
// on the thread that changed the domain, never with a lock held.
class FolderFrontEnd {
public:
    virtual ~FolderFrontEnd() = default;
    // The domain's extension runs: its folder can be shown at `root`.
    virtual void domainConnected(const std::string& domain, const std::filesystem::path& root) = 0;
    // The domain is disconnected, removed or stopping: its folder is shown
    // no longer.  Called before any of the domain's files are removed.
    virtual void domainStopped(const std::string& domain) = 0;

    // Contents written in the domain's folder at `root` and not handed over
    // yet: files still open for writing, and what a hand-over that failed
    // left staged.  Asked for after domainStopped(), when the domain is
    // removed with its dirty contents kept, so that they are kept too.
    struct PendingWrite {
        std::string identifier;       // the item written to
        std::filesystem::path place;  // its place below the root, when the item is not known
        std::filesystem::path contents;
    };
    virtual std::vector<PendingWrite> pendingWrites(const std::string& /*domain*/,
                                                    const std::filesystem::path& /*root*/) {
        return {};
    }
    // The domain is removed: what its files still open write goes nowhere.
    virtual void domainRemoved(const std::string& /*domain*/) {}
    // What is known of these items changed in the item table, other than by
    // a local change the front end made: what it shows of them may be
    // stale.  Called with the table's lock held: it only takes note.
    virtual void itemsChanged(const std::string& domain, const std::vector<std::string>& identifiers) {
        (void)domain;
        (void)identifiers;
    }
};

class FileProviderService final : public SystemConnection,
                                  public std::enable_shared_from_this<FileProviderService> {
public:
    struct Options {
        // The plug-in of domains added without one.
        std::filesystem::path defaultExtension;
        calls::Timeout callTimeout = std::chrono::minutes(2);
        std::chrono::milliseconds firstRetryDelay = std::chrono::seconds(1);
        std::chrono::milliseconds maxRetryDelay = std::chrono::minutes(5);
        // The UI process that shows a domain's action extension (none: no
        // sheet is shown), and the action extension of domains whose
        // extension has no libOrvaneFileProviderAction.so beside it.
        std::filesystem::path actionUIProgram;
        std::filesystem::path defaultActionExtension;
    };

    // Opens the state under the storage root (DomainStorage::storageRoot());
    // throws a foundation::Error when it cannot.
    static std::shared_ptr<FileProviderService> make(Options options);
    ~FileProviderService() override;

    // The front end that shows the domains' folders; set before start().
    void setFrontEnd(std::weak_ptr<FolderFrontEnd> frontEnd);
    // Connects the stored domains (ending temporary disconnections) and runs
    // their first working-set passes.
    void start();
    // Lets every extension go and waits for the domains' queued work.
    void stop();

    // SystemConnection.  signalEnumerator() does not wait.
    bool servesDomain(const Domain& domain) const override;
    std::filesystem::path temporaryDirectory(const Domain& domain) override;
    void signalEnumerator(const Domain& domain, const ItemIdentifier& container) override;
    std::filesystem::path userVisibleURL(const Domain& domain, const ItemIdentifier& identifier) override;
    std::pair<ItemIdentifier, std::string> identifierForUserVisibleFile(const std::filesystem::path& path) override;
    void waitForChangesOnItemsBelowItem(const Domain& domain, const ItemIdentifier& identifier) override;
    void addDomain(const Domain& domain, const std::string& extensionPath) override;
    std::optional<std::filesystem::path> removeDomain(const Domain& domain, DomainRemovalMode mode) override;
    std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> removeAllDomains() override;
    std::vector<Domain> domains() override;
    void disconnect(const Domain& domain, const std::string& reason, DomainDisconnectionOptions options) override;
    void reconnect(const Domain& domain) override;
    void evictItem(const Domain& domain, const ItemIdentifier& identifier) override;
    void reimportItems(const Domain& domain, const ItemIdentifier& identifier) override;
    UbiquitousResourceValues resourceValues(const std::filesystem::path& path) override;

    // The end of a pass someone waits for: what made it fail, or null.
    using PassDone = std::function<void(std::exception_ptr failure)>;
    // Signals `container`; `done` runs once the pass it asked for has ended,
    // with what made the pass fail (none when it succeeded, and at once when
    // the domain is disconnected).  Throws for an unknown domain.
    void signal(const std::string& domain, const ItemIdentifier& container, PassDone done);
    // The domains as the protocol lists them.
    nlohmann::json domainRecords();
    // One page of the item table, as the protocol gives it.
    nlohmann::json itemsPage(const std::string& domain, const std::string& after, std::size_t limit);
    // An item as `fileproviderctl items` prints it, but for its date, which
    // is in seconds since 1970 here.
    static nlohmann::ordered_json itemJSON(const ItemRecord& record);

    // --- what a local file-system front end builds on ---
    std::optional<ItemRecord> item(const std::string& domain, const ItemIdentifier& identifier);
    // The children of a folder, listing it first when it never was.
    std::vector<ItemRecord> children(const std::string& domain, const ItemIdentifier& folder);
    // The item's kept contents, downloaded first when missing or stale.
    std::filesystem::path contents(const std::string& domain, const ItemIdentifier& identifier);
    // Takes `file` (moved) as the item's new local contents and marks the
    // item dirty: its contents are kept until handed to the extension.  An
    // item not created yet takes them along to its creation.
    void keepLocalChange(const std::string& domain, const ItemIdentifier& identifier,
                         const std::filesystem::path& file);
    // A new item made in the user-visible folder: recorded at once (the
    // record answered carries a local identifier, which becomes the
    // extension's identifier once it has answered) and handed to the
    // extension as createItem.  Throws foundation::Error (NSPOSIXErrorDomain
    // EEXIST when the name is taken in the parent, ENOENT for an unknown
    // parent, EACCES when the parent's capabilities deny adding, ENOTDIR,
    // EINVAL for a name that cannot name a file).
    // `beingWritten`: a new file whose first contents are still being
    // written; its creation waits for them (keepLocalChange) or for
    // endLocalWriting, so that it goes as one createItem with its contents.
    // The wait is not kept across restarts.
    ItemRecord createLocalItem(const std::string& domain, const ItemIdentifier& parent, const std::string& filename,
                               bool folder, bool beingWritten = false);
    // The new file made with `beingWritten` is no longer written: its
    // creation is handed over (with the contents kept so far).
    void endLocalWriting(const std::string& domain, const ItemIdentifier& identifier);
    // Rename and/or move: the item table changes at once; handed to the
    // extension as modifyItem with filename/parent; pending fields re-applied
    // later; a refusal undoes it in the table and logs the reason.  Throws
    // like createLocalItem (EEXIST when the target name is taken, EACCES when
    // the item denies renaming or reparenting, EINVAL for a folder moved
    // below itself).  `replacing` names the item now at the new name, which a
    // move over it deletes, in one step with the move and only when the move
    // is allowed.
    void moveLocalItem(const std::string& domain, const ItemIdentifier& identifier, const ItemIdentifier& newParent,
                       const std::string& newFilename, const std::optional<ItemIdentifier>& replacing = std::nullopt);
    // A modification date set on a file (touch, cp -p, rsync): recorded at
    // once and handed to the extension with the contents (the creation's or
    // modification's contentModificationDate), so contents that are the
    // extension's go again with it (downloaded first when not kept).  A
    // folder's is not kept.  Throws ENOENT / EACCES.
    void setLocalModificationDate(const std::string& domain, const ItemIdentifier& identifier, double modified);
    // unlink/rmdir: the item (and what is below) leaves listings at once;
    // handed to the extension as deleteItem; a refusal brings it back and
    // logs the reason.  Throws ENOENT / EACCES.
    void deleteLocalItem(const std::string& domain, const ItemIdentifier& identifier);

private:
    struct Runtime;
    class ItemGate;
    class InFlight;

    FileProviderService(Options options, std::unique_ptr<ServiceStore> store);
    std::shared_ptr<Runtime> runtime(const std::string& domain) const;
    std::shared_ptr<Runtime> requireRuntime(const std::string& domain) const;
    void connect(const std::shared_ptr<Runtime>& runtime);
    void describeRoot(Runtime& runtime);
    void letGo(const std::shared_ptr<Runtime>& runtime);
    void schedulePass(const std::shared_ptr<Runtime>& runtime, PassDone done);
    void runPass(const std::shared_ptr<Runtime>& runtime);
    void workingSetPass(Runtime& runtime, ReplicatedExtension& extension);
    void listWorkingSet(Runtime& runtime, Enumerator& enumerator);
    void listFolder(Runtime& runtime, ReplicatedExtension& extension, const std::string& folder);
    void scheduleRetry(const std::shared_ptr<Runtime>& runtime);
    // The extension refused for want of the user: the authentication sheet.
    void presentAuthentication(const std::shared_ptr<Runtime>& runtime, const foundation::Error& error);
    // The queue of local changes.  done: taken; settled: answered, and what
    // stays pending waits for the next start or a newer change; again:
    // fields handed back pending; unreachable: not reached; missing: settled
    // because the extension did not find the item (or what is above it),
    // tried again when the working set or a listing brings items back.
    enum class Handover { done, settled, missing, again, unreachable };
    // The changes settled as missing go again.
    void retryMissing(Runtime& runtime);
    void scheduleUploads(const std::shared_ptr<Runtime>& runtime);
    void scheduleUploadsAfter(const std::shared_ptr<Runtime>& runtime, std::chrono::milliseconds delay);
    void runUploads(const std::shared_ptr<Runtime>& runtime);
    void handOver(const std::shared_ptr<Runtime>& runtime, const ItemRecord& record);
    std::vector<ItemRecord> nextChanges(Runtime& runtime, std::size_t wanted, std::chrono::steady_clock::time_point now,
                                        std::optional<std::chrono::steady_clock::time_point>& wake);
    bool isDue(const std::string& domain, const ItemRecord& record);
    Handover handOverCreation(Runtime& runtime, ReplicatedExtension& extension, const ItemRecord& record,
                              std::string& error);
    ItemPointer createdBefore(Runtime& runtime, ReplicatedExtension& extension, const ItemRecord& record,
                              const std::optional<std::int64_t>& size);
    Handover handOverModification(Runtime& runtime, ReplicatedExtension& extension, const ItemRecord& record,
                                  std::string& error);
    Handover handOverDeletion(Runtime& runtime, ReplicatedExtension& extension, const ItemRecord& record);
    // False when the item stays (its contents could not be kept elsewhere).
    bool refuseCreation(Runtime& runtime, const ItemRecord& record, const std::string& reason);
    // Removes the kept contents file unless it is still the item's.
    void dropIfStale(const std::string& domain, const std::string& identifier, const std::string& file);
    std::chrono::milliseconds retryDelay(int failures) const;
    // Runs `work` with the domain's turn (at once when this thread holds
    // it): after the queue's work under way, or while that work waits for
    // the extension; the extension is none while disconnected.
    void onQueue(Runtime& runtime, const std::function<void(std::shared_ptr<ReplicatedExtension>)>& work);
    // Waits until the domain's queued work and the holder of its turn are done.
    void quiesce(Runtime& runtime);
    std::optional<std::filesystem::path> preserveDirtyItems(Runtime& runtime);
    // Links (or copies) kept contents to their places under a new folder of
    // .Preserved/; none when there is nothing to keep.
    std::optional<std::filesystem::path> preserveContents(
        const std::string& domain, const std::vector<std::pair<std::filesystem::path, std::string>>& files);
    std::filesystem::path placeForPreserving(const std::string& domain, const ItemRecord& record);
    std::filesystem::path relativePlace(const std::string& domain, const std::string& identifier);
    void removeFiles(const std::vector<std::string>& files);

    const Options options_;
    const std::unique_ptr<ServiceStore> store_;
    const std::unique_ptr<ItemGate> gate_;
    std::weak_ptr<FolderFrontEnd> frontEnd_;  // set before start()
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Runtime>> runtimes_;  // guarded by mutex_
    bool stopped_ = false;                                      // guarded by mutex_
    std::unique_ptr<ActionSheets> sheets_;                      // guarded by mutex_; none once stopped
    std::set<std::string> sheetsNotShownTold_;                  // guarded by mutex_
};

}  // namespace fileprovider
