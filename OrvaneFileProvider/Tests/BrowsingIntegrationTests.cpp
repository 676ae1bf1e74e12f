// Folder and root listings through the extension, against the emulator:
// page tokens and the next-page rule, the volume role from the cache or the
// service, the root from the volume cache, and the sync anchor a root
// listing offers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "BrowsingSupport.h"
#include "Common/AppLog.h"
#include "Common/SharedContainerDefaults.h"
#include "OrvaneFileProvider/Enumerator/PageToken.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"

namespace orvane {
namespace {

using fileprovider::ItemIdentifier;
using fileprovider::Page;
using testing::RecordingObserver;

// Keeps order and duplicates. It reads the observer without its lock, so it may be called only
// after wait() has returned true.
std::vector<std::string> filenames(const RecordingObserver& observer) {
    std::vector<std::string> names;
    for (const auto& item : observer.items) names.push_back(item->filename());
    return names;
}

// For listings whose order does not matter to the test; a duplicate name would go unnoticed here.
std::set<std::string> filenameSet(const RecordingObserver& observer) {
    const auto names = filenames(observer);
    return {names.begin(), names.end()};
}

// The fields of a root-level folder without a role.
EntryFields rootLevelFields(const std::string& identifier, const std::string& name) {
    return EntryFields{identifier, systemRootContainerIdentifier, name, std::nullopt, std::nullopt, 1, std::nullopt};
}

// The root of a signed-in member: the own folder and the three volumes of the seed.
const std::set<std::string> memberRoot = {"My Folder", "Sales", "Handbook", "Big"};

// The root listing offers its anchor after it has answered: waits until the
// stored anchor is within a few minutes of one hour ago.
void expectAnchorAboutAnHourAgo(Extension& extension) {
    // The current time is read anew at each poll, so a slow run does not move the target away. A
    // missing anchor counts as not there yet, and polling goes on.
    const auto nearAnHourAgo = [&] {
        const auto anchor = extension.currentAnchor();
        const auto expected = std::chrono::system_clock::now() - std::chrono::hours(1);
        // With the expected time one hour back, an anchor between 55 and 65 minutes old passes.
        return anchor && std::chrono::abs(*anchor - expected) < std::chrono::minutes(5);
    };
    EXPECT_TRUE(testing::eventually(nearAnHourAgo));
}

class BrowsingIntegrationTest : public testing::BrowsingTest {
protected:
    // Lists the root and then "Big", so that the system knows its folders.
    std::shared_ptr<Extension> makeAndListBig() {
        // The order matters: listPage records the items it receives in the system, so the root
        // listing makes "Big" known and the second listing makes its subfolders known. Without a
        // known place, a folder has no volume folder and its listing fails.
        auto extension = make();
        listPage(*extension, ItemIdentifier::rootContainer());
        listPage(*extension, ItemIdentifier(identifierOf("Big")));
        return extension;
    }

    struct Walk {
        std::vector<std::int64_t> offsets;  // of each page asked for
        std::vector<std::size_t> counts;    // items of each page
        std::vector<std::string> names;     // every item, in order
    };
    // The whole listing, page by page, as the system walks it.
    Walk walk(Extension& extension, const ItemIdentifier& folder, std::optional<std::int64_t> pageSize) {
        Walk result;
        std::optional<Page> page = Page::initialPageSortedByDate();
        // The bound of 20 ends the walk if a wrong next page would keep it going for ever; the
        // longest listing expected here has four pages.
        while (page && result.offsets.size() < 20) {
            // Noted before the page is asked for, so the offset of a final empty page is included.
            result.offsets.push_back(pageOffset(*page));
            const auto observer = listPage(extension, folder, *page, pageSize);
            // The message reads the error only when the check has failed, and then there is one to
            // read.
            EXPECT_FALSE(observer->error) << observer->error->localizedDescription();
            EXPECT_EQ(observer->batches, 1);
            result.counts.push_back(observer->items.size());
            for (const auto& name : filenames(*observer)) result.names.push_back(name);
            if (observer->nextPage) {
                // A token made by the extension is eight bytes long, the size of a 64-bit offset.
                EXPECT_EQ(observer->nextPage->data().size(), 8u);
            }
            page = observer->nextPage;
        }
        return result;
    }
};

TEST_F(BrowsingIntegrationTest, FolderPagesFollowTheNextPageRule) {
    signIn();
    const auto extension = makeAndListBig();
    struct Case {
        const char* folder;
        std::optional<std::int64_t> pageSize;
        std::vector<std::int64_t> offsets;
        std::vector<std::size_t> counts;
    };
    // The next offset grows by the page size, not by the number of items received. Many450 at 449
    // gives 449 files at offset 0, one at 449, and an empty page at 898 that ends the listing. A
    // folder that fits in its first page, such as Exactly200 at 200, is not asked for a second
    // one.
    const Case cases[] = {
        {"Empty", std::nullopt, {0}, {0}},
        {"Exactly200", std::nullopt, {0}, {200}},
        {"Many450", std::nullopt, {0, 200, 400, 600}, {200, 200, 50, 0}},
        // No suggestion, or one of zero or less, gives pages of 200.
        {"Many450", 0, {0, 200, 400, 600}, {200, 200, 50, 0}},
        {"Many450", -5, {0, 200, 400, 600}, {200, 200, 50, 0}},
        {"Many450", 1000, {0}, {450}},
        {"Many450", 449, {0, 449, 898}, {449, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " at " + (c.pageSize ? std::to_string(*c.pageSize) : "none"));
        const std::string id = identifierOf(c.folder);
        clearRequests();
        // A capture for each case, so that a line logged by an earlier case cannot satisfy the
        // check below.
        LogCapture log;
        const auto result = walk(*extension, ItemIdentifier(id), c.pageSize);
        EXPECT_EQ(result.offsets, c.offsets);
        EXPECT_EQ(result.counts, c.counts);
        // One listing request per page.
        EXPECT_EQ(requestsFor("/api/v1/items/" + id + "/children"), static_cast<int>(c.offsets.size()));
        // The log shows the suggestion as it was given, with 0 for none: -5 is logged as -5
        // although the pages then hold 200 items.
        EXPECT_TRUE(log.contains("suggestedPageSize: " + std::to_string(c.pageSize.value_or(0))));
        if (std::string(c.folder) == "Many450") {
            std::vector<std::string> expected;
            for (int i = 0; i < 450; ++i) expected.push_back(testing::numberedName("m", i));
            EXPECT_EQ(result.names, expected);  // in order, no gap, no duplicate
        }
    }
}

TEST_F(BrowsingIntegrationTest, PagesTheSystemHandsBack) {
    signIn();
    const auto extension = makeAndListBig();
    const ItemIdentifier many(identifierOf("Many450"));
    struct Case {
        const char* name;
        Page page;
        std::string first;
    };
    // A token is read as a little-endian offset. The single byte 0x05 is offset 5. In the ten-byte
    // token the first eight bytes give 0xC8, which is 200, and the last two are ignored. Both
    // initial pages start at 0.
    const Case cases[] = {
        {"initial by date", Page::initialPageSortedByDate(), "m00000"},
        {"initial by name", Page::initialPageSortedByName(), "m00000"},
        {"one byte", Page({0x05}), "m00005"},
        {"ten bytes", Page({0xC8, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02}), "m00200"},
    };
    for (const auto& c : cases) {
        const auto observer = listPage(*extension, many, c.page);
        ASSERT_FALSE(observer->items.empty()) << c.name;
        // The files are numbered from 0, so the first name on the page tells the offset that was
        // used.
        EXPECT_EQ(observer->items.front()->filename(), c.first) << c.name;
        EXPECT_EQ(observer->items.front()->parentItemIdentifier(), many) << c.name;
    }
}

TEST_F(BrowsingIntegrationTest, TheVolumeRoleComesFromTheCacheOrTheService) {
    signIn();
    const std::string sales = identifierOf("Sales");
    const std::string handbook = identifierOf("Handbook");
    // Children carry capabilities that follow from the role on their volume, so comparing them
    // shows which role the listing found.
    const auto editorCapabilities = fileprovider::ItemCapabilities::fromRawValue(inheritedFolderCapabilities(VolumeRole::editor));
    const auto viewerCapabilities = fileprovider::ItemCapabilities::fromRawValue(inheritedFolderCapabilities(VolumeRole::viewer));
    const auto ownerCapabilities = fileprovider::ItemCapabilities::fromRawValue(inheritedFolderCapabilities(VolumeRole::owner));

    // An empty cache: the volume folder's record is asked for, page by page.
    auto extension = make();
    // The two folders are recorded by hand, because listing the root to make them known would also
    // fill the volume cache, which has to be empty here.
    system_->record(OrvaneItem(ProjectFolderEntry(rootLevelFields(sales, "Sales"))));
    system_->record(OrvaneItem(FolderEntry(rootLevelFields("01", "My Folder"))));
    clearRequests();
    {
        LogCapture log;
        // The second round shows that the role found through the service is not kept in the cache:
        // the record is asked for again, which makes two requests.
        for (int round = 0; round < 2; ++round) {
            const auto observer = listPage(*extension, ItemIdentifier(sales));
            ASSERT_FALSE(observer->items.empty());
            EXPECT_EQ(observer->items.front()->capabilities(), editorCapabilities);
        }
        // The path is compared exactly, so the requests for the children of the folder are not
        // counted.
        EXPECT_EQ(requestsFor("/api/v1/items/" + sales), 2);
        EXPECT_TRUE(log.contains("Not found role in cache!"));
        EXPECT_TRUE(log.contains("Found item role"));
        EXPECT_FALSE(log.contains("Found role in cache"));

        // Drops the lines about Sales, so that the next check concerns the own folder alone.
        log.clear();
        const auto mine = listPage(*extension, ItemIdentifier("01"));
        ASSERT_FALSE(mine->items.empty());
        EXPECT_EQ(mine->items.front()->parentItemIdentifier(), ItemIdentifier("01"));
        // The own folder gives the owner role although the cache is still empty.
        EXPECT_EQ(mine->items.front()->capabilities(), ownerCapabilities);
        EXPECT_TRUE(log.contains("Found my folder role"));
    }

    // A filled cache: no record is asked for, also below the volume folder.
    listPage(*extension, ItemIdentifier::rootContainer());
    // Makes "Proposals" known to the system as a child of Sales; the nested listing below needs
    // that place to find its volume. The requests are cleared only afterwards, so neither
    // preparing listing is counted.
    listPage(*extension, ItemIdentifier(sales));
    clearRequests();
    {
        LogCapture log;
        const auto viewer = listPage(*extension, ItemIdentifier(handbook));
        ASSERT_FALSE(viewer->items.empty());
        EXPECT_EQ(viewer->items.front()->capabilities(), viewerCapabilities);
        const auto nested = listPage(*extension, ItemIdentifier(identifierOf("Proposals")));
        ASSERT_FALSE(nested->items.empty());
        // Proposals lies in Sales, so its children get the editor role of that volume and not the
        // viewer role of Handbook.
        EXPECT_EQ(nested->items.front()->capabilities(), editorCapabilities);
        EXPECT_TRUE(log.contains("Found role in cache"));
        EXPECT_FALSE(log.contains("Not found role in cache!"));
        EXPECT_EQ(requestsFor("/api/v1/items/" + handbook), 0);
        EXPECT_EQ(requestsFor("/api/v1/items/" + sales), 0);
    }

    // A cached volume without a role counts as not cached.
    extension->volumeCache()->setItem(
        std::make_shared<const OrvaneItem>(ProjectFolderEntry(rootLevelFields(sales, "Sales"))),
        ItemIdentifier(sales));
    clearRequests();
    LogCapture log;
    listPage(*extension, ItemIdentifier(sales));
    EXPECT_TRUE(log.contains("Not found role in cache!"));
    // Sales had its role in the cache until the entry above replaced it, so this single request
    // comes from the missing role.
    EXPECT_EQ(requestsFor("/api/v1/items/" + sales), 1);
}

TEST_F(BrowsingIntegrationTest, FolderListingFailuresAreMappedAndCarryNoItems) {
    signIn();
    const auto extension = makeAndListBig();
    const std::string many = identifierOf("Many450");

    // A folder whose place the system does not know has no volume folder.
    {
        LogCapture log;
        const auto observer = listPage(*extension, ItemIdentifier("not-known-here"));
        ASSERT_TRUE(observer->error);
        EXPECT_EQ(*observer->error, fileprovider::errorForNonExistentItem(ItemIdentifier("not-known-here")));
        EXPECT_EQ(observer->batches, 0);
        // The timing line may be written after the observer has its answer, hence the polling.
        EXPECT_TRUE(testing::eventually([&] { return log.contains("🕐 "); }));
    }
    struct Case {
        int status;
        foundation::Error expected;
    };
    // The status of the service decides the error: 404 names the folder as missing, 403 becomes a
    // Cocoa error, and 500 counts as an unreachable server.
    const Case cases[] = {
        {404, fileprovider::errorForNonExistentItem(ItemIdentifier(many))},
        {403, foundation::Error(foundation::NSCocoaErrorDomain, 257)},
        {500, fileprovider::fileProviderError(fileprovider::kErrorServerUnreachable)},
    };
    for (const auto& c : cases) {
        // The count is well above the one listing made here, so a repeated call would meet the
        // fault too. The faults are deleted at the end of each round, before the next status is
        // armed.
        armFault({{"method", "GET"}, {"pathPrefix", "/api/v1/items/" + many + "/children"}, {"count", 20},
                  {"action", "status"}, {"status", c.status}});
        const auto observer = listPage(*extension, ItemIdentifier(many));
        ASSERT_TRUE(observer->error) << c.status;
        EXPECT_EQ(*observer->error, c.expected) << c.status;
        EXPECT_EQ(observer->batches, 0) << c.status;
        // An error has to be the one and only finishing call.
        EXPECT_EQ(observer->finishes, 1) << c.status;
        emulator_->admin("DELETE", "/faults");
    }
}

TEST_F(BrowsingIntegrationTest, InvalidateDoesNotStopAListing) {
    signIn();
    const auto extension = makeAndListBig();
    // The delay of one second keeps the answer outstanding while invalidate() is called.
    armFault({{"pathPrefix", "/api/v1/items/" + identifierOf("Many450") + "/children"}, {"action", "delay"},
              {"delayMs", 1000}});
    const auto enumerator = extension->enumerator(ItemIdentifier(identifierOf("Many450")), fileprovider::Request());
    const auto observer = std::make_shared<RecordingObserver>();
    enumerator->enumerateItems(observer, Page::initialPageSortedByName());
    enumerator->invalidate();
    ASSERT_TRUE(observer->wait());
    EXPECT_FALSE(observer->error);
    // The whole first page at the default size, so the listing was not cut short.
    EXPECT_EQ(observer->items.size(), 200u);
}

TEST_F(BrowsingIntegrationTest, TheRootComesFromTheVolumeCache) {
    signIn();
    // A stored value that does not decode counts as an empty cache.
    sharedContainerDefaults().setVolumeCacheData(std::vector<std::uint8_t>{'{', 'x'});
    auto extension = make();
    clearRequests();
    LogCapture log;
    const auto first = listPage(*extension, ItemIdentifier::rootContainer());
    ASSERT_FALSE(first->error);
    EXPECT_EQ(filenameSet(*first), memberRoot);
    EXPECT_EQ(first->batches, 1);
    EXPECT_FALSE(first->nextPage);
    EXPECT_EQ(requestsFor("/api/v1/my_volumes"), 1);
    EXPECT_EQ(requestsFor("/api/v1/my_folder"), 1);
    EXPECT_TRUE(log.contains("VolumeCache miss: fetching /my_volumes"));
    for (const auto& item : first->items) EXPECT_EQ(item->parentItemIdentifier(), ItemIdentifier::rootContainer());
    // The anchor of a new domain: one hour before the listing.
    expectAnchorAboutAnHourAgo(*extension);
    const auto stored = nlohmann::json::parse(
        [] { auto data = sharedContainerDefaults().volumeCacheData().value(); return std::string(data.begin(), data.end()); }());
    // Three volumes and the own folder, which is stored under "01".
    EXPECT_EQ(stored["items"].size(), 4u);
    EXPECT_TRUE(stored["items"].contains("01"));

    // Filled: no request at all, for any page and for the working set too.
    // An anchor stored within the last hour stays.
    const Date recent = std::chrono::system_clock::now() - std::chrono::minutes(10);
    sharedContainerDefaults().setSyncAnchor(recent);
    clearRequests();
    log.clear();
    // In a folder this token would mean offset 5. The root does not use it and gives its complete
    // list, in the same order as before.
    const auto again = listPage(*extension, ItemIdentifier::workingSet(), Page({0x05}));
    EXPECT_EQ(filenames(*again), filenames(*first));
    EXPECT_EQ(requestsFor("/api/v1/my_volumes"), 0);
    EXPECT_EQ(requestsFor("/api/v1/my_folder"), 0);
    EXPECT_TRUE(log.contains("VolumeCache hit: skipping /my_volumes (restored from SharedUserDefaults or in-memory)"));
    // The offer is made after the answer, so its refusal is waited for. Only then does the next
    // check say anything about the anchor that stayed.
    EXPECT_TRUE(testing::eventually([&] { return log.contains("anchor update rejected (regression)"); }));
    // A small tolerance, because the store keeps microseconds and the clock may be finer.
    EXPECT_LT(std::chrono::abs(*extension->currentAnchor() - recent), std::chrono::milliseconds(1));

    // A new extension finds the stored cache; an old anchor moves forward.
    sharedContainerDefaults().setSyncAnchor(Date(std::chrono::seconds(1'700'000'000)));
    log.clear();
    // The new extension is built before the old one is released. It brings a new system, but the
    // stored cache is shared, and all four items come back from it.
    extension = make();
    const auto restored = listPage(*extension, ItemIdentifier::rootContainer());
    EXPECT_EQ(filenames(*restored), filenames(*first));
    EXPECT_TRUE(log.contains("restored 4 item(s) from SharedUserDefaults"));
    EXPECT_EQ(requestsFor("/api/v1/my_volumes"), 0);
    expectAnchorAboutAnHourAgo(*extension);

    // Without "01" only the own folder is asked for.
    extension->volumeCache()->remove(ItemIdentifier("01"));
    const auto refilled = listPage(*extension, ItemIdentifier::rootContainer());
    EXPECT_EQ(filenameSet(*refilled), memberRoot);
    // The requests were last cleared before the working set was listed, so this zero also covers
    // the listings in between, and the single request below belongs to this refill.
    EXPECT_EQ(requestsFor("/api/v1/my_volumes"), 0);
    EXPECT_EQ(requestsFor("/api/v1/my_folder"), 1);
}

TEST_F(BrowsingIntegrationTest, AVisitorsRootHasNoOwnFolder) {
    ASSERT_EQ(ctl({"--domain", host(), "login", "victor"}, "visiting\n").status, 0);
    auto extension = make();
    clearRequests();
    // The second round is answered from the cache, so the volumes are fetched once in all. The
    // absent "01" does not cause a request for a visitor, as it does for a member.
    for (int round = 0; round < 2; ++round) {
        const auto observer = listPage(*extension, ItemIdentifier::rootContainer());
        EXPECT_EQ(filenameSet(*observer), (std::set<std::string>{"Sales", "Handbook", "Big"}));
    }
    EXPECT_EQ(requestsFor("/api/v1/my_volumes"), 1);
    EXPECT_EQ(requestsFor("/api/v1/my_folder"), 0);
    expectAnchorAboutAnHourAgo(*extension);
}

TEST_F(BrowsingIntegrationTest, AFailedRootListingChangesNothing) {
    signIn();
    struct Case {
        const char* path;
        int status;
        foundation::Error expected;
    };
    // The two requests of a root listing fail in turn. In the last case the volumes have already
    // arrived, which shows that a partial result is neither reported nor kept.
    const Case cases[] = {
        {"/api/v1/my_volumes", 500, fileprovider::fileProviderError(fileprovider::kErrorServerUnreachable)},
        {"/api/v1/my_volumes", 403, foundation::Error(foundation::NSCocoaErrorDomain, 257)},
        // The volumes came, the own folder did not: the volumes are dropped.
        {"/api/v1/my_folder", 500, fileprovider::fileProviderError(fileprovider::kErrorServerUnreachable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
        // A new extension for each case, so that no cache in memory carries over from the one
        // before.
        auto extension = make();
        armFault({{"method", "GET"}, {"pathPrefix", c.path}, {"count", 20}, {"action", "status"}, {"status", c.status}});
        const auto observer = listPage(*extension, ItemIdentifier::rootContainer());
        ASSERT_TRUE(observer->error);
        EXPECT_EQ(*observer->error, c.expected);
        EXPECT_EQ(observer->batches, 0);
        // Three places have to stay untouched: the cache in memory, its stored copy and the
        // anchor. A stored copy left by one case would also let the next one skip its request.
        EXPECT_TRUE(extension->volumeCache()->isEmpty());
        EXPECT_EQ(sharedContainerDefaults().volumeCacheData(), std::nullopt);
        EXPECT_EQ(extension->currentAnchor(), std::nullopt);
        emulator_->admin("DELETE", "/faults");
    }
}

TEST_F(BrowsingIntegrationTest, ARootListingAfterTheExtensionWentAwaySetsNoAnchor) {
    signIn();
    auto extension = make();
    const auto enumerator = extension->enumerator(ItemIdentifier::rootContainer(), fileprovider::Request());
    // Shows that the enumerator does not own the extension: if it did, the reset would not destroy
    // it and the test would stop at the ASSERT.
    const std::weak_ptr<Extension> gone = extension;
    extension.reset();
    ASSERT_TRUE(gone.expired());
    const auto observer = std::make_shared<RecordingObserver>();
    enumerator->enumerateItems(observer, Page::initialPageSortedByName());
    ASSERT_TRUE(observer->wait());
    EXPECT_FALSE(observer->error);
    // The listing still completes in full, so what it needs does not depend on the extension being
    // alive.
    EXPECT_EQ(filenameSet(*observer), memberRoot);
    // Read from the shared defaults directly, as there is no extension left to ask for its anchor.
    EXPECT_EQ(sharedContainerDefaults().syncAnchor(), std::nullopt);
}

}  // namespace
}  // namespace orvane
