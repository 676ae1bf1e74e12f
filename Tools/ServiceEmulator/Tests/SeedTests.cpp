/*
 * Checks how a JSON seed becomes the emulator's starting contents. Bad seeds go through parseSeed
 * alone and must fail with a SeedError that names the exact field by its path, such as
 * volumes[0].items[1].name. A good seed goes on into a ServiceState, whose tree, identifiers and
 * stored bytes are compared with the text. The demo seed is read from its file to keep it valid.
 */
#include "Tools/ServiceEmulator/Sources/Seed.h"
#include "Tools/ServiceEmulator/Sources/ServiceState.h"

#include "Tools/ServiceEmulator/Tests/EmulatorFixture.h"

#include <gtest/gtest.h>

namespace orvane::emulator {
namespace {

// Everything around the volumes is valid, so an error can come only from what the caller passes.
// extra follows the volumes value directly and therefore has to begin with a comma.
std::string seedWith(const std::string& volumes, const std::string& extra = "") {
    return R"({"client": {"id": "c", "secret": "s"},
               "enterprise": {"name": "E", "storageType": "OBJECT STORAGE"},
               "users": [{"login": "alice", "password": "p", "email": "a@example.com"}],
               "volumes": )" +
           volumes + extra + "}";
}

TEST(SeedTest, BadSeedsNameTheField) {
    struct Case {
        std::string text;
        std::string field;
    };
    // The first problem found is the one reported: the seed with client.id 5 also lacks enterprise
    // and users, yet client.id is named. A duplicate is blamed on the later entry. Content and
    // size exclude each other even when they agree, as with "1" and 1. Identifiers are unique over
    // the whole tree, and "01" is taken by the user's own folder. A volume called My Folder
    // clashes with that folder's name, which the seed leaves out.
    const Case cases[] = {
        {"{", "(file)"},
        {"[]", "(top level)"},
        {R"({"enterprise": {"name": "E", "storageType": "S"}, "users": []})", "client"},
        {R"({"client": {"id": 5, "secret": "s"}})", "client.id"},
        {R"({"client": {"id": "c", "secret": ""}})", "client.secret"},
        {R"({"client": {"id": "c", "secret": "s"}, "enterprise": {"name": "E"}})", "enterprise.storageType"},
        {R"({"client": {"id": "c", "secret": "s"}, "enterprise": {"name": "E", "storageType": "S"},
             "users": []})", "users"},
        {seedWith(R"([{"name": "A", "role": "boss"}])"), "volumes[0].role"},
        {seedWith(R"([{"name": "A", "role": "owner"}, {"name": "A", "role": "owner"}])"), "volumes[1].name"},
        {seedWith(R"([{"name": "A", "role": "owner", "items": [{"name": "x", "content": "1", "size": 1}]}])"),
         "volumes[0].items[0].size"},
        {seedWith(R"([{"name": "A", "role": "owner", "items": [{"name": "d", "items": [{"name": "a/b"}]}]}])"),
         "volumes[0].items[0].items[0].name"},
        {seedWith(R"([{"name": "A", "role": "owner", "items": [{"name": "x", "size": -1}]}])"),
         "volumes[0].items[0].size"},
        {seedWith(R"([{"name": "A", "role": "owner", "items": [{"name": "x", "content": "", "mtime": "yesterday"}]}])"),
         "volumes[0].items[0].mtime"},
        {seedWith(R"([{"name": "A", "role": "owner", "items": [{"name": "x", "content": "", "mtime": "2024-01-01T00:00:00"}]}])"),
         "volumes[0].items[0].mtime"},
        {seedWith(R"([{"name": "A", "role": "owner", "items": [{"name": "x", "content": ""}, {"name": "x", "items": []}]}])"),
         "volumes[0].items[1].name"},
        {seedWith(R"([{"id": "01", "name": "A", "role": "owner"}])"), "volumes[0].id"},
        {seedWith(R"([{"id": "7", "name": "A", "role": "owner", "items": [{"id": "7", "name": "x", "content": ""}]}])"),
         "volumes[0].items[0].id"},
        {seedWith(R"([{"name": "A", "role": "owner", "colour": "red"}])"), "volumes[0].colour"},
        {seedWith(R"([{"name": "My Folder", "role": "owner"}])"), "myFolder.name"},
        {seedWith("[]", R"(, "settings": {"tokenLifetimeSeconds": 0})"), "settings.tokenLifetimeSeconds"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        try {
            parseSeed(cases[i].text);
            ADD_FAILURE() << "case " << i << ": accepted";
        } catch (const SeedError& e) {
            EXPECT_EQ(e.field(), cases[i].field) << "case " << i << ": " << e.what();
            // The field must also appear in the message, because that is the text a person reads
            // when a seed is refused.
            EXPECT_NE(std::string(e.what()).find(cases[i].field), std::string::npos) << "case " << i;
        }
    }
}

TEST(SeedTest, TreeIsBuiltWithAssignedIdentifiersAndGeneratedBytes) {
    Seed seed = parseSeed(seedWith(R"([{"id": "1000", "name": "Sales", "role": "manager", "items": [
        {"name": "Docs", "items": [{"name": "a.txt", "content": "hello", "mtime": "2024-05-01T12:00:00.250+02:00"}]},
        {"name": "gen.bin", "size": 600}]}])"));
    ServiceState state(seed, std::nullopt);

    std::map<std::string, StoredItem> byPath;
    // Turns the (item, path) pairs into a lookup by path.
    for (auto& [item, path] : state.tree()) byPath[path] = item;
    // A fatal check, because byPath[...] below would quietly insert a blank item for a path that
    // is missing.
    ASSERT_EQ(byPath.size(), 5u);  // own folder, volume, folder, two files
    EXPECT_EQ(byPath["My Folder"].id, "01");
    EXPECT_EQ(byPath["Sales"].id, "1000");
    EXPECT_EQ(byPath["Sales"].role, "manager");
    // Assigned identifiers avoid the one the seed named.
    std::set<std::string> ids;
    // A set drops duplicates, so five entries mean that five different identifiers were given,
    // including the fixed "1000".
    for (auto& [path, item] : byPath) ids.insert(item.id);
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(byPath["Sales/Docs/a.txt"].parentId, byPath["Sales/Docs"].id);
    // The offset is taken off: 12:00:00.250 at +02:00 is 7200000 ms before noon UTC, and the 250
    // ms are kept.
    EXPECT_EQ(byPath["Sales/Docs/a.txt"].mtime, 1714557600250);  // 10:00:00.250 UTC
    EXPECT_EQ(byPath["Sales/Docs/a.txt"].md5, testing::md5Hex("hello"));

    std::string expected;
    // Each generated byte depends only on its offset, so the file can be rebuilt here and compared
    // in full.
    for (int i = 0; i < 600; ++i) expected.push_back(generatedByte(static_cast<std::uint64_t>(i)));
    // Read straight from the content file, in binary mode, to show that the generated bytes are
    // really on disk and not made up when served.
    std::ifstream in(state.contentPath(byPath["Sales/gen.bin"].id), std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(byPath["Sales/gen.bin"].size, 600);
}

TEST(SeedTest, ShippedDemoSeedIsValid) {
    // The path comes from a macro set by the build, so the test works from any working directory.
    // The demo is held to having volumes with different roles and something in the user's own
    // folder.
    Seed seed = loadSeed(std::string(ORVANE_SERVICE_EMULATOR_SOURCE_DIR) + "/demo-seed.json");
    EXPECT_GE(seed.volumes.size(), 2u);
    EXPECT_NE(seed.volumes[0].role, seed.volumes[1].role);
    EXPECT_FALSE(seed.myFolderItems.empty());
}

} // namespace
} // namespace orvane::emulator
