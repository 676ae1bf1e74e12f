/*
 * Sets up a whole shared-link environment inside the test process and takes it down again. The
 * emulator starts first, because its port is part of the host that the settings, the shared domain
 * and the delegate's manager all use; then alice signs in, the fake file system is filled, and the
 * delegate is made. The fake maps item identifiers to real files below one root, in both
 * directions. Several of the objects replaced here are process-wide, so TearDown() resets them
 * before the emulator stops. The remaining helpers open windows, wait for them and query the
 * emulator.
 */
#include "SharedLinkFixture.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QEvent>

#include <fstream>

#include "Common/OAuthManager.h"
#include "Common/SharedContainerDefaults.h"
#include "Common/WebConnection.h"
#include "Common/WebService/WebService.h"
#include "Platform/FileProvider/Framework/Manager.h"
#include "Platform/Foundation/URLSession.h"
#include "Tools/ServiceEmulator/Sources/Seed.h"

namespace orvane::testing {

// The file is complete before the identifier is entered under the lock, so a lookup from another
// thread cannot find an item without its bytes. Adding an identifier again moves it to the new
// path.
void FakeFileProviderSystem::addItem(const std::string& id, const std::string& name, const std::string& bytes) {
  const auto path = root_ / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  std::lock_guard lock(mutex_);
  items_[id] = path;
}

void FakeFileProviderSystem::addFolder(const std::string& id, const std::string& name) {
  std::filesystem::create_directories(root_ / name);
  std::lock_guard lock(mutex_);
  items_[id] = root_ / name;
}

std::filesystem::path FakeFileProviderSystem::pathOf(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  // An unknown identifier gives a path below the root that need not exist, where userVisibleURL()
  // throws instead.
  return it == items_.end() ? root_ / id : it->second;
}

std::filesystem::path FakeFileProviderSystem::userVisibleURL(const fileprovider::Domain&,
                                                             const fileprovider::ItemIdentifier& id) {
  // The root container has no entry in the map and is answered from the root path, which stays the
  // same after construction.
  if (id == fileprovider::ItemIdentifier::rootContainer()) return root_;
  std::lock_guard lock(mutex_);
  auto it = items_.find(id.rawValue());
  if (it == items_.end()) throw std::runtime_error("no such item " + id.rawValue());
  return it->second;
}

std::pair<fileprovider::ItemIdentifier, std::string> FakeFileProviderSystem::identifierForUserVisibleFile(
    const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  // Searches by exact path, so a different spelling of the same file is not found. If two
  // identifiers share a path, the lower one in string order wins.
  for (const auto& [id, file] : items_)
    if (file == path) return {fileprovider::ItemIdentifier(id), "domain"};
  throw std::runtime_error("the file is in no domain");
}

namespace {

// The identifiers, names and sizes have to agree with the files SetUp() adds to the fake system,
// and the client with the local backend's settings. Item 120, for example, is 2000 bytes in both
// places.
const char* seed = R"({
  "client": {"id": "test-client", "secret": "test-secret"},
  "enterprise": {"name": "Example Team", "storageType": "OBJECT STORAGE"},
  "users": [{"login": "alice", "password": "wonderland", "email": "alice@example.com"}],
  "volumes": [{"id": "100", "name": "Sales", "role": "editor", "items": [
      {"id": "111", "name": "plan.txt", "content": "the plan"},
      {"id": "120", "name": "photo.png", "size": 2000},
      {"id": "130", "name": "notes.txt", "content": "notes"}]}]
})";

}  // namespace

void SharedLinkTest::SetUp() {
  HostTest::SetUp();
  emulator_ = std::make_unique<emulator::ServiceEmulator>(emulator::parseSeed(seed), std::nullopt);
  // Port 0 lets the system pick a free port, so host() gives a usable address only after this
  // line.
  emulator_->start(0);
  // The backends settings of the host fixture, with the emulator as the
  // local backend.
  std::ofstream(folder.path() / "backends.json") << nlohmann::json{
      {"local", {{"domain", host()}, {"clientID", "test-client"}, {"clientSecret", "test-secret"}}},
      {"staging", {{"domain", stagingHost}, {"clientID", "c"}, {"clientSecret", "s"}}},
      {"production", {{"domain", productionHost}, {"clientID", "c"}, {"clientSecret", "s"}}},
  }.dump();
  sharedContainerDefaults().setDomain(host());
  {
    // Signs in with a real call to the emulator, so the credential is one that it issued and will
    // accept. The local backend is found through the settings written above.
    WebConnection connection(OrvaneBackend::named(OrvaneBackend::Environment::local), false,
                             std::make_shared<foundation::URLSession>());
    // Kept in the (test's) keychain too: a credential notice from another
    // test's process on the shared bus reloads it from there.
    OAuthManager::shared().takeCredential(connection.makeAPICall(
        WebService::CredentialParameter(),
        WebService::CredentialParameter::dataForCreate("test-client", "test-secret", {"alice", "wonderland"},
                                                       std::nullopt, std::nullopt),
        false));
  }
  system_ = std::make_shared<FakeFileProviderSystem>(folder.path() / "Files");
  std::filesystem::create_directories(folder.path() / "Files");
  system_->addItem("111", "Sales/plan.txt", "the plan");
  system_->addItem("120", "Sales/photo.png", std::string(2000, 'p'));
  system_->addItem("130", "Sales/notes.txt", "notes");
  fileprovider::Manager::installSystemConnection(system_);
  makeDelegate();
  // Gives the delegate a manager bound to the emulator's domain and the fake system. It has to
  // follow makeDelegate().
  delegate().setManager(std::make_shared<fileprovider::Manager>(fileprovider::Domain(host(), "Orvane"), system_));
  registerSharedLinkStoryboard();
  pasteboard_ = std::make_shared<desktop::RecordingPasteboardBackend>();
  // The backend that was set before is kept so that TearDown() can put it back.
  previousPasteboard_ = desktop::Pasteboard::general().setBackend(pasteboard_);
  // Removes a stored choice, so that a value left by an earlier test cannot decide what the
  // windows show.
  standardUserDefaults().remove(defaultsShouldNotShowAgainServicesDescrption);
}

void SharedLinkTest::TearDown() {
  // Work the windows left running ends before the service goes.
  foundation::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(100));
  desktop::Pasteboard::general().setBackend(previousPasteboard_);
  fileprovider::Manager::installSystemConnection(nullptr);
  OAuthManager::shared().setCredential(std::nullopt);
  HostTest::TearDown();
  // Stopped last, so whatever the host fixture still ends in its own TearDown() finds the service
  // running.
  emulator_.reset();
}

std::shared_ptr<desktop::WindowController> SharedLinkTest::openWindow() {
  auto controller = std::dynamic_pointer_cast<desktop::WindowController>(
      desktop::Storyboard::named("SharedLink").instantiateController("CreateSharedLinkWindowController"));
  EXPECT_TRUE(controller);
  controller->window().widget()->resize(640, 620);
  controller->showWindow();
  return controller;
}

CreateSharedLinkViewController& SharedLinkTest::content(const desktop::WindowController& controller) {
  return *std::dynamic_pointer_cast<CreateSharedLinkViewController>(controller.contentViewController());
}

bool SharedLinkTest::waitForDraft(CreateSharedLinkViewController& window) {
  return desktop::testing::runUntil([&] { return window.draftSharedLinkID && !window.isProcessing(); });
}

// An action just triggered may not have started its work yet, and the window would look idle at
// once; the short spin lets it begin first.
bool SharedLinkTest::waitUntilIdle(CreateSharedLinkViewController& window) {
  desktop::testing::spin(std::chrono::milliseconds(20));
  return desktop::testing::runUntil([&] { return !window.isProcessing(); });
}

nlohmann::json SharedLinkTest::admin(const std::string& method, const std::string& path, const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", emulator_->port());
  // Every method other than GET is sent as a POST, with an empty body if none is given.
  auto result = method == "GET" ? client.Get(path.c_str())
                                : client.Post(path.c_str(), body.is_null() ? "" : body.dump(), "application/json");
  // Without a connection the result is a JSON null. A reply that is not JSON gives a discarded
  // value, because exceptions are turned off in the parse below.
  if (!result) return nullptr;
  return nlohmann::json::parse(result->body, nullptr, false);
}

nlohmann::json SharedLinkTest::links() { return admin("GET", "/_emulator/shared-links"); }

std::filesystem::path SharedLinkTest::writeLocalFile(const std::string& name, const std::string& bytes) {
  // Lies beside the fake system's "Files" folder, so the file belongs to no item and looking up
  // its identifier throws.
  const auto path = folder.path() / "Local" / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

bool SharedLinkTest::alertShown(const std::string& message) const {
  for (const auto& alert : alerts)
    if (alert.message == message) return true;
  return false;
}

}  // namespace orvane::testing
