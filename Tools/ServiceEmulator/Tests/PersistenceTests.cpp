/*
 * These tests stop the emulator and start it again on the same directory, then check that items,
 * contents, events, tokens and open uploads come back as they were. Each one changes something
 * first, through HTTP or directly on the state, and compares after the restart. The last test
 * covers a state with no directory given, which has to clean up after itself.
 */
#include "Tools/ServiceEmulator/Tests/EmulatorFixture.h"

namespace orvane::emulator::testing {
namespace {

using nlohmann::json;

class PersistenceTest : public EmulatorTest {
protected:
    // Replaces the usual start, so that the first run already writes to the directory that the
    // later runs read.
    void SetUp() override { startEmulator(directory_.path); }
    TempDirectory directory_;
};

TEST_F(PersistenceTest, ItemsContentsEventsAndUploadsSurviveARestart) {
    auto created = parse(client().Post("/_emulator/items/files",
                                       R"({"parentId": "110", "name": "new.txt", "content": "fresh bytes"})",
                                       "application/json"));
    ASSERT_TRUE(created.contains("id")) << created.dump();
    ASSERT_EQ(client().Post("/_emulator/items/130/rename", R"({"name": "renamed.txt"})", "application/json")->status,
              200);
    ASSERT_EQ(client().Post("/_emulator/items/111/trash", "", "application/json")->status, 200);
    // Good for the first run only: after the restart the state is fetched again through
    // emulator().
    auto& state = emulator().state();
    std::string key = state.createUpload(true, "120", 8).key;
    ASSERT_EQ(putPart(key, 1, "partone!", md5Base64("partone!"))->status, 200);
    StoredToken token = state.issueToken("alice");
    json eventsBefore = parse(client().Get("/_emulator/events"));
    // One event each for the create, the rename and the trashing. The open upload and the token
    // add none.
    ASSERT_EQ(eventsBefore.size(), 3u);

    stopEmulator();
    startEmulator(directory_.path);

    EXPECT_EQ(adminItemAt("Sales/Docs/new.txt")["id"], created["id"]);
    EXPECT_EQ(client().Get(("/_emulator/items/" + created["id"].get<std::string>() + "/content").c_str())->body,
              "fresh bytes");
    EXPECT_EQ(adminItemAt("Sales/renamed.txt")["id"], "130");
    EXPECT_TRUE(adminItemAt("Sales/Docs/plan.txt").is_null());
    EXPECT_EQ(parse(client().Get("/_emulator/events")), eventsBefore);
    EXPECT_EQ(emulator().state().loginForAccessToken(token.accessToken), "alice");

    // The open upload goes on: its stored part is kept, new addresses work.
    auto uploads = parse(client().Get("/_emulator/uploads"));
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["key"], key);
    ASSERT_EQ(uploads[0]["parts"].size(), 1u);
    // The upload was opened with true for item 120, so it replaces that file's content and needs
    // no new name. The ETag is given without quotes.
    StoredItem replaced =
        emulator().state().completeUpload(key, true, "120", {md5Hex("partone!")}, std::nullopt, std::nullopt);
    EXPECT_EQ(client().Get("/_emulator/items/120/content")->body, "partone!");
    EXPECT_EQ(replaced.size, 8);
    // Contents kept as the upload's parts survive a restart too.
    stopEmulator();
    startEmulator(directory_.path);
    EXPECT_EQ(client().Get("/_emulator/items/120/content")->body, "partone!");
    EXPECT_EQ(adminItemAt("Sales/photo.png")["md5"], md5Hex("partone!"));

    // New identifiers do not reuse those of the first run.
    auto another = parse(client().Post("/_emulator/items/folders", R"({"parentId": "100", "name": "Later"})",
                                       "application/json"));
    // The first identifier was given out two starts earlier, so this holds only if the numbering
    // carries on across restarts.
    EXPECT_NE(another["id"], created["id"]);
}

TEST_F(PersistenceTest, ResetWithAStateDirectoryStartsOverFromTheSeed) {
    ASSERT_EQ(client().Post("/_emulator/items/111/trash", "", "application/json")->status, 200);
    // The trashing gives the reset something to undo. Restarting afterwards shows that the reset
    // reached the directory and not just the running state.
    ASSERT_EQ(client().Post("/_emulator/reset", "", "application/json")->status, 200);
    stopEmulator();
    startEmulator(directory_.path);
    EXPECT_EQ(adminItemAt("Sales/Docs/plan.txt")["id"], "111");
    EXPECT_TRUE(parse(client().Get("/_emulator/events")).empty());
}

TEST(StateWithoutDirectoryTest, LeavesNothingBehind) {
    std::filesystem::path directory;
    {
        // Without a directory the state makes one of its own and removes it when destroyed; the
        // inner scope ends its life before the final check.
        ServiceState state(parseSeed(smallSeedText()), std::nullopt);
        // Contents lie two levels below the state's directory, so two steps up from a content file
        // lead to it.
        directory = state.contentPath("111").parent_path().parent_path();
        EXPECT_TRUE(std::filesystem::exists(directory));
        EXPECT_FALSE(std::filesystem::exists(directory / "state.json"));
    }
    EXPECT_FALSE(std::filesystem::exists(directory));
}

} // namespace
} // namespace orvane::emulator::testing
