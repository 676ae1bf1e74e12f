// The web API, spoken with Common's own request parameter types and records.

#include "Common/WebService/WebService.h"
#include "Tools/ServiceEmulator/Tests/EmulatorFixture.h"

#include <thread>

namespace orvane::emulator::testing {
namespace {

using nlohmann::json;
namespace WS = orvane::WebService;

// Drives a running emulator over HTTP and checks status codes, JSON bodies and decoded records.
// The client library's parameter types supply path, query, method and body. send turns them into a
// request and an Answer, and call adds the check for status 200 and the decoding. Set-up signs
// alice in and keeps her token in token_, which send attaches to authorized routes unless a test
// passes another. Requests change the emulator's state, so within a test their order matters:
// later expectations build on earlier changes.
struct Answer {
    // Stays 0 when no HTTP response arrived, so a comparison with an expected status fails without
    // a null result being dereferenced.
    int status = 0;
    // Null when no response arrived, and a discarded value when the response was not JSON. Calling
    // value() on either throws, which the test reports as a failure.
    json body;
};

class WebAPITest : public EmulatorTest {
protected:
    // The base set-up comes first because signing in already sends a request through client(). A
    // fatal failure here makes GoogleTest skip the test body, so no test runs with an empty token.
    void SetUp() override {
        EmulatorTest::SetUp();
        token_ = signIn("alice", "wonderland").body.value("accessToken", "");
        ASSERT_FALSE(token_.empty());
    }

    // Returns the raw answer so that refused sign-ins can be inspected too. It leaves token_
    // alone; a test that wants to continue as another user assigns it.
    Answer signIn(const std::string& login, const std::string& password, const std::string& secret = "test-secret") {
        return send(WS::CredentialParameter(),
                    WS::CredentialParameter::dataForCreate("test-client", secret, {login, password}, std::nullopt,
                                                           std::nullopt));
    }

    // Sends what the parameter describes without judging the status, which makes it the choice for
    // expected refusals. The token argument replaces token_ for this request and has no effect on
    // a route that is not marked authorized.
    template <typename P>
    Answer send(const P& parameter, const std::string& body = "", std::optional<std::string> token = std::nullopt) {
        std::string target = parameter.path();
        // The question mark is added only when there are query items, so a parameter without them
        // requests its bare path.
        if (auto query = encodeQuery(parameter.queryItems()); !query.empty()) target += "?" + query;
        httplib::Headers headers;
        if (parameter.route().authorized) headers.emplace("Authorization", "Bearer " + token.value_or(token_));
        const char* type = "application/json";
        // The lambda lets the switch produce one result whatever the method. GET breaks out to the
        // return below and drops the body argument.
        auto result = [&] {
            switch (parameter.route().method) {
            case HTTPMethod::post: return client().Post(target.c_str(), headers, body, type);
            case HTTPMethod::put: return client().Put(target.c_str(), headers, body, type);
            case HTTPMethod::patch: return client().Patch(target.c_str(), headers, body, type);
            case HTTPMethod::delete_: return client().Delete(target.c_str(), headers, body, type);
            case HTTPMethod::get: break;
            }
            return client().Get(target.c_str(), headers);
        }();
        // httplib's result is empty on a transport failure, and dereferencing it would be
        // undefined.
        if (!result) return {};
        // The last argument turns parse exceptions off, so a body that is not JSON still leaves
        // the status available to the test.
        return {result->status, json::parse(result->body, nullptr, false)};
    }

    // Sends and decodes the answer as the parameter's record.
    template <typename P>
    typename P::ReturnType call(const P& parameter, const std::string& body = "") {
        // EXPECT is used because GoogleTest's fatal assertions need a function returning void.
        // After a bad status the decoding still runs, and if it throws, the test fails with the
        // body already logged.
        Answer answer = send(parameter, body);
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        return answer.body.get<typename P::ReturnType>();
    }

    std::vector<VQMEvent> eventsSince(std::optional<Date> date) { return call(WS::VQMEventsParameter(date)); }

    // Also read directly by tests that build their own Authorization header. A test that restarts
    // the emulator signs in again before it relies on this.
    std::string token_;
};

TEST_F(WebAPITest, CredentialRequestIsRefusedWithTheServicesCodes) {
    struct Case {
        Answer answer;
        int status;
        std::string code;
    };
    // The requests are sent while the array is initialised, in the order written; the loop merely
    // compares stored answers. A wrong password and an unknown login must give the same code,
    // while a wrong client secret gives a different one.
    const Case cases[] = {
        {signIn("alice", "wrong"), 401, "credentialsIncorrect"},
        {signIn("nobody", "wonderland"), 401, "credentialsIncorrect"},
        {signIn("alice", "wonderland", "other-secret"), 401, "authenticationRejected"},
        {send(WS::RefreshCredentialParameter(),
              WS::RefreshCredentialParameter::dataForRefresh("test-client", "test-secret", "unknown")),
         401, "authenticationRejected"},
        {send(WS::AuthenticatedUserParameter(), "", std::string("not-a-token")), 401, "tokenExpired"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].answer.status, cases[i].status) << "case " << i;
        EXPECT_EQ(cases[i].answer.body.value("code", ""), cases[i].code) << "case " << i;
    }
}

TEST_F(WebAPITest, RefreshReplacesTheTokensAndTheUserIsTheSignedInOne) {
    Credential first = signIn("alice", "wonderland").body.get<Credential>();
    EXPECT_EQ(first.login, "alice");
    EXPECT_EQ(first.email, "alice@example.com");
    // Time spent between issue and this line shortens the remainder, so 60 minutes is the upper
    // bound and the minute below it is slack for a slow run.
    auto lifetime = first.expiration - std::chrono::system_clock::now();
    EXPECT_GT(lifetime, std::chrono::minutes(59));
    EXPECT_LE(lifetime, std::chrono::minutes(60));

    Answer refreshed = send(WS::RefreshCredentialParameter(), WS::RefreshCredentialParameter::dataForRefresh(
                                                                  "test-client", "test-secret", first.refreshToken));
    ASSERT_EQ(refreshed.status, 200) << refreshed.body.dump();
    Credential second = refreshed.body.get<Credential>();
    EXPECT_NE(second.accessToken, first.accessToken);
    // The refresh must invalidate the access token it replaces. Both tokens are passed explicitly
    // because token_ comes from the separate sign-in in SetUp.
    EXPECT_EQ(send(WS::AuthenticatedUserParameter(), "", first.accessToken).status, 401);
    VQMUser user = send(WS::AuthenticatedUserParameter(), "", second.accessToken).body.get<VQMUser>();
    EXPECT_EQ(user.login, "alice");
    EXPECT_FALSE(user.isVisitor);
    // Goes out with token_, so it also shows that refreshing one sign-in's credential leaves
    // another sign-in's token valid.
    EXPECT_EQ(call(WS::CurrentEnterpriseParameter()).storageType, "OBJECT STORAGE");
}

TEST_F(WebAPITest, TokensExpireAfterTheSeedsLifetime) {
    std::string seed = smallSeedText();
    // The last closing brace ends the seed's root object, so the text becomes one more member of
    // it: {"a": 1} would turn into {"a": 1, "settings": {...}}. The leading comma requires that
    // the root already has a member.
    seed.insert(seed.rfind('}'), R"(, "settings": {"tokenLifetimeSeconds": 1})");
    startEmulator(std::nullopt, seed);
    Credential credential = signIn("alice", "wonderland").body.get<Credential>();
    EXPECT_LE(credential.expiration - std::chrono::system_clock::now(), std::chrono::seconds(1));
    // Waits for the expiration the service reported instead of a fixed time, plus 50 ms so that
    // the request falls clearly after it.
    std::this_thread::sleep_until(credential.expiration + std::chrono::milliseconds(50));
    const std::string& token = credential.accessToken;
    Answer late = send(WS::AuthenticatedUserParameter(), "", token);
    EXPECT_EQ(late.status, 401);
    EXPECT_EQ(late.body.value("code", ""), "tokenExpired");
}

TEST_F(WebAPITest, RootLevelRecordsAndTheOwnFolder) {
    VQMItem myFolder = call(WS::MyFolderParameter());
    EXPECT_EQ(myFolder.identifier, "01");
    EXPECT_EQ(myFolder.isMyFolder, 1);
    EXPECT_TRUE(myFolder.parentIdentifier.empty());
    // The dedicated route and the lookup by identifier must yield equal records.
    EXPECT_EQ(call(WS::VQMItemParameter("01")), myFolder);

    auto volumes = call(WS::MyVolumesParameter());
    // Fatal, because the lines below index both elements. They also rely on the order of the
    // answer, with Archive first.
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].name, "Archive");
    EXPECT_EQ(volumes[0].role, VolumeRole::viewer);
    EXPECT_EQ(volumes[1].identifier, "100");
    EXPECT_EQ(volumes[1].role, VolumeRole::editor);

    VQMItem file = call(WS::VQMItemParameter("111"));
    EXPECT_EQ(file.parentIdentifier, "110");
    EXPECT_EQ(file.size, 8);
    EXPECT_EQ(file.volumeRole, VolumeRole::editor);
    EXPECT_EQ(call(WS::VQMItemParameter("130")).modificationDate, dateFromISO8601("2024-05-01T12:00:00Z"));
    LSResult own = call(WS::LSParameter("01", 0, 10));
    ASSERT_EQ(own.items.size(), 1u);
    // Closes the loop between listing and lookup: an item listed under "01" must name "01" as its
    // parent when fetched alone.
    EXPECT_EQ(call(WS::VQMItemParameter(own.items[0].identifier)).parentIdentifier, "01");

    EXPECT_EQ(send(WS::VQMItemParameter("999")).status, 404);
    std::string visitor = signIn("guest", "visit").body.value("accessToken", "");
    // A visitor has no own folder, which is answered as not found and not as forbidden.
    EXPECT_EQ(send(WS::MyFolderParameter(), "", visitor).status, 404);
    EXPECT_TRUE(send(WS::AuthenticatedUserParameter(), "", visitor).body.value("isVisitor", false));
}

TEST_F(WebAPITest, ListingHonoursOffsetAndLimit) {
    // Created out of alphabetical order, so the pages below can match only if the listing itself
    // sorts by name.
    for (const char* name : {"e.txt", "c.txt", "a.txt", "d.txt", "b.txt"})
        ASSERT_EQ(client().Post("/_emulator/items/files",
                                json{{"parentId", "01"}, {"name", name}, {"content", name}}.dump(), "application/json")
                      ->status,
                  200);
    // The seed's "mine.txt" sorts after the five.
    struct Case {
        std::int64_t offset, limit;
        std::vector<std::string> names;
    };
    // With six entries, offset 4 and limit 2 gives the last full page, and offset 5 with limit 200
    // is cut to one entry. An offset at or past the end, or a limit of 0, gives an empty page and
    // no error.
    const Case cases[] = {
        {0, 2, {"a.txt", "b.txt"}},
        {2, 2, {"c.txt", "d.txt"}},
        {4, 2, {"e.txt", "mine.txt"}},
        {5, 200, {"mine.txt"}},
        {6, 2, {}},
        {600, 200, {}},
        {0, 0, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        LSResult page = call(WS::LSParameter("01", cases[i].offset, cases[i].limit));
        // The total counts the whole folder, five created files plus the seeded one, whatever the
        // page holds. Even the empty pages must report 6.
        EXPECT_EQ(page.totalCount, 6u) << "case " << i;
        std::vector<std::string> names;
        for (const auto& item : page.items) names.push_back(item.name);
        EXPECT_EQ(names, cases[i].names) << "case " << i;
    }
    EXPECT_EQ(send(WS::LSParameter("01", -1, 2)).status, 400);
    EXPECT_EQ(send(WS::LSParameter("111", 0, 2)).status, 400);  // a file
}

TEST_F(WebAPITest, ChangesAppendEventsOfTheirKindsWithPaths) {
    // One second of slack keeps the first event inside the range even if its date is stored more
    // coarsely than this clock reads.
    Date start = std::chrono::system_clock::now() - std::chrono::seconds(1);
    VQMItem folder = call(WS::CreateFolderParameter(), WS::CreateFolderParameter::bodyData("Reports", "100"));
    EXPECT_EQ(folder.parentIdentifier, "100");
    // The order of these changes fixes the expected paths: item 130 is first renamed in the
    // volume's root, then moved, so its move event carries the new name below Reports.
    call(WS::RenameParameter("130", itemContentType), WS::RenameParameter::bodyData("minutes.txt"));
    call(WS::MoveParameter({}, true, false), WS::MoveParameter::bodyData("130", folder.identifier));
    call(WS::TrashParameter("110", folderContentType, {}, true, false));
    ASSERT_EQ(client().Put("/_emulator/items/120/content", "new bytes", "application/octet-stream")->status, 200);

    auto events = eventsSince(start);
    std::vector<std::tuple<VQMEvent::Kind, std::string, std::string>> seen;
    // A missing inode or path becomes an empty string, which then shows up as a mismatch in the
    // single comparison below.
    for (const auto& e : events) seen.emplace_back(e.kind, e.inode.value_or(""), e.path.value_or(""));
    using K = VQMEvent::Kind;
    std::vector<std::tuple<VQMEvent::Kind, std::string, std::string>> expected = {
        {K::create, folder.identifier, "Sales/Reports"},
        {K::rename, "130", "Sales/minutes.txt"},
        {K::move, "130", "Sales/Reports/minutes.txt"},
        {K::trash, "110", "Sales/Docs"},
        {K::modify, "120", "Sales/photo.png"},
    };
    EXPECT_EQ(seen, expected);
    // Dates must rise strictly, even for changes made in quick succession; otherwise a date could
    // not mark a single position in the feed.
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].date, events[i - 1].date) << i;

    // The feed starts at the given date, inclusive.
    auto fromThird = eventsSince(events[2].date);
    // Five events less the two before the move leave three, the move itself included.
    ASSERT_EQ(fromThird.size(), 3u);
    EXPECT_EQ(fromThird[0].id, events[2].id);
    EXPECT_EQ(send(WS::VQMItemParameter("111")).status, 404);  // below the trashed folder
}

TEST_F(WebAPITest, AddedEventsReachTheFeedAsTheyStand) {
    // The same instant as the date in the JSON below: 1,700,000,000 seconds after the epoch is
    // 2023-11-14T22:13:20Z. The feed is then read from exactly this date, which must include the
    // first event.
    const Date at = Date(std::chrono::seconds(1'700'000'000));
    const std::string body = R"([{"kind": "copy", "inode": "1", "toItem": {"inode": "2", "path": "Sales/b"},
                                   "date": "2023-11-14T22:13:20.000Z"},
                                  {"kind": "archive", "path": "Sales/c"},
                                  {"kind": "trash"}])";
    auto added = client().Post("/_emulator/events", body, "application/json");
    ASSERT_EQ(added->status, 201) << added->body;
    auto events = eventsSince(at);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, VQMEvent::Kind::copy);
    EXPECT_EQ(events[0].date, at);
    EXPECT_EQ(events[0].toItem, (VQMEventItem{"2", "Sales/b"}));
    // A kind the client does not know, here "archive", decodes to unknown and does not make the
    // whole feed fail.
    EXPECT_EQ(events[1].kind, VQMEvent::Kind::unknown);
    EXPECT_EQ(events[1].inode, std::nullopt);
    EXPECT_EQ(events[1].path, "Sales/c");
    EXPECT_EQ(events[2].path, std::nullopt);
    // Undated events come after every earlier one.
    EXPECT_GT(events[2].date, events[1].date);
    EXPECT_GT(events[1].date, at);

    // One defect each: no kind, an unknown field, an unreadable date, a toItem that is not an
    // object, and a list element that is not an object.
    for (const char* bad : {R"({"inode": "1"})", R"({"kind": "copy", "colour": "red"})",
                            R"({"kind": "copy", "date": "yesterday"})", R"({"kind": "copy", "toItem": 3})", "[1]"}) {
        EXPECT_EQ(client().Post("/_emulator/events", bad, "application/json")->status, 400) << bad;
    }
}

TEST_F(WebAPITest, RefusedChangesSayWhy) {
    Answer conflict = send(WS::CreateFolderParameter(), WS::CreateFolderParameter::bodyData("Docs", "100"));
    EXPECT_EQ(conflict.status, 409);
    // The conflict answer identifies the existing item that holds the name, not just the fact of a
    // clash.
    EXPECT_EQ(conflict.body["info"]["id"], "110");
    EXPECT_EQ(conflict.body["info"]["name"], "Docs");
    struct Case {
        Answer answer;
        int status;
    };
    // Sent in the order written against the same state. Moving folder 110 into itself is refused,
    // while moving file 130 into it succeeds; the own folder cannot be trashed. The knocks cover a
    // free name, a taken name, a volume with the viewer role and a parent that is a file.
    const Case cases[] = {
        {send(WS::CreateFolderParameter(), WS::CreateFolderParameter::bodyData("New", "200")), 403},  // viewer
        {send(WS::CreateFolderParameter(), WS::CreateFolderParameter::bodyData("a/b", "100")), 400},
        {send(WS::CreateFolderParameter(), "{\"name\": 1}"), 400},
        {send(WS::RenameParameter("110", itemContentType), WS::RenameParameter::bodyData("x")), 400},  // a folder
        {send(WS::RenameParameter("100", folderContentType), WS::RenameParameter::bodyData("x")), 403},  // volume
        {send(WS::MoveParameter({}, false, false), WS::MoveParameter::bodyData("110", "110")), 400},
        {send(WS::MoveParameter({}, false, false), WS::MoveParameter::bodyData("130", "110")), 200},
        {send(WS::TrashParameter("01", folderContentType, {}, true, false)), 403},
        {send(WS::VQMKnockParameter("new.txt", 10, "100")), 200},
        {send(WS::VQMKnockParameter("Docs", 10, "100")), 409},
        {send(WS::VQMKnockParameter("new.txt", 10, "200")), 403},
        {send(WS::VQMKnockParameter("new.txt", 10, "111")), 400},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].answer.status, cases[i].status) << "case " << i << ": " << cases[i].answer.body.dump();
}

TEST_F(WebAPITest, MultipartUploadOfANewFileAndOfNewContents) {
    // The parts hold 3000 and 3 bytes, matching the 3003 declared when the upload is created.
    const std::string one(3000, 'x'), two = "end";
    MultiPartUpload upload =
        call(WS::CreateMultiPartUploadParameter(), WS::CreateMultiPartUploadParameter::bodyData("110", 3003));
    std::vector<std::string> etags;
    // Part numbers start at 1. The ETags are collected in part order, the order in which
    // completion receives them.
    for (auto [number, bytes] : {std::pair{1, one}, std::pair{2, two}}) {
        PresignedURL address = call(WS::PresignedURLParameter("110", upload.key, number));
        EXPECT_EQ(address.partNumber, static_cast<std::uint32_t>(number));
        // client() already knows the host, so only path and query of the presigned address are
        // used. No bearer token is sent, and the checksum header is the Base64 MD5 of this part
        // alone.
        auto put = client().Put(pathAndQuery(address.url).c_str(), {{"Content-MD5", md5Base64(bytes)}}, bytes,
                                "application/octet-stream");
        ASSERT_EQ(put->status, 200);
        etags.push_back(put->get_header_value("ETag"));
    }
    EXPECT_EQ(send(WS::PresignedURLForModificationParameter("110", upload.key, 1)).status, 404);  // other family
    // The fraction of a second is deliberate: the comparison after completion fails if
    // milliseconds are lost on the way.
    Date mtime = *dateFromISO8601("2025-01-02T03:04:05.678Z");
    VQMItem file = call(WS::CompleteMultiPartUploadParameter(),
                        WS::CompleteMultiPartUploadParameter::bodyData("110", upload.key, etags, "joined.bin", mtime));
    EXPECT_EQ(file.name, "joined.bin");
    EXPECT_EQ(file.size, 3003);
    EXPECT_EQ(file.modificationDate, mtime);
    EXPECT_EQ(client().Get(("/_emulator/items/" + file.identifier + "/content").c_str())->body, one + two);

    // New contents of the same file, in one part.
    MultiPartUpload change = call(WS::CreateMultiPartUploadForModificationParameter(),
                                  WS::CreateMultiPartUploadForModificationParameter::bodyData(file.identifier, 5));
    PresignedURL address = call(WS::PresignedURLForModificationParameter(file.identifier, change.key, 1));
    auto put = client().Put(pathAndQuery(address.url).c_str(), {{"Content-MD5", md5Base64("fresh")}}, "fresh",
                            "application/octet-stream");
    VQMItem changed =
        call(WS::CompleteMultiPartUploadForModificationParameter(),
             WS::CompleteMultiPartUploadForModificationParameter::bodyData(
                 file.identifier, change.key, {put->get_header_value("ETag")}, std::nullopt));
    // Replacing contents must keep the identifier and report the new size, the five bytes of
    // "fresh".
    EXPECT_EQ(changed.identifier, file.identifier);
    EXPECT_EQ(changed.size, 5);
    EXPECT_EQ(client().Get(("/_emulator/items/" + file.identifier + "/content").c_str())->body, "fresh");
    auto events = eventsSince(std::nullopt);
    // Fatal, because size() - 2 is unsigned and would wrap around with fewer than two events. The
    // last two must be create and modify, so uploading parts adds no events of its own after them.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].kind, VQMEvent::Kind::create);
    EXPECT_EQ(events.back().kind, VQMEvent::Kind::modify);

    // Aborting discards the upload and its parts.
    MultiPartUpload dropped =
        call(WS::CreateMultiPartUploadParameter(), WS::CreateMultiPartUploadParameter::bodyData("110", 1));
    call(WS::AbortMultiPartUploadParameter("110", dropped.key));
    // An empty list also shows that the two completed uploads are gone, not just the aborted one.
    EXPECT_TRUE(parse(client().Get("/_emulator/uploads")).empty());
    EXPECT_EQ(send(WS::AbortMultiPartUploadParameter("110", dropped.key)).status, 404);
    EXPECT_EQ(send(WS::CreateMultiPartUploadParameter(), WS::CreateMultiPartUploadParameter::bodyData("200", 1)).status,
              403);
}

TEST_F(WebAPITest, IdentifiersThatAreNotUTF8AreNotFound) {
    // Written as raw paths to control the escapes exactly. The byte FF cannot occur in UTF-8, and
    // C3 opens a two-byte sequence that 28 does not continue.
    for (const std::string path : {"/api/v1/items/a%FFb", "/api/v1/items/a%FFb/children?offset=0&limit=5",
                                   "/api/v1/items/%C3%28/download"}) {
        SCOPED_TRACE(path);
        auto answer = client().Get(path.c_str(), {{"Authorization", "Bearer " + token_}});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404);
        // The error body must itself be valid JSON; nlohmann's dump throws by default on a string
        // that is not UTF-8, so echoing such an identifier unchanged would break the answer.
        EXPECT_TRUE(parse(answer).contains("code")) << answer->body;
    }
    auto admin = client().Get("/_emulator/items/a%FFb/content");
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->status, 404);
    // What was received is answered too.
    EXPECT_EQ(client().Get("/_emulator/requests")->status, 200);
}

TEST_F(WebAPITest, AGeneratedFileIsDownloadedAsItsBytes) {
    DownloadURL link = call(WS::DownloadParameter("120"));
    ASSERT_TRUE(link.url);
    std::string expected;
    // Each expected byte is computed from its position, so a shifted, shortened or reordered body
    // is noticed.
    for (std::uint64_t i = 0; i < 2000; ++i) expected.push_back(generatedByte(i));
    EXPECT_EQ(client().Get(pathAndQuery(*link.url).c_str())->body, expected);
    EXPECT_EQ(client().Get("/_emulator/items/120/content")->body, expected);
}

TEST_F(WebAPITest, DownloadThumbnailAndSearch) {
    DownloadURL link = call(WS::DownloadParameter("111"));
    ASSERT_TRUE(link.url);
    EXPECT_GT(*link.expiresAt, std::chrono::system_clock::now());
    EXPECT_EQ(client().Get(pathAndQuery(*link.url).c_str())->body, "the plan");
    EXPECT_EQ(send(WS::DownloadParameter("110")).status, 400);

    // Goes through client() directly because send parses bodies as JSON and would lose the image
    // bytes. That is also why the Authorization header is set by hand.
    auto thumbnail = [&](const std::string& id) {
        WS::FetchThumbnailParameter p(id, {{"max_width", "16"}, {"max_height", "8"}, {"pixel_ratio", "2"}}, true,
                                      false);
        return client().Get((p.path() + "?" + encodeQuery(p.queryItems())).c_str(),
                            {{"Authorization", "Bearer " + token_}});
    };
    auto png = thumbnail("120");
    ASSERT_EQ(png->status, 200);
    // A PNG begins with an 8-byte signature, then the IHDR chunk's length and type at 8 and 12,
    // its width at 16 and its height at 20. Reading both sizes therefore needs 24 bytes.
    ASSERT_GE(png->body.size(), 24u);
    EXPECT_EQ(png->body.substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto bigEndian = [&](std::size_t at) {
        std::uint32_t v = 0;
        // The cast prevents sign extension of bytes above 7F, which would overwrite the higher
        // bits. The bytes 00 00 00 20 give 32.
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png->body[at + i]);
        return v;
    };
    EXPECT_EQ(bigEndian(16), 32u);  // width × pixel ratio
    EXPECT_EQ(bigEndian(20), 16u);
    EXPECT_EQ(thumbnail("111")->status, 404);

    // Upper case finds names in lower case, so the search ignores case. The second argument is the
    // offset: below, an offset of 3 leaves one of the four hits.
    SearchResult hits = call(WS::VQMSearchFolderItemsParameter("TXT", 0));
    std::vector<std::string> names;
    for (const auto& item : hits.items) names.push_back(item.name);
    EXPECT_EQ(names, (std::vector<std::string>{"old.txt", "mine.txt", "plan.txt", "notes.txt"}));
    EXPECT_EQ(hits.totalCount, 4);
    EXPECT_EQ(call(WS::VQMSearchFolderItemsParameter("txt", 3)).items.size(), 1u);

    // A visitor's count leaves out the own folder, so that paging by it
    // reaches every hit.
    token_ = signIn("guest", "visit").body.value("accessToken", "");
    SearchResult visitorHits = call(WS::VQMSearchFolderItemsParameter("txt", 0));
    EXPECT_EQ(visitorHits.totalCount, 3);
    EXPECT_EQ(visitorHits.items.size(), 3u);
}

} // namespace
} // namespace orvane::emulator::testing

namespace orvane::emulator::testing {
namespace {

// A seed may give any identifier: requests naming it reach it, and its
// download address leads to its bytes.
TEST_F(WebAPITest, DownloadAddressOfIdentifiersWithReservedCharacters) {
    // Each identifier breaks a different shortcut in building addresses: a bare "50%" is an
    // incomplete escape, "?" and "#" would end the path, "/" would split it, "+" may be read as a
    // space, and "%41" would become "A" if decoded once too often.
    startEmulator(std::nullopt, R"({
      "client": {"id": "test-client", "secret": "test-secret"},
      "enterprise": {"name": "Example Team", "storageType": "OBJECT STORAGE"},
      "users": [{"login": "alice", "password": "wonderland", "email": "alice@example.com"}],
      "volumes": [{"id": "100", "name": "Sales", "role": "editor", "items": [
        {"id": "a b", "name": "1.txt", "content": "one"},
        {"id": "50%", "name": "2.txt", "content": "two"},
        {"id": "q?x=1#f", "name": "3.txt", "content": "three"},
        {"id": "p+q&r", "name": "4.txt", "content": "four"},
        {"id": "caf\u00e9", "name": "5.txt", "content": "five"},
        {"id": "x/y", "name": "6.txt", "content": "six"},
        {"id": "%41", "name": "7.txt", "content": "seven"}]}]
    })");
    // The restarted emulator has its own seed, so alice signs in again before call is used.
    token_ = signIn("alice", "wonderland").body.value("accessToken", "");
    // The first element is spelled as a pair to fix the list's type; the braced ones convert to
    // it. The escaped letter must yield the same UTF-8 identifier here as the JSON escape does in
    // the seed.
    for (auto [id, bytes] : {std::pair{"a b", "one"}, {"50%", "two"}, {"q?x=1#f", "three"}, {"p+q&r", "four"},
                             {"caf\u00e9", "five"}, {"x/y", "six"}, {"%41", "seven"}}) {
        SCOPED_TRACE(id);
        DownloadURL link = call(WS::DownloadParameter(id));
        ASSERT_TRUE(link.url);
        // Tests the second half of the round trip: the identifier was escaped by the parameter
        // type on the way in, and now the address made by the service must lead back to the same
        // item's bytes.
        auto answer = client().Get(pathAndQuery(*link.url).c_str());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200) << answer->body;
        EXPECT_EQ(answer->body, bytes);
    }
}

} // namespace
} // namespace orvane::emulator::testing
