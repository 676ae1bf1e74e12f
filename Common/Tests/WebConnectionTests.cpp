// The web connection against a server in the test process: typed answers,
// error answers, retries, the token refresh, cancellation and what the logs
// may not contain.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "Common/CommonError.h"
#include "Common/KeychainManager.h"
#include "Common/OAuthManager.h"
#include "Common/OAuthRefresher.h"
#include "Common/OrvaneError.h"
#include "Common/RotatableLogStore.h"
#include "Common/WebConnection.h"
#include "Common/WebConnectionError.h"
#include "Common/WebService/WebService.h"
#include "Platform/Foundation/DistributedNotificationCenter.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/Tests/RefusedPort.h"
#include "TestServer.h"
#include "TestSupport.h"

namespace orvane {
namespace {

using nlohmann::json;
using namespace WebService;
using testing::ReceivedRequest;

// Drives WebConnection, OAuthManager and OAuthRefresher through real HTTP requests to a server
// inside the test process. The fixture writes a backends file naming that server, seeds the
// keychain with a credential and resets the shared singletons; each test then installs a handler
// and compares what the call returned or threw with what the server received. Many tests turn on
// the path from a 401 through a token refresh to the resend, including failure, sharing between
// callers and cancellation. Later parts add a keychain that fails on demand and a raw socket
// server that drops token requests.
constexpr const char* kAccessToken = "access-SECRET-1";
constexpr const char* kRefreshToken = "refresh-SECRET-1";
constexpr const char* kNewAccessToken = "access-SECRET-2";
// The SECRET marker makes these values easy to find, so the log test can search for each of them
// in everything that was written.
constexpr const char* kClientSecret = "client-SECRET";
constexpr const char* kDigest = "digest-SECRET";

const char* kItem = R"({"id":"42","parentId":"01","name":"a.txt","isFolder":false,"size":3,"volumeRole":"owner"})";

// The expiration lies in 2031, so refreshes in these tests come from a 401 or a direct call. As in
// a real answer, no host is included.
json credentialJSON(const char* access, const char* refresh) {
  return json{{"accessToken", access}, {"refreshToken", refresh}, {"tokenType", "Bearer"},
              {"expiration", "2031-01-01T00:00:00.000Z"}, {"login", "alice"}};
}

// Member order matters: dir_ comes before everything that builds a path from it, and server_ is
// already listening when the constructor body puts its host into the backends file. On the way out
// the variables are restored first, then the server is stopped, and the folder goes last.
class Connection : public ::testing::Test {
 protected:
  Connection()
      : backends_("ORVANE_BACKENDS_FILE", (dir_.path() / "backends.json").string()),
        state_("XDG_STATE_HOME", (dir_.path() / "state").string()),
        data_("XDG_DATA_HOME", (dir_.path() / "data").string()) {
    // Only the local entry points at the test server by its plain host. The staging entry has a
    // different domain, so it can stand for a second backend that must not receive this one's
    // credential.
    testing::writeFile(dir_.path() / "backends.json",
                       json{{"local", {{"domain", server_.host()}, {"clientID", "client-id"}, {"clientSecret", kClientSecret}}},
                            {"staging", {{"domain", "staging." + server_.host()}}},
                            {"production", {{"domain", "example.test"}}}}
                           .dump());
    KeychainManager::shared().setStore(store_);
    // Written straight to the keychain, as if by an earlier sign-in.
    KeychainManager::shared().saveSecrets(
        OrvaneSecrets{OrvaneOAuthCredential(json(credentialJSON(kAccessToken, kRefreshToken)).get<Credential>()),
                      "password-SECRET"});
    // The manager is a singleton and may still hold the credential of the test before, so it has
    // to read the new store.
    OAuthManager::shared().reloadCredential();
    WebConnection::setDeviceDigest(kDigest);
    WebConnection::setDeviceUUID("UUID-1");
    // At most four sends per call; the 2 ms delay keeps the retry tests short.
    WebConnection::setRetryPolicy({4, std::chrono::milliseconds(2), 2.0});
    RotatableLogStore::shared().reset();
  }
  ~Connection() override {
    // Everything set here lives in process-wide objects. Putting it back keeps digest, retry
    // policy, keychain store and credential from reaching the next test.
    WebConnection::setDeviceDigest(std::nullopt);
    WebConnection::setDeviceUUID(std::nullopt);
    WebConnection::setRetryPolicy({});
    KeychainManager::shared().setStore(nullptr);
    OAuthManager::shared().setCredential(std::nullopt);
    RotatableLogStore::shared().reset();
  }

  // With refresh set to false a 401 is handed to the caller as the final answer.
  WebConnection connection(bool refresh = true) const {
    return WebConnection(OrvaneBackend::forDomain(server_.host()), refresh);
  }

  /// Serves the token route with a new credential and `answer` elsewhere.
  void serveRefreshAnd(std::function<void(const ReceivedRequest&, httplib::Response&)> answer) {
    // The answer function is copied into the handler, because the handler runs on the server's
    // threads long after this method has returned.
    server_.setHandler([answer](const ReceivedRequest& r, httplib::Response& response) {
      if (r.path == "/api/v1/oauth/token") {
        response.set_content(credentialJSON(kNewAccessToken, "refresh-SECRET-2").dump(), "application/json");
        return;
      }
      answer(r, response);
    });
  }

  testing::TemporaryDirectory dir_;
  testing::TestServer server_;
  testing::ScopedEnvironment backends_;
  testing::ScopedEnvironment state_;
  testing::ScopedEnvironment data_;
  std::shared_ptr<InMemorySecretStore> store_ = std::make_shared<InMemorySecretStore>();
};

// Runs f and returns a copy of the E it throws, so a test can look at it in detail. An exception
// of another type passes through and fails the test with its own message; no exception at all
// becomes a runtime_error.
template <typename E, typename F>
E thrown(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  throw std::runtime_error("the expected error was not thrown");
}

TEST_F(Connection, SendsTheRequestWithItsHeadersAndDecodesTheTypedAnswer) {
  server_.setHandler([](const ReceivedRequest& r, httplib::Response& response) {
    if (r.path == "/api/v1/folders") response.set_content(R"({"id":"9","parentId":"01","name":"New","isFolder":true})", "application/json");
    else response.set_content(kItem, "application/json");
  });
  const auto item = connection().makeAPICall(VQMItemParameter("42", {}), std::nullopt, true);
  EXPECT_EQ(item.identifier, "42");
  EXPECT_EQ(item.entry()->parentIdentifier(), "01");
  const auto folder = connection().makeAPICall(CreateFolderParameter(), CreateFolderParameter::bodyData("New", "01"), false);
  EXPECT_TRUE(folder.isFolder);

  // received() returns a copy in order of arrival. The calls above ran one after the other, so
  // index 0 is the item request and index 1 the folder request.
  const auto received = server_.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].path, "/api/v1/items/42");
  EXPECT_EQ(received[0].header("Authorization"), std::string("Bearer ") + kAccessToken);
  EXPECT_EQ(received[0].header("X-Orvane-Device-Digest"), kDigest);
  EXPECT_EQ(received[0].header("X-Orvane-Device-UUID"), "UUID-1");
  EXPECT_EQ(received[0].header("Accept"), "application/json");
  EXPECT_EQ(received[1].method, "POST");
  EXPECT_EQ(received[1].header("Content-Type"), "application/json");
  // Compared as parsed JSON, so the order of the keys in the body does not matter.
  EXPECT_EQ(json::parse(received[1].body), json::parse(R"({"name":"New","parentId":"01"})"));

  // The credential request is not authorised; an absent device value is not sent.
  WebConnection::setDeviceUUID(std::nullopt);
  server_.setHandler([](const ReceivedRequest&, httplib::Response& response) {
    response.set_content(credentialJSON("a", "r").dump(), "application/json");
  });
  connection().makeAPICall(CredentialParameter(),
                           CredentialParameter::dataForCreate("client-id", kClientSecret, {"alice", "pw"}, std::nullopt, std::nullopt),
                           false);
  // The keychain still holds a valid credential at this point, so the header is left out because
  // of the kind of request and not for want of a token.
  EXPECT_FALSE(server_.received().back().hasHeader("Authorization"));
  EXPECT_FALSE(server_.received().back().hasHeader("X-Orvane-Device-UUID"));
}

TEST_F(Connection, ErrorAnswersBecomeTypedErrorsWithTheServiceRecord) {
  server_.setHandler([](const ReceivedRequest& r, httplib::Response& response) {
    if (r.path == "/api/v1/folders") {
      response.status = 409;
      response.set_content(R"({"code":"nameConflict","message":"exists","info":{"name":"Docs","id":"77"}})", "application/json");
    } else if (r.path == "/api/v1/oauth/token") {
      response.status = 401;
      response.set_content(R"({"code":"requireOnetimeTokenByHOTP"})", "application/json");
    } else if (r.path == "/api/v1/items/gone") {
      response.status = 404;
      response.set_content("<html>not json</html>", "text/html");
    } else if (r.path == "/api/v1/items/odd") {
      response.status = 599;
    } else {
      // The default answer has a number for the id and also contains the access token. Decoding
      // fails on it, and the error's description must not quote the text it failed on.
      response.set_content(std::string(R"({"id": 5, "token": ")") + kAccessToken + "\"}", "application/json");
    }
  });
  const auto conflict = thrown<OrvaneError>(
      [&] { connection().makeAPICall(CreateFolderParameter(), CreateFolderParameter::bodyData("Docs", "01"), false); });
  EXPECT_EQ(conflict.errorCase(), OrvaneError::Case::httpStatus);
  // The code nameConflict does not get a case of its own: the error stays httpStatus and keeps the
  // record, from which the caller can read the id of the existing item.
  EXPECT_EQ(conflict.status(), HTTPStatusCode::conflict);
  ASSERT_TRUE(conflict.body() && conflict.body()->info);
  EXPECT_EQ(conflict.body()->info->identifier, "77");

  const auto named = thrown<OrvaneError>([&] {
    connection().makeAPICall(CredentialParameter(),
                             CredentialParameter::dataForCreate("c", "s", {"alice", "pw"}, std::nullopt, std::nullopt), false);
  });
  // A code the client knows turns into its own case and then carries no status, although the
  // answer was a 401.
  EXPECT_EQ(named.errorCase(), OrvaneError::Case::requireOnetimeTokenByHOTP);
  EXPECT_FALSE(named.status());
  EXPECT_EQ(server_.count("/api/v1/oauth/token"), 1u) << "a named refusal is not a cue to refresh";

  const auto missing = thrown<OrvaneError>([&] { connection().makeAPICall(VQMItemParameter("gone"), std::nullopt, false); });
  // The status is kept even though the HTML body cannot be decoded.
  EXPECT_EQ(missing.status(), HTTPStatusCode::notFound);
  EXPECT_FALSE(missing.body()) << "a body that is not the error record is dropped";

  const auto odd = thrown<WebConnectionError>([&] { connection().makeAPICall(VQMItemParameter("odd"), std::nullopt, false); });
  // 599 has no HTTPStatusCode value, so it is reported as a WebConnectionError with the raw number
  // instead of an OrvaneError.
  EXPECT_EQ(odd.kind(), WebConnectionError::Kind::unsupportedStatus);
  EXPECT_EQ(odd.statusCode(), 599);

  const auto undecodable =
      thrown<WebConnectionError>([&] { connection().makeAPICall(VQMItemParameter("bad"), std::nullopt, false); });
  EXPECT_EQ(undecodable.kind(), WebConnectionError::Kind::undecodableAnswer);
  EXPECT_EQ(undecodable.localizedDescription().find(kAccessToken), std::string::npos);
  EXPECT_EQ(undecodable.localizedDescription().find("127.0.0.1"), std::string::npos) << "no address in descriptions";
}

TEST_F(Connection, RetriesTransientAnswersOnlyWhenAsked) {
  // Each row gives the failures the server produces before it succeeds and the sends expected.
  // With 503 and 2 failures, sends one and two fail and the third succeeds. With 500 and 99
  // failures the policy stops after four. The 404 row would succeed on a second send, so its count
  // of 1 shows that none was made.
  struct Case {
    int status;
    bool shouldRetry;
    int failuresBeforeSuccess;
    size_t expectedRequests;
    bool succeeds;
  } cases[] = {
      {503, true, 2, 3, true},   // retried, then success
      {429, true, 1, 2, true},   // too many requests: retried
      {503, false, 1, 1, false}, // no resend without the flag
      {500, true, 99, 4, false}, // bounded: four sends in all
      {404, true, 1, 1, false},  // a client error is final
  };
  for (const auto& c : cases) {
    // Held through a shared pointer because the handler is copied and runs on server threads, and
    // an atomic cannot be copied.
    auto failures = std::make_shared<std::atomic<int>>(c.failuresBeforeSuccess);
    // The path is different for each row, such as /api/v1/items/503r2 for 503 with retry and two
    // failures. The server's record grows over the whole loop, and the path is what limits count()
    // to the current row.
    const std::string path = "/api/v1/items/" + std::to_string(c.status) + (c.shouldRetry ? "r" : "n") +
                             std::to_string(c.failuresBeforeSuccess);
    server_.setHandler([=](const ReceivedRequest&, httplib::Response& response) {
      // fetch_sub returns the value before the subtraction: starting from 2 it gives 2 and 1,
      // which fail, then 0, which succeeds.
      if (failures->fetch_sub(1) > 0) response.status = c.status;
      else response.set_content(kItem, "application/json");
    });
    const auto id = path.substr(std::string("/api/v1/items/").size());
    bool ok = true;
    try {
      connection().makeAPICall(VQMItemParameter(id), std::nullopt, c.shouldRetry);
    } catch (const OrvaneError& e) {
      ok = false;
      EXPECT_EQ(numericValue(*e.status()), c.status);
    }
    EXPECT_EQ(ok, c.succeeds) << path;
    EXPECT_EQ(server_.count(path), c.expectedRequests) << path;
  }
}

TEST_F(Connection, AnIdentifierOfDotsReachesItsOwnRoute) {
  // Unencoded, ".." would be taken for the parent folder on the way.
  server_.setHandler([](const ReceivedRequest&, httplib::Response& response) {
    response.set_content(R"({"totalCount":0,"items":[]})", "application/json");
  });
  for (const std::string id : {"..", "."}) {
    connection().makeAPICall(LSParameter(id, 0, 10), std::nullopt, false);
    // httplib decodes the path before the handler sees it, so plain dots are expected here
    // whatever encoding was sent.
    EXPECT_EQ(server_.received().back().path, "/api/v1/items/" + id + "/children");
  }
}

TEST_F(Connection, ATransportFailureIsTheSessionsError) {
  // A port nothing listens on: every send (retries included) fails in transport.
  const foundation::testing::RefusedPort closed;
  // The file is rewritten before the backend is looked up, since the lookup is what brings in the
  // changed domain.
  testing::writeFile(dir_.path() / "backends.json",
                     json{{"local", {{"domain", "127.0.0.1:" + std::to_string(closed.port())}}}}.dump());
  const WebConnection dead(OrvaneBackend::named(OrvaneBackend::Environment::local), true);
  const auto error = thrown<foundation::Error>([&] { dead.makeAPICall(VQMItemParameter("1"), std::nullopt, true); });
  EXPECT_EQ(error.domain(), foundation::NSURLErrorDomain);
  // Cancellation has its own code in the same domain, and a refused connection must not be
  // mistaken for it.
  EXPECT_NE(error.code(), foundation::NSURLErrorCancelled);
}

TEST_F(Connection, A401IsRefreshedOnceAndSentAgain) {
  // Other processes learn of the new credential from the session bus.
  std::promise<void> posted;
  auto announced = posted.get_future();
  // A promise accepts one value and throws on a second, so further notifications are ignored.
  std::atomic<bool> once{false};
  // Filled only when there is a session bus. It is declared after the promise and the flag its
  // callback refers to, so it is destroyed before them.
  std::optional<foundation::NotificationObserver> observer;
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    observer.emplace(foundation::DistributedNotificationCenter::defaultCenter()->addObserver(
        OrvaneOAuthCredentialDidUpdate, std::nullopt, nullptr, [&](const foundation::Notification&) {
          if (!once.exchange(true)) posted.set_value();
        }));
  // Only the new token is accepted, so the first send has to fail and the resend has to carry the
  // refreshed credential.
  serveRefreshAnd([](const ReceivedRequest& r, httplib::Response& response) {
    if (r.header("Authorization") == std::string("Bearer ") + kNewAccessToken) response.set_content(kItem, "application/json");
    else response.status = 401;
  });
  const auto item = connection().makeAPICall(VQMItemParameter("42"), std::nullopt, false);
  EXPECT_EQ(item.identifier, "42");
  EXPECT_EQ(server_.count("/api/v1/items/42"), 2u);
  // An assertion, because the index below relies on it: the requests arrive as item, token, item,
  // which puts the token request at index 1.
  ASSERT_EQ(server_.count("/api/v1/oauth/token"), 1u);
  const auto refresh = json::parse(server_.received()[1].body).get<CredentialRequestBody>();
  EXPECT_EQ(refresh.grantType, "refresh_token");
  EXPECT_EQ(refresh.refreshToken, kRefreshToken);
  EXPECT_EQ(refresh.clientID, "client-id");
  EXPECT_EQ(refresh.clientSecret, kClientSecret);
  EXPECT_EQ(KeychainManager::shared().loadSecrets()->credential->accessToken, kNewAccessToken);
  EXPECT_EQ(KeychainManager::shared().loadSecrets()->password, "password-SECRET") << "the password is kept";
  // The new tokens have to reach the keychain, for other processes, as well as the copy this
  // process holds in memory.
  EXPECT_EQ(OAuthManager::shared().credential()->accessToken, kNewAccessToken);
  if (observer) {
    EXPECT_EQ(announced.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
}

TEST_F(Connection, A401AfterTheRefreshIsTheAnswer) {
  // The refresh itself succeeds, but the new token is refused as well. That makes two item
  // requests and one token request, and a second 401 must not start another round even though
  // retries were asked for.
  serveRefreshAnd([](const ReceivedRequest&, httplib::Response& response) { response.status = 401; });
  const auto error = thrown<OrvaneError>([&] { connection().makeAPICall(VQMItemParameter("42"), std::nullopt, true); });
  EXPECT_EQ(error.status(), HTTPStatusCode::unauthorized);
  EXPECT_EQ(server_.count("/api/v1/items/42"), 2u);
  EXPECT_EQ(server_.count("/api/v1/oauth/token"), 1u);

  // Without refresh the first 401 is the answer.
  const auto direct = thrown<OrvaneError>([&] { connection(false).makeAPICall(VQMItemParameter("7"), std::nullopt, true); });
  EXPECT_EQ(direct.status(), HTTPStatusCode::unauthorized);
  // Still 1 from the call before, so the connection without refresh did not contact the token
  // route.
  EXPECT_EQ(server_.count("/api/v1/oauth/token"), 1u);
}

TEST_F(Connection, AFailedRefreshIsTheCallsError) {
  server_.setHandler([](const ReceivedRequest& r, httplib::Response& response) {
    response.status = r.path == "/api/v1/oauth/token" ? 400 : 401;
    if (r.path == "/api/v1/oauth/token") response.set_content(R"({"code":"authenticationRejected"})", "application/json");
  });
  const auto error = thrown<OrvaneError>([&] { connection().makeAPICall(VQMItemParameter("42"), std::nullopt, true); });
  // The caller sees why the refresh was refused, not the 401 that led to it.
  EXPECT_EQ(error.errorCase(), OrvaneError::Case::authenticationRejected);
  // With no new token there is nothing to gain from a resend, so the item request went out once.
  EXPECT_EQ(server_.count("/api/v1/items/42"), 1u);
  EXPECT_EQ(KeychainManager::shared().loadSecrets()->credential->accessToken, kAccessToken) << "nothing stored";

  // No stored credential at all: authorised calls fail before sending.
  KeychainManager::shared().deleteSecrets();
  // The manager still holds its copy after the keychain item is deleted; the reload makes it drop
  // that copy.
  OAuthManager::shared().reloadCredential();
  const auto signedOut =
      thrown<WebConnectionError>([&] { connection().makeAPICall(VQMItemParameter("42"), std::nullopt, true); });
  EXPECT_EQ(signedOut.kind(), WebConnectionError::Kind::notSignedIn);
  EXPECT_THROW(OAuthRefresher::shared().refreshCredential(OrvaneBackend::forDomain(server_.host())), WebConnectionError);
}

TEST_F(Connection, ACredentialAnotherProcessRefreshedIsUsedWithoutARequest) {
  // The keychain changes behind this process's back, as when the host refreshed.
  const auto other = json(credentialJSON(kNewAccessToken, "refresh-SECRET-2")).get<Credential>();
  // The manager is deliberately not reloaded, so this process goes on with the old token while the
  // keychain already has the new one.
  KeychainManager::shared().saveSecrets(OrvaneSecrets{OrvaneOAuthCredential(other), std::nullopt});
  server_.setHandler([](const ReceivedRequest& r, httplib::Response& response) {
    // A token request would answer 500 and fail the call, so success depends on the refresher
    // looking into the keychain first.
    if (r.path == "/api/v1/oauth/token") response.status = 500;
    else if (r.header("Authorization") == std::string("Bearer ") + kNewAccessToken) response.set_content(kItem, "application/json");
    else response.status = 401;
  });
  // The stale token meets a 401; the resend carries the other process's token.
  EXPECT_EQ(connection().makeAPICall(VQMItemParameter("42"), std::nullopt, false).identifier, "42");
  EXPECT_EQ(server_.count("/api/v1/oauth/token"), 0u);
  EXPECT_EQ(server_.count("/api/v1/items/42"), 2u);
  // Once this process holds the newest credential, a refresh asks the service again.
  EXPECT_THROW(OAuthRefresher::shared().refreshCredential(OrvaneBackend::forDomain(server_.host())), OrvaneError);
  // The 500 is not retried here, unlike in an item call: a token request is sent once.
  EXPECT_EQ(server_.count("/api/v1/oauth/token"), 1u);
}

TEST_F(Connection, ConcurrentRefreshesShareOneRequest) {
  std::promise<void> release;
  // A shared future can be copied into the handler, which std::function requires, and more than
  // one request can wait on it.
  auto gate = release.get_future().share();
  server_.setHandler([gate](const ReceivedRequest&, httplib::Response& response) {
    gate.wait();
    response.set_content(credentialJSON(kNewAccessToken, "refresh-SECRET-2").dump(), "application/json");
  });
  const auto backend = OrvaneBackend::forDomain(server_.host());
  // Started alone. The loop below waits until its token request has reached the server, so the
  // second caller finds a refresh already under way.
  auto first = std::async(std::launch::async, [&] { return OAuthRefresher::shared().refreshCredential(backend); });
  while (server_.count("/api/v1/oauth/token") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = std::async(std::launch::async, [&] { return OAuthRefresher::shared().refreshCredential(backend); });
  // Gives the second caller time to join before the answer is released. Had it come after the end
  // of the first refresh, it could have started one of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  EXPECT_EQ(first.get().accessToken, kNewAccessToken);
  EXPECT_EQ(second.get().accessToken, kNewAccessToken);
  EXPECT_EQ(server_.count("/api/v1/oauth/token"), 1u);
}

TEST_F(Connection, ACancelledCallDoesNotCancelOthersWaitingForItsRefresh) {
  // The first token request hangs until released; later ones answer at once.
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> tokenRequests{0};
  server_.setHandler([gate, &tokenRequests](const ReceivedRequest&, httplib::Response& response) {
    // fetch_add returns 0 for the first request alone. If an assertion leaves the test early,
    // destroying the std::async future blocks until its refresh ends, and the 30 second limit is
    // what lets it end.
    if (tokenRequests.fetch_add(1) == 0) gate.wait_for(std::chrono::seconds(30));
    response.set_content(credentialJSON(kNewAccessToken, "refresh-SECRET-2").dump(), "application/json");
  });
  const auto backend = OrvaneBackend::forDomain(server_.host());
  const auto refresh = [backend] { return OAuthRefresher::shared().refreshCredential(backend); };
  // The first caller, whose refresh the two others are meant to join. The loop below makes sure
  // that its request is on the server before they start.
  foundation::ResultTask<Credential> leader(refresh);
  while (server_.count("/api/v1/oauth/token") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  foundation::ResultTask<Credential> cancelledWaiter(refresh);
  auto waiter = std::async(std::launch::async, refresh);
  // Leaves both waiters time to reach the shared refresh before one of them is cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // A waiter whose own call is cancelled stops waiting at once.
  cancelledWaiter.cancel();
  ASSERT_TRUE(cancelledWaiter.waitFor(std::chrono::seconds(20)));
  // The waiter ends with the cancellation error and not with a credential, although the refresh
  // itself is still running.
  EXPECT_TRUE(thrown<foundation::Error>([&] { cancelledWaiter.value(); })
                  .is(foundation::NSURLErrorDomain, foundation::NSURLErrorCancelled));
  EXPECT_EQ(tokenRequests.load(), 1);

  // The cancellation of the call that started the refresh ends its wait
  // only: the refresh, whose request the service may already have acted on,
  // runs on, is shared with the other waiter and is stored.
  leader.cancel();
  ASSERT_TRUE(leader.waitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(thrown<foundation::Error>([&] { leader.value(); })
                  .is(foundation::NSURLErrorDomain, foundation::NSURLErrorCancelled));
  // A timeout is the wanted result: the remaining waiter is still waiting, so the leader's
  // cancellation has not reached it.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiter.get().accessToken, kNewAccessToken);
  // Still one request, so the surviving waiter received the answer of the original refresh and did
  // not start another.
  EXPECT_EQ(tokenRequests.load(), 1);
  EXPECT_EQ(KeychainManager::shared().loadSecrets()->credential->refreshToken, "refresh-SECRET-2");
}

TEST_F(Connection, ACancelledRefreshStillStoresWhatTheServiceAnswered) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  server_.setHandler([gate](const ReceivedRequest&, httplib::Response& response) {
    gate.wait_for(std::chrono::seconds(30));
    response.set_content(credentialJSON(kNewAccessToken, "refresh-SECRET-2").dump(), "application/json");
  });
  const auto backend = OrvaneBackend::forDomain(server_.host());
  // With a single caller, nobody is left waiting after the cancellation, so the refresh has to
  // finish and store its result by itself.
  foundation::ResultTask<Credential> only([backend] { return OAuthRefresher::shared().refreshCredential(backend); });
  while (server_.count("/api/v1/oauth/token") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  only.cancel();
  // Returns while the server is still holding the request back, so the cancelled caller does not
  // wait for the answer.
  ASSERT_TRUE(only.waitFor(std::chrono::seconds(20)));
  release.set_value();
  // The service has replaced the tokens; the keychain must follow.
  for (int i = 0; i < 2000 && OAuthManager::shared().credential()->accessToken != kNewAccessToken; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // No caller is left to report the end, so the loop above polls for up to 20 seconds. Once the
  // manager shows the new tokens, the keychain must have them too.
  EXPECT_EQ(OAuthManager::shared().credential()->accessToken, kNewAccessToken);
  EXPECT_EQ(KeychainManager::shared().loadSecrets()->credential->refreshToken, "refresh-SECRET-2");
}

TEST_F(Connection, A401AfterAnotherCallRefreshedIsSentAgainWithoutARefresh) {
  server_.setHandler([](const ReceivedRequest& r, httplib::Response& response) {
    if (r.path == "/api/v1/oauth/token") {
      // The token route refuses, so a needless refresh would turn this call into an error.
      response.status = 401;
      response.set_content(R"({"code":"authenticationRejected"})", "application/json");
    } else if (r.header("Authorization") == std::string("Bearer ") + kNewAccessToken) {
      response.set_content(kItem, "application/json");
    } else {
      // Another call of this process refreshed while this request was under way.
      OAuthManager::shared().setCredential(json(credentialJSON(kNewAccessToken, "refresh-SECRET-2")).get<Credential>());
      // The 401 concerns the old token the request carried. The manager holds a newer one by now,
      // and the connection has to notice the difference and resend instead of spending the newer
      // refresh token.
      response.status = 401;
    }
  });
  EXPECT_EQ(connection().makeAPICall(VQMItemParameter("42"), std::nullopt, false).identifier, "42");
  EXPECT_EQ(server_.count("/api/v1/items/42"), 2u);
  EXPECT_EQ(server_.count("/api/v1/oauth/token"), 0u) << "the newer tokens were not replaced again";
}

TEST_F(Connection, CancellingTheProgressEndsTheCallInFlight) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  server_.setHandler([gate](const ReceivedRequest&, httplib::Response& response) {
    gate.wait_for(std::chrono::seconds(30));
    response.set_content(kItem, "application/json");
  });
  std::promise<APIResult<VQMItem>> outcome;
  auto progress = connection().makeAPICall(VQMItemParameter("42"), std::nullopt, true,
                                           [&](APIResult<VQMItem> result) { outcome.set_value(std::move(result)); });
  while (server_.count("/api/v1/items/42") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Taken just before the cancellation. The handler may hold its answer for 30 seconds, so an end
  // within 15 shows that the call did not wait for the server.
  const auto start = std::chrono::steady_clock::now();
  progress->cancel();
  // Fetching the future after the cancellation loses nothing: a promise keeps its result even if
  // the completion has already run.
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  release.set_value();
  const auto result = future.get();
  EXPECT_FALSE(result.value);
  // The result carries either a value or an error, and get() throws the latter.
  const auto error = thrown<foundation::Error>([&] { result.get(); });
  EXPECT_TRUE(error.is(foundation::NSURLErrorDomain, foundation::NSURLErrorCancelled));
  EXPECT_EQ(server_.count("/api/v1/items/42"), 1u) << "a cancelled call is not retried";

  // The completion form delivers answers too, and finishes its progress.
  std::promise<APIResult<VQMItem>> done;
  auto finished = connection().makeAPICall(VQMItemParameter("43"), std::nullopt, true,
                                           [&](APIResult<VQMItem> result) { done.set_value(std::move(result)); });
  // The gate is already open, so the handler answers at once. It returns the same item for any
  // path, which is why a request for 43 yields the identifier 42.
  EXPECT_EQ(done.get_future().get().get().identifier, "42");
  // The completion may run before the progress is marked finished, so the flag is polled for up to
  // 2 seconds.
  for (int i = 0; i < 2000 && !finished->isFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(finished->isFinished());
}

TEST_F(Connection, OnlyTheLocalBackendSpeaksPlainHttp) {
  // The staging backend on the same plain-http server: TLS is required, so
  // the handshake fails and nothing reaches the handler.
  testing::writeFile(dir_.path() / "backends.json",
                     json{{"staging", {{"domain", server_.host()}}}}.dump());
  // The domain is the one the local backend had, but the rewritten file lists it under staging,
  // and the environment decides the scheme.
  const WebConnection staging(OrvaneBackend::forDomain(server_.host()), true);
  EXPECT_EQ(staging.backend().scheme(), "https");
  const auto error = thrown<foundation::Error>([&] { staging.makeAPICall(VQMItemParameter("1"), std::nullopt, false); });
  EXPECT_EQ(error.domain(), foundation::NSURLErrorDomain);
  for (const auto& r : server_.received()) EXPECT_NE(r.path, "/api/v1/items/1");
  // Builds the request without sending it, which allows the scheme to be checked apart from the
  // failed handshake.
  const auto request = staging.urlRequest(VQMItemParameter("1"), std::nullopt);
  EXPECT_EQ(request.url().scheme(), "https");
}

TEST_F(Connection, LogsCarryNoSecretsQueriesOrBodies) {
  LogCapture capture;
  serveRefreshAnd([](const ReceivedRequest& r, httplib::Response& response) {
    // The one call goes through a 401, a refresh, a 503 and a retry before it succeeds, so the log
    // lines of each of these steps are searched below.
    if (r.header("Authorization") != std::string("Bearer ") + kNewAccessToken) {
      response.status = 401;
      return;
    }
    // Starts at 1: the first request with the new token sees 1 and gets a 503, the next sees 0 and
    // is answered.
    static std::atomic<int> flaky{1};
    if (flaky.fetch_sub(1) > 0) {
      response.status = 503;
      return;
    }
    response.set_content(R"({"url":"https://storage.test/part?X-Signature=SIG-SECRET"})", "application/json");
  });
  const auto address =
      connection().makeAPICall(PresignedURLParameter("01", "key-SECRET", 1), std::nullopt, true);
  // The caller must receive the signed address in full; it is only the logs that have to leave it
  // out.
  EXPECT_NE(address.url.find("SIG-SECRET"), std::string::npos);
  // Without entries, or with an empty file below, the searches for secrets would pass without
  // having examined anything.
  ASSERT_FALSE(capture.entries().empty());
  const auto logFile = testing::readFile(*RotatableLogStore::shared().logsDirectory() / RotatableLogStore::shared().logFileName());
  ASSERT_FALSE(logFile.empty());
  // Covers both generations of tokens, since the call uses the old pair before the refresh and the
  // new one after it. Memory and file are searched separately.
  for (const char* secret : {kAccessToken, kNewAccessToken, kRefreshToken, "refresh-SECRET-2", kClientSecret, kDigest,
                             "password-SECRET", "key-SECRET", "SIG-SECRET"}) {
    EXPECT_FALSE(capture.anyLineContains(secret)) << secret;
    EXPECT_EQ(logFile.find(secret), std::string::npos) << secret;
  }
}


// A keychain that fails while told to, as a locked keyring or a session bus
// that is not up yet does.
class FlakySecretStore final : public SecretStore {
 public:
  // The flag is checked before the items are touched, so a failure changes nothing and the same
  // items are there once it is cleared.
  std::optional<std::string> load(const std::string& service, const std::string& account) override {
    if (failLoads) throw CommonError(CommonError::Kind::keychainFailure, "the keyring is locked");
    return items.load(service, account);
  }
  void save(const std::string& service, const std::string& account, const std::string& data) override {
    if (failSaves) throw CommonError(CommonError::Kind::keychainFailure, "the keyring is locked");
    items.save(service, account, data);
  }
  void remove(const std::string& service, const std::string& account) override { items.remove(service, account); }

  // Atomic because the test switches the flags while a refresh may be using the store from another
  // thread.
  std::atomic<bool> failLoads{false};
  std::atomic<bool> failSaves{false};
  InMemorySecretStore items;
};

class FlakyKeychain : public Connection {
 protected:
  // The base constructor has already filled its own store. This one replaces it, and needs a fresh
  // save and reload because the new store starts empty. Both flags are still off, so that first
  // save succeeds; the base destructor removes the store again.
  FlakyKeychain() {
    KeychainManager::shared().setStore(flaky_);
    KeychainManager::shared().saveSecrets(
        OrvaneSecrets{OrvaneOAuthCredential(json(credentialJSON(kAccessToken, kRefreshToken)).get<Credential>()),
                      std::nullopt});
    OAuthManager::shared().reloadCredential();
  }
  std::shared_ptr<FlakySecretStore> flaky_ = std::make_shared<FlakySecretStore>();
};

TEST_F(FlakyKeychain, RefreshedTokensSurviveAFailedSaveAndAreStoredLater) {
  serveRefreshAnd([](const ReceivedRequest& r, httplib::Response& response) {
    if (r.header("Authorization") == std::string("Bearer ") + kNewAccessToken) response.set_content(kItem, "application/json");
    else response.status = 401;
  });
  // Loads go on working, so the keychain keeps offering the old tokens while the manager holds the
  // newer ones.
  flaky_->failSaves = true;
  // The service has replaced the tokens: the process goes on with the new ones.
  EXPECT_EQ(connection().makeAPICall(VQMItemParameter("42"), std::nullopt, false).identifier, "42");
  EXPECT_EQ(OAuthManager::shared().credential()->accessToken, kNewAccessToken);
  EXPECT_EQ(connection().makeAPICall(VQMItemParameter("42"), std::nullopt, false).identifier, "42");
  // Two calls, one refresh: the second call used the tokens held in memory although they could not
  // be stored.
  EXPECT_EQ(server_.count("/api/v1/oauth/token"), 1u);
  // A reload does not bring the replaced tokens back while the save is due.
  OAuthManager::shared().reloadCredential();
  EXPECT_EQ(OAuthManager::shared().credential()->accessToken, kNewAccessToken);
  // The old token is still in the keychain, which proves that the save did fail and that the value
  // above came from memory.
  EXPECT_EQ(KeychainManager::shared().loadSecrets()->credential->accessToken, kAccessToken);

  // Once the keychain works again, the next access stores them.
  flaky_->failSaves = false;
  // This access is what carries out the outstanding save, so it has to come before the keychain is
  // read on the next line.
  EXPECT_EQ(OAuthManager::shared().credential()->accessToken, kNewAccessToken);
  EXPECT_EQ(KeychainManager::shared().loadSecrets()->credential->refreshToken, "refresh-SECRET-2");
}

TEST_F(FlakyKeychain, AFailedReadIsReadAgainAtTheNextAccess) {
  // Drops the copy held in memory, so that the next access has to read the keychain.
  OAuthManager::shared().forget();
  flaky_->failLoads = true;
  // The failed read gives no credential, but it must not be remembered as signed out; the access
  // after the flag is cleared reads again.
  EXPECT_EQ(OAuthManager::shared().credential(), std::nullopt);
  flaky_->failLoads = false;
  ASSERT_TRUE(OAuthManager::shared().credential());
  EXPECT_EQ(OAuthManager::shared().credential()->accessToken, kAccessToken);

  // A reload that fails keeps what is held.
  flaky_->failLoads = true;
  OAuthManager::shared().reloadCredential();
  // A failed read says nothing about what the keychain contains, so it is no ground for giving up
  // a working credential.
  ASSERT_TRUE(OAuthManager::shared().credential());
  EXPECT_EQ(OAuthManager::shared().credential()->accessToken, kAccessToken);
}

TEST_F(Connection, ACredentialGoesBackOnlyToTheHostThatIssuedIt) {
  serveRefreshAnd([](const ReceivedRequest&, httplib::Response& response) { response.status = 401; });
  // Credentials the connection receives carry the host that issued them.
  const auto issued = connection(false).makeAPICall(
      CredentialParameter(), CredentialParameter::dataForCreate("client-id", kClientSecret, {"alice", "pw"}, {}, {}),
      false);
  // The answer's JSON has no host, so the connection must have added it from its own backend.
  EXPECT_EQ(issued.host, server_.host());
  const auto refreshed = OAuthRefresher::shared().refreshCredential(OrvaneBackend::forDomain(server_.host()));
  EXPECT_EQ(refreshed.host, server_.host());
  EXPECT_EQ(KeychainManager::shared().loadSecrets()->credential->host, server_.host());
  // Counted here so that the two attempts with the other backend can be shown to add nothing.
  const auto requests = server_.received().size();

  // Another backend gets neither the access token nor the refresh token.
  const auto other = OrvaneBackend::forDomain("staging." + server_.host());
  // Refresh and retry are both on, but the stored credential carries a different host, so the call
  // ends as not signed in.
  const auto call = thrown<WebConnectionError>(
      [&] { WebConnection(other, true).makeAPICall(VQMItemParameter("42"), std::nullopt, true); });
  EXPECT_EQ(call.kind(), WebConnectionError::Kind::notSignedIn);
  const auto refresh = thrown<WebConnectionError>([&] { OAuthRefresher::shared().refreshCredential(other); });
  EXPECT_EQ(refresh.kind(), WebConnectionError::Kind::notSignedIn);
  EXPECT_EQ(server_.received().size(), requests);
}

// A server that keeps connections open and closes one without an answer
// when a token request arrives on it: a transport that resends on its own
// would send the token request twice.
class DroppingServer {
 public:
  DroppingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves the port at 0, which lets the system pick a free one. getsockname
    // then writes the chosen port into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(listener_, nullptr, nullptr);
        // accept fails once the destructor has shut the listener down, and that ends the thread.
        if (client < 0) return;
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
        connections_.emplace_back([this, client] { serve(client); });
      }
    });
  }
  ~DroppingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // The accept thread is joined before the listener is closed, so it cannot use a descriptor
    // number that has been given out again. After the join no further clients can be added.
    thread_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    // Shutting the sockets down wakes the threads blocked in recv; these are joined, and only then
    // are the descriptors closed. Holding the lock meanwhile cannot block them, because serve does
    // not take it.
    for (const int client : clients_) ::shutdown(client, SHUT_RDWR);
    for (auto& connection : connections_) connection.join();
    for (const int client : clients_) ::close(client);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int tokenRequests() const { return tokenRequests_; }

 private:
  // Collects bytes until a whole request is there, then answers or drops it. A request may arrive
  // in several pieces, and one recv may bring the end of one request with the start of the next,
  // so the remainder stays in pending.
  void serve(int client) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string head = pending.substr(0, end);
        std::size_t bodyLength = 0;
        // The searched text is 16 characters long, so the number starts at + 16, and stoul stops
        // at the line break after it. Without the header the body counts as empty.
        if (const auto at = head.find("Content-Length: "); at != std::string::npos)
          bodyLength = std::stoul(head.substr(at + 16));
        // The 4 is the blank line that ends the head. A head of 100 bytes with a body of 20 is
        // complete at 124 bytes.
        if (pending.size() >= end + 4 + bodyLength) {
          pending.erase(0, end + 4 + bodyLength);
          if (head.find("/api/v1/oauth/token") != std::string::npos) {
            ++tokenRequests_;
            // Leaves the loop without sending, and the shutdown below then ends the connection. To
            // the client the request was sent and its outcome is unknown.
            break;  // dropped
          }
          // The zero length tells the client that the answer is complete, so the connection can
          // stay open for the next request.
          const std::string answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
          // MSG_NOSIGNAL turns a write to a closed connection into an error here, where a signal
          // would end the test process.
          if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
          // Looks at pending again before reading, since the next request may already be in it.
          continue;
        }
      }
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      // 0 means the other side has closed, a negative value an error; both end the connection.
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    ::shutdown(client, SHUT_RDWR);
  }

  int listener_ = -1;
  int port_ = 0;
  // Counted on the connection threads and read by the test, hence atomic.
  std::atomic<int> tokenRequests_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> connections_;
};

TEST_F(Connection, ATokenRequestIsNeverSentTwiceByTheTransport) {
  DroppingServer dropping;
  testing::writeFile(dir_.path() / "backends.json",
                     json{{"local", {{"domain", dropping.host()}, {"clientID", "c"}, {"clientSecret", "s"}}}}.dump());
  // The item request leaves a connection open; the refresh its 401 calls
  // for is dropped without an answer.
  const auto backend = OrvaneBackend::forDomain(dropping.host());
  // The error of the dropped refresh reaches the caller as a transport error, not as the 401 that
  // came before it.
  EXPECT_THROW(WebConnection(backend, true).makeAPICall(VQMItemParameter("42"), std::nullopt, false), foundation::Error);
  EXPECT_EQ(dropping.tokenRequests(), 1);
  // The same for a sign-in.
  const WebConnection plain(backend, false);
  // Refresh is off, so the 401 is the final answer. The call is made to leave an open connection
  // for the sign-in that follows.
  EXPECT_THROW(plain.makeAPICall(VQMItemParameter("42"), std::nullopt, false), OrvaneError);
  EXPECT_THROW(plain.makeAPICall(CredentialParameter(), CredentialParameter::dataForCreate("c", "s", {"a", "p"}, {}, {}),
                                 false),
               foundation::Error);
  // One from the refresh and one from the sign-in. A transport that sent either again would make
  // this 3 or more.
  EXPECT_EQ(dropping.tokenRequests(), 2);
}

}  // namespace
}  // namespace orvane
