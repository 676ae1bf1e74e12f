// The volume cache and its stored value in the shared defaults.  Each test
// runs in a process of its own with a fresh data folder, so the shared
// defaults start empty.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "Common/AppLog.h"
#include "Common/SharedContainerDefaults.h"
#include "OrvaneFileProvider/Enumerator/OrvaneVolumeCache.h"

namespace orvane {
namespace {

using fileprovider::ItemIdentifier;

// A project folder directly under the system root. Identifier, name and role are the parts the
// tests vary; a call without a role gets editor.
std::shared_ptr<const OrvaneItem> volume(const std::string& identifier, const std::string& name,
                                         std::optional<VolumeRole> role = VolumeRole::editor) {
    return std::make_shared<const OrvaneItem>(ProjectFolderEntry(
        EntryFields{identifier, systemRootContainerIdentifier, name, std::nullopt, std::nullopt, 3, role}));
}

// Keeps the order in which the cache lists its items, so the comparisons below check that order
// too: "01", "100", "200".
std::vector<std::string> keys(OrvaneVolumeCache& cache) {
    std::vector<std::string> result;
    for (const auto& [key, item] : cache.allItems()) result.push_back(key.rawValue());
    return result;
}

// Reads the stored bytes without going through a cache. No value means that nothing is stored,
// which differs from an empty text; the tests use this to tell a removed value from a kept one.
std::optional<std::string> storedText() {
    const auto data = sharedContainerDefaults().volumeCacheData();
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
}

// Writes the bytes past the cache, so that a test can plant text no cache would write.
void store(const std::string& text) {
    sharedContainerDefaults().setVolumeCacheData(std::vector<std::uint8_t>(text.begin(), text.end()));
}

class VolumeCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "volume-cache-test.XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        // The folder's final name, now that mkdtemp has replaced the X's. The data folder is
        // pointed at it before the test body makes its first cache.
        root_ = pattern;
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    }
    void TearDown() override {
        // With an error code given, a failed removal does not throw out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // A stored value is used only when both the domain and the user match its owner.
    const OrvaneVolumeCache::Owner alice{"127.0.0.1:8080", "u1"};
    std::filesystem::path root_;
};

TEST_F(VolumeCacheTest, ChangesAreStoredAndRestoredByANewCache) {
    LogCapture log;
    {
        OrvaneVolumeCache cache(alice);
        EXPECT_TRUE(cache.isEmpty());
        EXPECT_TRUE(log.contains("no snapshot in SharedUserDefaults; starting with empty cache"));
        // The test never asks for a save: each change is expected to reach the shared defaults by
        // itself.
        cache.merge({{ItemIdentifier("100"), volume("100", "Sales")}, {ItemIdentifier("200"), volume("200", "Archive")}});
        cache.setItem(std::make_shared<const OrvaneItem>(FolderEntry(EntryFields{
                          "01", systemRootContainerIdentifier, "My Folder", std::nullopt, std::nullopt, 3, VolumeRole::owner})),
                      ItemIdentifier("01"));
        // merge: the new item wins for its key, other keys stay.
        cache.merge({{ItemIdentifier("100"), volume("100", "Sales (renamed)", VolumeRole::viewer)}});
        EXPECT_EQ(keys(cache), (std::vector<std::string>{"01", "100", "200"}));
        EXPECT_EQ(cache.item(ItemIdentifier("100"))->filename(), "Sales (renamed)");
        EXPECT_EQ(cache.item(ItemIdentifier("100"))->volumeRole(), VolumeRole::viewer);
        cache.remove(ItemIdentifier("200"));
        // Removing a key that is not there is allowed and must leave the other items alone.
        cache.remove(ItemIdentifier("no such key"));
        EXPECT_EQ(cache.item(ItemIdentifier("200")), nullptr);
    }
    // Three items were put in and one removed, so two remain. The value names its owner beside the
    // items, which lets a later cache tell whose it is.
    const auto stored = nlohmann::json::parse(storedText().value());
    EXPECT_EQ(stored["domain"], alice.domain);
    EXPECT_EQ(stored["user"], alice.user);
    EXPECT_EQ(stored["items"].size(), 2u);

    log.clear();
    OrvaneVolumeCache again(alice);
    EXPECT_EQ(keys(again), (std::vector<std::string>{"01", "100"}));
    EXPECT_TRUE(log.contains("restored 2 item(s) from SharedUserDefaults"));
    const auto sales = again.item(ItemIdentifier("100"));
    ASSERT_TRUE(sales);
    EXPECT_EQ(sales->filename(), "Sales (renamed)");
    EXPECT_EQ(sales->volumeRole(), VolumeRole::viewer);
    // Compared with an item built anew from the same fields: the version must come through storing
    // unchanged, or a restored volume would look modified.
    EXPECT_EQ(sales->itemVersion(), volume("100", "Sales (renamed)", VolumeRole::viewer)->itemVersion());
    EXPECT_EQ(again.item(ItemIdentifier("01"))->volumeRole(), VolumeRole::owner);
}

// Two outcomes are told apart. Text that cannot be decoded is removed from the defaults, while a
// readable value of another owner is left untouched and only not loaded. In both cases the cache
// starts empty, and the log line says which it was.
TEST_F(VolumeCacheTest, StoredValuesThatAreNotUsed) {
    struct Case {
        const char* name;
        std::string stored;
        bool removed;
        const char* line;
    };
    // Well formed and with one item in it, so only the differing domain can be the reason for the
    // empty cache.
    const std::string otherDomain = R"({"domain":"other.example","user":"u1","items":{"100":)"
                                    R"({"kind":"projectFolder","identifier":"100","parentIdentifier":"p","filename":"x","capabilities":1}}})";
    const std::string otherUser = R"({"domain":"127.0.0.1:8080","user":"u2","items":{}})";
    // The table without domain and user counts as undecodable, and so does one whose only entry
    // has an unknown kind. The last case is valid and has the right owner: it restores 0 items and
    // stays stored.
    const Case cases[] = {
        {"not JSON", "not json", true, "decode failed: "},
        {"the bare table of an older writer", R"({"100":{"kind":"file"}})", true, "decode failed: "},
        {"an unknown entry kind",
         R"({"domain":"127.0.0.1:8080","user":"u1","items":{"1":{"kind":"alien","identifier":"1","parentIdentifier":"p","filename":"x","capabilities":1}}})",
         true, "decode failed: "},
        {"another domain", otherDomain, false, "belongs to another domain or user"},
        {"another user", otherUser, false, "belongs to another domain or user"},
        {"no items", R"({"domain":"127.0.0.1:8080","user":"u1","items":{}})", false, "restored 0 item(s) from SharedUserDefaults"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(c.stored);
        // A new capture for each case, so that a line logged by an earlier one cannot satisfy the
        // check.
        LogCapture log;
        OrvaneVolumeCache cache(alice);
        EXPECT_TRUE(cache.isEmpty());
        EXPECT_TRUE(log.contains(c.line));
        if (c.removed) {
            EXPECT_EQ(storedText(), std::nullopt);
        } else {
            // Compared as text, so even a rewrite with the same meaning would fail here.
            EXPECT_EQ(storedText(), c.stored);
        }
    }
    // The cache of another owner replaces the value at its first change.
    store(otherDomain);
    // Making the cache does not yet touch the other owner's value; the change on the next line
    // does, and the whole value then belongs to alice.
    OrvaneVolumeCache cache(alice);
    cache.setItem(volume("7", "Seven"), ItemIdentifier("7"));
    EXPECT_EQ(nlohmann::json::parse(storedText().value())["domain"], alice.domain);
}

// The two owners share the user name and differ only in the port of their domain. The second cache
// finds the first one's value in the shared defaults but must not take its items.
TEST_F(VolumeCacheTest, CachesOfOneProcessAreApart) {
    OrvaneVolumeCache first(alice);
    first.setItem(volume("100", "Sales"), ItemIdentifier("100"));
    OrvaneVolumeCache other({"127.0.0.1:9090", "u1"});
    EXPECT_TRUE(other.isEmpty());
    EXPECT_EQ(other.item(ItemIdentifier("100")), nullptr);
}

// Names are matched as Unicode text, not byte by byte: é as one code point and e followed by
// U+0301 are the same name. Case is not folded.
TEST_F(VolumeCacheTest, IdentifierForFilename) {
    OrvaneVolumeCache cache(alice);
    EXPECT_EQ(cache.identifier("Sales"), std::nullopt);  // empty cache
    cache.merge({{ItemIdentifier("100"), volume("100", "Caf\u00e9")},  // stored composed
                 {ItemIdentifier("200"), volume("200", "Archive")},
                 {ItemIdentifier("300"), volume("300", std::string("bad\xff", 4))}});
    EXPECT_EQ(cache.identifier("Cafe\u0301"), ItemIdentifier("100"));  // asked decomposed
    EXPECT_EQ(cache.identifier("Caf\u00e9"), ItemIdentifier("100"));
    EXPECT_EQ(cache.identifier("archive"), std::nullopt);  // case matters
    EXPECT_EQ(cache.identifier("Nothing"), std::nullopt);
    // The four bytes end in 0xff and so are not valid UTF-8. Such a name cannot be normalized, yet
    // it must still be found when asked for with the same bytes.
    EXPECT_EQ(cache.identifier(std::string("bad\xff", 4)), ItemIdentifier("300"));  // not UTF-8: same bytes only
}

}  // namespace
}  // namespace orvane
