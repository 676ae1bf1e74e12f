// The team's device restriction: registrations, the administrator's
// decisions and the refusals of the device requests.

#include "Common/WebService/WebService.h"
#include "Tools/ServiceEmulator/Tests/EmulatorFixture.h"

namespace orvane::emulator::testing {
namespace {

using nlohmann::json;
namespace WS = orvane::WebService;

class EmulatorDeviceRestrictionTest : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        const auto body = WS::CredentialParameter::dataForCreate("test-client", "test-secret", {"alice", "wonderland"},
                                                                 std::nullopt, std::nullopt);
        token_ = parse(client().Post("/api/v1/oauth/token", std::string(body.begin(), body.end()), "application/json"))
                     .value("accessToken", "");
        ASSERT_FALSE(token_.empty());
    }
    std::pair<int, json> call(const char* method, const std::string& path, std::optional<std::string> digest,
                              std::optional<std::string> uuid, const std::string& body = "") {
        httplib::Headers headers{{"Authorization", "Bearer " + token_}};
        if (digest) headers.emplace(APIHeader::deviceDigest, *digest);
        if (uuid) headers.emplace(APIHeader::deviceUUID, *uuid);
        auto result = std::string(method) == "GET" ? client().Get(path.c_str(), headers)
                                                   : client().Post(path.c_str(), headers, body, "application/json");
        if (!result) return {0, nullptr};
        return {result->status, json::parse(result->body, nullptr, false)};
    }
    std::string code(const std::pair<int, json>& answer) {
        return answer.second.is_object() ? answer.second.value("code", "") : "";
    }
    std::pair<int, json> registerDevice(const std::string& uuid, const std::string& description = "pc, alice") {
        return call("POST", "/api/v1/devices", std::nullopt, std::nullopt,
                    json{{"description", description}, {"detail", "x"}, {"os", "Linux"}, {"version", "12"},
                         {"uuid", uuid}}.dump());
    }
    int admin(const std::string& path, const std::string& body = "{}") {
        auto result = client().Post(("/_emulator" + path).c_str(), body, "application/json");
        return result ? result->status : 0;
    }
    std::string token_;
};

TEST_F(EmulatorDeviceRestrictionTest, EveryRefusalIsReachableAndApprovalLetsTheDeviceIn) {
    EXPECT_EQ(call("GET", "/api/v1/enterprise", std::nullopt, std::nullopt).first, 200);
    EXPECT_EQ(code(call("GET", "/api/v1/devices/authentication", std::nullopt, std::nullopt)), "notSetDeviceRestriction");
    EXPECT_EQ(code(registerDevice("u1")), "notSetDeviceRestriction");

    ASSERT_EQ(admin("/enterprise", R"({"deviceRestriction": true})"), 200);
    EXPECT_EQ(code(call("GET", "/api/v1/enterprise", std::nullopt, std::string("u1"))), "deviceNotRequested");
    const auto registered = registerDevice("u1");
    ASSERT_EQ(registered.first, 201) << registered.second.dump();
    const std::string digest = registered.second["digest"];
    const std::string id = registered.second["id"];
    EXPECT_EQ(registerDevice("u1").second["digest"], digest);  // the same information again
    EXPECT_EQ(code(registerDevice("u1", "other, alice")), "deviceRegistrationConflict");

    struct Case {
        std::optional<std::string> digest, uuid;
        const char* code;
    };
    const Case waiting[] = {
        {std::nullopt, std::string("u1"), "deviceRestrictionActive"},
        {std::string("nope"), std::string("u1"), "deviceDigestWrong"},
        {digest, std::string("u2"), "deviceUUIDWrong"},
        {digest, std::string("u1"), "deviceAwaitingApproval"},
        {digest, std::nullopt, "deviceAwaitingApproval"},
    };
    for (const auto& c : waiting) {
        SCOPED_TRACE(c.code);
        const auto answer = call("GET", "/api/v1/enterprise", c.digest, c.uuid);
        EXPECT_EQ(answer.first, 403);
        EXPECT_EQ(code(answer), c.code);
    }
    const json listed = parse(client().Get("/_emulator/devices"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], (json{{"id", id}, {"login", "alice"}, {"state", "awaitingApproval"},
                               {"description", "pc, alice"}, {"uuid", "u1"}}));

    ASSERT_EQ(admin("/devices/" + id + "/approve"), 200);
    EXPECT_EQ(call("GET", "/api/v1/enterprise", digest, std::string("u1")).first, 200);
    const auto web = call("GET", "/api/v1/devices/authentication", digest, std::string("u1"));
    EXPECT_EQ(web.first, 200);
    EXPECT_NE(web.second.value("url", "").find("/devices/authentication/" + id), std::string::npos);

    ASSERT_EQ(admin("/devices/" + id + "/refuse"), 200);
    EXPECT_EQ(code(call("GET", "/api/v1/enterprise", digest, std::string("u1"))), "deviceNotRegistered");
    const auto again = registerDevice("u1", "other, alice");  // a refused one is replaced
    EXPECT_EQ(again.first, 201);
    EXPECT_NE(again.second["digest"], digest);

    ASSERT_EQ(admin("/reset"), 200);
    EXPECT_EQ(parse(client().Get("/_emulator/devices")), json::array());
}

TEST_F(EmulatorDeviceRestrictionTest, BadAdminCallsAndBodiesAreRefused) {
    EXPECT_EQ(admin("/enterprise", R"({"deviceRestriction": "yes"})"), 400);
    EXPECT_EQ(admin("/enterprise", R"({"name": "x"})"), 400);
    EXPECT_EQ(admin("/devices/d99/approve"), 404);
    ASSERT_EQ(admin("/enterprise", R"({"deviceRestriction": true})"), 200);
    EXPECT_EQ(code(call("POST", "/api/v1/devices", std::nullopt, std::nullopt, R"({"description": 1})")), "invalid_body");
    EXPECT_EQ(code(registerDevice("")), "invalid_body");
    EXPECT_EQ(parseSeed(R"({"client": {"id": "c", "secret": "s"},
                            "enterprise": {"name": "T", "storageType": "OBJECT STORAGE", "deviceRestriction": true},
                            "users": [{"login": "a", "password": "p", "email": "e"}]})").deviceRestriction, true);
    EXPECT_THROW(parseSeed(R"({"client": {"id": "c", "secret": "s"},
                               "enterprise": {"name": "T", "storageType": "OBJECT STORAGE", "deviceRestriction": 1},
                               "users": [{"login": "a", "password": "p", "email": "e"}]})"), SeedError);
}

} // namespace
} // namespace orvane::emulator::testing
