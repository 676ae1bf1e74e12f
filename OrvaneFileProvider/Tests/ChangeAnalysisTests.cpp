// The sync anchor's bytes, the change analysis and the ancestor backfill,
// over fake sources: the service's items, the system's places and the
// volume cache are tables of the test.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Common/OrvaneError.h"
#include "Common/WebConnectionError.h"
#include "OrvaneFileProvider/Enumerator/ChangeAnalysis.h"
#include "OrvaneFileProvider/Enumerator/SyncAnchorCoding.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/Foundation/URLError.h"

namespace orvane {
namespace {

using fileprovider::Bytes;
using fileprovider::ItemIdentifier;
using fileprovider::SyncAnchor;
using namespace std::chrono_literals;

// The tests give event dates as milliseconds after this instant. As a double it is a whole number
// of seconds, so its anchor bytes can be written out exactly in the coding test.
const Date kBase = Date(std::chrono::seconds(1'700'000'000));
// Raw string of the system's root container, the parent that ends a chain of ancestors in the
// backfill tests.
const std::string kRoot = ItemIdentifier::rootContainer().rawValue();

// Builds an item that answers to `id` and names `parent` as its container. The temporary
// `FolderEntry` may die here because the item keeps its own clone. The parent need not exist in
// the fake service, which is how the backfill tests make a gap.
std::shared_ptr<const OrvaneItem> folder(const std::string& id, const std::string& parent) {
    EntryFields f;
    f.identifier = id;
    f.parentIdentifier = parent;
    f.filename = "folder " + id;
    return std::make_shared<const OrvaneItem>(FolderEntry(f));
}

// The offset sets both the date and the id: 3ms gives kBase + 3ms and "e3", the id that the tests
// then expect in the skip lines of the log. `inode` and `path` stay independent, so a test can
// leave out either one.
VQMEvent event(VQMEvent::Kind kind, std::chrono::milliseconds at, std::optional<std::string> inode,
               std::optional<std::string> path = std::nullopt) {
    VQMEvent e;
    e.kind = kind;
    e.date = kBase + at;
    e.id = "e" + std::to_string(at.count());
    e.inode = std::move(inode);
    e.path = std::move(path);
    return e;
}

// The service, the system and the volume cache as tables; every fetch is
// counted.
class FakeWorld {
public:
    // Fill this and the other tables before the analysis runs: the fetch callback reads them
    // without the lock, which is sound only while nobody writes to them. An identifier absent here
    // is answered with a null item, meaning gone from the service.
    std::map<std::string, std::shared_ptr<const OrvaneItem>> service;   // identifier -> item
    // Keys are relative and without a leading slash, such as "Sales/gone.txt", since the lookup
    // strips `root` from the full path before searching.
    std::map<std::string, std::string> places;                           // place below the root -> identifier
    std::set<std::string> cached;
    // Identifiers whose fetch throws a timeout, even when `service` holds the item.
    std::set<std::string> transientlyFailing;
    bool rootUnknown = false;
    std::chrono::milliseconds fetchTime{0};
    const std::filesystem::path root = "/home/user/Files";

    // The callbacks capture `this`, so the world must outlive the returned sources. The tests pass
    // the sources as a temporary to a call made while the world is still in scope.
    ChangeSources sources() {
        ChangeSources s;
        s.fetchUpdatedItem = [this](const ItemIdentifier& id) -> std::shared_ptr<const OrvaneItem> {
            // Counted before the lock is taken, so `running` includes this fetch and the others
            // that have entered and not yet left.
            const int running = ++inFlight_;
            {
                std::lock_guard lock(mutex_);
                maxInFlight_ = std::max(maxInFlight_, running);
                // Records how many fetches had ended when this one began. The batch test reads
                // this list to see that a batch waits for the one before it.
                finishedBeforeStart_.push_back(finished_);
                fetched_.push_back(id.rawValue());
            }
            // Sleeps outside the lock; holding it would make the fetches run one after another and
            // hide any overlap from the counters.
            std::this_thread::sleep_for(fetchTime);
            std::shared_ptr<const OrvaneItem> item;
            const bool transient = transientlyFailing.contains(id.rawValue());
            if (auto found = service.find(id.rawValue()); found != service.end()) item = found->second;
            {
                std::lock_guard lock(mutex_);
                // Counted before the callback returns or throws, so a caller that waits for this
                // fetch and then starts another sees it in `finished_`. A fetch that fails counts
                // as ended too.
                ++finished_;
            }
            --inFlight_;
            if (transient) throw foundation::Error(foundation::NSURLErrorDomain, foundation::NSURLErrorTimedOut);
            return item;
        };
        s.userVisibleRoot = [this] {
            // Stands for a system that cannot name its root at all, as opposed to a single place
            // that has no identifier.
            if (rootUnknown) throw fileprovider::fileProviderError(fileprovider::kErrorProviderNotFound);
            return root;
        };
        s.identifierForUserVisibleFile = [this](const std::filesystem::path& place) {
            std::lock_guard lock(mutex_);
            // Noted before the search, so a lookup that fails is recorded as well. An empty list
            // therefore proves that the path was refused before the system was asked.
            looked_.push_back(place);
            const auto found = places.find(place.lexically_relative(root).string());
            if (found == places.end()) throw foundation::Error(foundation::NSCocoaErrorDomain, 4);
            return ItemIdentifier(found->second);
        };
        s.isInVolumeCache = [this](const ItemIdentifier& id) { return cached.contains(id.rawValue()); };
        return s;
    }

    // Returns a copy made under the lock, so the caller can compare it without holding anything.
    // The other accessors work the same way.
    std::vector<std::string> fetched() const {
        std::lock_guard lock(mutex_);
        return fetched_;
    }
    std::vector<int> finishedBeforeStart() const {
        std::lock_guard lock(mutex_);
        return finishedBeforeStart_;
    }
    std::vector<std::filesystem::path> looked() const {
        std::lock_guard lock(mutex_);
        return looked_;
    }
    int maxInFlight() const {
        std::lock_guard lock(mutex_);
        return maxInFlight_;
    }

private:
    mutable std::mutex mutex_;
    // Atomic because it is changed outside `mutex_`, while the totals below are changed under it.
    std::atomic<int> inFlight_{0};
    int maxInFlight_ = 0;
    int finished_ = 0;
    std::vector<int> finishedBeforeStart_;
    std::vector<std::string> fetched_;
    std::vector<std::filesystem::path> looked_;
};

std::vector<std::string> identifiers(const std::vector<std::shared_ptr<const OrvaneItem>>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item->itemIdentifier().rawValue());
    return out;
}

std::vector<std::string> identifiers(const std::vector<ItemIdentifier>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.rawValue());
    return out;
}

TEST(SyncAnchorCodingTest, EightLittleEndianBytesOfTheSecondsAsADouble) {
    // 1,700,000,000 seconds is the double 0x41D954FC40000000, stored with its least significant
    // byte first.
    EXPECT_EQ(syncAnchor(kBase).data(), (Bytes{0x00, 0x00, 0x00, 0x40, 0xFC, 0x54, 0xD9, 0x41}));
    // Near kBase neighbouring doubles lie about 0.24 microseconds apart, so a date in whole
    // microseconds can be recovered by rounding. The last date lies before 1970 and is not a whole
    // second, which would expose truncation toward zero.
    for (const Date date : {kBase, kBase + 123456us, Date{}, Date(std::chrono::seconds(-86400)) + 1us}) {
        EXPECT_EQ(anchorDate(syncAnchor(date)), date);
    }
}

TEST(SyncAnchorCodingTest, AnchorsThatHoldNoDate) {
    // Shifts the bits out byte by byte, so the anchor is little-endian whatever the byte order of
    // the machine running the test.
    const auto ofDouble = [](double seconds) {
        const auto bits = std::bit_cast<std::uint64_t>(seconds);
        Bytes bytes;
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        return SyncAnchor(bytes);
    };
    // First the wrong lengths on both sides of eight, then eight bytes that decode to a double no
    // date can hold: not a number, the infinities, and finite values out of range. Even as whole
    // seconds, -1e19 is below the smallest 64-bit integer, about -9.2e18.
    for (const auto& anchor : {SyncAnchor(Bytes{}), SyncAnchor(Bytes(1)), SyncAnchor(Bytes(7)), SyncAnchor(Bytes(9)),
                               ofDouble(std::nan("")), ofDouble(HUGE_VAL), ofDouble(-HUGE_VAL), ofDouble(1e300),
                               ofDouble(-1e19)}) {
        EXPECT_EQ(anchorDate(anchor), std::nullopt) << anchor.data().size();
    }
}

TEST(ChangeAnalysisTest, EachKindBecomesAnUpdateOrADeletion) {
    FakeWorld world;
    for (const char* id : {"create", "modify", "move", "rename", "restore", "odd", "copy"}) {
        world.service[id] = folder(id, kRoot);
    }
    world.places["Sales/gone.txt"] = "gone";
    VQMEvent copy = event(VQMEvent::Kind::copy, 7ms, "source");
    // A copy concerns the new item: the identifier fetched is that of `toItem`, while the event's
    // own inode "source" is absent from the service and must not turn up in the result.
    copy.toItem = VQMEventItem{"copy", "Sales/copy.txt"};
    const std::vector<VQMEvent> events = {
        event(VQMEvent::Kind::create, 1ms, "create"),
        event(VQMEvent::Kind::modify, 2ms, "modify"),
        event(VQMEvent::Kind::move, 3ms, "move"),
        event(VQMEvent::Kind::rename, 4ms, "rename"),
        event(VQMEvent::Kind::restore, 5ms, "restore"),
        event(VQMEvent::Kind::unknown, 6ms, "odd"),
        copy,
        event(VQMEvent::Kind::trash, 8ms, "gone", "Sales/gone.txt"),
    };
    LogCapture log;
    const auto result = analyzeChanges(events, world.sources(), AppLog("ItemEnumerator"));
    auto updated = identifiers(result.updatedItems);
    // Sorted so that the comparison tests which items came back and not their order.
    std::sort(updated.begin(), updated.end());
    EXPECT_EQ(updated, (std::vector<std::string>{"copy", "create", "modify", "move", "odd", "rename", "restore"}));
    EXPECT_EQ(identifiers(result.deletedIdentifiers), std::vector<std::string>{"gone"});
    EXPECT_EQ(world.looked(), std::vector<std::filesystem::path>{world.root / "Sales" / "gone.txt"});
    // The trash event is the latest at 8ms, so deletions advance the anchor just as updates do.
    EXPECT_EQ(anchorDate(result.newAnchor), kBase + 8ms);
    EXPECT_TRUE(log.contains("event: " + events[0].description()));
    EXPECT_TRUE(log.contains("visibleFileURL: " + (world.root / "Sales" / "gone.txt").string()));
}

TEST(ChangeAnalysisTest, SkippedEventsAreLoggedAndStillMoveTheAnchor) {
    FakeWorld world;
    VQMEvent copyWithoutTarget = event(VQMEvent::Kind::copy, 1ms, "source");
    VQMEvent copyWithoutInode = event(VQMEvent::Kind::copy, 2ms, "source");
    copyWithoutInode.toItem = VQMEventItem{std::nullopt, "Sales/Docs/copy.txt"};
    VQMEvent trashWithoutPath = event(VQMEvent::Kind::trash, 3ms, "x");
    VQMEvent createWithoutAnything = event(VQMEvent::Kind::create, 4ms, std::nullopt);
    VQMEvent renameWithPath = event(VQMEvent::Kind::rename, 5ms, std::nullopt, "Sales/Docs/b.txt");
    // Has an inode and is fetched, but the service answers with no item. That is neither an update
    // nor a deletion nor an error.
    VQMEvent gone = event(VQMEvent::Kind::modify, 6ms, "not-on-the-service");
    // Out of date order: the latest date counts, not the last event.
    VQMEvent latest = event(VQMEvent::Kind::trash, 90ms, "y", "../../etc/passwd");
    const std::vector<VQMEvent> events = {copyWithoutTarget, copyWithoutInode, latest, trashWithoutPath,
                                          createWithoutAnything, renameWithPath, gone};
    LogCapture log;
    const auto result = analyzeChanges(events, world.sources(), AppLog("ItemEnumerator"));
    EXPECT_TRUE(result.updatedItems.empty());
    EXPECT_TRUE(result.deletedIdentifiers.empty());
    // 90ms is the date of the third event in the list, a skipped one, and the events after it end
    // at 6ms. Taking the date of the last event would give 6ms and cause the later one to be
    // reported again.
    EXPECT_EQ(anchorDate(result.newAnchor), kBase + 90ms);
    EXPECT_TRUE(log.contains(".copy skipped: no inode (toItem name=nil)"));
    EXPECT_TRUE(log.contains(".copy skipped: no inode (toItem name=copy.txt)"));
    EXPECT_TRUE(log.contains(".trash skipped: no path (id=e3)"));
    EXPECT_TRUE(log.contains("create skipped: no inode (name=nil, id=e4)"));
    EXPECT_TRUE(log.contains("rename skipped: no inode (name=b.txt, id=e5)"));
    EXPECT_TRUE(log.contains(".trash identifier resolution failed for path=../../etc/passwd name=passwd: "));
    // The path that climbs out of the root is not looked up at all.
    EXPECT_TRUE(world.looked().empty());
    // The single fetch shows that a copy without a usable target does not fall back to its source
    // inode.
    EXPECT_EQ(world.fetched(), std::vector<std::string>{"not-on-the-service"});
}

TEST(ChangeAnalysisTest, DeletionWinsAndEachItemIsFetchedOnce) {
    FakeWorld world;
    world.service["a"] = folder("a", kRoot);
    world.service["b"] = folder("b", kRoot);
    world.places["V/a"] = "a";
    world.places["V/b"] = "b";
    const std::vector<VQMEvent> events = {
        event(VQMEvent::Kind::modify, 1ms, "a"),
        event(VQMEvent::Kind::trash, 2ms, "a", "V/a"),
        event(VQMEvent::Kind::trash, 3ms, "b", "V/b"),
        event(VQMEvent::Kind::modify, 4ms, "b"),  // after its trash: still deleted
        event(VQMEvent::Kind::trash, 5ms, "b", "/V/b"),  // the same item again
        event(VQMEvent::Kind::modify, 6ms, "c"),
        event(VQMEvent::Kind::modify, 7ms, "c"),
        event(VQMEvent::Kind::rename, 8ms, "c"),
        event(VQMEvent::Kind::modify, 9ms, "c"),
    };
    world.service["c"] = folder("c", kRoot);
    const auto result = analyzeChanges(events, world.sources(), AppLog("ItemEnumerator"));
    // The result keeps a deletion for each trash event, so "b" appears twice: "V/b" and "/V/b"
    // lead to the same place. A trash event outweighs a modify of the same item whether it comes
    // later, as for "a", or earlier, as for "b".
    EXPECT_EQ(identifiers(result.deletedIdentifiers), (std::vector<std::string>{"a", "b", "b"}));
    EXPECT_EQ(identifiers(result.updatedItems), std::vector<std::string>{"c"});
    // The four events for "c" lead to one fetch, and the deleted "a" and "b" are not fetched
    // although each has a modify event.
    EXPECT_EQ(world.fetched(), std::vector<std::string>{"c"});
}

TEST(ChangeAnalysisTest, ATrashEventCannotHideWhatIsAlive) {
    // Places that would name a live folder, a volume or the own folder are
    // not deleted (most are not even looked up); the item itself is.
    FakeWorld world;
    world.places["My Folder"] = "01";
    world.places["Sales"] = "v1";
    world.places["My Folder/Drafts"] = "drafts";
    // Folded, these paths name the own folder, a volume, the root or a live folder. "My
    // Folder/./Drafts" is refused although `placeBelowRoot` folds such dots in other paths, so
    // trash paths meet a stricter rule: deleting on a path that is not written plainly could
    // remove a living item.
    for (const char* path :
         {"My Folder/Drafts/..", "My Folder/./Drafts", "./My Folder", "My Folder/..", "My Folder", "/Sales/"}) {
        LogCapture log;
        const auto result =
            analyzeChanges({event(VQMEvent::Kind::trash, 1ms, "x", path)}, world.sources(), AppLog("ItemEnumerator"));
        EXPECT_TRUE(result.deletedIdentifiers.empty()) << path;
        EXPECT_TRUE(log.contains(std::string(".trash identifier resolution failed for path=") + path)) << path;
    }
    // Must stay ahead of the next call, which does look up a place.
    EXPECT_TRUE(world.looked().empty());
    const auto result = analyzeChanges({event(VQMEvent::Kind::trash, 1ms, "x", "My Folder/Drafts")}, world.sources(),
                                       AppLog("ItemEnumerator"));
    // The event's inode is "x" but the deletion is "drafts": the identifier comes from looking up
    // the path, not from the event.
    EXPECT_EQ(identifiers(result.deletedIdentifiers), std::vector<std::string>{"drafts"});
}

TEST(ChangeAnalysisTest, FetchesRunFourAtATimeBatchAfterBatch) {
    FakeWorld world;
    // Long enough for the fetches of a batch to overlap, so that the counters have something to
    // measure.
    world.fetchTime = 20ms;
    std::vector<VQMEvent> events;
    for (int i = 0; i < 9; ++i) {
        const std::string id = "item" + std::to_string(i);
        // "item4" opens the second batch; its empty answer must not disturb the rest, leaving
        // eight items from nine fetches.
        if (i != 4) world.service[id] = folder(id, kRoot);  // one is gone from the service
        events.push_back(event(VQMEvent::Kind::modify, std::chrono::milliseconds(i + 1), id));
    }
    const auto result = analyzeChanges(events, world.sources(), AppLog("ItemEnumerator"));
    EXPECT_EQ(result.updatedItems.size(), 8u);
    EXPECT_EQ(world.fetched().size(), 9u);
    // An upper bound, since how many fetches really overlap depends on the scheduler.
    EXPECT_LE(world.maxInFlight(), 4);
    // A fetch of the second batch starts once all four of the first have
    // finished, and the last once all eight have.
    const auto finished = world.finishedBeforeStart();
    ASSERT_EQ(finished.size(), 9u);
    // Integer division gives the start of the batch: 0 for starts 0 to 3, 4 for 4 to 7, and 8 for
    // the last. It is a minimum because start 5 may already see start 4 finished.
    for (std::size_t i = 0; i < finished.size(); ++i) EXPECT_GE(finished[i], static_cast<int>(i / 4 * 4)) << i;
}

TEST(ChangeAnalysisTest, FailuresThatMayPassFailTheAnalysis) {
    const std::vector<VQMEvent> fetchOnly = {event(VQMEvent::Kind::modify, 1ms, "a"),
                                             event(VQMEvent::Kind::modify, 2ms, "b")};
    {
        FakeWorld world;
        world.service["a"] = folder("a", kRoot);
        world.transientlyFailing.insert("b");
        try {
            // Throwing returns no result and so no new anchor; with one, the change to "b" would
            // be passed over for good. The item fetched for "a" is given up with it.
            analyzeChanges(fetchOnly, world.sources(), AppLog("ItemEnumerator"));
            ADD_FAILURE() << "a transient fetch failure was not thrown";
        } catch (const foundation::Error& error) {
            EXPECT_EQ(error.domain(), foundation::NSURLErrorDomain);
        }
        // The batch ran to its end all the same.
        EXPECT_EQ(world.fetched().size(), 2u);
    }
    {
        FakeWorld world;
        // A path that is refused costs one event, but without the root no trash event can be
        // resolved, so the whole analysis fails after logging the line.
        world.rootUnknown = true;
        LogCapture log;
        EXPECT_THROW(analyzeChanges({event(VQMEvent::Kind::trash, 1ms, "a", "V/a")}, world.sources(),
                                    AppLog("ItemEnumerator")),
                     foundation::Error);
        EXPECT_TRUE(log.contains(".trash identifier resolution failed for path=V/a name=a: "));
    }
}

TEST(ChangeAnalysisTest, TransientFailures) {
    // Takes the error by value with its exact type, so the exception pointer holds the class given
    // and not a sliced base.
    const auto thrown = [](auto error) { return std::make_exception_ptr(error); };
    const auto status = [](HTTPStatusCode code) { return OrvaneError(code, std::nullopt); };
    EXPECT_TRUE(isTransientFailure(thrown(foundation::Error(foundation::NSURLErrorDomain, -1004))));
    EXPECT_TRUE(isTransientFailure(thrown(status(HTTPStatusCode(500)))));
    EXPECT_TRUE(isTransientFailure(thrown(status(HTTPStatusCode(503)))));
    // 408 and 429 are the client-side statuses that count as passing; the 404, 403 and 400 below
    // do not.
    EXPECT_TRUE(isTransientFailure(thrown(status(HTTPStatusCode(408)))));
    EXPECT_TRUE(isTransientFailure(thrown(status(HTTPStatusCode(429)))));
    // The same status after conversion to the general error type must be judged alike, since a
    // failure may arrive in either form.
    EXPECT_TRUE(isTransientFailure(thrown(status(HTTPStatusCode(503)).toError())));
    EXPECT_TRUE(isTransientFailure(
        thrown(WebConnectionError(WebConnectionError::Kind::unsupportedStatus, "", 599))));
    EXPECT_FALSE(isTransientFailure(thrown(status(HTTPStatusCode(404)))));
    EXPECT_FALSE(isTransientFailure(thrown(status(HTTPStatusCode(403)))));
    EXPECT_FALSE(isTransientFailure(thrown(status(HTTPStatusCode(400)))));
    EXPECT_FALSE(isTransientFailure(thrown(WebConnectionError(WebConnectionError::Kind::undecodableAnswer))));
    EXPECT_FALSE(isTransientFailure(thrown(OrvaneError(OrvaneError::Case::authenticationRejected))));
}

TEST(ChangeAnalysisTest, PlacesBelowTheRoot) {
    const std::filesystem::path root = "/home/user/Files";
    struct Case {
        const char* path;
        std::optional<std::filesystem::path> place;
    };
    // Climbing is judged step by step, not by where the path ends: "../Files/Sales" would come
    // back inside the root and is still refused. "/../x" is refused too, although ordinary
    // normalization of an absolute path would drop the "..". Paths that fold to the root itself,
    // such as "Sales/..", name no place below it.
    const Case cases[] = {
        {"Sales/a.txt", root / "Sales" / "a.txt"},
        {"/Sales/a.txt", root / "Sales" / "a.txt"},
        {"Sales//Docs/./a.txt", root / "Sales" / "Docs" / "a.txt"},
        {"Sales/Docs/../a.txt", root / "Sales" / "a.txt"},
        {"Sales/", root / "Sales"},
        {"..", std::nullopt},
        {"../Files/Sales", std::nullopt},
        {"Sales/../../x", std::nullopt},
        {"/../x", std::nullopt},
        {"Sales/..", std::nullopt},
        {"", std::nullopt},
        {"/", std::nullopt},
        {".", std::nullopt},
    };
    // Paths compare element by element, and a trailing slash adds an empty element, so the
    // "Sales/" case also proves that the slash was removed.
    for (const auto& c : cases) EXPECT_EQ(placeBelowRoot(root, c.path), c.place) << c.path;
    EXPECT_EQ(lastPathComponent("Sales/Docs/a.txt"), "a.txt");
    EXPECT_EQ(lastPathComponent("Sales/Docs/"), "Docs");
    EXPECT_EQ(lastPathComponent("a"), "a");
}

TEST(AncestorBackfillTest, NothingToFetch) {
    FakeWorld world;
    world.cached.insert("vol");
    LogCapture log;
    EXPECT_TRUE(backfillAncestors({}, world.sources(), AppLog("ItemEnumerator")).empty());
    // Parents that are the root, a cached volume, another input item, the
    // trash, the own folder, or the same in another Unicode form.
    const std::vector<std::shared_ptr<const OrvaneItem>> items = {
        folder("a", kRoot), folder("b", "vol"), folder("c", "a"),
        folder("d", ItemIdentifier::trashContainer().rawValue()), folder("e", "01"),
        folder("caf\xC3\xA9", kRoot), folder("f", "cafe\xCC\x81")};
    // The vectors hold shared pointers, so equality means the very same objects in the same order.
    EXPECT_EQ(backfillAncestors(items, world.sources(), AppLog("ItemEnumerator")), items);
    EXPECT_TRUE(world.fetched().empty());
    EXPECT_FALSE(log.contains("Backfilled"));
}

TEST(AncestorBackfillTest, MissingFoldersComeFirstTopDownFetchedOnce) {
    FakeWorld world;
    world.cached.insert("vol");
    world.service["parent"] = folder("parent", "grandparent");
    world.service["grandparent"] = folder("grandparent", "vol");
    const auto item = folder("item", "parent");
    const auto sibling = folder("sibling", "parent");
    LogCapture log;
    const auto result = backfillAncestors({item, sibling}, world.sources(), AppLog("ItemEnumerator"));
    EXPECT_EQ(identifiers(result), (std::vector<std::string>{"grandparent", "parent", "item", "sibling"}));
    // Fetched from the bottom up, since a folder's parent is known once the folder has arrived,
    // and returned from the top down so that a container precedes its contents. The climb ends at
    // the cached "vol", and the sibling reuses the fetched parent.
    EXPECT_EQ(world.fetched(), (std::vector<std::string>{"parent", "grandparent"}));
    EXPECT_TRUE(log.contains("Backfilled 2 missing ancestor(s) for 2 changed item(s)"));
}

TEST(AncestorBackfillTest, WhatCannotBeCompletedExpiresTheAnchor) {
    const auto expectExpired = [](FakeWorld& world, const std::shared_ptr<const OrvaneItem>& item,
                                  const std::string& notice) {
        LogCapture log;
        try {
            backfillAncestors({item}, world.sources(), AppLog("ItemEnumerator"));
            ADD_FAILURE() << notice;
        } catch (const foundation::Error& error) {
            EXPECT_EQ(error, fileprovider::fileProviderError(fileprovider::kErrorSyncAnchorExpired)) << notice;
        }
        EXPECT_TRUE(log.contains(notice)) << notice;
    };
    {
        FakeWorld world;
        expectExpired(world, folder("item", "missing"),
                      "Ancestor backfill failed to fetch parent (id=missing). Escalating to .syncAnchorExpired.");
    }
    {
        FakeWorld world;
        // The service answers with an item of another identifier. Accepting it would leave the
        // parent "asked" still unknown to the system.
        world.service["asked"] = folder("other", kRoot);
        expectExpired(world, folder("item", "asked"),
                      "Ancestor backfill identifier mismatch (requested=asked, got=other). Escalating to "
                      ".syncAnchorExpired.");
    }
    {
        // A chain of 64 missing folders is fetched whole; one more is too many.
        for (const int depth : {64, 65}) {
            FakeWorld world;
            for (int i = 0; i < depth; ++i) {
                const std::string id = "f" + std::to_string(i);
                // Links f0 to f1 and so on; the last folder hangs from the root, so the chain is
                // complete in both runs and length alone decides.
                world.service[id] = folder(id, i + 1 < depth ? "f" + std::to_string(i + 1) : kRoot);
            }
            if (depth == 64) {
                const auto result = backfillAncestors({folder("item", "f0")}, world.sources(), AppLog("ItemEnumerator"));
                // 64 folders and the item itself, with the topmost folder f63 in front.
                EXPECT_EQ(result.size(), 65u);
                EXPECT_EQ(result.front()->itemIdentifier(), ItemIdentifier("f63"));
            } else {
                expectExpired(world, folder("item", "f0"),
                              "Ancestor backfill exceeded maxAncestorBackfillDepth (64). Escalating to "
                              ".syncAnchorExpired.");
                // The 65th folder is still fetched before the limit stops the work, even though
                // its parent is the root.
                EXPECT_EQ(world.fetched().size(), 65u);
            }
        }
    }
    {
        // The limit counts every chain of the call together.
        FakeWorld world;
        std::vector<std::shared_ptr<const OrvaneItem>> items;
        // 65 chains of one missing folder apiece: none is deep, but together they pass the limit
        // of 64.
        for (int i = 0; i < 65; ++i) {
            const std::string id = "p" + std::to_string(i);
            world.service[id] = folder(id, kRoot);
            items.push_back(folder("c" + std::to_string(i), id));
        }
        EXPECT_THROW(backfillAncestors(items, world.sources(), AppLog("ItemEnumerator")), foundation::Error);
        EXPECT_EQ(world.fetched().size(), 65u);
    }
}

}  // namespace
}  // namespace orvane
