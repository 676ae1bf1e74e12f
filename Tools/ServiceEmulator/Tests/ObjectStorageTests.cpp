/*
 * These tests send parts to the emulator's storage addresses over HTTP and compare the answers
 * with what the emulator then reports as stored. Uploads are opened and completed directly on the
 * emulator's state, while parts and downloads travel through signed addresses, so the signature,
 * expiry and digest checks run as they would for a real client. An upload has to be opened before
 * its parts are sent, and its parts stored before completion, which takes their ETags. The admin
 * listing of uploads shows what was really kept.
 */
#include "Tools/ServiceEmulator/Sources/IsoDate.h"
#include "Tools/ServiceEmulator/Tests/EmulatorFixture.h"

namespace orvane::emulator::testing {
namespace {

using nlohmann::json;

class ObjectStorageTest : public EmulatorTest {
protected:
    // The target "110" and the false flag have to be repeated when the upload is completed. The
    // size is only a declaration here: it is compared with the stored parts at completion, not
    // when a part arrives.
    std::string openUpload(std::int64_t size) { return emulator().state().createUpload(false, "110", size).key; }

    // Gives null when no upload with this key is listed, as after completion. An upload that is
    // open but has no parts gives an empty array instead; empty() is true for both.
    json storedParts(const std::string& key) {
        for (const auto& upload : parse(client().Get("/_emulator/uploads")))
            if (upload["key"] == key) return upload["parts"];
        return nullptr;
    }
};

TEST_F(ObjectStorageTest, PartWithMatchingDigestIsStoredAndAnsweredWithItsETag) {
    std::string key = openUpload(11);
    auto result = putPart(key, 1, "hello world", md5Base64("hello world"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    // The header carries the hex MD5 in double quotes, while the admin listing below has the same
    // digest without them.
    EXPECT_EQ(result->get_header_value("ETag"), "\"" + md5Hex("hello world") + "\"");
    json parts = storedParts(key);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0]["partNumber"], 1);
    EXPECT_EQ(parts[0]["size"], 11);
    EXPECT_EQ(parts[0]["etag"], md5Hex("hello world"));
}

TEST_F(ObjectStorageTest, DigestProblemsAreRefusedWithAnErrorBodyAndNothingStored) {
    struct Case {
        std::optional<std::string> header;
        std::string code;
    };
    // The first digest is well formed but belongs to other content, so it fails the comparison
    // (bad_digest). The other two cannot be read as an MD5 at all, so they are refused for their
    // form (invalid_digest).
    const Case cases[] = {
        {md5Base64("something else"), "bad_digest"},
        {"not base64!", "invalid_digest"},
        {foundation::base64EncodedString("short"), "invalid_digest"},  // valid Base64, not 16 bytes
    };
    std::string key = openUpload(4);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto result = putPart(key, 1, "body", cases[i].header);
        ASSERT_TRUE(result) << "case " << i;
        EXPECT_EQ(result->status, 400) << "case " << i;
        EXPECT_FALSE(result->has_header("ETag")) << "case " << i;
        EXPECT_EQ(parse(result)["code"], cases[i].code) << "case " << i;
    }
    // Every case above used this same upload and part number, so a part stored by any of them
    // would show up here.
    EXPECT_TRUE(storedParts(key).empty());
    // The connection is still usable after refusals: a good part follows.
    EXPECT_EQ(putPart(key, 1, "body", md5Base64("body"))->status, 200);
}

TEST_F(ObjectStorageTest, EmptyPartHasTheDigestOfNoBytes) {
    std::string key = openUpload(0);
    // Both digests are written out as literals, so this test does not depend on the helpers that
    // compute them elsewhere.
    auto result = putPart(key, 1, "", std::string("1B2M2Y8AsgTpgAmY7PhCfg=="));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("ETag"), "\"d41d8cd98f00b204e9800998ecf8427e\"");
}

TEST_F(ObjectStorageTest, AddressesWithWrongSignatureOrPastExpiryAreRefused) {
    std::string key = openUpload(4);
    std::string path = "/storage/uploads/" + key + "/1";
    // The signer takes its expiry in seconds, hence the division.
    std::int64_t now = nowMilliseconds() / 1000;
    std::string good = pathAndQuery(emulator().partAddress(key, 1));
    std::string otherPart = pathAndQuery(emulator().partAddress(key, 2));
    struct Case {
        std::string target;
        std::string code;
    };
    // In order: a proper signature five seconds past its expiry, a signer with another secret, a
    // signature made for GET, the query of part 2 on the path of part 1, one changed character,
    // and no query at all. Only the first has a signature that matches, which is why it alone is
    // reported as expired. The changed character becomes '0', or '1' if it was '0' already, so it
    // differs whatever the signature ends with.
    const Case cases[] = {
        {path + "?" + emulator().signer().query("PUT", path, now - 5), "address_expired"},
        {path + "?" + AddressSigner("another run").query("PUT", path, now + 600), "signature_mismatch"},
        {path + "?" + emulator().signer().query("GET", path, now + 600), "signature_mismatch"},
        {path + otherPart.substr(otherPart.find('?')), "signature_mismatch"},
        {good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0"), "signature_mismatch"},
        {path, "signature_mismatch"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Sent without putPart because the target has to go out exactly as built. The digest is
        // right for the body, so the address is the only thing left to refuse.
        auto result = client().Put(cases[i].target.c_str(), httplib::Headers{{"Content-MD5", md5Base64("body")}},
                                   "body", "application/octet-stream");
        ASSERT_TRUE(result) << "case " << i;
        EXPECT_EQ(result->status, 403) << "case " << i;
        EXPECT_EQ(parse(result)["code"], cases[i].code) << "case " << i;
    }
    EXPECT_TRUE(storedParts(key).empty());
}

TEST_F(ObjectStorageTest, PartsOfUnknownUploadsOrOutOfRangeNumbersAreRefused) {
    std::string key = openUpload(4);
    EXPECT_EQ(putPart("0123456789abcdef", 1, "body", md5Base64("body"))->status, 404);
    // Part numbers run from 1 to 10000: the values just outside both ends get 400, and the upper
    // end itself is stored even though no lower part exists.
    EXPECT_EQ(putPart(key, 0, "body", md5Base64("body"))->status, 400);
    EXPECT_EQ(putPart(key, 10001, "body", md5Base64("body"))->status, 400);
    EXPECT_EQ(putPart(key, 10000, "body", md5Base64("body"))->status, 200);
}

TEST_F(ObjectStorageTest, CompletionAssemblesPartsInOrderAndChecksEveryETag) {
    const std::string first(1000, 'a'), second(500, 'b'), third = "tail";
    // 1000 + 500 + 4 = 1504 bytes, which the parts have to add up to at completion.
    std::string key = openUpload(static_cast<std::int64_t>(first.size() + second.size() + third.size()));
    // Sent out of order, as parallel part uploads finish.
    std::string e3 = putPart(key, 3, third, md5Base64(third))->get_header_value("ETag");
    std::string e1 = putPart(key, 1, first, md5Base64(first))->get_header_value("ETag");
    std::string e2 = putPart(key, 2, second, md5Base64(second))->get_header_value("ETag");
    auto& state = emulator().state();

    struct Case {
        std::vector<std::string> etags;
        std::string code;
    };
    // The list has to name the stored parts one for one, in order of part number, whatever order
    // they arrived in.
    const Case refused[] = {
        {{e1, e2}, "invalid_part"},                     // a part left out
        {{e1, e3, e2}, "invalid_part"},                 // out of order
        {{e1, e2, "\"00000000000000000000000000000000\""}, "invalid_part"},
        {{e1, e2, e3, e3}, "invalid_part"},             // more ETags than parts
    };
    // A refused completion has to leave the upload and its parts untouched, since the same key is
    // completed successfully further down.
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        try {
            state.completeUpload(key, false, "110", refused[i].etags, "big.bin", std::nullopt);
            // Reached only when no exception was thrown. It records the failure without leaving
            // the loop, so the remaining cases still run.
            ADD_FAILURE() << "case " << i << ": completed";
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.status(), 400) << "case " << i;
            EXPECT_EQ(e.code(), refused[i].code) << "case " << i;
        }
    }

    // Counted after the refusals, so the difference checked at the end comes from the successful
    // completion alone.
    std::size_t eventsBefore = state.allEvents().size();
    // ETags are accepted with or without their quotes.
    StoredItem file = state.completeUpload(key, false, "110", {e1, e2.substr(1, e2.size() - 2), e3}, "big.bin",
                                           std::int64_t{1700000000000});
    EXPECT_EQ(file.size, 1504);
    EXPECT_EQ(file.mtime, 1700000000000);
    auto content = client().Get(("/_emulator/items/" + file.id + "/content").c_str());
    ASSERT_TRUE(content);
    EXPECT_EQ(content->body, first + second + third);
    // The parts are kept as they were stored and served as one file, from
    // a download address too; the whole is digested when first asked for.
    std::int64_t expiresAt = 0;
    auto downloaded = client().Get(pathAndQuery(emulator().downloadAddress(file.id, expiresAt)).c_str());
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(downloaded->body, first + second + third);
    EXPECT_EQ(adminItemAt("Sales/Docs/big.bin")["md5"], md5Hex(first + second + third));
    // Completion closes the upload, so it is no longer listed.
    EXPECT_TRUE(parse(client().Get("/_emulator/uploads")).empty());
    auto events = state.allEvents();
    ASSERT_EQ(events.size(), eventsBefore + 1);
    EXPECT_EQ(events.back().kind, "create");
    EXPECT_EQ(events.back().inode, file.id);
    EXPECT_EQ(events.back().path, "Sales/Docs/big.bin");
}

TEST_F(ObjectStorageTest, CompletionRefusesPartsThatDoNotAddUpToTheDeclaredSize) {
    // Ten bytes are declared but only five are stored. The ETag list itself is right, which leaves
    // the size as the one reason to refuse.
    std::string key = openUpload(10);
    std::string etag = putPart(key, 1, "12345", md5Base64("12345"))->get_header_value("ETag");
    try {
        emulator().state().completeUpload(key, false, "110", {etag}, "short.bin", std::nullopt);
        ADD_FAILURE() << "completed";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), "size_mismatch");
    }
}

TEST_F(ObjectStorageTest, DownloadAddressServesTheStoredBytesUntilItExpires) {
    std::int64_t expiresAt = 0;
    std::string address = pathAndQuery(emulator().downloadAddress("111", expiresAt));
    auto result = client().Get(address.c_str());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "the plan");

    std::string path = "/storage/files/111";
    std::string expired = path + "?" + emulator().signer().query("GET", path, nowMilliseconds() / 1000 - 1);
    EXPECT_EQ(client().Get(expired.c_str())->status, 403);
    // The query is a currently valid one, but for item 130. Put on the path of item 111 it has to
    // fail, because the signature covers the path.
    std::string forOther = pathAndQuery(emulator().downloadAddress("130", expiresAt));
    std::string swapped = path + forOther.substr(forOther.find('?'));
    EXPECT_EQ(client().Get(swapped.c_str())->status, 403);
}

} // namespace
} // namespace orvane::emulator::testing
