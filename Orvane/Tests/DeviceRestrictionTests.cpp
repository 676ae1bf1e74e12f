// The device check, the registration request, the polling and the
// registration store, against the emulator with a private keychain.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Common/AppLog.h"
#include "Common/CommonError.h"
#include "Common/KeychainManager.h"
#include "Common/SharedContainerDefaults.h"
#include "Common/SystemInfo.h"
#include "Common/WebConnection.h"
#include "Orvane/Sources/DeviceRestriction/DeviceRestrictionManager.h"
#include "Orvane/Sources/DeviceRestriction/OrvaneDeviceRegistrationManager.h"
#include "OrvaneFileProvider/Tests/IntegrationSupport.h"
#include "Platform/Foundation/MainQueue.h"

namespace orvane {
namespace {

using nlohmann::json;
using State = DevicePermissionState::Case;

// The fixture gives the emulator-backed tests a machine key, a sign-in, the emulator's host as the
// shared domain and a ready context. A test builds its own manager, then compares three places:
// the manager's state, the service's device list and the shared stores.
class DeviceRestrictionTest : public testing::EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    // The machine's identifier needs the application's key.
    const auto path = environment_->root() / "backends.json";
    // The settings are read in full before the same path is opened for writing, because opening an
    // output stream empties the file. Both streams are temporaries, so the new text is flushed and
    // closed before signIn() runs.
    json settings = json::parse(std::ifstream(path));
    settings["machineIDKey"] = "0123456789abcdef0123456789abcdef";
    std::ofstream(path) << settings.dump();
    signIn();
    sharedContainerDefaults().setDomain(host());
    context = {LaunchMode::normal, std::string("alice@example.com"), host(), "alice"};
  }

  // ASSERT_EQ returns from this helper alone: after a status other than 200 the calling test is
  // marked failed but runs on.
  void admin(const std::string& method, const std::string& path, const json& body = json::object()) {
    const auto [status, answer] = emulator_->admin(method, path, body.dump());
    ASSERT_EQ(status, 200) << path << ": " << answer;
  }
  json devices() { return json::parse(emulator_->admin("GET", "/devices").second); }
  void restrict(bool on) { admin("POST", "/enterprise", {{"deviceRestriction", on}}); }
  // Runs one check to its end and gives the state as text. A failed state carries its error in
  // parentheses, so one string comparison covers both the case and its cause.
  std::string check(DeviceRestrictionManager& manager, DeviceRestrictionManager::Context c) {
    manager.checkDevicePermission(c);
    return manager.state().description();
  }

  DeviceRestrictionManager::Context context;
};

TEST_F(DeviceRestrictionTest, TheCheckFollowsTheRegistrationFromRequestToApproval) {
  DeviceRestrictionManager manager;
  // The identifier is an optional that is dereferenced further down, so the test stops here when
  // there is none.
  ASSERT_TRUE(SystemInfo::serialNumber());
  EXPECT_EQ(check(manager, context), "approved");  // no restriction
  EXPECT_EQ(manager.state().enterprise->name, "Example Team");

  restrict(true);
  // With the restriction on and nothing registered, the check must also publish no identity for
  // the extension.
  EXPECT_EQ(check(manager, context), "notRegistered");
  EXPECT_EQ(sharedContainerDefaults().deviceIdentifier(), std::nullopt);

  // The request sets the waiting state by itself; no check runs between this call and the next
  // expectation.
  const VQMUserDevice device = manager.requestDevicePermission(context);
  EXPECT_EQ(manager.state().description(), "awaitingApproval");
  ASSERT_EQ(devices().size(), 1u);
  EXPECT_EQ(devices()[0]["state"], "awaitingApproval");
  EXPECT_EQ(devices()[0]["uuid"], *SystemInfo::serialNumber());
  const std::string description = devices()[0]["description"];
  EXPECT_EQ(description, SystemInfo::hostname() + ", " + SystemInfo::username());
  const auto stored = OrvaneDeviceRegistrationManager::shared().registration(host(), "alice");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->digest, device.digest);
  EXPECT_EQ(stored->email, "alice@example.com");

  EXPECT_EQ(check(manager, context), "awaitingApproval");
  // The identity goes to the extension through the shared defaults.
  EXPECT_EQ(sharedContainerDefaults().deviceIdentifier(),
            DeviceIdentifier(device.digest, *SystemInfo::serialNumber()));
  admin("POST", "/devices/" + devices()[0]["id"].get<std::string>() + "/approve");
  EXPECT_EQ(check(manager, context), "approved");
  // Found by e-mail when the login differs.
  EXPECT_EQ(check(manager, {LaunchMode::normal, std::string("alice"), host(), "alice@example.com"}), "approved");

  // A second request with the same information answers the registration again.
  EXPECT_EQ(manager.requestDevicePermission(context).digest, device.digest);

  // Refusing a device that was approved brings the check back to the state of one that never
  // asked, and the digest installed by the earlier checks is taken out of WebConnection again.
  admin("POST", "/devices/" + devices()[0]["id"].get<std::string>() + "/refuse");
  EXPECT_EQ(check(manager, context), "notRegistered");
  EXPECT_EQ(WebConnection::deviceDigest(), std::nullopt);
}

TEST_F(DeviceRestrictionTest, EachRefusalOfTheServiceHasItsState) {
  restrict(true);
  DeviceRestrictionManager manager;
  manager.requestDevicePermission(context);
  auto& store = OrvaneDeviceRegistrationManager::shared();
  // The real digest is kept aside because the loop below overwrites the stored one; the approval
  // part puts it back.
  const std::string digest = *store.registration(host(), "alice")->digest;
  struct Case {
    const char* name;
    std::optional<std::string> digest;
    LaunchMode mode;
    const char* state;
  };
  // A digest of nullopt stands for a device without a registration. The line break in the last row
  // would end the header line it is put into, so that row expects an error of the connection and
  // not an answer of the service.
  const Case cases[] = {
      {"waiting", digest, LaunchMode::normal, "awaitingApproval"},
      {"wrong digest", std::string("0000"), LaunchMode::normal, "digestWrong"},
      {"authenticator launch, waiting", digest, LaunchMode::authenticator, "awaitingApproval"},
      {"authenticator launch, no registration", std::nullopt, LaunchMode::authenticator, "notRegistered"},
      {"a digest that cannot be a header", std::string("ab\r\nX-Other: 1"), LaunchMode::normal,
       "failed(orvane.WebConnectionError 6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.update({c.digest, std::string("alice@example.com"), host(), std::string("alice")});
    // The row without a digest updates once more with the e-mail empty too, so neither the login
    // nor the e-mail leads the check to a usable registration.
    if (!c.digest) store.update({std::nullopt, std::nullopt, host(), std::string("alice")});
    auto ctx = context;
    ctx.launchMode = c.mode;
    EXPECT_EQ(check(manager, ctx), c.state);
  }
  // Approved: the authenticator launch gets the address of the device check.
  store.update({digest, std::string("alice@example.com"), host(), std::string("alice")});
  admin("POST", "/devices/" + devices()[0]["id"].get<std::string>() + "/approve");
  EXPECT_EQ(check(manager, {LaunchMode::authenticator, std::nullopt, host(), "alice"}), "approvedForWeb");
  EXPECT_NE(manager.state().authentication->url.find("/devices/authentication/"), std::string::npos);
  // Without restriction, an authenticator launch cannot go on.
  restrict(false);
  // The launch mode decides here: a normal launch without restriction is approved, as the first
  // test shows, while the authenticator launch fails because there is no device check to send it
  // to.
  EXPECT_EQ(check(manager, {LaunchMode::authenticator, std::nullopt, host(), "alice"}),
            "failed(notSetDeviceRestriction)");
  // Another registration of this device with other information.
  restrict(true);
  // After the reset the restriction and the sign-in are set up again, so the request below does
  // not lean on what the emulator held before.
  emulator_->admin("POST", "/reset");
  restrict(true);
  signIn();
  manager.requestDevicePermission(context);
  // (the emulator keeps the first registration's description)
  admin("POST", "/devices/" + devices()[0]["id"].get<std::string>() + "/approve");
  // Only the shared domain changes; the context still names the emulator's host. The failure shows
  // that the backend is looked up by the shared domain.
  sharedContainerDefaults().setDomain("no-such-host");
  EXPECT_EQ(check(manager, context), "failed(noMatchingBackend)");
}

TEST_F(DeviceRestrictionTest, ARequestThatFailsSaysSoAndRecordsNothing) {
  DeviceRestrictionManager manager;
  // No restriction: the service's refusal reaches the caller, the state stays.
  EXPECT_THROW(manager.requestDevicePermission(context), OrvaneError);
  // The service's refusal is thrown to the caller and leaves the state alone, unlike the two
  // failures below, which end in a failed state.
  EXPECT_EQ(manager.state().description(), "idle");
  // A keychain that refuses the write: failed, nothing recorded.
  restrict(true);
  // Loading finds nothing and removing does nothing, so the write is the one step that can fail.
  class Refusing final : public SecretStore {
   public:
    std::optional<std::string> load(const std::string&, const std::string&) override { return std::nullopt; }
    void save(const std::string&, const std::string&, const std::string&) override {
      throw CommonError(CommonError::Kind::keychainFailure, "locked");
    }
    void remove(const std::string&, const std::string&) override {}
  };
  // KeychainManager is shared by the whole process, so the refusing store is taken out again right
  // after the throw, before the registration is looked up.
  KeychainManager::shared().setStore(std::make_shared<Refusing>());
  EXPECT_THROW(manager.requestDevicePermission(context), CommonError);
  KeychainManager::shared().setStore(nullptr);
  EXPECT_EQ(manager.state().description(), "failed(orvane.CommonError 3)");
  EXPECT_FALSE(OrvaneDeviceRegistrationManager::shared().registration(host(), "alice"));
  // No machine identifier: nothing is sent.
  const auto path = environment_->root() / "backends.json";
  json settings = json::parse(std::ifstream(path));
  // Erasing the key that SetUp() wrote is enough to make the next request throw, so the identifier
  // must not be remembered from the earlier requests.
  settings.erase("machineIDKey");
  std::ofstream(path) << settings.dump();
  // The count is compared with its earlier value and not with zero, since the request whose
  // keychain write failed may already have reached the service.
  const auto before = devices().size();
  EXPECT_THROW(manager.requestDevicePermission(context), SystemInfoError);
  EXPECT_EQ(manager.state().description(), "failed(orvane.SystemInfoError 1)");
  EXPECT_EQ(devices().size(), before);
}

TEST_F(DeviceRestrictionTest, ResetDropsLateResultsAndKeepsTheIdentityOnlyWhenAsked) {
  restrict(true);
  DeviceRestrictionManager manager;
  manager.requestDevicePermission(context);
  EXPECT_EQ(check(manager, context), "awaitingApproval");
  ASSERT_TRUE(WebConnection::deviceDigest());

  // Both kinds of reset end in inactive. The argument decides about the identity: true leaves the
  // digest and the shared identifier in place, false removes them.
  manager.reset(true);
  EXPECT_EQ(manager.state().description(), "inactive");
  EXPECT_TRUE(WebConnection::deviceDigest());
  EXPECT_TRUE(sharedContainerDefaults().deviceIdentifier());

  // A check held up at the service ends after a reset: its result is dropped.
  emulator_->admin("POST", "/faults", json{{"pathPrefix", "/api/v1/enterprise"}, {"action", "delay"},
                                          {"delayMs", 1500}}.dump());
  foundation::Task late([&] { manager.checkDevicePermission(context); });
  // The check runs in a task while this thread serves the main queue. Waiting for checking puts
  // the reset in the middle of the check; a reset before its start would prove nothing about late
  // results.
  ASSERT_TRUE(foundation::MainQueue::runUntil([&] { return manager.state() == State::checking; }));
  manager.reset(false);
  // It ends either before it installs the identity or once its answer came:
  // either way it leaves no state and no identity behind.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The main queue is served in slices of 50 ms so that work the task hands to it can run. The
  // deadline keeps a stuck check from hanging the test.
  while (!late.isFinished() && std::chrono::steady_clock::now() < deadline) {
    foundation::MainQueue::runUntil([&] { return late.isFinished(); }, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(late.isFinished());
  EXPECT_EQ(manager.state().description(), "inactive");
  EXPECT_EQ(WebConnection::deviceDigest(), std::nullopt);
  EXPECT_EQ(WebConnection::deviceUUID(), std::nullopt);
  EXPECT_EQ(sharedContainerDefaults().deviceIdentifier(), std::nullopt);
  // A new check goes on from inactive.
  EXPECT_EQ(check(manager, context), "awaitingApproval");
}

TEST_F(DeviceRestrictionTest, PollingChecksEveryTenSecondsUntilApproved) {
  restrict(true);
  // Time moves only through advance(), so the intervals of ten seconds cost no real waiting.
  auto clock = std::make_shared<foundation::ManualClock>();
  DeviceRestrictionManager manager(clock);
  manager.requestDevicePermission(context);
  std::vector<std::string> states;
  auto subscription = manager.statePublisher().subscribe(
      [&](const DevicePermissionState& s) { states.push_back(s.description()); });
  // Waits for the first delivered state, because states.back() below needs a vector that is not
  // empty.
  foundation::MainQueue::runUntil([&] { return !states.empty(); });
  // Empties the emulator's request log, so the counter below starts at zero for the polling.
  emulator_->admin("DELETE", "/requests");
  const auto enterpriseRequests = [&] {
    std::size_t n = 0;
    for (const auto& r : json::parse(emulator_->admin("GET", "/requests").second)) n += r["path"] == "/api/v1/enterprise";
    return n;
  };

  manager.startPolling(context);
  // If this second start replaced the context or ran a loop of its own, the counts and states
  // expected below would no longer hold.
  manager.startPolling({LaunchMode::normal, std::nullopt, host(), "someone-else"});  // ignored
  // The loop must already be asleep when the clock moves, or the advance would pass before its
  // wait has begun. The same wait stands before the later advances for that reason.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::seconds(9));
  // The predicate is never true, so the queue is served for the full 200 ms and a check fired too
  // early has time to show itself.
  foundation::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(enterpriseRequests(), 0u);  // nothing before 10 s
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(foundation::MainQueue::runUntil([&] { return enterpriseRequests() == 1 && states.back() == "awaitingApproval"; }));

  // The administrator approves: the next firing finds it without anyone acting.
  admin("POST", "/devices/" + devices()[0]["id"].get<std::string>() + "/approve");
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::seconds(10));
  ASSERT_TRUE(foundation::MainQueue::runUntil([&] { return states.back() == "approved"; }));
  // One request at 10 s and one at 20 s on the manual clock.
  EXPECT_EQ(enterpriseRequests(), 2u);

  // A firing cancels the check still waiting at the service.
  emulator_->admin("POST", "/faults", json{{"pathPrefix", "/api/v1/enterprise"}, {"action", "delay"},
                                          {"delayMs", 3000}}.dump());
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::seconds(10));
  // The firing at 30 s is now held up by the delay. The one at 40 s must cancel it and bring its
  // own answer.
  ASSERT_TRUE(foundation::MainQueue::runUntil([&] { return states.back() == "checking"; }));
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::seconds(10));
  ASSERT_TRUE(foundation::MainQueue::runUntil([&] { return states.back() == "approved"; }));
  const auto count = states.size();

  manager.stopPolling();
  // Sixty seconds would cover six more firings, so an unchanged number of states shows that the
  // loop has ended.
  clock->advance(std::chrono::seconds(60));
  foundation::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(states.size(), count);
  // The cancelled check changed nothing: checking, checking, approved.
  EXPECT_EQ(std::vector<std::string>(states.end() - 3, states.end()),
            (std::vector<std::string>{"checking", "checking", "approved"}));
}

TEST_F(DeviceRestrictionTest, TheStoreFindsByHostAndLoginOrEmailAndReplacesOnUpdate) {
  OrvaneDeviceRegistrationManager store;  // nothing stored: empty
  EXPECT_TRUE(store.registrations().empty());
  using R = OrvaneDeviceRegistration;
  store.update({std::string("d1"), std::string("a@example.com"), std::string("h1"), std::string("alice")});
  store.update({std::string("d2"), std::string("b@example.com"), std::string("h2"), std::string("bob")});
  store.update({std::string("d3"), std::nullopt, std::nullopt, std::string("carol")});  // no host: not found
  store.update({std::string("d4"), std::nullopt, std::string("h1"), std::nullopt});     // no login: not kept
  struct Look {
    const char* host;
    const char* key;
    std::optional<std::string> digest;
  };
  // Host and key must match in the same entry: bob exists, but under h2. Capitals count, so Alice
  // misses alice, and an empty host does not match carol's missing one.
  const Look looks[] = {
      {"h1", "alice", "d1"}, {"h1", "a@example.com", "d1"}, {"h1", "bob", std::nullopt},
      {"h2", "bob", "d2"},   {"h1", "Alice", std::nullopt}, {"", "carol", std::nullopt},
  };
  for (const auto& l : looks) {
    SCOPED_TRACE(std::string(l.host) + " " + l.key);
    const auto found = store.registration(l.host, l.key);
    EXPECT_EQ(found ? found->digest : std::nullopt, l.digest);
  }
  // An entry whose e-mail is the new login is replaced, and the new one goes last.
  store.update({std::string("d5"), std::nullopt, std::string("h1"), std::string("a@example.com")});
  auto list = store.registrations();
  // Of the four first entries d1 gives way to d5, whose login is d1's e-mail; d2 stays, and the
  // two without a host or a login do not count. That leaves d2 and d5.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.back(), (R{std::string("d5"), std::nullopt, std::string("h1"), std::string("a@example.com")}));
  EXPECT_EQ(KeychainManager::shared().loadDeviceRegistrations(), list);
  // The same login in NFD finds the NFC entry.
  store.update({std::string("d6"), std::nullopt, std::string("h3"), std::string("J\xc3\xbcrgen")});
  // The stored name has seven bytes and the one looked up eight, since the accent is a character
  // of its own there. A plain comparison of bytes would miss it.
  EXPECT_EQ(store.registration("h3", "Ju\xcc\x88rgen")->digest, "d6");
  // A new store reads the keychain's list.
  EXPECT_EQ(OrvaneDeviceRegistrationManager().registrations(), store.registrations());
}

}  // namespace
}  // namespace orvane
