// The service's item table answers every query through an index, so that a
// lookup costs the same whatever else the table holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "Platform/FileProvider/Framework/ContentType.h"
#include "Platform/FileProvider/Framework/ItemIdentifier.h"
#include "Platform/FileProvider/System/ServiceStore.h"

namespace fileprovider {
namespace {

// Holds what the plan test needs: a temporary directory made in SetUp() and removed with its
// contents in TearDown(), and a builder for item records. The store is a real database file in
// that directory, so the plans come from the tables and indexes the store itself creates.
class ServiceStoreQueryPlans : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the name it chose over the six X's in the buffer it is given. The
        // pattern must therefore be a writable string, and dir_ can take it only after the call
        // has succeeded.
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane-store.XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Builds the least a record needs here. A folder has no size at all (nullopt, not 0) and a
    // file has 100 bytes; both versions are the single byte 1 for either kind.
    static ItemRecord record(const std::string& identifier, const std::string& parent, const std::string& name,
                             bool folder) {
        ItemRecord r;
        r.identifier = identifier;
        r.parent = parent;
        r.filename = name;
        r.contentType = folder ? ContentType::folder().identifier() : ContentType::data().identifier();
        r.documentSize = folder ? std::nullopt : std::optional<std::int64_t>(100);
        r.contentVersion = Bytes{1};
        r.metadataVersion = Bytes{1};
        return r;
    }

    std::filesystem::path dir_;
};

TEST_F(ServiceStoreQueryPlans, EveryStatementFindsItsRowsThroughAnIndexAmongFiftyThousandItems) {
    ServiceStore store(dir_ / "store.sqlite");
    const std::string d = "example.com";
    const std::string root(kRootContainerRawValue);
    DomainRecord domain;
    domain.identifier = d;
    domain.displayName = "Example";
    domain.extensionPath = "/nowhere/extension.so";
    ASSERT_TRUE(store.addDomain(domain));
    // 50 folders of 1,000 files each, and a few more items to work with.
    std::vector<ItemRecord> items;
    // Identifiers and names carry the position: file 10 of folder3 is "folder3-10", named "file
    // 10.txt". The calls further down rely on this when they name rows that must exist.
    for (int f = 0; f < 50; ++f) {
        const std::string folder = "folder" + std::to_string(f);
        items.push_back(record(folder, root, "Folder " + std::to_string(f), true));
        for (int i = 0; i < 1000; ++i) {
            items.push_back(record(folder + "-" + std::to_string(i), folder, "file " + std::to_string(i) + ".txt",
                                   false));
        }
    }
    items.push_back(record("gone", "folder1", "gone.txt", false));
    store.applyChanges(d, items, {}, Bytes{1});

    // Called after the load, so that the calls below work on a table of 50 * 1,001 + 1 = 50,051
    // items.
    store.recordStatements();
    // Every operation of the store, reading and writing.
    store.domains();
    store.domain(d);
    store.setConnection(d, false, "", false);
    store.item(d, "folder3-10");
    store.childNamed(d, "folder3", "file 10.txt");
    store.children(d, "folder3");
    store.items(d, "folder3-10", 100);
    store.subtree(d, "folder4");
    store.dirtyItems(d);
    // The writing calls from here to finishDelete() take folders 5 to 14 in turn, so that one
    // operation does not remove or change the rows that a later one is meant to find.
    store.applyChanges(d, {record("folder5-1", "folder5", "renamed.txt", false)}, {"folder6-1"}, Bytes{2});
    store.replaceChildren(d, "folder7", {record("folder7-1", "folder7", "file 1.txt", false)}, Bytes{3});
    store.setAnchor(d, Bytes{4});
    store.forgetListings(d);
    store.setRootCapabilities(d, 0xff);
    store.setContents(d, "folder8-1", true, Bytes{1}, "/nowhere/kept");
    store.evict(d, {"folder8-1"});

    // One creation goes its full way: made as local-1, answered as remote-1. resolve() runs before
    // and after the answer, because afterwards local-1 is no longer the item's own identifier and
    // has to be led to the new one.
    const ItemRecord created = store.createLocal(d, "folder9", "new.txt", false, "local-1", "/nowhere/new", 1.0);
    store.resolve(d, "local-1");
    store.finishCreate(d, created, record("remote-1", "folder9", "new.txt", false), {});
    store.resolve(d, "local-1");
    const ItemRecord refused = store.createLocal(d, "folder9", "refused", true, "local-2", std::nullopt, 1.0);
    store.undoCreate(d, refused.identifier);
    store.moveLocal(d, "folder10-1", "folder11", "moved.txt");
    // folder11-5 is the item that already bears the name "file 5.txt" in folder11, so this move
    // goes onto a taken place and names what it replaces.
    store.moveLocal(d, "folder10-2", "folder11", "file 5.txt", std::string("folder11-5"));
    store.keepContents(d, "folder12-1", "/nowhere/changed", 5, 2.0);
    // The two moves and the contents of folder12-1 are still waiting here, so an empty answer
    // would mean that the search for pending changes finds nothing to work on.
    const auto pending = store.pendingChanges(d, 0, "", 10);
    ASSERT_FALSE(pending.empty());
    const ItemRecord moved = *store.item(d, "folder10-1");
    store.finishModify(d, moved, ItemFields{ItemField::filename, ItemField::parentItemIdentifier}, std::nullopt, {});
    store.undoModify(d, *store.item(d, "folder10-2"), ItemFields{ItemField::filename});
    store.deleteLocal(d, "folder13-1");
    store.undoDelete(d, "folder13-1");
    store.deleteLocal(d, "remote-1");
    store.finishDelete(d, "remote-1");
    // Unlike remote-1, folder14 still has its 1,000 files, so this call also runs whatever removes
    // the items below a folder.
    store.finishDelete(d, "folder14");
    store.removeDomain(d);

    // Statements meant to go over every row of a domain.
    const std::set<std::string> wholeDomain = {
        "DELETE FROM items WHERE domain = ?1",
        "DELETE FROM aliases WHERE domain = ?1",
    };
    // A table read whole, or searched by the domain alone (but in the index
    // of the folders listed, which holds those only).
    const std::regex unindexed(R"(^(SCAN (items|aliases)\b|SEARCH (items|aliases) USING .*INDEX (?!itemsListed).*\(domain=\?\)$))");
    // A plan line such as "SEARCH items USING INDEX x (domain=?)" matches the expression above,
    // while one ending in "(domain=? AND parent=?)" does not, since the domain must stand alone
    // before the closing bracket.
    const auto plans = store.recordedQueryPlans();
    // Without a lower bound an empty recording would pass, as the loop below would have nothing to
    // check.
    EXPECT_GT(plans.size(), 30u);
    for (const auto& [sql, lines] : plans) {
        // Compared by its exact text: a statement over a whole domain that is worded differently
        // is judged like the others.
        if (wholeDomain.count(sql)) continue;
        for (const auto& line : lines) {
            EXPECT_FALSE(std::regex_search(line, unindexed)) << line << "\n  of  " << sql;
            // The dirty items are few; the clean ones are nearly all.
            if (sql.find("dirty = 1") == std::string::npos) {
                EXPECT_EQ(line.find("(domain=? AND dirty=?)"), std::string::npos) << line << "\n  of  " << sql;
            }
        }
    }
}

}  // namespace
}  // namespace fileprovider
