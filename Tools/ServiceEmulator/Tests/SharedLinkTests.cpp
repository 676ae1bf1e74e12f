// Shared links through Common's own client: draft links, their filling and
// deletion, the default password, files uploaded into a draft, and the
// admin listing of the links.

#include "Common/OAuthManager.h"
#include "Common/OrvaneBackend.h"
#include "Common/OrvaneError.h"
#include "Common/SharedLinkUpload.h"
#include "Common/WebConnection.h"
#include "Common/WebService/WebService.h"
#include "Platform/Foundation/CancellationError.h"
#include "Tools/ServiceEmulator/Tests/EmulatorFixture.h"

#include <thread>

namespace orvane::emulator::testing {
namespace {

using nlohmann::json;
namespace WS = orvane::WebService;

// Points the client library at the emulator and signs in as alice before each test. Calls through
// connection_ exercise the client's own requests and decoding, while client() talks to the
// emulator directly for faults, listings and hand-made requests.
class SharedLinkServiceTest : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        // The file has to name the emulator's port, so it is written after the base SetUp has
        // started the emulator, and before the backend is looked up by name.
        const auto settings = folder_.path / "backends.json";
        std::ofstream(settings) << json{{"local",
                                         {{"domain", "127.0.0.1:" + std::to_string(emulator().port())},
                                          {"clientID", "test-client"},
                                          {"clientSecret", "test-secret"}}}}
                                       .dump();
        ::setenv("ORVANE_BACKENDS_FILE", settings.c_str(), 1);
        backend_ = OrvaneBackend::named(OrvaneBackend::Environment::local);
        // A session of its own, closed before the emulator stops.
        connection_ = std::make_unique<WebConnection>(*backend_, false, std::make_shared<foundation::URLSession>());
        signInAs("alice", "wonderland");
    }
    // The credential and the environment variable belong to the whole process, so both are cleared
    // to keep the next test from starting with this one's login or settings file.
    void TearDown() override {
        connection_.reset();
        OAuthManager::shared().setCredential(std::nullopt);
        ::unsetenv("ORVANE_BACKENDS_FILE");
    }

    // Trades the login and password for a credential and makes it the shared one. Later calls
    // through connection_ then run as this user, which lets a test switch users in the middle.
    void signInAs(const std::string& login, const std::string& password) {
        Credential credential = connection_->makeAPICall(
            WS::CredentialParameter(),
            WS::CredentialParameter::dataForCreate("test-client", "test-secret", {login, password}, std::nullopt,
                                                   std::nullopt),
            false);
        OAuthManager::shared().setCredential(credential);
    }

    // The draft belongs to whoever is signed in at the time; another user cannot reach it.
    SharedLink createDraft() {
        return connection_->makeAPICall(WS::CreateDraftSharedLinkParameter({}, true, true),
                                        WS::CreateDraftSharedLinkParameter::bodyData(), false);
    }
    // Success turns the draft into a finished link under the same identifier, after which it can
    // be neither filled nor deleted as a draft. A refusal throws and leaves the draft open for
    // another try.
    SharedLink fill(int64_t id, const SharedLinkRequest& request) {
        return connection_->makeAPICall(WS::UpdateDraftSharedLinkParameter(id), encodeBody(request), false);
    }
    // The status an error answer of `call` carried.
    template <typename Call>
    int statusOf(Call&& call) {
        // A call that returns counts as 200, and an OrvaneError that carries no status gives -1.
        // Other exceptions are not caught here and fail the test.
        try {
            call();
        } catch (const OrvaneError& error) {
            return error.status() ? numericValue(*error.status()) : -1;
        }
        return 200;
    }
    std::filesystem::path writeFile(const std::string& name, const std::string& bytes) {
        auto path = folder_.path / name;
        // The stream is a temporary, so the file is flushed and closed when this statement ends
        // and is complete before an uploader opens it. Binary mode keeps the bytes as given.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Read through the admin address, not through the client library, so it shows what the service
    // holds independently of the client's decoding.
    json links() { return parse(client().Get("/_emulator/shared-links")); }

    TempDirectory folder_;
    std::optional<OrvaneBackend> backend_;
    std::unique_ptr<WebConnection> connection_;
};

TEST_F(SharedLinkServiceTest, ADraftFilledWithItemsBecomesALinkWithItsAddressesAndRecipients) {
    SharedLink draft = createDraft();
    EXPECT_TRUE(draft.isDraft);
    // The access keys come only with the finished link; a draft has none yet.
    EXPECT_FALSE(draft.downloadAccessKey);
    SharedLinkRequest request;
    request.itemIDs = std::vector<std::string>{"111", "130"};
    request.authenticationMethod = "email";
    request.title = "Plans";
    // One plain address and one with a display name: both have to come back exactly as sent.
    request.mails = std::vector<AuthorizedRecipientAttribute>{{std::nullopt, "bob@example.com"},
                                                             {std::nullopt, "Carol <carol@example.org>"}};
    request.startedAt = "2027-01-02T10:00:00+09:00";
    request.expiredAt = "2027-01-09T10:00:00+09:00";
    request.notification = true;
    SharedLink link = fill(draft.identifier, request);
    EXPECT_FALSE(link.isDraft);
    EXPECT_EQ(link.title, "Plans");
    EXPECT_EQ(link.authenticationMethod, SharedLink::AuthenticationMethod::email);
    // Asserted, not just expected, because the next line dereferences both keys.
    ASSERT_TRUE(link.downloadAccessKey && link.previewAccessKey);
    EXPECT_NE(*link.downloadAccessKey, *link.previewAccessKey);
    ASSERT_EQ(link.recipients.size(), 2u);
    EXPECT_EQ(link.recipients[1].mail, "Carol <carol@example.org>");

    json listed = links();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], draft.identifier);
    EXPECT_EQ(listed[0]["draft"], false);
    EXPECT_EQ(listed[0]["title"], "Plans");
    EXPECT_EQ(listed[0]["itemIds"], json::array({"111", "130"}));
    EXPECT_EQ(listed[0]["files"], json::array());
    EXPECT_EQ(listed[0]["recipients"], json::array({"bob@example.com", "Carol <carol@example.org>"}));
    EXPECT_EQ(listed[0]["hasPassword"], false);
    EXPECT_EQ(listed[0]["notify"], true);

    // A finished link is no draft any more.
    EXPECT_EQ(statusOf([&] { fill(draft.identifier, request); }), 409);
    EXPECT_EQ(statusOf([&] { connection_->makeAPICall(WS::DeleteDraftSharedLinkParameter(draft.identifier),
                                                      std::nullopt, false); }),
              409);
}

TEST_F(SharedLinkServiceTest, TheServiceRefusesSettingsThatMakeNoLink) {
    const int64_t id = createDraft().identifier;
    // A request that would be accepted as it stands. Each case starts from a fresh copy and spoils
    // one setting, so the refusal can be traced to that setting.
    auto base = [] {
        SharedLinkRequest r;
        r.itemIDs = std::vector<std::string>{"111"};
        r.authenticationMethod = "none";
        r.title = "t";
        return r;
    };
    struct Case {
        const char* what;
        std::function<void(SharedLinkRequest&)> change;
        int status;
    };
    // Settings that are wrong in themselves give 400, while a well-formed request naming an item
    // that does not exist gives 404. For the dates, a time without an offset is refused, and so is
    // an expiry of 1 January for a start on 2 January.
    const std::vector<Case> cases = {
        {"empty title", [](auto& r) { r.title = ""; }, 400},
        {"unknown method", [](auto& r) { r.authenticationMethod = "secret"; }, 400},
        {"e-mail without recipients", [](auto& r) { r.authenticationMethod = "email"; }, 400},
        {"password without password", [](auto& r) { r.authenticationMethod = "password"; r.password = ""; }, 400},
        {"date without zone", [](auto& r) { r.startedAt = "2027-01-02T10:00:00"; }, 400},
        {"expiry before start", [](auto& r) { r.startedAt = "2027-01-02T10:00:00+09:00";
                                               r.expiredAt = "2027-01-01T10:00:00+09:00"; }, 400},
        {"unknown item", [](auto& r) { r.itemIDs = std::vector<std::string>{"999"}; }, 404},
    };
    for (const auto& c : cases) {
        SharedLinkRequest request = base();
        c.change(request);
        EXPECT_EQ(statusOf([&] { fill(id, request); }), c.status) << c.what;
    }
    EXPECT_EQ(links()[0]["draft"], true);  // still a draft after every refusal
    // The settings are valid here, so the 404 is for the draft's identifier alone.
    EXPECT_EQ(statusOf([&] { fill(id + 1000, base()); }), 404);
    SharedLinkRequest password = base();
    password.authenticationMethod = "password";
    password.password = "s3cret";
    // The same draft is still good after all the refusals and becomes a link on the first valid
    // request.
    EXPECT_EQ(fill(id, password).authenticationMethod, SharedLink::AuthenticationMethod::password);
    EXPECT_EQ(links()[0]["hasPassword"], true);
    // Searches the whole entry as text, so the password may not appear under any key; the listing
    // only tells that there is one.
    EXPECT_EQ(links()[0].dump().find("s3cret"), std::string::npos);
}

TEST_F(SharedLinkServiceTest, DeletingADraftForgetsItAndItsFilesAndOtherUsersCannotReachIt) {
    const int64_t id = createDraft().identifier;
    signInAs("guest", "visit");
    // Another user's draft gets the same 404 as one that does not exist, as the second deletion
    // below shows, so the answer does not reveal that the draft is there.
    EXPECT_EQ(statusOf([&] { connection_->makeAPICall(WS::DeleteDraftSharedLinkParameter(id), std::nullopt, false); }),
              404);
    signInAs("alice", "wonderland");
    SharedLinkUploadService service(*connection_);
    // Gives the draft a finished file, so that the deletion has more than an empty draft to
    // remove. The null argument means that no progress is followed.
    MultipartUploader(*connection_, writeFile("a.txt", "abc"), std::to_string(id), service).upload(nullptr);
    connection_->makeAPICall(WS::DeleteDraftSharedLinkParameter(id), std::nullopt, false);
    EXPECT_EQ(links(), json::array());
    EXPECT_EQ(statusOf([&] { connection_->makeAPICall(WS::DeleteDraftSharedLinkParameter(id), std::nullopt, false); }),
              404);
}

TEST_F(SharedLinkServiceTest, TheDefaultPasswordStaysTheSameForTheRun) {
    // The first of the two flags decides whether characters other than digits may occur: the call
    // further down passes false for it and expects digits only.
    WS::GetDefaultPasswordOfSharedLinkParameter parameter("/item_mails/default_password", {}, true, true);
    const std::string first = connection_->makeAPICall(parameter, std::nullopt, false).password;
    EXPECT_EQ(first.size(), 12u);
    // Asking again with the same settings has to return the same password, not a new one.
    EXPECT_EQ(connection_->makeAPICall(parameter, std::nullopt, false).password, first);
    const std::string digits =
        connection_->makeAPICall(WS::GetDefaultPasswordOfSharedLinkParameter("/item_mails/default_password", {},
                                                                             false, true),
                                 std::nullopt, false)
            .password;
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(SharedLinkServiceTest, FilesUploadedIntoADraftArriveWholeInPartsWithProgress) {
    const int64_t id = createDraft().identifier;
    // Two full parts and a remainder of 12345 bytes, so the file is sent in three parts, the last
    // one shorter.
    std::string big(static_cast<size_t>(MultipartUploader::partSize * 2 + 12345), '\0');
    // The values run 0, 7, 14 and so on, and repeat after 253 bytes, so the content is not one
    // uniform byte.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 253);
    SharedLinkUploadService service(*connection_);
    struct File {
        std::string name;
        std::string bytes;
    };
    // An empty file, one of several parts, and one with a name and content outside ASCII. Sizes
    // count bytes, not characters: the three characters of the last file take nine bytes in UTF-8.
    for (const File& file : {File{"empty.txt", ""}, File{"big.bin", big}, File{"名前.txt", "日本語"}}) {
        auto progress = foundation::Progress::create(static_cast<int64_t>(file.bytes.size()));
        MultipartUploader uploader(*connection_, writeFile(file.name, file.bytes), std::to_string(id), service);
        PostedItem posted = uploader.upload(progress);
        // The expected MD5 is computed here from the original bytes, so a part lost or changed on
        // the way would show.
        EXPECT_EQ(posted, (PostedItem{file.name, static_cast<int64_t>(file.bytes.size()), md5Hex(file.bytes)}));
        // With a total of zero there is no meaningful fraction, so progress is checked only for
        // files with content.
        if (!file.bytes.empty()) {
            EXPECT_DOUBLE_EQ(progress->fractionCompleted(), 1.0) << file.name;
        }
    }
    // No item identifiers are set: the uploaded files alone are enough to make a link.
    SharedLinkRequest request;
    request.authenticationMethod = "none";
    request.title = "Files";
    fill(id, request);
    json listed = links()[0];
    EXPECT_EQ(listed["itemIds"], json::array());
    ASSERT_EQ(listed["files"].size(), 3u);
    // Files are listed in the order they were uploaded, so the big one, sent second, is at index
    // 1.
    EXPECT_EQ(listed["files"][1], (json{{"name", "big.bin"}, {"size", big.size()}, {"md5", md5Hex(big)}}));
    // Three parts were sent for the big file.
    int parts = 0;
    // Counts the requests of the whole test. The empty file adds nothing, as it is completed
    // without sending a part.
    for (const auto& r : emulator().receivedRequests())
        if (r.method == "PUT" && r.path.rfind("/storage/shared-link-uploads/", 0) == 0) ++parts;
    EXPECT_EQ(parts, 4);  // three of the big file, one of the Japanese one
}

TEST_F(SharedLinkServiceTest, APartFailingOnceIsSentAgainAndARefusedOrCancelledUploadIsAborted) {
    const int64_t id = createDraft().identifier;
    SharedLinkUploadService service(*connection_);
    // Exactly three full parts, so there are still parts to come when the first one fails or is
    // delayed.
    const auto path = writeFile("big.bin", std::string(static_cast<size_t>(MultipartUploader::partSize * 3), 'x'));

    // Makes the storage answer the next part with the given status. No count is given, and the
    // fault is then used up by one request, which is why the retry below gets through.
    auto fault = [&](int status) {
        client().Post("/_emulator/faults",
                      json{{"method", "PUT"}, {"pathPrefix", "/storage/shared-link-uploads/"}, {"action", "status"},
                           {"status", status}}
                          .dump(),
                      "application/json");
    };
    // A part the storage fails once is sent again; one it refuses ends the upload.
    fault(500);
    auto progress = foundation::Progress::create(MultipartUploader::partSize * 3);
    MultipartUploader retried(*connection_, path, std::to_string(id), service);
    EXPECT_EQ(retried.upload(progress).size, MultipartUploader::partSize * 3);
    EXPECT_DOUBLE_EQ(progress->fractionCompleted(), 1.0);  // the failed attempt counts nothing
    fault(403);
    MultipartUploader failing(*connection_, path, std::to_string(id), service);
    // Unlike the 500, a 403 is not tried again: the upload throws, and its open upload is aborted
    // on the way out.
    EXPECT_ANY_THROW(failing.upload(nullptr));

    // A cancel while a part is in flight (the parts are slowed down).
    client().Post("/_emulator/faults",
                  json{{"method", "PUT"}, {"pathPrefix", "/storage/shared-link-uploads/"}, {"action", "delay"},
                       {"delayMs", 300}, {"count", 10}}
                      .dump(),
                  "application/json");
    MultipartUploader cancelled(*connection_, path, std::to_string(id), service);
    // upload() blocks the test's thread, so the cancel has to come from another one. It is sent
    // after 100 ms, while the part held back for 300 ms is still waiting for its answer.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancelled.cancel();
    });
    EXPECT_ANY_THROW(cancelled.upload(nullptr));
    // Joined before the uploader goes out of scope, since the thread holds a reference to it.
    canceller.join();
    MultipartUploader early(*connection_, path, std::to_string(id), service);
    // A cancel given before the start is remembered: upload() throws at once, without opening
    // anything on the service.
    early.cancel();
    EXPECT_THROW(early.upload(nullptr), foundation::CancellationError);

    ASSERT_EQ(links()[0]["files"].size(), 1u);  // the retried one only
    int aborts = 0;
    for (const auto& r : emulator().receivedRequests())
        if (r.method == "DELETE" && r.path.find("/uploads") != std::string::npos && r.status == 200) ++aborts;
    // One abort for the upload refused with 403 and one for the upload cancelled in flight. The
    // retried upload was completed, and the early cancel never opened one, so neither has anything
    // to abort.
    EXPECT_EQ(aborts, 2);
}

TEST_F(SharedLinkServiceTest, PartsNeedAValidAddressAndAMatchingDigest) {
    const int64_t id = createDraft().identifier;
    // Uses the upload service step by step instead of MultipartUploader, so that the test can send
    // parts of its own making to the address.
    const std::string key = SharedLinkUploadService(*connection_).createUpload(std::to_string(id), "a.txt", 3).key;
    const std::string address = SharedLinkUploadService(*connection_).partURL(std::to_string(id), key, 1);
    const std::string target = pathAndQuery(address);
    // A well-formed digest, but of "xyz" while the body is "abc", so the address is accepted and
    // the content is refused with 400.
    httplib::Headers wrongDigest{{"Content-MD5", md5Base64("xyz")}};
    EXPECT_EQ(client().Put(target.c_str(), wrongDigest, "abc", "application/octet-stream")->status, 400);
    std::string forged = target;
    // Changes the last character to '0', or to '1' if it was '0' already, so the address always
    // differs from the signed one.
    forged[forged.size() - 1] = forged.back() == '0' ? '1' : '0';
    EXPECT_EQ(client().Put(forged.c_str(), "abc", "application/octet-stream")->status, 403);
    EXPECT_EQ(statusOf([&] {
                  // A file name that holds a path is refused when the upload is created, before
                  // any part could be sent.
                  connection_->makeAPICall(WS::CreateSharedLinkUploadParameter(std::to_string(id)),
                                           WS::CreateSharedLinkUploadParameter::bodyData("../x", 3), false);
              }),
              400);
    // Completing with parts that do not add up is refused.
    EXPECT_EQ(statusOf([&] { SharedLinkUploadService(*connection_).completeUpload(std::to_string(id), key, {}); }),
              400);
    // The draft and its open upload are still there at this point; the reset has to drop the links
    // as well.
    client().Post("/_emulator/reset", "", "application/json");
    EXPECT_EQ(links(), json::array());
}

} // namespace
} // namespace orvane::emulator::testing
