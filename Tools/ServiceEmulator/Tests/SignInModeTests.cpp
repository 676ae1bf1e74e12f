// How seeded users sign in: team accounts, one-time tokens, two-step set-up,
// and the admin calls that change them.

#include "Common/WebService/WebService.h"
#include "Tools/ServiceEmulator/Tests/EmulatorFixture.h"

namespace orvane::emulator::testing {
namespace {

using nlohmann::json;
namespace WS = orvane::WebService;

// The tests below rely on these users by name. alice has no sign-in settings, tom, ida and sam
// each have one second-factor mode, and tia needs both a team account and a token, which lets a
// test show which of the two is asked for first.
const char* signInSeed() {
    return R"({
      "client": {"id": "test-client", "secret": "test-secret"},
      "enterprise": {"name": "Example Team", "storageType": "OBJECT STORAGE"},
      "users": [
        {"login": "alice", "password": "wonderland", "email": "alice@example.com"},
        {"login": "tom", "password": "thumb", "email": "tom@example.com", "twoFactor": "token"},
        {"login": "ida", "password": "issued", "email": "ida@example.com", "twoFactor": "issued"},
        {"login": "sam", "password": "setup", "email": "sam@example.com", "twoFactor": "setup"},
        {"login": "tia", "password": "team", "email": "tia@example.com", "teamAccount": "example-team",
         "twoFactor": "token"}
      ]
    })";
}

// Status 0 means that no HTTP reply came. A reply that is not JSON keeps its status but has a
// discarded body, on which value() throws, so such an answer fails the test instead of passing as
// an empty code.
struct Answer {
    int status = 0;
    json body;
};

class SignInModeTest : public EmulatorTest {
protected:
    void SetUp() override { startEmulator(std::nullopt, signInSeed()); }

    // An absent team or token and an empty one are different inputs here: nullopt passes no value,
    // "" passes an empty one. The refusal table tries both.
    Answer signIn(const std::string& login, const std::string& password,
                  std::optional<std::string> team = std::nullopt, std::optional<std::string> token = std::nullopt) {
        // The body comes from the web service's own CredentialParameter instead of JSON written by
        // hand, so these tests also cover the request that class builds.
        const auto body = WS::CredentialParameter::dataForCreate("test-client", "test-secret", {login, password},
                                                                 team, token);
        auto result = client().Post("/api/v1/oauth/token", std::string(body.begin(), body.end()), "application/json");
        if (!result) return {};
        // The last argument turns parse exceptions off, so a malformed body still yields an Answer
        // with its status.
        return {result->status, json::parse(result->body, nullptr, false)};
    }

    // Any method other than "GET" is sent as a POST, and a body given with "GET" is dropped.
    Answer admin(const std::string& method, const std::string& path, const std::string& body = "") {
        auto result = method == "GET" ? client().Get(("/_emulator" + path).c_str())
                                      : client().Post(("/_emulator" + path).c_str(), body, "application/json");
        if (!result) return {};
        return {result->status, json::parse(result->body, nullptr, false)};
    }

    // A JSON object without a token gives "", so a caller that needs a real token has to check for
    // it, or see its sign-in refused.
    std::string tokenOf(const std::string& login) { return admin("GET", "/users/" + login + "/onetime-token").body.value("token", ""); }
};

// The rows pin down the order of the checks: password, then team account, then second factor. tia
// with a wrong password and no team gets credentialsIncorrect, with the right password
// teamAccountRequired, and only with the right team requireOnetimeToken.
TEST_F(SignInModeTest, EachModeAnswersItsRefusalUntilTheSignInIsComplete) {
    struct Case {
        const char* name;
        Answer answer;
        int status;
        const char* code;  // "" for a credential
    };
    // All the sign-ins run here, from top to bottom, while the array is built; the loop afterwards
    // only compares the stored answers. A new row therefore acts on the state the rows above it
    // left.
    const Case cases[] = {
        {"password alone", signIn("alice", "wonderland"), 200, ""},
        {"password alone, a team account given", signIn("alice", "wonderland", ""), 200, ""},
        {"wrong password before anything else", signIn("tia", "wrong"), 401, "credentialsIncorrect"},
        {"token required", signIn("tom", "thumb"), 401, "requireOnetimeToken"},
        {"an empty token is none", signIn("tom", "thumb", std::nullopt, ""), 401, "requireOnetimeToken"},
        {"wrong token", signIn("tom", "thumb", std::nullopt, "000000x"), 401, "invalidOnetimeToken"},
        {"token issued", signIn("ida", "issued"), 401, "requireOnetimeTokenByHOTP"},
        {"set-up required", signIn("sam", "setup", std::nullopt, "123456"), 401, "twoFactorSetupRequired"},
        {"team account missing", signIn("tia", "team"), 400, "teamAccountRequired"},
        {"team account empty", signIn("tia", "team", ""), 400, "teamAccountRequired"},
        {"another team account", signIn("tia", "team", "other-team"), 400, "teamAccountRequired"},
        {"team account, then the token", signIn("tia", "team", "example-team"), 401, "requireOnetimeToken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer.status, c.status) << c.answer.body.dump();
        // Tests the first character, which is the terminating zero for "".
        if (*c.code) {
            EXPECT_EQ(c.answer.body.value("code", ""), c.code);
        } else {
            // A missing accessToken reads as "" and fails as well.
            EXPECT_FALSE(c.answer.body.value("accessToken", "").empty());
        }
    }
}

TEST_F(SignInModeTest, AOneTimeTokenSignsInOnce) {
    // A token the user has all along (an authenticator app's).
    const std::string tom = tokenOf("tom");
    // Stops here if no token was returned, since the sign-ins below would then fail for a
    // misleading reason.
    ASSERT_EQ(tom.size(), 6u);
    EXPECT_EQ(signIn("tom", "thumb", std::nullopt, tom).status, 200);
    // The password is still right, so this refusal comes from the used token alone. Asking again,
    // on the next line, must give one that works.
    EXPECT_EQ(signIn("tom", "thumb", std::nullopt, tom).body.value("code", ""), "invalidOnetimeToken");
    EXPECT_EQ(signIn("tom", "thumb", std::nullopt, tokenOf("tom")).status, 200);
    EXPECT_EQ(signIn("tia", "team", "example-team", tokenOf("tia")).status, 200);

    // A token the service issues at each password sign-in: none before.
    EXPECT_EQ(admin("GET", "/users/ida/onetime-token").status, 404);
    EXPECT_EQ(signIn("ida", "issued", std::nullopt, "123456").body.value("code", ""), "invalidOnetimeToken");
    // The refusal is the expected result: this sign-in without a token is what makes the service
    // issue one, so it has to come before tokenOf.
    ASSERT_EQ(signIn("ida", "issued").status, 401);
    const std::string first = tokenOf("ida");
    ASSERT_EQ(signIn("ida", "issued").status, 401);  // a second one replaces it
    const std::string second = tokenOf("ida");
    // Two issued tokens can happen to be equal. The first would then be accepted and used up, and
    // the sign-in with the second would fail.
    if (first != second) {
        EXPECT_EQ(signIn("ida", "issued", std::nullopt, first).body.value("code", ""), "invalidOnetimeToken");
    }
    EXPECT_EQ(signIn("ida", "issued", std::nullopt, second).status, 200);
    EXPECT_EQ(admin("GET", "/users/ida/onetime-token").status, 404);

    // A user whose mode has no token and a user who does not exist get the same status.
    EXPECT_EQ(admin("GET", "/users/alice/onetime-token").status, 404);
    EXPECT_EQ(admin("GET", "/users/nobody/onetime-token").status, 404);
}

TEST_F(SignInModeTest, TheAdminAPIChangesASignInUntilTheReset) {
    auto changed = admin("POST", "/users/alice", R"({"twoFactor": "issued", "teamAccount": "example-team",
                                                     "password": "looking-glass"})");
    ASSERT_EQ(changed.status, 200) << changed.body.dump();
    // Compares the whole object, so a reply that also carried the new password would fail.
    EXPECT_EQ(changed.body, (json{{"login", "alice"}, {"twoFactor", "issued"}, {"teamAccount", "example-team"}}));
    EXPECT_EQ(signIn("alice", "wonderland").body.value("code", ""), "credentialsIncorrect");
    // Besides checking the code, this sign-in issues the token that the next line fetches; the two
    // cannot be swapped.
    EXPECT_EQ(signIn("alice", "looking-glass", "example-team").body.value("code", ""), "requireOnetimeTokenByHOTP");
    EXPECT_EQ(signIn("alice", "looking-glass", "example-team", tokenOf("alice")).status, 200);

    // A null removes the team account. The password is not named in the change and stays as it
    // was, as the next sign-in shows.
    EXPECT_EQ(admin("POST", "/users/tia", R"({"teamAccount": null, "twoFactor": "none"})").status, 200);
    EXPECT_EQ(signIn("tia", "team").status, 200);

    struct Refused {
        const char* path;
        const char* body;
        int status;
    };
    // The refusals cover an unknown mode, an empty team, a value of the wrong type, a field that
    // cannot be changed here, a body that is not an object, and an unknown user.
    const Refused refused[] = {
        {"/users/alice", R"({"twoFactor": "sms"})", 400},
        {"/users/alice", R"({"teamAccount": ""})", 400},
        {"/users/alice", R"({"password": 7})", 400},
        {"/users/alice", R"({"email": "a@example.com"})", 400},
        {"/users/alice", R"([])", 400},
        {"/users/nobody", R"({"password": "x"})", 404},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.body);
        EXPECT_EQ(admin("POST", r.path, r.body).status, r.status);
    }
    // A refused change changes nothing, not even in part.
    EXPECT_EQ(admin("POST", "/users/sam", R"({"twoFactor": "none", "password": 7})").status, 400);
    // The mode "none" was valid by itself; had it been applied before the bad password was found,
    // this sign-in would succeed.
    EXPECT_EQ(signIn("sam", "setup").body.value("code", ""), "twoFactorSetupRequired");

    // The reset must bring back both alice's password and tia's team account, which were changed
    // above.
    ASSERT_EQ(admin("POST", "/reset").status, 200);
    EXPECT_EQ(signIn("alice", "wonderland").status, 200);
    EXPECT_EQ(signIn("tia", "team").body.value("code", ""), "teamAccountRequired");
}

TEST(SignInSeedTest, BadSignInSettingsAreRefusedWithTheirField) {
    // Wraps one user in settings that are otherwise complete, so a refusal can only come from that
    // user, whose index is always 0.
    const auto seedWithUser = [](const std::string& user) {
        return R"({"client": {"id": "c", "secret": "s"}, "enterprise": {"name": "T", "storageType": "OBJECT STORAGE"},
                   "users": [)" + user + "]}";
    };
    struct Case {
        std::string user;
        std::string field;
    };
    const Case cases[] = {
        {R"({"login": "a", "password": "p", "email": "e", "twoFactor": "sms"})", "users[0].twoFactor"},
        {R"({"login": "a", "password": "p", "email": "e", "twoFactor": true})", "users[0].twoFactor"},
        {R"({"login": "a", "password": "p", "email": "e", "teamAccount": ""})", "users[0].teamAccount"},
        {R"({"login": "a", "password": "p", "email": "e", "teamAccount": 3})", "users[0].teamAccount"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        try {
            parseSeed(seedWithUser(c.user));
            // Reached only when parseSeed did not throw; without it an accepted bad seed would
            // pass unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const SeedError& e) {
            EXPECT_EQ(e.field(), c.field);
        }
    }
    // The same user without either setting is accepted, which shows that the cases above fail
    // because of the setting, and fixes the defaults.
    const Seed seed = parseSeed(seedWithUser(R"({"login": "a", "password": "p", "email": "e"})"));
    EXPECT_EQ(seed.users.at(0).twoFactor, "none");
    EXPECT_EQ(seed.users.at(0).teamAccount, std::nullopt);
}

} // namespace
} // namespace orvane::emulator::testing
