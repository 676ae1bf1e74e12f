// Change enumeration against the emulator, whose admin API makes the
// changes another client would (or adds events as they stand).  The
// extension is made in this process with a system of its own, so that its
// log lines can be read; fileproviderctl's tests drive it through the
// plug-in.
#include <gtest/gtest.h>

#include <bit>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Common/AppLog.h"
#include "Common/SharedContainerDefaults.h"
#include "BrowsingSupport.h"
#include "IntegrationSupport.h"
#include "OrvaneFileProvider/Enumerator/ItemEnumerator.h"
#include "OrvaneFileProvider/Enumerator/SyncAnchorCoding.h"
#include "OrvaneFileProvider/Extension.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/System/LocalSystem.h"

namespace orvane {
namespace {

using fileprovider::Bytes;
using fileprovider::ItemIdentifier;
using fileprovider::SyncAnchor;
using nlohmann::json;
using namespace std::chrono_literals;

// The observer calls of one change enumeration, in order.
class RecordingObserver final : public fileprovider::ChangeObserver {
public:
    // Names of the calls as they came in, so that a test can check their order as well as what
    // they carried.
    std::vector<std::string> calls;
    std::vector<std::shared_ptr<const fileprovider::Item>> updated;
    std::vector<ItemIdentifier> deleted;
    // Either this or the error is set by the call that ends the enumeration, and that is what
    // wait() looks for.
    std::optional<SyncAnchor> anchor;
    std::optional<foundation::Error> error;
    // Starts as true so that a test which expects false proves that finishEnumeratingChanges
    // really passed it.
    bool moreComing = true;

    void didUpdate(std::vector<std::shared_ptr<const fileprovider::Item>> items) override {
        std::lock_guard lock(mutex_);
        calls.push_back("update");
        // Appends, so updates delivered in several calls add up to one list.
        updated.insert(updated.end(), items.begin(), items.end());
    }
    void didDeleteItems(std::vector<ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        calls.push_back("delete");
        deleted.insert(deleted.end(), identifiers.begin(), identifiers.end());
    }
    void finishEnumeratingChanges(SyncAnchor finished, bool more) override {
        std::lock_guard lock(mutex_);
        calls.push_back("finish");
        anchor = std::move(finished);
        moreComing = more;
        done_.notify_all();
    }
    void finishEnumeratingWithError(foundation::Error failure) override {
        std::lock_guard lock(mutex_);
        calls.push_back("error");
        error = std::move(failure);
        done_.notify_all();
    }
    // Returns false if neither ending came within the timeout. The condition is checked before
    // sleeping, so an enumeration that ended earlier is not missed. After true the fields may be
    // read without the lock, since no call is expected after the ending.
    bool wait(std::chrono::seconds timeout = 120s) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, timeout, [&] { return anchor || error; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
};

// What one change enumeration reported.
struct Changes {
    // Kept in the order reported, which the ancestor tests compare.
    std::vector<std::shared_ptr<const fileprovider::Item>> updated;
    std::vector<ItemIdentifier> deleted;
    SyncAnchor anchor;
};

// Gives each test a signed-in client, a local system and an extension in this process. The tests
// change the service through the admin helpers and then ask the working set's enumerator what
// changed, mostly through changesFrom, which also updates the local system.
class ChangeEnumerationTest : public testing::EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        signIn();
        const fileprovider::Domain domain(host(), "Orvane");
        system_ = std::make_shared<fileprovider::LocalSystem>(domain);
        // The system is installed before the extension is made, so the extension finds this one
        // from the start.
        fileprovider::Manager::installSystemConnection(system_);
        extension_ = std::make_shared<Extension>(domain);
        // An assertion that ends the setup: googletest then skips the test body, which would
        // otherwise use a workingSet_ that was never set.
        ASSERT_FALSE(extension_->refusal());
        workingSet_ = extension_->enumerator(ItemIdentifier::workingSet(), fileprovider::Request());
    }
    // The connection is shared by the process, so it is taken out again and a later test does not
    // meet this test's system.
    void TearDown() override { fileprovider::Manager::installSystemConnection(nullptr); }

    // A null body is sent as empty text, and an empty answer comes back as a null value. A status
    // of 300 or more fails the test but does not stop it here.
    json admin(const std::string& method, const std::string& path, const json& body = nullptr) const {
        const auto [status, text] = emulator_->admin(method, path, body.is_null() ? "" : body.dump());
        EXPECT_LT(status, 300) << method << " " << path << ": " << text;
        return text.empty() ? json() : json::parse(text);
    }
    // Looks in the present listing, so after a rename an item has to be asked for by its new name.
    // The first match wins if several items share a name.
    std::string idOf(const std::string& name) const {
        for (const auto& item : admin("GET", "/items")) {
            if (item.at("name") == name) return item.at("id");
        }
        ADD_FAILURE() << "no item " << name;
        return "";
    }
    std::string createFolder(const std::string& parent, const std::string& name) const {
        return admin("POST", "/items/folders", {{"parentId", parent}, {"name", name}}).at("id");
    }
    // Also used for an existing name in the same folder, where it replaces the contents and the
    // item keeps its place.
    std::string createFile(const std::string& parent, const std::string& name, const std::string& content) const {
        return admin("POST", "/items/files", {{"parentId", parent}, {"name", name}, {"content", content}}).at("id");
    }
    // The date of the feed's latest event.
    Date latestEventDate() const {
        // Stays at the epoch if the feed is empty. All events are compared, so the feed need not
        // be in date order.
        Date latest{};
        for (const auto& event : admin("GET", "/events")) {
            latest = std::max(latest, *dateFromISO8601(event.at("date").get<std::string>()));
        }
        return latest;
    }
    // Counts what the emulator has recorded since the last DELETE of /requests; a path matches if
    // it begins with the prefix, so queries and deeper paths are included.
    int requestsFor(const std::string& prefix) const {
        int count = 0;
        for (const auto& request : admin("GET", "/requests")) {
            if (request.value("path", "").rfind(prefix, 0) == 0) ++count;
        }
        return count;
    }
    std::optional<Date> storedAnchor() const { return sharedContainerDefaults().syncAnchor(); }
    // The extension stores an anchor after it has answered.
    bool waitForStoredAnchor(Date date) const {
        // Polls for up to 30 seconds. A test that read the store once could do so before the
        // extension has written it. With nothing stored the comparison is false, so the loop
        // simply goes on.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (storedAnchor() == date) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The cast is on a reference and throws if the extension handed out another kind of
    // enumerator, so a wrong type fails loudly.
    ItemEnumerator& enumerator() const { return dynamic_cast<ItemEnumerator&>(*workingSet_); }
    std::optional<SyncAnchor> currentAnchor() const {
        std::promise<std::optional<SyncAnchor>> answer;
        // The callback writes to a local promise by reference. That is sound because the function
        // does not return before the future has been answered.
        workingSet_->currentSyncAnchor([&](std::optional<SyncAnchor> anchor) { answer.set_value(std::move(anchor)); });
        return answer.get_future().get();
    }
    // Asks for the changes and applies them to the system, as it would.
    Changes changesFrom(const SyncAnchor& anchor) {
        auto observer = std::make_shared<RecordingObserver>();
        // May return before the answer is there, so the observer is held here and waited for.
        enumerator().enumerateChanges(observer, anchor);
        EXPECT_TRUE(observer->wait());
        // Thrown before anything is applied: a failed enumeration leaves the local system as it
        // was.
        if (observer->error) throw *observer->error;
        // Deletions go first, in the order the observer is told of them. Recording the updates
        // matters for later calls, since a trashed file is found by its path in this system.
        for (const auto& identifier : observer->deleted) system_->forget(identifier);
        for (const auto& item : observer->updated) system_->record(*item);
        return Changes{observer->updated, observer->deleted, *observer->anchor};
    }
    SyncAnchor bootstrap() {
        // Empty bytes are the anchor of a client that has none yet; the answer is an anchor to
        // start from and no changes.
        const auto changes = changesFrom(SyncAnchor(Bytes{}));
        EXPECT_TRUE(changes.updated.empty() && changes.deleted.empty());
        return changes.anchor;
    }
    foundation::Error failureFrom(const SyncAnchor& anchor) {
        try {
            changesFrom(anchor);
        } catch (const foundation::Error& error) {
            return error;
        }
        ADD_FAILURE() << "the enumeration did not fail";
        // Reached when nothing was thrown. It equals none of the errors the tests expect, so their
        // own comparison fails as well.
        return foundation::Error("none", 0);
    }
    static std::vector<std::string> updatedIdentifiers(const Changes& changes) {
        std::vector<std::string> out;
        for (const auto& item : changes.updated) out.push_back(item->itemIdentifier().rawValue());
        return out;
    }

    std::shared_ptr<fileprovider::LocalSystem> system_;
    std::shared_ptr<Extension> extension_;
    // Held apart from the extension, so that a test can drop the extension and go on using the
    // enumerator.
    std::shared_ptr<fileprovider::Enumerator> workingSet_;
};

TEST_F(ChangeEnumerationTest, AnEmptyAnchorIsAnsweredFromTheStoreOrAnHourAgo) {
    // Nothing is stored yet, so there is no anchor to offer; the bootstrap below is what makes the
    // first one.
    EXPECT_EQ(currentAnchor(), std::nullopt);
    admin("DELETE", "/requests");
    // The clock is read on both sides of the bootstrap, because the moment it uses for its seed is
    // not known exactly.
    const auto before = std::chrono::system_clock::now();
    LogCapture log;
    const SyncAnchor first = bootstrap();
    const auto after = std::chrono::system_clock::now();
    const auto seed = anchorDate(first);
    ASSERT_TRUE(seed);
    // The seed must lie 3600 seconds back from some instant between the two readings. The
    // microsecond on either side allows for the rounding in the anchor.
    EXPECT_GE(*seed, before - 3600s - 1us);
    EXPECT_LE(*seed, after - 3600s + 1us);
    // Read at once and without polling, so a bootstrap has to store its seed by the time it
    // answers.
    EXPECT_EQ(storedAnchor(), seed);
    EXPECT_TRUE(log.contains("Bootstrap on empty anchor: seed=" + ISO8601String(*seed)));
    // Compares anchors and not dates: the stored date must encode to the same bytes as those
    // handed out.
    EXPECT_EQ(currentAnchor(), first);

    // With an anchor stored: exactly its bytes, and nothing is stored again.
    log.clear();
    EXPECT_EQ(bootstrap(), first);
    EXPECT_FALSE(log.contains("anchor update"));
    // Neither bootstrap asked the service for events, as the request list was cleared before the
    // first.
    EXPECT_EQ(requestsFor("/api/v1/events"), 0);
}

TEST_F(ChangeEnumerationTest, WithTheExtensionGoneNothingIsStored) {
    // The enumerator outlives its extension here. It can still answer with a seed an hour back,
    // but it has no one left to store the anchor.
    extension_.reset();
    const auto before = std::chrono::system_clock::now();
    const auto seed = anchorDate(bootstrap());
    ASSERT_TRUE(seed);
    EXPECT_GE(*seed, before - 3600s - 1us);
    EXPECT_EQ(storedAnchor(), std::nullopt);
    EXPECT_EQ(currentAnchor(), std::nullopt);
}

TEST_F(ChangeEnumerationTest, AnAnchorThatHoldsNoDateExpires) {
    admin("DELETE", "/requests");
    const auto nan = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
    Bytes nanBytes;
    for (int i = 0; i < 8; ++i) nanBytes.push_back(static_cast<std::uint8_t>(nan >> (8 * i)));
    LogCapture log;
    // Three wrong lengths, and NaN, which has the right length but is no date. The empty anchor is
    // not in the list because it means a bootstrap and not a failure.
    for (const auto& bytes : {Bytes(1), Bytes(7), Bytes(9), nanBytes}) {
        EXPECT_EQ(failureFrom(SyncAnchor(bytes)), fileprovider::fileProviderError(fileprovider::kErrorSyncAnchorExpired));
    }
    EXPECT_TRUE(log.contains("Invalid anchor rawValue size: 7. Treat as syncAnchorExpired."));
    // A bad anchor is refused before the service is asked, and it leaves nothing in the store.
    EXPECT_EQ(requestsFor("/api/v1/events"), 0);
    EXPECT_EQ(storedAnchor(), std::nullopt);
}

TEST_F(ChangeEnumerationTest, ChangesOfAnotherClientArriveInOrder) {
    // The anchor lies an hour back, so all the changes made below fall after it.
    const SyncAnchor start = bootstrap();
    const std::string sales = idOf("Sales");
    const std::string proposals = idOf("Proposals");
    const std::string minutes = createFolder(sales, "Minutes");
    const std::string minute = createFile(minutes, "2024-06.txt", "Agreed.\n");
    admin("POST", "/items/" + idOf("README.txt") + "/rename", {{"name", "README-sales.txt"}});
    admin("POST", "/items/" + idOf("storefront.png") + "/move", {{"parentId", proposals}});
    createFile("01", "todo.txt", "- done\n");  // new contents of an existing file

    // Uses the observer directly, since changesFrom hides the order of the calls and the
    // moreComing flag.
    auto observer = std::make_shared<RecordingObserver>();
    enumerator().enumerateChanges(observer, start);
    ASSERT_TRUE(observer->wait());
    // didDeleteItems is called even though there is nothing to delete, and it comes before the
    // updates.
    EXPECT_EQ(observer->calls, (std::vector<std::string>{"delete", "update", "finish"}));
    EXPECT_FALSE(observer->moreComing);
    EXPECT_TRUE(observer->deleted.empty());
    // Every changed item once, and every folder they are in either known to
    // the system (the root, the own folder) or reported with them.
    std::map<std::string, std::shared_ptr<const fileprovider::Item>> byId;
    for (const auto& item : observer->updated) {
        // emplace reports false for an identifier that is already there, which is how an item
        // reported twice would show.
        EXPECT_TRUE(byId.emplace(item->itemIdentifier().rawValue(), item).second) << item->filename();
        // Needed further down: the trashed file can be found at its path only if the system has
        // recorded it and its folders.
        system_->record(*item);
    }
    for (const auto& item : observer->updated) {
        const std::string parent = item->parentItemIdentifier().rawValue();
        EXPECT_TRUE(parent == ItemIdentifier::rootContainer().rawValue() || parent == "01" || byId.contains(parent))
            << item->filename();
    }
    for (const auto& id : {minutes, minute, idOf("README-sales.txt"), idOf("storefront.png"), idOf("todo.txt")}) {
        EXPECT_TRUE(byId.contains(id)) << id;
    }
    EXPECT_EQ(byId.at(idOf("README-sales.txt"))->filename(), "README-sales.txt");
    EXPECT_EQ(byId.at(idOf("storefront.png"))->parentItemIdentifier(), ItemIdentifier(proposals));
    // "- done\n" has 7 bytes, so this is the size of the new contents and not that of the old.
    EXPECT_EQ(byId.at(idOf("todo.txt"))->documentSize(), 7);
    // The new anchor is the latest event's date, and it is stored after the
    // answer.
    const Date latest = latestEventDate();
    EXPECT_EQ(anchorDate(*observer->anchor), latest);
    EXPECT_TRUE(waitForStoredAnchor(latest));

    // A trashed file is found at its path in the system, and deleted.
    admin("POST", "/items/" + minute + "/trash");
    // Starts from the anchor just received, so the earlier changes are not reported again and the
    // list of updates is empty.
    const auto trashed = changesFrom(*observer->anchor);
    EXPECT_TRUE(trashed.updated.empty());
    EXPECT_EQ(trashed.deleted, std::vector<ItemIdentifier>{ItemIdentifier(minute)});
    EXPECT_EQ(anchorDate(trashed.anchor), latestEventDate());

    // Nothing new: the same bytes come back.
    const auto again = changesFrom(trashed.anchor);
    EXPECT_TRUE(again.updated.empty() && again.deleted.empty());
    // With no new event the anchor neither moves nor is encoded differently, so the system can
    // tell that nothing happened.
    EXPECT_EQ(again.anchor, trashed.anchor);
}

TEST_F(ChangeEnumerationTest, EventsAsTheFeedHoldsThem) {
    // An anchor at a whole millisecond, with an event at exactly that
    // instant: already seen.
    const Date at = Date(std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now() - 600s));
    const std::string readme = idOf("README.txt");
    const std::string todo = idOf("todo.txt");
    admin("POST", "/events", json{{"kind", "modify"}, {"inode", readme}, {"date", ISO8601String(at)}});
    LogCapture log;
    const auto same = changesFrom(syncAnchor(at));
    EXPECT_TRUE(same.updated.empty());
    EXPECT_EQ(same.anchor, syncAnchor(at));
    // received=1 shows that the service's answer includes the event at the very instant asked for;
    // it is the client that leaves it out.
    EXPECT_TRUE(log.contains("No new events (received=1, all already processed)"));
    // The anchor is stored even when no event was new.
    EXPECT_TRUE(waitForStoredAnchor(at));

    // A copy reports its copy, a kind this client does not know its item;
    // events without what their kind needs are skipped.
    admin("POST", "/events",
          json::array({{{"kind", "copy"}, {"inode", "elsewhere"}, {"toItem", {{"inode", readme}}},
                        {"date", ISO8601String(at + 1ms)}},
                       {{"kind", "archive"}, {"inode", todo}, {"date", ISO8601String(at + 2ms)}},
                       {{"kind", "create"}, {"date", ISO8601String(at + 3ms)}},
                       {{"kind", "modify"}, {"inode", "no-such-item"}, {"date", ISO8601String(at + 4ms)}}}));
    const auto changes = changesFrom(syncAnchor(at));
    auto updated = updatedIdentifiers(changes);
    // Searches for the two items and does not compare the whole list, because folders they are in
    // may be reported with them.
    EXPECT_NE(std::find(updated.begin(), updated.end(), readme), updated.end());
    EXPECT_NE(std::find(updated.begin(), updated.end(), todo), updated.end());
    EXPECT_EQ(std::find(updated.begin(), updated.end(), "no-such-item"), updated.end());
    // The last event names an item that does not exist and is still counted for the anchor.
    EXPECT_EQ(anchorDate(changes.anchor), at + 4ms);
}

TEST_F(ChangeEnumerationTest, TheEventLimitExpiresTheAnchor) {
    const SyncAnchor start = bootstrap();
    // Events without an item cost no fetch.
    json events = json::array();
    // 999 events are one below the limit. That works because the feed holds no others in the hour
    // since the anchor; a single one more would already reach 1000.
    for (int i = 0; i < 999; ++i) events.push_back({{"kind", "modify"}});
    admin("POST", "/events", events);
    const auto processed = changesFrom(start);
    EXPECT_TRUE(processed.updated.empty());
    EXPECT_EQ(anchorDate(processed.anchor), latestEventDate());
    // Waits until this enumeration has stored its anchor, so a late write cannot be mistaken for
    // the one checked at the end.
    ASSERT_TRUE(waitForStoredAnchor(latestEventDate()));

    admin("POST", "/events", json{{"kind", "modify"}});
    LogCapture log;
    // Asks again from the old anchor, so the answer holds all 999 events and the new one. A full
    // answer may have been cut off, and nothing in it tells, so the client gives up on it.
    EXPECT_EQ(failureFrom(start), fileprovider::fileProviderError(fileprovider::kErrorSyncAnchorExpired));
    EXPECT_TRUE(log.contains("WARNING: events.count reached server default limit (1000). Escalating to "
                             ".syncAnchorExpired to trigger full re-enumeration."));
    // The listing it asks for covers the full answer: the anchor offered
    // after it lies past the answer's events.
    EXPECT_TRUE(waitForStoredAnchor(latestEventDate()));
}

TEST_F(ChangeEnumerationTest, AncestorsTheSystemHasNotSeenComeFirst) {
    const std::string sales = idOf("Sales");
    const std::string outer = createFolder(sales, "Outer");
    const std::string inner = createFolder(outer, "Inner");
    const std::string file = createFile(inner, "deep.txt", "deep\n");
    // Only the file's change is new.
    const Date seen = latestEventDate();
    admin("POST", "/events", json{{"kind", "modify"}, {"inode", file}});
    LogCapture log;
    const auto changes = changesFrom(syncAnchor(seen));
    // From the top down, with Sales first: the volume cache is still empty, so the volume itself
    // has to be fetched too.
    EXPECT_EQ(updatedIdentifiers(changes), (std::vector<std::string>{sales, outer, inner, file}));
    EXPECT_TRUE(log.contains("Backfilled 3 missing ancestor(s) for 1 changed item(s)"));

    // Once a root listing has filled the volume cache, the volume is known.
    auto listing = std::make_shared<testing::RecordingObserver>();
    extension_->enumerator(ItemIdentifier::rootContainer(), fileprovider::Request())
        ->enumerateItems(listing, fileprovider::Page::initialPageSortedByName());
    ASSERT_TRUE(listing->wait());
    ASSERT_FALSE(listing->error);
    const Date listed = latestEventDate();
    admin("POST", "/events", json{{"kind", "modify"}, {"inode", file}});
    log.clear();
    // Sales is missing now because the cache knows it. Outer and Inner come again although
    // changesFrom has recorded them in the system: the backfill goes by the cache and the items of
    // this answer.
    EXPECT_EQ(updatedIdentifiers(changesFrom(syncAnchor(listed))), (std::vector<std::string>{outer, inner, file}));
    EXPECT_TRUE(log.contains("Backfilled 2 missing ancestor(s) for 1 changed item(s)"));

    // A parent the service no longer has: the system must list again.
    admin("POST", "/items/" + outer + "/trash");
    const Date trashed = latestEventDate();
    admin("POST", "/events", json{{"kind", "modify"}, {"inode", file}});
    // The next request for the file is answered as if it were still there, inside Inner. This lets
    // the file's own fetch succeed, so that the failure arises one step later, at its parent.
    admin("POST", "/faults", {{"method", "GET"}, {"pathPrefix", "/api/v1/items/" + file}, {"count", 1},
                              {"action", "status"}, {"status", 200},
                              {"body", {{"id", file}, {"parentId", inner}, {"name", "deep.txt"}, {"isFolder", false}}}});
    EXPECT_EQ(failureFrom(syncAnchor(trashed)), fileprovider::fileProviderError(fileprovider::kErrorSyncAnchorExpired));
    EXPECT_TRUE(log.contains("Ancestor backfill failed to fetch parent (id=" + inner + ")"));
}

TEST_F(ChangeEnumerationTest, ATransientFailureLeavesTheAnchorWhereItWas) {
    const SyncAnchor start = bootstrap();
    // The bootstrap has stored its seed, which is the value that both failures below have to leave
    // alone.
    const Date stored = *storedAnchor();
    const std::string readme = idOf("README.txt");
    admin("POST", "/items/" + readme + "/rename", {{"name", "README-sales.txt"}});
    // More failures than the connection's retries use up.
    for (const std::string& path : {"/api/v1/items/" + readme, std::string("/api/v1/events")}) {
        admin("POST", "/faults", {{"method", "GET"}, {"pathPrefix", path}, {"count", 20}, {"action", "status"},
                                  {"status", 503}});
        // The status 503 reaches the system as an unreachable server and not as an expired anchor,
        // so it can try again later without listing everything anew.
        EXPECT_EQ(failureFrom(start), fileprovider::fileProviderError(fileprovider::kErrorServerUnreachable)) << path;
        // Removed inside the loop, so that the second round meets its own fault and no leftovers
        // of the first.
        admin("DELETE", "/faults");
        EXPECT_EQ(storedAnchor(), stored) << path;
    }
    // A forbidden item is left out, and the anchor moves past it.
    admin("POST", "/faults", {{"method", "GET"}, {"pathPrefix", "/api/v1/items/" + readme}, {"count", 20},
                              {"action", "status"}, {"status", 403}});
    // 403 is not a failure that passes by waiting. Failing on it would hold up all later changes
    // because of one item.
    const auto skipped = changesFrom(start);
    EXPECT_TRUE(skipped.updated.empty());
    EXPECT_EQ(anchorDate(skipped.anchor), latestEventDate());
    admin("DELETE", "/faults");
    // Asked again from where it was, the change arrives.
    const auto changes = changesFrom(start);
    // Sales comes along as the parent of the renamed file, as no root listing has filled the
    // volume cache in this test.
    EXPECT_EQ(updatedIdentifiers(changes), (std::vector<std::string>{idOf("Sales"), readme}));
}

TEST_F(ChangeEnumerationTest, OverlappingEnumerationsNeverMoveTheAnchorBack) {
    const SyncAnchor start = bootstrap();
    const std::string readme = idOf("README.txt");
    const std::string todo = idOf("todo.txt");
    admin("POST", "/items/" + readme + "/rename", {{"name", "README-sales.txt"}});
    const Date first = latestEventDate();
    // The first enumeration's fetch is slow; meanwhile a second one, from
    // later on, sees a later change and finishes.
    admin("POST", "/faults", {{"method", "GET"}, {"pathPrefix", "/api/v1/items/" + readme}, {"count", 1},
                              {"action", "delay"}, {"delayMs", 3000}});
    auto slow = std::make_shared<RecordingObserver>();
    enumerator().enumerateChanges(slow, start);
    createFile("01", "todo.txt", "- later\n");
    const Date second = latestEventDate();
    auto quick = std::make_shared<RecordingObserver>();
    enumerator().enumerateChanges(quick, syncAnchor(first));
    ASSERT_TRUE(quick->wait());
    ASSERT_TRUE(slow->wait());
    ASSERT_TRUE(quick->anchor && slow->anchor);
    EXPECT_EQ(anchorDate(*quick->anchor), second);
    // Each reports its own result; the store keeps the later one.
    EXPECT_LE(anchorDate(*slow->anchor), second);
    EXPECT_TRUE(waitForStoredAnchor(second));
    // An anchor is stored after the answer, so the slow enumeration may still be about to write.
    // The pause gives it time, and the second look shows that its older date did not replace the
    // later one.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(storedAnchor(), second);
}

}  // namespace
}  // namespace orvane
