// The authenticator against the service emulator, with the keychain in a
// private Secret Service.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Common/AppLog.h"
#include "Common/CommonError.h"
#include "Common/KeychainManager.h"
#include "Common/OAuthManager.h"
#include "Common/OrvaneBackendError.h"
#include "Common/OrvaneError.h"
#include "Common/SharedContainerDefaults.h"
#include "OrvaneFileProvider/Tests/IntegrationSupport.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"

namespace orvane {
namespace {

using nlohmann::json;
using State = AuthenticationState::Case;

// The Secret Service that refuses every write.
class RefusingStore final : public SecretStore {
 public:
  explicit RefusingStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> load(const std::string& service, const std::string& account) override {
    return inner_->load(service, account);
  }
  void save(const std::string&, const std::string&, const std::string&) override {
    throw CommonError(CommonError::Kind::keychainFailure, "the collection is locked");
  }
  void remove(const std::string&, const std::string&) override {
    throw CommonError(CommonError::Kind::keychainFailure, "the collection is locked");
  }

 private:
  std::shared_ptr<SecretStore> inner_;
};

class AuthenticatorTest : public testing::EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    sharedContainerDefaults().setDomain(host());
  }

  void admin(const std::string& path, const json& body) {
    const auto [status, answer] = emulator_->admin("POST", path, body.dump());
    ASSERT_EQ(status, 200) << answer;
  }
  std::string onetimeToken(const std::string& login) {
    return json::parse(emulator_->admin("GET", "/users/" + login + "/onetime-token").second).value("token", "");
  }
  // The attempt's error, rethrown into a pointer (none on success).
  std::exception_ptr attempt(Authenticator& authenticator, const std::string& account, const std::string& password,
                             std::optional<std::string> enterprise = std::nullopt,
                             std::optional<std::string> token = std::nullopt) {
    try {
      authenticator.attempt(account, password, enterprise, token);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  json requests() { return json::parse(emulator_->admin("GET", "/requests").second); }
};

TEST_F(AuthenticatorTest, EveryRefusalOfTheServiceEndsInItsState) {
  struct Case {
    const char* name;
    json settings;  // alice's sign-in
    const char* password;
    std::optional<std::string> enterprise;
    const char* token;  // "": none; "valid": the one valid now
    const char* state;
  };
  const Case cases[] = {
      {"wrong password", {{"twoFactor", "none"}}, "nonsense", std::nullopt, "", "failed(credentialsIncorrect)"},
      {"team account required", {{"teamAccount", "example-team"}}, "wonderland", "", "", "needsTeamAccount"},
      {"token required", {{"twoFactor", "token"}}, "wonderland", "example-team", "", "needsTwoFactor"},
      {"token issued", {{"twoFactor", "issued"}}, "wonderland", "example-team", "", "needsTwoFactor"},
      {"token wrong", {{"twoFactor", "token"}}, "wonderland", "example-team", "123", "failed(invalidOnetimeToken)"},
      {"set-up required", {{"twoFactor", "setup"}}, "wonderland", "example-team", "", "needsTwoFactorSetup"},
      {"team account and token", {{"twoFactor", "token"}}, "wonderland", "example-team", "valid", "authenticated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    admin("/users/alice", c.settings);
    Authenticator authenticator;
    std::optional<std::string> token;
    if (*c.token) token = std::string(c.token) == "valid" ? onetimeToken("alice") : c.token;
    const auto error = attempt(authenticator, "alice", c.password, c.enterprise, token);
    EXPECT_EQ(authenticator.state().description(), c.state);
    const auto context = authenticator.context();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->domain, host());
    EXPECT_EQ(context->enterprise, c.enterprise);
    if (std::string(c.state) == "authenticated") {
      EXPECT_FALSE(error);
      EXPECT_TRUE(context->credential);
    } else {
      // The error reaches the caller too, and nothing is stored.
      EXPECT_TRUE(error);
      EXPECT_FALSE(context->credential);
      EXPECT_EQ(sharedContainerDefaults().account(), std::nullopt);
      EXPECT_EQ(KeychainManager::shared().loadSecrets(), std::nullopt);
    }
  }
}

TEST_F(AuthenticatorTest, AClientTheServiceDoesNotKnowIsRejected) {
  // The backends settings name the emulator with another client secret.
  const auto path = environment_->root() / "backends.json";
  json settings = json::parse(std::ifstream(path));
  settings["local"]["clientSecret"] = "not-the-secret";
  std::ofstream(path) << settings.dump();
  Authenticator authenticator;
  EXPECT_TRUE(attempt(authenticator, "alice", "wonderland", ""));
  EXPECT_EQ(authenticator.state().description(), "failed(authenticationRejected)");
}

TEST_F(AuthenticatorTest, ASignInStoresTheCredentialAndPasswordAndPublishesEachState) {
  Authenticator authenticator;
  std::vector<std::string> published;
  auto subscription = authenticator.statePublisher().subscribe(
      [&](const AuthenticationState& state) { published.push_back(state.description()); });
  // Off the main thread, as the windows run it: each state is assigned on
  // the main queue.
  foundation::Task task([&] { authenticator.attempt("alice", "wonderland", "", std::nullopt); });
  ASSERT_TRUE(foundation::MainQueue::runUntil([&] { return published.size() == 3; }));
  task.wait();
  EXPECT_EQ(published, (std::vector<std::string>{"idle", "authenticating", "authenticated"}));

  const auto secrets = KeychainManager::shared().loadSecrets();  // read back from the Secret Service
  ASSERT_TRUE(secrets && secrets->credential);
  EXPECT_EQ(secrets->password, "wonderland");
  EXPECT_EQ(secrets->credential->login, "alice");
  EXPECT_EQ(secrets->credential->host, host());
  EXPECT_EQ(sharedContainerDefaults().account(), "alice");
  EXPECT_EQ(sharedContainerDefaults().defaults().string(defaultsPasswordKey), std::nullopt);
  ASSERT_TRUE(OAuthManager::shared().credential());
  EXPECT_EQ(OAuthManager::shared().credential()->accessToken, authenticator.context()->credential->accessToken);
  EXPECT_TRUE(authenticator.isAuthenticated());
}

TEST_F(AuthenticatorTest, IsAuthenticatedNeedsTheAccountAndACompleteSignIn) {
  ASSERT_FALSE(attempt(Authenticator::shared(), "alice", "wonderland"));
  const OrvaneSecrets complete = *KeychainManager::shared().loadSecrets();
  OrvaneSecrets noPassword = complete;
  noPassword.password.reset();
  OrvaneSecrets unconvertible = complete;
  unconvertible.credential->refreshToken.reset();
  const AuthenticationContext withCredential = *Authenticator::shared().context();
  AuthenticationContext withoutCredential = withCredential;
  withoutCredential.credential.reset();

  struct Case {
    const char* name;
    bool account;
    std::optional<AuthenticationContext> context;
    std::optional<OrvaneSecrets> secrets;
    bool authenticated;
    bool rebuilt;
  };
  const Case cases[] = {
      {"no account, complete context", false, withCredential, complete, false, false},
      {"context with credential, no secrets", true, withCredential, std::nullopt, true, false},
      {"no context, complete secrets", true, std::nullopt, complete, true, true},
      {"context without credential, complete secrets", true, withoutCredential, complete, true, true},
      {"secrets without password", true, std::nullopt, noPassword, false, false},
      {"credential that cannot be converted", true, std::nullopt, unconvertible, false, false},
      {"nothing stored", true, std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Authenticator authenticator;
    sharedContainerDefaults().setAccount(c.account ? std::optional<std::string>("alice") : std::nullopt);
    authenticator.setContext(c.context);
    if (c.secrets) {
      KeychainManager::shared().saveSecrets(*c.secrets);
    } else {
      KeychainManager::shared().deleteSecrets();
    }
    EXPECT_EQ(authenticator.isAuthenticated(), c.authenticated);
    const auto context = authenticator.context();
    if (c.rebuilt) {
      ASSERT_TRUE(context && context->credential);
      EXPECT_EQ(context->account, "alice");
      EXPECT_EQ(context->password, "wonderland");
      EXPECT_EQ(context->domain, host());
      EXPECT_EQ(context->enterprise, std::nullopt);
    } else {
      EXPECT_EQ(context.has_value(), c.context.has_value());
    }
  }
}

TEST_F(AuthenticatorTest, AHostOfNoEnvironmentSendsNothing) {
  for (const char* domain : {"", "127.0.0.1", " 127.0.0.1", "PRODUCTION.INVALID", "production.invalid "}) {
    SCOPED_TRACE(domain);
    sharedContainerDefaults().setDomain(std::string(domain));
    Authenticator authenticator;
    const auto error = attempt(authenticator, "alice", "wonderland");
    EXPECT_EQ(authenticator.state().description(), "failed(noMatchingBackend)");
    EXPECT_THROW(std::rethrow_exception(error), OrvaneBackendError);
    EXPECT_THROW(Authenticator::backendForSharedDomain(), OrvaneBackendError);
  }
  EXPECT_EQ(requests(), json::array());
}

TEST_F(AuthenticatorTest, AStorageFailureLeavesNoCredentialInTheContext) {
  KeychainManager::shared().setStore(std::make_shared<RefusingStore>(std::make_shared<SecretServiceStore>(keychainAccessGroup)));
  Authenticator authenticator;
  const auto error = attempt(authenticator, "alice", "wonderland");
  KeychainManager::shared().setStore(nullptr);
  EXPECT_THROW(std::rethrow_exception(error), CommonError);
  EXPECT_EQ(authenticator.state().description(), "failed(orvane.CommonError 3)");
  ASSERT_TRUE(authenticator.context());
  EXPECT_FALSE(authenticator.context()->credential);
  EXPECT_EQ(sharedContainerDefaults().account(), std::nullopt);
  sharedContainerDefaults().setAccount("alice");
  EXPECT_FALSE(authenticator.isAuthenticated());
}

TEST_F(AuthenticatorTest, ACancelledSignInFailsWithTheCancellation) {
  // The answer is held back until the sign-in has been cancelled.
  emulator_->admin("POST", "/faults",
                   json{{"pathPrefix", "/api/v1/oauth/token"}, {"action", "delay"}, {"delayMs", 3000}}.dump());
  Authenticator authenticator;
  std::exception_ptr error;
  foundation::Task task([&] { error = attempt(authenticator, "alice", "wonderland"); });
  ASSERT_TRUE(foundation::MainQueue::runUntil([&] { return authenticator.state() == State::authenticating; }));
  task.cancel();
  ASSERT_TRUE(foundation::MainQueue::runUntil([&] { return authenticator.state() == State::failed; }));
  task.wait();
  EXPECT_EQ(authenticator.state().description(), "failed(cancelled)");
  EXPECT_TRUE(error);
  EXPECT_EQ(KeychainManager::shared().loadSecrets(), std::nullopt);
}

TEST_F(AuthenticatorTest, NoSecretReachesTheLogs) {
  admin("/users/alice", {{"twoFactor", "token"}, {"teamAccount", "example-team"}});
  LogCapture capture;
  const std::string token = onetimeToken("alice");
  ASSERT_FALSE(attempt(Authenticator::shared(), "alice", "wonderland", "example-team", token));
  const Credential credential = *Authenticator::shared().context()->credential;
  EXPECT_TRUE(capture.contains("Requesting credential (hasEnterprise: true, hasOnetimeToken: true)"));
  EXPECT_TRUE(capture.contains("Received credential (expiration: "));
  EXPECT_TRUE(capture.contains("state -> authenticated"));

  std::string logs;
  for (const auto& entry : capture.entries()) logs += formatLogLine(entry) + "\n";
  const auto folder = environment_->root() / "state";
  for (const auto& file : std::filesystem::recursive_directory_iterator(folder)) {
    if (!file.is_regular_file()) continue;
    std::ostringstream text;
    text << std::ifstream(file.path()).rdbuf();
    logs += text.str();
  }
  for (const std::string& secret : {std::string("wonderland"), token, credential.accessToken, credential.refreshToken}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret is in the logs";
  }
}

}  // namespace
}  // namespace orvane
